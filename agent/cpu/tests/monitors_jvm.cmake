# Lock contention recorded inside a real JVM, read back from performance
# snapshots and set against the threads' own ThreadMXBean figures.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

kpx_add_jvm_test(test_agent_monitors_jvm
  JAVA "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/LockService.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Recorder.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Requests.java"
  SOURCES "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/MonitorsJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/SnapshotReader.cpp"
  DEPENDS kpx_injected_fault
  DEFINITIONS KPX_INJECTED_FAULT_LIBRARY="$<TARGET_FILE:kpx_injected_fault>")
