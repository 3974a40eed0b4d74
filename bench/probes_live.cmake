# Object maps against a synchronized WeakHashMap, class loading with the
# Class Loading probe on against off, and a CPU start with 20 probes in mode
# Auto against On, in one JVM (not run by ctest):
#   ./build/probes_live_bench [rounds]
set(probes_live_classes "${CMAKE_BINARY_DIR}/probes-live-bench")
add_custom_command(OUTPUT "${probes_live_classes}/ProbesLive.class"
  COMMAND "${WOX_JAVAC}" -nowarn -cp "${kpx_runtime_dir}/classes" -d "${probes_live_classes}"
          "${CMAKE_SOURCE_DIR}/bench/probes_live/ProbesLive.java"
  DEPENDS "${CMAKE_SOURCE_DIR}/bench/probes_live/ProbesLive.java" KPXAgent
  VERBATIM)
add_custom_target(probes_live_bench_classes DEPENDS "${probes_live_classes}/ProbesLive.class")
add_executable(probes_live_bench "${CMAKE_SOURCE_DIR}/bench/probes_live/probes_live_bench.cpp")
add_dependencies(probes_live_bench probes_live_bench_classes KPXAgent)
target_compile_definitions(probes_live_bench PRIVATE
  KPX_JAVA="${WOX_JAVA}" KPX_AGENT_LIBRARY="$<TARGET_FILE:KPXAgent>" KPX_BENCH_CLASSES="${probes_live_classes}")
