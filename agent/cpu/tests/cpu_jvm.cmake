# CPU sampling and tracing inside a real JVM: the sampler thread, the settings texts in
# the log and the sampled call tree read back through the table transfer or a snapshot.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

kpx_add_jvm_test(test_agent_cpu_jvm
  JAVA "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Busy.java" "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Leaf.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Plugins.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Pool.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Soak.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/ThreadChurn.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Housekeeping.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Carriers.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Recorder.java"
  SOURCES "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/SamplingJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/SnapshotReader.cpp"
  DEPENDS kpx_injected_fault
  DEFINITIONS KPX_INJECTED_FAULT_LIBRARY="$<TARGET_FILE:kpx_injected_fault>")
