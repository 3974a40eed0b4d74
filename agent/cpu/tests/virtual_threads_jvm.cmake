# Virtual threads inside a real JVM (JDK 25): a request server, blocks on
# locks that virtual threads hold, odd programs and an attach, read back
# from performance snapshots and set against the programs' own counts.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

# The JNI library of LockEpisodes: a sleep called back through a native
# frame, a monitor entered for good.
add_library(kpx_lock_episodes_native SHARED "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/native/LockEpisodesNative.c")
target_include_directories(kpx_lock_episodes_native PRIVATE "${WOX_JAVA_HOME}/include" "${WOX_JAVA_HOME}/include/linux")

kpx_add_jvm_test(test_agent_virtual_threads_jvm
  JAVA25 "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java25/RequestServer.java"
         "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java25/LockEpisodes.java"
  SOURCES "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/VirtualThreadsJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/SnapshotReader.cpp"
  DEPENDS kpx_lock_episodes_native
  DEFINITIONS KPX_LOCK_EPISODES_NATIVE_LIBRARY="$<TARGET_FILE:kpx_lock_episodes_native>")
