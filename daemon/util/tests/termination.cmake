# The termination listeners are tested in a program of their own
# (termination_probe), driven by termination_test.cpp through real signals
# and real standard inputs.
add_executable(termination_probe "${CMAKE_CURRENT_LIST_DIR}/termination_probe/main.cpp")
target_link_libraries(termination_probe PRIVATE woxd_core)
if(TARGET test_daemon_util)
  add_dependencies(test_daemon_util termination_probe)
  set_source_files_properties("${CMAKE_CURRENT_LIST_DIR}/termination_test.cpp" PROPERTIES
    COMPILE_DEFINITIONS "WOX_TERMINATION_PROBE=\"$<TARGET_FILE:termination_probe>\"")
endif()
