# The Java side's snapshots and triggers inside a real JVM, read back with
# the memory tests' snapshot and heap dump readers.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

file(GLOB triggers_jvm_java CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/agent/startup/tests/triggers/java/*.java")
kpx_add_jvm_test(test_agent_triggers_jvm
  JAVA ${triggers_jvm_java}
  SOURCES "${CMAKE_SOURCE_DIR}/agent/startup/tests/triggers/SnapshotTriggersJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/SnapshotReader.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/HeapDumpReader.cpp"
  DEPENDS kpx_injected_fault
  DEFINITIONS KPX_README="${CMAKE_SOURCE_DIR}/README.md"
              KPX_INJECTED_FAULT_LIBRARY="$<TARGET_FILE:kpx_injected_fault>")
