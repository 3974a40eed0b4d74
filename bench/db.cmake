# Profiling database lookups next to standard-library peers, the string
# collection and the empty database's size. Not run by ctest: ./build/db_bench
add_executable(db_bench "${CMAKE_SOURCE_DIR}/bench/db_bench.cpp")
target_link_libraries(db_bench PRIVATE kpx_core benchmark::benchmark)
target_include_directories(db_bench PRIVATE "${CMAKE_SOURCE_DIR}")
