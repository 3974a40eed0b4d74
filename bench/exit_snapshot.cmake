# Snapshots from the Java side, measured in real JVMs (not run by ctest):
#   ./build/exit_snapshot_bench [runs] [periodic rounds] [exception runs]
# The JDK's compiler in process on a small sample (about 3,000 loaded
# classes): exit with and without onexit=snapshot against one capture from
# the program itself; compilations in 20 s with and without periodicperf=1;
# and 900 classes compiled plain and under the agent's exception settings.
set(exit_snapshot_bench_classes "${CMAKE_BINARY_DIR}/exit-snapshot-bench")
add_custom_command(OUTPUT "${exit_snapshot_bench_classes}/JavacWork.class"
  COMMAND "${WOX_JAVAC}" -d "${exit_snapshot_bench_classes}" "${CMAKE_SOURCE_DIR}/bench/exit_snapshot/JavacWork.java"
  DEPENDS "${CMAKE_SOURCE_DIR}/bench/exit_snapshot/JavacWork.java"
  VERBATIM)
add_custom_target(exit_snapshot_bench_classes DEPENDS "${exit_snapshot_bench_classes}/JavacWork.class")
add_executable(exit_snapshot_bench "${CMAKE_SOURCE_DIR}/bench/exit_snapshot/exit_snapshot_bench.cpp"
  "${CMAKE_SOURCE_DIR}/bench/support/java_run.cpp")
target_include_directories(exit_snapshot_bench PRIVATE "${CMAKE_SOURCE_DIR}")
add_dependencies(exit_snapshot_bench exit_snapshot_bench_classes KPXAgent)
target_compile_definitions(exit_snapshot_bench PRIVATE
  KPX_JAVA="${WOX_JAVA}" KPX_AGENT_LIBRARY="$<TARGET_FILE:KPXAgent>"
  KPX_BENCH_CLASSES="${exit_snapshot_bench_classes}")
