# The agent inside a real JVM: load sequence, runtime archive, attach, the
# Java side's start and exit, event handlers, exports and the native table.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

# Preloaded by the attach tests to make a load fail at a chosen point.
add_library(kpx_injected_fault SHARED "${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm/fault/InjectedFault.c")

file(GLOB startup_jvm_java CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm/java/*.java")
file(GLOB startup_jvm_tests CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm/*Test.cpp")
kpx_add_jvm_test(test_agent_startup_jvm
  JAVA ${startup_jvm_java}
       "${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm/recording/com/tessaro/runtime/Core.java"
       "${kpx_runtime_callback_java}"
  SOURCES ${startup_jvm_tests}
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/SnapshotReader.cpp"
  DEPENDS kpx_injected_fault
  DEFINITIONS
    KPX_INJECTED_FAULT_LIBRARY="$<TARGET_FILE:kpx_injected_fault>"
    KPX_RUNTIME_CLASSES="${kpx_runtime_classes}"
    KPX_RUNTIME_JAR="${kpx_runtime_jar}"
    KPX_README="${CMAKE_SOURCE_DIR}/README.md")
