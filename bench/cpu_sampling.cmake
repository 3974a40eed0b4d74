# CPU sampling overhead measured from Java (not run by ctest):
#   ./build/cpu_sampling_bench [runs]
# A fixed CPU-bound workload unprofiled, after startCpuProfiling(4) through
# the runtime callbacks, and under a flight recording with the "profile"
# settings, interleaved; prints medians and our overhead against JFR's.
set(cpu_sampling_bench_classes "${CMAKE_BINARY_DIR}/cpu-sampling-bench")
add_custom_command(OUTPUT "${cpu_sampling_bench_classes}/CpuWork.class"
  COMMAND "${WOX_JAVAC}" -d "${cpu_sampling_bench_classes}" "${CMAKE_SOURCE_DIR}/bench/cpu_sampling/CpuWork.java"
  DEPENDS "${CMAKE_SOURCE_DIR}/bench/cpu_sampling/CpuWork.java"
  VERBATIM)
add_custom_target(cpu_sampling_bench_classes DEPENDS "${cpu_sampling_bench_classes}/CpuWork.class")
add_executable(cpu_sampling_bench "${CMAKE_SOURCE_DIR}/bench/cpu_sampling/cpu_sampling_bench.cpp")
add_dependencies(cpu_sampling_bench cpu_sampling_bench_classes KPXAgent)
target_compile_definitions(cpu_sampling_bench PRIVATE
  KPX_JAVA="${WOX_JAVA}" KPX_AGENT_LIBRARY="$<TARGET_FILE:KPXAgent>"
  KPX_BENCH_CLASSES="${cpu_sampling_bench_classes}")
