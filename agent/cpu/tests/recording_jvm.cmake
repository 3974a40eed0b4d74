# Exceptions, monitor contention, thread retirement, what a profiling start
# reaches (classes loaded before an attach, open frames) and traced calls
# that end by exceptions, recorded inside a real JVM, read back from
# performance snapshots.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

kpx_add_jvm_test(test_agent_cpu_recording_jvm
  JAVA "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Recorder.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Attached.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Unwinding.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Rough.java"
  SOURCES "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/RecordingJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/ProfilingStartJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/UnwindingJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/SnapshotReader.cpp")
