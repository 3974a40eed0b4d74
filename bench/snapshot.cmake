# Snapshot writing (not run by ctest): ./build/snapshot_bench
# The snapshot writer with its record-length seeks next to write(2) of the
# same bytes, the capture pause over a database of 10^5 frames, and
# instance counting in a real JVM next to jcmd GC.class_histogram.
set(snapshot_bench_classes "${CMAKE_BINARY_DIR}/snapshot-bench")
add_custom_command(OUTPUT "${snapshot_bench_classes}/Heap.class"
  COMMAND "${WOX_JAVAC}" -nowarn -d "${snapshot_bench_classes}" "${CMAKE_SOURCE_DIR}/bench/snapshot/Heap.java"
  DEPENDS "${CMAKE_SOURCE_DIR}/bench/snapshot/Heap.java"
  VERBATIM)
add_custom_target(snapshot_bench_classes DEPENDS "${snapshot_bench_classes}/Heap.class")
add_executable(snapshot_bench "${CMAKE_SOURCE_DIR}/bench/snapshot/snapshot_bench.cpp"
  "${CMAKE_SOURCE_DIR}/agent/memory/tests/FakeHeap.cpp")
target_link_libraries(snapshot_bench PRIVATE kpx_core)
target_include_directories(snapshot_bench PRIVATE "${CMAKE_SOURCE_DIR}")
add_dependencies(snapshot_bench snapshot_bench_classes KPXAgent)
target_compile_definitions(snapshot_bench PRIVATE
  KPX_JAVA="${WOX_JAVA}" KPX_JCMD="${WOX_JAVA_HOME}/bin/jcmd" KPX_AGENT_LIBRARY="$<TARGET_FILE:KPXAgent>"
  KPX_BENCH_CLASSES="${snapshot_bench_classes}")
