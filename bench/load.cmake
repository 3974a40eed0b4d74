# The load client (./run bench): starts a real woxdaemon and measures it next
# to its baselines. Not run by ctest except for one tiny smoke run.
file(GLOB woxbench_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/bench/load/*.cpp")
add_executable(woxbench ${woxbench_sources})
target_link_libraries(woxbench PRIVATE woxd_core ZLIB::ZLIB)

# A smoke run of the quick mode, scaled down: every transfer is checked, so
# this catches a client or daemon that stops moving the right bytes.
if(WOX_BUILD_TESTS)
  add_test(NAME woxbench_smoke
    COMMAND woxbench --daemon $<TARGET_FILE:woxdaemon> --quick --size-mib 2 --call-seconds 0.2 --idle 50)
  set_tests_properties(woxbench_smoke PROPERTIES LABELS "e2e;nosan" TIMEOUT 300)
endif()
