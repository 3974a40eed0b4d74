# Exception counts recorded inside a real JVM, read back from performance
# snapshots and set against the program's own counts and a flight
# recording's.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

# The JNI library of Failures: a native caller of a callback that throws.
add_library(kpx_failures_native SHARED "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/native/FailuresNative.c")
target_include_directories(kpx_failures_native PRIVATE "${WOX_JAVA_HOME}/include" "${WOX_JAVA_HOME}/include/linux")

kpx_add_jvm_test(test_agent_exceptions_jvm
  JAVA "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Failures.java"
  SOURCES "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/ExceptionCountingJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/SnapshotReader.cpp"
  DEPENDS kpx_failures_native
  DEFINITIONS KPX_FAILURES_NATIVE_LIBRARY="$<TARGET_FILE:kpx_failures_native>")
