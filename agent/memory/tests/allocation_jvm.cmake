# Allocation recording inside a real JVM, read back from a performance
# snapshot.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

# The JNI library of AllocationRows: objects made through JNI, also by a
# native thread that attaches itself.
add_library(kpx_alloc_native SHARED "${CMAKE_SOURCE_DIR}/agent/memory/tests/jvm/native/AllocationNative.c")
target_include_directories(kpx_alloc_native PRIVATE "${WOX_JAVA_HOME}/include" "${WOX_JAVA_HOME}/include/linux")
target_link_libraries(kpx_alloc_native PRIVATE pthread)

kpx_add_jvm_test(test_agent_memory_allocation_jvm
  JAVA "${CMAKE_SOURCE_DIR}/agent/memory/tests/jvm/java/Allocator.java"
       "${CMAKE_SOURCE_DIR}/agent/memory/tests/jvm/java/AllocationRows.java"
       "${CMAKE_SOURCE_DIR}/agent/memory/tests/jvm/java/ExactAllocations.java"
       "${CMAKE_SOURCE_DIR}/agent/memory/tests/jvm/java/FreedAtExit.java"
       "${CMAKE_SOURCE_DIR}/agent/memory/tests/jvm/java/LiveAtExit.java"
  SOURCES "${CMAKE_SOURCE_DIR}/agent/memory/tests/jvm/AllocationJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/jvm/ExitJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/SnapshotReader.cpp"
  DEPENDS kpx_injected_fault kpx_alloc_native
  DEFINITIONS KPX_INJECTED_FAULT_LIBRARY="$<TARGET_FILE:kpx_injected_fault>"
              KPX_ALLOC_NATIVE_LIBRARY="$<TARGET_FILE:kpx_alloc_native>")
