# The kit under the JVM's verifier: JDK classes edited by the test transform
# are linked by a JVM with -Xverify:all. Each ctest test stays under a
# minute: linking is split into shards run after the transform fixture.
# Sanitizer builds skip these (label nosan): the JVM runs the edited code,
# not the instrumented kit.
include("${CMAKE_SOURCE_DIR}/agent/classfile/tests/verifier/verifier_tests.cmake")
set(verifier_dir "${CMAKE_SOURCE_DIR}/agent/classfile/tests/verifier")
set(verifier_work "${CMAKE_BINARY_DIR}/classfile_verifier")
set(verifier_loader "${verifier_work}/loader")
set(java_base_shards 4)
set(jdk_compiler_shards 2)

add_custom_command(OUTPUT "${verifier_loader}/Loader.class"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${verifier_loader}"
  COMMAND "${WOX_JAVAC}" -d "${verifier_loader}" "${verifier_dir}/Loader.java"
  DEPENDS "${verifier_dir}/Loader.java"
  COMMENT "Compiling the verifier test's class loader")
add_custom_target(classfile_verifier_loader DEPENDS "${verifier_loader}/Loader.class")

add_executable(test_classfile_verifier
  "${verifier_dir}/RealVerifierTest.cpp"
  "${verifier_dir}/VerifierSupport.cpp"
  "${CMAKE_SOURCE_DIR}/agent/classfile/tests/TestTransform.cpp"
  "${CMAKE_SOURCE_DIR}/agent/classfile/tests/JmodReader.cpp"
  "${CMAKE_SOURCE_DIR}/agent/classfile/tests/LogCaptureUnit.cpp")
target_link_libraries(test_classfile_verifier PRIVATE kpx_core GTest::gtest GTest::gtest_main)
target_include_directories(test_classfile_verifier PRIVATE "${CMAKE_SOURCE_DIR}")
add_dependencies(test_classfile_verifier classfile_verifier_loader)
target_compile_definitions(test_classfile_verifier PRIVATE
  KPX_VERIFIER_WORK="${verifier_work}"
  KPX_JAVA="${WOX_JAVA}"
  KPX_JMODS="${WOX_JAVA_HOME}/jmods"
  KPX_LOADER_DIR="${verifier_loader}"
  KPX_LOADER_SOURCE="${verifier_dir}/Loader.java"
  KPX_SAMPLE_SOURCE="${verifier_dir}/Sample.java"
  KPX_JAVA_BASE_SHARDS=${java_base_shards}
  KPX_JDK_COMPILER_SHARDS=${jdk_compiler_shards})

kpx_module_shard_names(verifier_shards ${java_base_shards} ${jdk_compiler_shards})
kpx_real_verifier_tests(test_classfile_verifier classfile_verifier RealVerifier Transform
  RealVerifier.JavacOutputIsIdentical Shards/LoadShard.LinksLikeTheOriginal ${verifier_shards})
