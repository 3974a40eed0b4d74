# What a traced call costs in real JVMs, returning normally or ending by an
# exception (not run by ctest): ./build/tracing_calls_bench [runs] [cpu list] [priority]
# (KPX_BENCH_JAVA=<java binary> runs it on another JDK, such as Java 25.)
set(tracing_calls_classes "${CMAKE_BINARY_DIR}/tracing-calls-bench")
add_custom_command(OUTPUT "${tracing_calls_classes}/TracedCalls.class"
  COMMAND "${WOX_JAVAC}" -d "${tracing_calls_classes}" "${CMAKE_SOURCE_DIR}/bench/tracing_calls/TracedCalls.java"
  DEPENDS "${CMAKE_SOURCE_DIR}/bench/tracing_calls/TracedCalls.java"
  VERBATIM)
add_custom_target(tracing_calls_bench_classes DEPENDS "${tracing_calls_classes}/TracedCalls.class")
add_executable(tracing_calls_bench "${CMAKE_SOURCE_DIR}/bench/tracing_calls/tracing_calls_bench.cpp"
  "${CMAKE_SOURCE_DIR}/bench/support/java_run.cpp")
target_include_directories(tracing_calls_bench PRIVATE "${CMAKE_SOURCE_DIR}")
add_dependencies(tracing_calls_bench tracing_calls_bench_classes KPXAgent)
target_compile_definitions(tracing_calls_bench PRIVATE
  KPX_JAVA="${WOX_JAVA}" KPX_AGENT_LIBRARY="$<TARGET_FILE:KPXAgent>" KPX_BENCH_CLASSES="${tracing_calls_classes}")
