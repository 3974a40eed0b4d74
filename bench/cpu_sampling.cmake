# CPU sampling in real JVMs (not run by ctest):
#   ./build/cpu_sampling_bench [runs] [cpu list] [priority]
# (KPX_BENCH_JAVA=<java binary> runs it on another JDK, such as Java 25.)
# A CPU-bound workload of 4 threads with no agent, with `sampling`, with the
# two signal-based modes and with a flight recording, interleaved, in work
# and CPU time, with the safepoint pauses of `sampling`; the
# sampler's safepoints with 10, 100 and 1,000 waiting threads from
# -Xlog:safepoint, with its CPU time per tick; traced calls per second with
# and without adaptive exclusion; and a 30 s soak of the profiling signal
# every CPU millisecond.
set(cpu_sampling_classes "${CMAKE_BINARY_DIR}/cpu-sampling-bench")
add_custom_command(OUTPUT "${cpu_sampling_classes}/Work.class"
  COMMAND "${WOX_JAVAC}" -d "${cpu_sampling_classes}" "${CMAKE_SOURCE_DIR}/bench/cpu_sampling/Work.java"
          "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Soak.java"
  DEPENDS "${CMAKE_SOURCE_DIR}/bench/cpu_sampling/Work.java" "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Soak.java"
  VERBATIM)
add_custom_target(cpu_sampling_bench_classes DEPENDS "${cpu_sampling_classes}/Work.class")
add_executable(cpu_sampling_bench "${CMAKE_SOURCE_DIR}/bench/cpu_sampling/cpu_sampling_bench.cpp"
  "${CMAKE_SOURCE_DIR}/bench/support/java_run.cpp")
target_include_directories(cpu_sampling_bench PRIVATE "${CMAKE_SOURCE_DIR}")
add_dependencies(cpu_sampling_bench cpu_sampling_bench_classes KPXAgent)
target_compile_definitions(cpu_sampling_bench PRIVATE
  KPX_JAVA="${WOX_JAVA}" KPX_AGENT_LIBRARY="$<TARGET_FILE:KPXAgent>" KPX_BENCH_CLASSES="${cpu_sampling_classes}")
