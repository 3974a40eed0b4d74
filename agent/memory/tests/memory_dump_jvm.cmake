# Memory snapshots of a real JVM read back with the test-side heap dump
# reader. The program is compiled a second time with -g, so that its locals
# name stack roots.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

set(kpx_heap_shapes "${CMAKE_SOURCE_DIR}/agent/memory/tests/dumpjvm/HeapShapes.java")
set(kpx_heap_shapes_dir "${CMAKE_BINARY_DIR}/jvm-tests/test_agent_memory_dump_jvm")
add_custom_command(OUTPUT "${kpx_heap_shapes_dir}/debug.stamp"
  COMMAND sh -c "\"$0\" \"$@\" > \"${kpx_heap_shapes_dir}/debug.log\" 2>&1 || { cat \"${kpx_heap_shapes_dir}/debug.log\"; exit 1; }"
          "${WOX_JAVAC}" -g -source 8 -target 8 -nowarn -Xlint:none -encoding UTF-8
          -d "${kpx_heap_shapes_dir}/classes" "${kpx_heap_shapes}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${kpx_heap_shapes_dir}/debug.stamp"
  DEPENDS "${kpx_heap_shapes}" "${kpx_heap_shapes_dir}/classes.stamp"
  COMMENT "Compiling HeapShapes with local variable tables"
  VERBATIM)
add_custom_target(test_agent_memory_dump_jvm_debug DEPENDS "${kpx_heap_shapes_dir}/debug.stamp")

kpx_add_jvm_test(test_agent_memory_dump_jvm
  JAVA "${kpx_heap_shapes}"
       "${CMAKE_SOURCE_DIR}/agent/memory/tests/dumpjvm/ReflectiveLedger.java"
       "${CMAKE_SOURCE_DIR}/agent/memory/tests/dumpjvm/LedgerPlugin.java"
       "${CMAKE_SOURCE_DIR}/agent/memory/tests/dumpjvm/Leftovers.java"
       "${CMAKE_SOURCE_DIR}/agent/memory/tests/dumpjvm/ShardedStore.java"
       "${CMAKE_SOURCE_DIR}/agent/memory/tests/dumpjvm/ReportService.java"
       "${CMAKE_SOURCE_DIR}/agent/memory/tests/dumpjvm/PluginArrays.java"
       "${CMAKE_SOURCE_DIR}/agent/memory/tests/dumpjvm/plugins/Codec.java"
       "${CMAKE_SOURCE_DIR}/agent/memory/tests/dumpjvm/plugins/AlphaPlugin.java"
       "${CMAKE_SOURCE_DIR}/agent/memory/tests/dumpjvm/plugins/BetaPlugin.java"
       "${CMAKE_SOURCE_DIR}/agent/memory/tests/dumpjvm/plugins/Marker.java"
  SOURCES "${CMAKE_SOURCE_DIR}/agent/memory/tests/dumpjvm/HeapDumpJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/dumpjvm/UnreachedObjectsJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/dumpjvm/FreeSpaceJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/dumpjvm/ClassRecordsJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/dumpjvm/MainArgumentsJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/SnapshotReader.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/HeapDumpReader.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/HprofReader.cpp"
  DEPENDS test_agent_memory_dump_jvm_debug)
add_dependencies(test_agent_memory_dump_jvm_debug test_agent_memory_dump_jvm_classes)
