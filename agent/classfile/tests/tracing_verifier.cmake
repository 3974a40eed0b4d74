# The tracing and allocation instrumentation under the JVM's verifier, as
# the kit's verifier test does it: java.base and jdk.compiler instrumented
# with both flags, the stub runtime class patched into java.base, linking
# split into shards of under a minute each, after the transform fixture.
# Sanitizer builds skip these (label nosan).
include("${CMAKE_SOURCE_DIR}/agent/classfile/tests/verifier/verifier_tests.cmake")
set(tracing_verifier_work "${CMAKE_BINARY_DIR}/classfile_tracing_verifier")
set(kit_verifier_dir "${CMAKE_SOURCE_DIR}/agent/classfile/tests/verifier")
set(tracing_java_base_shards 4)
set(tracing_jdk_compiler_shards 2)

add_executable(test_tracing_verifier
  "${CMAKE_SOURCE_DIR}/agent/classfile/tests/tracing_verifier/RealTracingVerifierTest.cpp"
  "${kit_verifier_dir}/VerifierSupport.cpp"
  "${CMAKE_SOURCE_DIR}/agent/classfile/tests/JmodReader.cpp"
  "${CMAKE_SOURCE_DIR}/agent/classfile/tests/LogCaptureUnit.cpp")
target_link_libraries(test_tracing_verifier PRIVATE kpx_core GTest::gtest GTest::gtest_main)
target_include_directories(test_tracing_verifier PRIVATE "${CMAKE_SOURCE_DIR}")
# The kit's loader program and the tracing fixtures' stub runtime class.
add_dependencies(test_tracing_verifier classfile_verifier_loader classfile_tracing_fixtures)
target_compile_definitions(test_tracing_verifier PRIVATE
  KPX_VERIFIER_WORK="${tracing_verifier_work}"
  KPX_JAVA="${WOX_JAVA}"
  KPX_JMODS="${WOX_JAVA_HOME}/jmods"
  KPX_LOADER_DIR="${CMAKE_BINARY_DIR}/classfile_verifier/loader"
  KPX_LOADER_SOURCE="${kit_verifier_dir}/Loader.java"
  KPX_SAMPLE_SOURCE="${kit_verifier_dir}/Sample.java"
  KPX_TRACING_CLASSES="${CMAKE_BINARY_DIR}/classfile_tracing_fixtures/classes"
  KPX_JAVA_BASE_SHARDS=${tracing_java_base_shards}
  KPX_JDK_COMPILER_SHARDS=${tracing_jdk_compiler_shards})

kpx_module_shard_names(tracing_verifier_shards ${tracing_java_base_shards} ${tracing_jdk_compiler_shards})
kpx_real_verifier_tests(test_tracing_verifier tracing_verifier RealTracingVerifier Transform
  RealTracingVerifierJavac.JavacOutputIsIdentical Shards/TracingLoadShard.LinksLikeTheOriginal
  ${tracing_verifier_shards})
