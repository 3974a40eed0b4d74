# Exceptions, monitor contention and thread retirement recorded inside a
# real JVM, read back from a performance snapshot.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

kpx_add_jvm_test(test_agent_cpu_recording_jvm
  JAVA "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Recorder.java"
  SOURCES "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/RecordingJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/SnapshotReader.cpp")
