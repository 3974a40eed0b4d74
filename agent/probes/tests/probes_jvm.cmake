# The probe natives, object maps, class-loading probe and build-monitor
# environment inside a real JVM (label nosan, one JVM per case), and probes a
# user writes: compiled apart from the program, as a user keeps them, into a
# directory that then loses the class one of them needs; and the README's
# probe example, taken from the README when the test runs.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

set(kpx_user_probes "${CMAKE_BINARY_DIR}/jvm-tests/test_agent_probes_jvm/user-probes")
file(GLOB user_probes_java CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/agent/probes/tests/jvm/userprobes/probes/*.java")
add_custom_command(OUTPUT "${kpx_user_probes}.stamp"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${kpx_user_probes}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${kpx_user_probes}"
  COMMAND "${WOX_JAVAC}" -source 8 -target 8 -nowarn -Xlint:none -encoding UTF-8 -cp "${kpx_runtime_classes}"
          -d "${kpx_user_probes}" ${user_probes_java}
  COMMAND "${CMAKE_COMMAND}" -E rm -f "${kpx_user_probes}/probes/Gone.class"
  COMMAND "${CMAKE_COMMAND}" -E touch "${kpx_user_probes}.stamp"
  DEPENDS ${user_probes_java} "${kpx_runtime_jar}"
  COMMENT "Compiling the user probes of test_agent_probes_jvm"
  VERBATIM)
add_custom_target(test_agent_probes_jvm_user_probes DEPENDS "${kpx_user_probes}.stamp")

file(GLOB_RECURSE probes_jvm_java CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/agent/probes/tests/jvm/java/*.java")
file(GLOB probes_jvm_annotations CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/agent/startup/java/com/tessaro/probes/*.java")
kpx_add_jvm_test(test_agent_probes_jvm
  JAVA ${probes_jvm_java} ${probes_jvm_annotations} "${kpx_runtime_callback_java}"
  SOURCES "${CMAKE_SOURCE_DIR}/agent/probes/tests/jvm/ProbesJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/probes/tests/jvm/UserProbesJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/probes/tests/jvm/ProbeReadmeJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/SnapshotReader.cpp"
  DEPENDS test_agent_probes_jvm_user_probes
  DEFINITIONS KPX_USER_PROBES="${kpx_user_probes}" KPX_README="${CMAKE_SOURCE_DIR}/README.md"
              KPX_RUNTIME_JAR="${kpx_runtime_jar}")
