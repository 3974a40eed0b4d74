# The class-file load hook, the callback redefinition and the
# retransformations inside a real JVM, on programs compiled by javac at
# build time (label nosan, one JVM per case).
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

set(hook_dir "${CMAKE_SOURCE_DIR}/agent/classfile/tests/hook")
set(hook_generated "${CMAKE_BINARY_DIR}/jvm-tests/hook-generated")
add_custom_command(OUTPUT "${hook_generated}/Big.java"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${hook_generated}"
  COMMAND "${WOX_PYTHON}" "${hook_dir}/generate_big.py" "${hook_generated}"
  DEPENDS "${hook_dir}/generate_big.py"
  COMMENT "Generating the long-method fixture"
  VERBATIM)
file(GLOB hook_java CONFIGURE_DEPENDS "${hook_dir}/java/hook/*.java")
file(GLOB hook_tests CONFIGURE_DEPENDS "${hook_dir}/*Test.cpp")
kpx_add_jvm_test(test_agent_classfile_hook_jvm
  JAVA ${hook_java} "${hook_generated}/Big.java"
  SOURCES ${hook_tests}
  DEFINITIONS KPX_RUNTIME_CLASSES="${kpx_runtime_classes}" KPX_HOOK_SOURCES="${hook_dir}/java")
# ServiceLoader finds its provider through the class directory.
add_custom_command(TARGET test_agent_classfile_hook_jvm_classes POST_BUILD
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${hook_dir}/java/META-INF"
          "${CMAKE_BINARY_DIR}/jvm-tests/test_agent_classfile_hook_jvm/classes/META-INF"
  VERBATIM)
