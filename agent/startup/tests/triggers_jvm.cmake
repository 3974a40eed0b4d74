# The Java side's snapshots and triggers inside a real JVM, read back with
# the memory tests' snapshot and heap dump readers.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

# The JNI library of Holdout: a scan that holds its buffer in a JNI
# critical region.
add_library(kpx_holdout_native SHARED "${CMAKE_SOURCE_DIR}/agent/startup/tests/triggers/native/HoldoutNative.c")
target_include_directories(kpx_holdout_native PRIVATE "${WOX_JAVA_HOME}/include" "${WOX_JAVA_HOME}/include/linux")

file(GLOB triggers_jvm_java CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/agent/startup/tests/triggers/java/*.java")
file(GLOB triggers_jvm_tests CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/agent/startup/tests/triggers/*Test.cpp")
kpx_add_jvm_test(test_agent_triggers_jvm
  JAVA ${triggers_jvm_java}
  SOURCES ${triggers_jvm_tests}
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/SnapshotReader.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/HeapDumpReader.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/HprofReader.cpp"
  DEPENDS kpx_injected_fault kpx_holdout_native
  DEFINITIONS KPX_README="${CMAKE_SOURCE_DIR}/README.md"
              KPX_INJECTED_FAULT_LIBRARY="$<TARGET_FILE:kpx_injected_fault>"
              KPX_HOLDOUT_NATIVE_LIBRARY="$<TARGET_FILE:kpx_holdout_native>")
