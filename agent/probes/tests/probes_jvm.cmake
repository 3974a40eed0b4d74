# The probe natives, object maps, class-loading probe and build-monitor
# environment inside a real JVM (label nosan, one JVM per case).
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

file(GLOB_RECURSE probes_jvm_java CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/agent/probes/tests/jvm/java/*.java")
file(GLOB probes_jvm_annotations CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/agent/startup/java/com/tessaro/probes/*.java")
kpx_add_jvm_test(test_agent_probes_jvm
  JAVA ${probes_jvm_java} ${probes_jvm_annotations} "${kpx_runtime_callback_java}"
  SOURCES "${CMAKE_SOURCE_DIR}/agent/probes/tests/jvm/ProbesJvmTest.cpp")
