# Probe applicability over the class names of the JDK's modules against a
# plain wildcard match of the same patterns. Not run by ctest:
# ./build/probes_bench [jmods directory]
add_executable(probes_bench "${CMAKE_SOURCE_DIR}/bench/probes_bench.cpp"
  "${CMAKE_SOURCE_DIR}/agent/classfile/tests/JmodReader.cpp")
target_include_directories(probes_bench PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/agent/classfile/tests")
target_link_libraries(probes_bench PRIVATE kpx_core)
