# The load client (./run bench): starts a real woxdaemon and measures it next
# to its baselines. Not run by ctest except for one tiny smoke run.
file(GLOB woxbench_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/bench/load/*.cpp")
set(woxbench_parts ${woxbench_sources})
list(FILTER woxbench_parts EXCLUDE REGEX "/main\\.cpp$")
# Compiled once for the client and its flow test.
add_library(woxbench_parts OBJECT ${woxbench_parts})
target_include_directories(woxbench_parts PUBLIC "${CMAKE_SOURCE_DIR}/bench/load")
target_link_libraries(woxbench_parts PUBLIC woxd_core ZLIB::ZLIB)
add_executable(woxbench "${CMAKE_SOURCE_DIR}/bench/load/main.cpp")
target_link_libraries(woxbench PRIVATE woxbench_parts)

# A smoke run of the quick mode, scaled down: every transfer is checked, so
# this catches a client or daemon that stops moving the right bytes.
if(WOX_BUILD_TESTS)
  # 64 MiB through every byte path with small credit and a slow consumer.
  add_executable(test_bench_flow "${CMAKE_SOURCE_DIR}/bench/load/tests/flow_test.cpp")
  target_link_libraries(test_bench_flow PRIVATE woxbench_parts GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_bench_flow PRIVATE WOXDAEMON_BINARY="$<TARGET_FILE:woxdaemon>")
  add_dependencies(test_bench_flow woxdaemon)
  gtest_discover_tests(test_bench_flow DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "e2e;nosan" TIMEOUT 120)

  add_test(NAME woxbench_smoke
    COMMAND woxbench --daemon $<TARGET_FILE:woxdaemon> --quick --size-mib 2 --call-seconds 0.2 --idle 50
            --watch-dirs 1000 --watch-files 1000)
  set_tests_properties(woxbench_smoke PROPERTIES LABELS "e2e;nosan" TIMEOUT 300)
endif()
