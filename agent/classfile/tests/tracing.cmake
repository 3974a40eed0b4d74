# The tracing and allocation instrumentation on classes compiled by javac at
# build time (with a stub of the runtime class, four empty hooks), in a test
# program of its own: it turns the "bci" debug category on before the
# instrumentation reads it.
set(tracing_dir "${CMAKE_SOURCE_DIR}/agent/classfile/tests/tracing")
set(tracing_out "${CMAKE_BINARY_DIR}/classfile_tracing_fixtures")
file(GLOB_RECURSE tracing_java CONFIGURE_DEPENDS "${tracing_dir}/java/*.java")
set(tracing_stamp "${tracing_out}/classes.stamp")
add_custom_command(OUTPUT "${tracing_stamp}"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${tracing_out}/classes" "${tracing_out}/generated"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${tracing_out}/generated"
  COMMAND "${WOX_PYTHON}" "${tracing_dir}/generate_big.py" "${tracing_out}/generated"
  COMMAND "${WOX_JAVAC}" -nowarn -g -d "${tracing_out}/classes" ${tracing_java}
          "${tracing_out}/generated/Big.java" "${tracing_out}/generated/Five.java"
          "${tracing_out}/generated/BigInit.java"
  COMMAND "${CMAKE_COMMAND}" -E touch "${tracing_stamp}"
  DEPENDS ${tracing_java} "${tracing_dir}/generate_big.py" "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Compiling the tracing instrumentation fixtures"
  VERBATIM)
add_custom_target(classfile_tracing_fixtures DEPENDS "${tracing_stamp}")

file(GLOB tracing_tests CONFIGURE_DEPENDS "${tracing_dir}/*.cpp")
add_executable(test_classfile_tracing ${tracing_tests}
  "${CMAKE_SOURCE_DIR}/agent/foundation/tests/LogCapture.cpp")
target_link_libraries(test_classfile_tracing PRIVATE kpx_core GTest::gtest)
target_include_directories(test_classfile_tracing PRIVATE "${CMAKE_SOURCE_DIR}")
add_dependencies(test_classfile_tracing classfile_tracing_fixtures)
target_compile_definitions(test_classfile_tracing PRIVATE
  KPX_TRACING_CLASSES="${tracing_out}/classes"
  KPX_TRACING_WORK="${tracing_out}/work"
  KPX_JAVA="${WOX_JAVA}")
gtest_discover_tests(test_classfile_tracing DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS "unit" TIMEOUT 120)
