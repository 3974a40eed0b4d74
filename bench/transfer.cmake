# The table transfer next to a plain send of the same bytes, an idle
# transfer of a large method table, and queued event-row operations per
# second. Not run by ctest: ./build/transfer_bench
add_executable(transfer_bench "${CMAKE_SOURCE_DIR}/bench/transfer_bench.cpp")
target_link_libraries(transfer_bench PRIVATE kpx_core)
target_include_directories(transfer_bench PRIVATE "${CMAKE_SOURCE_DIR}")
