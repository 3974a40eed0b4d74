# Monitor profiling of a contended service (not run by ctest):
#   ./build/monitors_bench [runs] [other agent library] [--java PATH]... [--agent-options OPTIONS]
#       [--ledger THREADS]
# The monitor tests' service (16 threads on account locks held for CPU
# work, a cache lock held across sleeps, a hot audit lock and a wait/notify
# buffer) without the agent, with it and with it and `monitors`,
# interleaved; the service's wall time. Another build of the agent (an
# earlier one) is measured beside this one in the same rounds, on each JDK
# given with --java (default: the build's), side by side.
# With --ledger N the program is a ledger instead: N threads posting to 8
# accounts under their locks.
set(monitors_bench_classes "${CMAKE_BINARY_DIR}/monitors-bench")
add_custom_command(OUTPUT "${monitors_bench_classes}/LockService.class"
  COMMAND "${WOX_JAVAC}" -nowarn -d "${monitors_bench_classes}"
          "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/LockService.java"
          "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Recorder.java"
  DEPENDS "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/LockService.java"
          "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Recorder.java"
  VERBATIM)
add_custom_target(monitors_bench_classes DEPENDS "${monitors_bench_classes}/LockService.class")
add_executable(monitors_bench "${CMAKE_SOURCE_DIR}/bench/monitors/monitors_bench.cpp"
  "${CMAKE_SOURCE_DIR}/bench/support/java_run.cpp")
target_include_directories(monitors_bench PRIVATE "${CMAKE_SOURCE_DIR}")
add_dependencies(monitors_bench monitors_bench_classes KPXAgent)
target_compile_definitions(monitors_bench PRIVATE
  KPX_JAVA="${WOX_JAVA}" KPX_AGENT_LIBRARY="$<TARGET_FILE:KPXAgent>" KPX_BENCH_CLASSES="${monitors_bench_classes}")
