# The recording core's hot operations next to standard-library peers, a
# synchronous tick over 10, 100 and 1,000 scripted threads, and the native
# memory of one recording thread. Not run by ctest: ./build/cpu_core_bench
add_executable(cpu_core_bench
  "${CMAKE_SOURCE_DIR}/bench/cpu_core/cpu_core_bench.cpp"
  "${CMAKE_SOURCE_DIR}/agent/cpu/tests/FakeJvmtiEnv.cpp")
target_link_libraries(cpu_core_bench PRIVATE kpx_core)
target_include_directories(cpu_core_bench PRIVATE "${CMAKE_SOURCE_DIR}")
