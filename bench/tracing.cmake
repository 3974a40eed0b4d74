# Tracing and allocation instrumentation over the JDK's modules (not run by
# ctest): ./build/tracing_bench [jmods directory] [rounds]
add_executable(tracing_bench
  "${CMAKE_SOURCE_DIR}/bench/tracing_bench.cpp"
  "${CMAKE_SOURCE_DIR}/bench/support/corpus_timing.cpp"
  "${CMAKE_SOURCE_DIR}/agent/classfile/tests/JmodReader.cpp")
target_link_libraries(tracing_bench PRIVATE kpx_core)
target_include_directories(tracing_bench PRIVATE "${CMAKE_SOURCE_DIR}")
