# JVM start-to-exit cost of the agent (not run by ctest):
#   ./build/agent_start_bench [runs]
# Hello under a plain JVM, with the agent (archive reused) and with a
# flight recording, interleaved, median of each; first start and memory.
set(agent_bench_classes "${CMAKE_BINARY_DIR}/agent-start-bench")
add_custom_command(OUTPUT "${agent_bench_classes}/Hello.class"
  COMMAND "${WOX_JAVAC}" -d "${agent_bench_classes}" "${CMAKE_SOURCE_DIR}/bench/agent_start/Hello.java"
  DEPENDS "${CMAKE_SOURCE_DIR}/bench/agent_start/Hello.java"
  VERBATIM)
add_custom_target(agent_start_bench_classes DEPENDS "${agent_bench_classes}/Hello.class")
add_executable(agent_start_bench "${CMAKE_SOURCE_DIR}/bench/agent_start/agent_start_bench.cpp"
  "${CMAKE_SOURCE_DIR}/bench/support/java_run.cpp")
target_include_directories(agent_start_bench PRIVATE "${CMAKE_SOURCE_DIR}")
add_dependencies(agent_start_bench agent_start_bench_classes KPXAgent)
target_compile_definitions(agent_start_bench PRIVATE
  KPX_JAVA="${WOX_JAVA}" KPX_AGENT_LIBRARY="$<TARGET_FILE:KPXAgent>" KPX_BENCH_CLASSES="${agent_bench_classes}")
