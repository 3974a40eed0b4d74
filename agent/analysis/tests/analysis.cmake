# The test-only kpx_dc program: Natives.dc's computation in a process of its
# own, for black-box runs and fresh-process memory figures.
add_executable(kpx_dc "${CMAKE_SOURCE_DIR}/agent/analysis/tests/kpx_dc/kpx_dc.cpp")
target_link_libraries(kpx_dc PRIVATE kpx_core)
if(TARGET test_agent_analysis)
  add_dependencies(test_agent_analysis kpx_dc)
  target_compile_definitions(test_agent_analysis PRIVATE KPX_DC_PATH="$<TARGET_FILE:kpx_dc>")
endif()
