# Snapshots captured inside a real JVM and read back with the test-side
# snapshot reader.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

kpx_add_jvm_test(test_agent_memory_jvm
  JAVA "${CMAKE_SOURCE_DIR}/agent/memory/tests/jvm/java/Busy.java"
  SOURCES "${CMAKE_SOURCE_DIR}/agent/memory/tests/jvm/SnapshotJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/SnapshotReader.cpp")
