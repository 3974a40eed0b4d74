# The JNI helpers inside a JVM this test program creates with -Xcheck:jni,
# in a process of its own (one JVM per process); sanitizer builds skip it.
add_executable(test_agent_foundation_jni
  "${CMAKE_SOURCE_DIR}/agent/foundation/tests/jvm/JniUtilsJvmTest.cpp"
  "${CMAKE_SOURCE_DIR}/agent/foundation/tests/LogCapture.cpp")
target_link_libraries(test_agent_foundation_jni PRIVATE kpx_core GTest::gtest GTest::gmock GTest::gtest_main)
target_include_directories(test_agent_foundation_jni PRIVATE "${CMAKE_SOURCE_DIR}")
target_compile_definitions(test_agent_foundation_jni PRIVATE
  KPX_LIBJVM="${WOX_JAVA_HOME}/lib/server/libjvm.so")
# One process for all cases: the JVM is made once.
add_test(NAME JniUtilsJvmTest COMMAND test_agent_foundation_jni)
set_tests_properties(JniUtilsJvmTest PROPERTIES LABELS "jvm;nosan" TIMEOUT 120)
