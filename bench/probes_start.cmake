# Launch-to-main time of a program under the agent with a start-up probe
# on java.util.HashMap:put(*) (on probebootclasspath=, so the start-up pass
# retransforms HashMap) against the agent without a probe and a plain JVM
# (not run by ctest):
#   ./build/probes_start_bench [runs]
set(probes_start_classes "${CMAKE_BINARY_DIR}/probes-start-bench")
add_custom_command(OUTPUT "${probes_start_classes}/ProbesStart.class" "${probes_start_classes}/probes/HashMapPuts.class"
  COMMAND "${WOX_JAVAC}" -nowarn -cp "${kpx_runtime_dir}/classes" -d "${probes_start_classes}"
          "${CMAKE_SOURCE_DIR}/bench/probes_start/ProbesStart.java"
          "${CMAKE_SOURCE_DIR}/bench/probes_start/HashMapPuts.java"
  DEPENDS "${CMAKE_SOURCE_DIR}/bench/probes_start/ProbesStart.java"
          "${CMAKE_SOURCE_DIR}/bench/probes_start/HashMapPuts.java" KPXAgent
  VERBATIM)
add_custom_target(probes_start_bench_classes
  DEPENDS "${probes_start_classes}/ProbesStart.class" "${probes_start_classes}/probes/HashMapPuts.class")
add_executable(probes_start_bench "${CMAKE_SOURCE_DIR}/bench/probes_start/probes_start_bench.cpp"
  "${CMAKE_SOURCE_DIR}/bench/support/java_run.cpp")
target_include_directories(probes_start_bench PRIVATE "${CMAKE_SOURCE_DIR}")
add_dependencies(probes_start_bench probes_start_bench_classes KPXAgent)
target_compile_definitions(probes_start_bench PRIVATE
  KPX_JAVA="${WOX_JAVA}" KPX_AGENT_LIBRARY="$<TARGET_FILE:KPXAgent>" KPX_BENCH_CLASSES="${probes_start_classes}")
