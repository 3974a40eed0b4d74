# The front end's snapshot analysis natives from Java: the test-only
# com.tessaro.Natives and a check program, run by the shared JVM harness.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

file(GLOB analysis_java CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/agent/analysis/tests/java/analysis/*.java")
kpx_add_jvm_test(test_agent_analysis_jvm
  JAVA "${CMAKE_SOURCE_DIR}/agent/startup/tests/java/com/tessaro/Natives.java" ${analysis_java}
  SOURCES "${CMAKE_SOURCE_DIR}/agent/analysis/tests/jvm/AnalysisNativesJvmTest.cpp")
