# The front end's natives end to end: a helper program standing for an
# agent (it writes a marker and waits), the test-only com.tessaro.Natives
# with a driver compiled by javac against the runtime archive, and the
# driver run under ctest with the library loaded by System.load.

add_executable(kpx_marker_helper "${CMAKE_SOURCE_DIR}/agent/startup/tests/helpers/MarkerHelper.cpp")
target_link_libraries(kpx_marker_helper PRIVATE kpx_core)
add_dependencies(test_agent_startup kpx_marker_helper)
target_compile_definitions(test_agent_startup PRIVATE KPX_MARKER_HELPER="$<TARGET_FILE:kpx_marker_helper>")

set(kpx_front_end_classes "${CMAKE_BINARY_DIR}/front-end-natives/classes")
file(GLOB_RECURSE kpx_front_end_java CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/agent/startup/tests/java/*.java")
add_custom_command(OUTPUT "${kpx_front_end_classes}/.stamp"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${kpx_front_end_classes}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${kpx_front_end_classes}"
  COMMAND "${WOX_JAVAC}" -nowarn -cp "${kpx_runtime_jar}" -d "${kpx_front_end_classes}" ${kpx_front_end_java}
  COMMAND "${CMAKE_COMMAND}" -E touch "${kpx_front_end_classes}/.stamp"
  DEPENDS ${kpx_front_end_java} "${kpx_runtime_jar}"
  COMMENT "Compiling the front end's test classes"
  VERBATIM)
add_custom_target(kpx_front_end_test_classes DEPENDS "${kpx_front_end_classes}/.stamp")
add_dependencies(test_agent_startup kpx_front_end_test_classes KPXAgent)

# A JVM cannot load the library of a sanitizer build without the sanitizer's
# runtime preloaded.
if(WOX_SANITIZE STREQUAL "")
  add_test(NAME FrontEndNatives.EndToEnd
    COMMAND "${WOX_PYTHON}" "${CMAKE_SOURCE_DIR}/agent/startup/tests/run_java_test.py" "${WOX_JAVA}" 50
            --expect-stdout kpx-stdout --expect-stderr kpx-stderr --
            -Xmx64m -cp "${kpx_front_end_classes}:${kpx_runtime_jar}" frontend.NativesEndToEnd
            "$<TARGET_FILE:KPXAgent>" "$<TARGET_FILE:kpx_marker_helper>" "${kpx_front_end_classes}")
  set_tests_properties(FrontEndNatives.EndToEnd PROPERTIES LABELS "jvm;nosan" TIMEOUT 60)
endif()
