# Overhead of the signal-based CPU sampling modes (not run by ctest):
#   ./build/cpu_sampling_async_bench [runs]
# The 4-thread CPU-bound workload of the CPU sampling benchmark with no agent,
# with the agent loaded but not profiling, with a flight recording and with
# async_sampling_cpu and async_sampling_periodic, in rotating order; prints
# the medians of the workload's time and of the process's CPU time, and the
# sampler's "busy queue" count of every run.
set(cpu_sampling_async_classes "${CMAKE_BINARY_DIR}/cpu-sampling-async-bench")
add_custom_command(OUTPUT "${cpu_sampling_async_classes}/Work.class"
  COMMAND "${WOX_JAVAC}" -d "${cpu_sampling_async_classes}" "${CMAKE_SOURCE_DIR}/bench/cpu_sampling/Work.java"
  DEPENDS "${CMAKE_SOURCE_DIR}/bench/cpu_sampling/Work.java"
  VERBATIM)
add_custom_target(cpu_sampling_async_bench_classes DEPENDS "${cpu_sampling_async_classes}/Work.class")
add_executable(cpu_sampling_async_bench "${CMAKE_SOURCE_DIR}/bench/cpu_sampling/async_overhead_bench.cpp")
target_include_directories(cpu_sampling_async_bench PRIVATE "${CMAKE_SOURCE_DIR}")
add_dependencies(cpu_sampling_async_bench cpu_sampling_async_bench_classes KPXAgent)
target_compile_definitions(cpu_sampling_async_bench PRIVATE
  KPX_JAVA="${WOX_JAVA}" KPX_AGENT_LIBRARY="$<TARGET_FILE:KPXAgent>"
  KPX_BENCH_CLASSES="${cpu_sampling_async_classes}")
