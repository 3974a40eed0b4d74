# Wire-layer benchmarks (not run by ctest): ./build/wire_bench
add_executable(wire_bench "${CMAKE_SOURCE_DIR}/bench/wire_bench.cpp")
target_link_libraries(wire_bench PRIVATE woxd_core benchmark::benchmark_main)
