# The bytecode editing kit over the JDK's modules (not run by ctest):
# ./build/classfile_bench [jmods directory] [rounds]
add_executable(classfile_bench
  "${CMAKE_SOURCE_DIR}/bench/classfile_bench.cpp"
  "${CMAKE_SOURCE_DIR}/bench/support/corpus_timing.cpp"
  "${CMAKE_SOURCE_DIR}/agent/classfile/tests/TestTransform.cpp"
  "${CMAKE_SOURCE_DIR}/agent/classfile/tests/JmodReader.cpp")
target_link_libraries(classfile_bench PRIVATE kpx_core)
target_include_directories(classfile_bench PRIVATE "${CMAKE_SOURCE_DIR}")
