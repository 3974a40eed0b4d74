# The front end's natives from Java: a helper program standing for an agent
# (it writes a marker and waits), and the test-only com.tessaro.Natives with
# its drivers run in a JVM by the shared harness.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

add_executable(kpx_marker_helper "${CMAKE_SOURCE_DIR}/agent/startup/tests/helpers/MarkerHelper.cpp")
target_link_libraries(kpx_marker_helper PRIVATE kpx_core)
add_dependencies(test_agent_startup kpx_marker_helper)
target_compile_definitions(test_agent_startup PRIVATE KPX_MARKER_HELPER="$<TARGET_FILE:kpx_marker_helper>")

file(GLOB_RECURSE front_end_java CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/agent/startup/tests/java/*.java")
kpx_add_jvm_test(test_agent_startup_frontend
  JAVA ${front_end_java} "${kpx_runtime_callback_java}"
  SOURCES "${CMAKE_SOURCE_DIR}/agent/startup/tests/frontend/FrontEndNativesJvmTest.cpp"
  DEPENDS kpx_marker_helper
  DEFINITIONS KPX_MARKER_HELPER="$<TARGET_FILE:kpx_marker_helper>")
