# Memory snapshot against jcmd GC.heap_dump (not run by ctest):
# ./build/heap_dump_bench
set(heap_dump_bench_classes "${CMAKE_BINARY_DIR}/heap-dump-bench")
add_custom_command(OUTPUT "${heap_dump_bench_classes}/HeapDumpBench.class"
  COMMAND "${WOX_JAVAC}" -nowarn -d "${heap_dump_bench_classes}" "${CMAKE_SOURCE_DIR}/bench/heap_dump/HeapDumpBench.java"
  DEPENDS "${CMAKE_SOURCE_DIR}/bench/heap_dump/HeapDumpBench.java"
  VERBATIM)
add_custom_target(heap_dump_bench_classes DEPENDS "${heap_dump_bench_classes}/HeapDumpBench.class")
add_executable(heap_dump_bench "${CMAKE_SOURCE_DIR}/bench/heap_dump/heap_dump_bench.cpp")
add_dependencies(heap_dump_bench heap_dump_bench_classes KPXAgent)
target_compile_definitions(heap_dump_bench PRIVATE
  KPX_JAVA="${WOX_JAVA}" KPX_JCMD="${WOX_JAVA_HOME}/bin/jcmd" KPX_AGENT_LIBRARY="$<TARGET_FILE:KPXAgent>"
  KPX_BENCH_CLASSES="${heap_dump_bench_classes}")
