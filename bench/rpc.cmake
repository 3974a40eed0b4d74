# Throughput of the RPC engine: small calls per second over one and over 64
# WebSocket connections to an in-process server. Not run by ctest.
add_executable(rpc_bench "${CMAKE_SOURCE_DIR}/bench/rpc_bench.cpp")
target_link_libraries(rpc_bench PRIVATE woxd_core benchmark::benchmark)
