# CPU sampling overhead measured from Java (not run by ctest):
#   ./build/cpu_control_bench [runs] [cpu list] [priority]
# A fixed CPU-bound workload unprofiled, after startCpuProfiling(4) through
# the runtime callbacks, and under a flight recording with the "profile"
# settings, interleaved; prints medians and spreads of work and CPU time and
# our overhead against JFR's.
set(cpu_control_bench_classes "${CMAKE_BINARY_DIR}/cpu-control-bench")
add_custom_command(OUTPUT "${cpu_control_bench_classes}/CpuWork.class"
  COMMAND "${WOX_JAVAC}" -d "${cpu_control_bench_classes}" "${CMAKE_SOURCE_DIR}/bench/cpu_control/CpuWork.java"
  DEPENDS "${CMAKE_SOURCE_DIR}/bench/cpu_control/CpuWork.java"
  VERBATIM)
add_custom_target(cpu_control_bench_classes DEPENDS "${cpu_control_bench_classes}/CpuWork.class")
add_executable(cpu_control_bench "${CMAKE_SOURCE_DIR}/bench/cpu_control/cpu_control_bench.cpp"
  "${CMAKE_SOURCE_DIR}/bench/support/java_run.cpp")
target_include_directories(cpu_control_bench PRIVATE "${CMAKE_SOURCE_DIR}")
add_dependencies(cpu_control_bench cpu_control_bench_classes KPXAgent)
target_compile_definitions(cpu_control_bench PRIVATE
  KPX_JAVA="${WOX_JAVA}" KPX_AGENT_LIBRARY="$<TARGET_FILE:KPXAgent>"
  KPX_BENCH_CLASSES="${cpu_control_bench_classes}")
