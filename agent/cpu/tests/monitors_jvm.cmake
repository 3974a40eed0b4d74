# Lock contention recorded inside a real JVM, read back from performance
# snapshots and set against the threads' own ThreadMXBean figures.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

# A program that embeds the JVM, started in java's place, whose native
# threads attach and detach.
add_executable(kpx_embedding_launcher "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/native/EmbeddingLauncher.c")
target_include_directories(kpx_embedding_launcher PRIVATE "${WOX_JAVA_HOME}/include" "${WOX_JAVA_HOME}/include/linux")
target_link_libraries(kpx_embedding_launcher PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)

kpx_add_jvm_test(test_agent_monitors_jvm
  JAVA "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/LockService.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Recorder.java"
       "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java/Requests.java"
  SOURCES "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/MonitorsJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/SnapshotReader.cpp"
  DEPENDS kpx_injected_fault kpx_embedding_launcher
  DEFINITIONS KPX_INJECTED_FAULT_LIBRARY="$<TARGET_FILE:kpx_injected_fault>"
              KPX_EMBEDDING_LAUNCHER="$<TARGET_FILE:kpx_embedding_launcher>")
