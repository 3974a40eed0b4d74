# The class-file load hook, the callback redefinition and the
# retransformations inside a real JVM, on programs compiled by javac at
# build time (label nosan, one JVM per case).
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

set(hook_dir "${CMAKE_SOURCE_DIR}/agent/classfile/tests/hook")
set(hook_generated "${CMAKE_BINARY_DIR}/jvm-tests/hook-generated")
add_custom_command(OUTPUT "${hook_generated}/Big.java" "${hook_generated}/Large.java"
         "${hook_generated}/a/D.java" "${hook_generated}/b/C.java"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${hook_generated}"
  COMMAND "${WOX_PYTHON}" "${hook_dir}/generate_big.py" "${hook_generated}"
  DEPENDS "${hook_dir}/generate_big.py"
  COMMENT "Generating the long-method fixture"
  VERBATIM)
# The JNI library of the native-wrapping fixture hook.N.
add_library(kpx_hook_native SHARED "${hook_dir}/native/HookNative.c")
target_include_directories(kpx_hook_native PRIVATE "${WOX_JAVA_HOME}/include" "${WOX_JAVA_HOME}/include/linux")

file(GLOB hook_java CONFIGURE_DEPENDS "${hook_dir}/java/hook/*.java"
  "${CMAKE_SOURCE_DIR}/agent/startup/java/com/tessaro/probes/MethodPattern.java"
  "${CMAKE_SOURCE_DIR}/agent/startup/java/com/tessaro/probes/OnEnterResult.java")
file(GLOB hook_tests CONFIGURE_DEPENDS "${hook_dir}/*Test.cpp")
kpx_add_jvm_test(test_agent_classfile_hook_jvm
  JAVA ${hook_java} "${hook_generated}/Big.java" "${hook_generated}/Large.java"
       "${hook_generated}/a/D.java" "${hook_generated}/b/C.java"
  SOURCES ${hook_tests}
  DEPENDS kpx_hook_native
  DEFINITIONS KPX_RUNTIME_CLASSES="${kpx_runtime_classes}" KPX_HOOK_SOURCES="${hook_dir}/java"
              KPX_HOOK_NATIVE="$<TARGET_FILE:kpx_hook_native>")
# ServiceLoader finds its provider through the class directory.
add_custom_command(TARGET test_agent_classfile_hook_jvm_classes POST_BUILD
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${hook_dir}/java/META-INF"
          "${CMAKE_BINARY_DIR}/jvm-tests/test_agent_classfile_hook_jvm/classes/META-INF"
  VERBATIM)

# The runtime class redefinition and the long-method retransformation,
# driven from C++ in a JVM this program creates and attaches the agent's
# code to (one JVM per process).
add_executable(test_agent_classfile_redefine "${hook_dir}/embedded/CallbackRedefinitionJvmTest.cpp"
  "${CMAKE_SOURCE_DIR}/agent/classfile/tests/probe/ProbeTestSupport.cpp")
target_link_libraries(test_agent_classfile_redefine PRIVATE kpx_core GTest::gtest GTest::gmock)
target_include_directories(test_agent_classfile_redefine PRIVATE "${CMAKE_SOURCE_DIR}")
add_dependencies(test_agent_classfile_redefine test_agent_classfile_hook_jvm_classes kpx_hook_native KPXAgent
  classfile_probe_fixture_classes)
target_compile_definitions(test_agent_classfile_redefine PRIVATE
  KPX_LIBJVM="${WOX_JAVA_HOME}/lib/server/libjvm.so"
  KPX_TEST_CLASSES="${CMAKE_BINARY_DIR}/jvm-tests/test_agent_classfile_hook_jvm/classes"
  KPX_RUNTIME_CLASSES="${kpx_runtime_classes}"
  KPX_HOOK_NATIVE="$<TARGET_FILE:kpx_hook_native>"
  KPX_PROBE_FIXTURES="${CMAKE_BINARY_DIR}/classfile_probe_fixtures"
  KPX_JAVA="${WOX_JAVA}")
add_test(NAME CallbackRedefinitionJvmTest COMMAND test_agent_classfile_redefine)
set_tests_properties(CallbackRedefinitionJvmTest PROPERTIES LABELS "jvm;nosan" TIMEOUT 60)
