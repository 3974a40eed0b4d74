# Exceptions, monitor contention, thread retirement, what a profiling start
# reaches (classes loaded before an attach, open frames) and traced calls
# that end by exceptions, recorded inside a real JVM, read back from
# performance snapshots; and the CPU time of threads as they end.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

# The JNI library of Ending: a native thread that attaches itself.
add_library(kpx_ending_native SHARED "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/native/EndingNative.c")
target_include_directories(kpx_ending_native PRIVATE "${WOX_JAVA_HOME}/include" "${WOX_JAVA_HOME}/include/linux")
target_link_libraries(kpx_ending_native PRIVATE pthread)

# The JNI library of Rough: natives that throw.
add_library(kpx_rough_native SHARED "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/native/RoughNative.c")
target_include_directories(kpx_rough_native PRIVATE "${WOX_JAVA_HOME}/include" "${WOX_JAVA_HOME}/include/linux")

kpx_add_jvm_test(test_agent_cpu_recording_jvm
  JAVA "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Recorder.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Attached.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Ending.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Groups.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Unwinding.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Rough.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Recovering.java"
  SOURCES "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/RecordingJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/ProfilingStartJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/ThreadEndJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/UnwindingJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/RecoveringJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/SnapshotReader.cpp"
  DEPENDS kpx_ending_native kpx_rough_native
  DEFINITIONS KPX_ENDING_NATIVE_LIBRARY="$<TARGET_FILE:kpx_ending_native>"
              KPX_ROUGH_NATIVE_LIBRARY="$<TARGET_FILE:kpx_rough_native>")
