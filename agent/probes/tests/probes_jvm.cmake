# The probe natives, object maps, class-loading probe and build-monitor
# environment inside a real JVM (label nosan, one JVM per case), and probes a
# user writes: compiled apart from the program, as a user keeps them, into a
# directory that then loses the classes some of them need (a helper, a base
# class, an optional library's exception, interface and type). A plugin is
# compiled apart too, for a host to load through a loader of its own, and
# two versions of one probe go into JARs, the newer to replace the older;
# an attach takes its probe from a JAR too.
# The README's probe example is taken from the README when the test runs.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

set(kpx_user_probes "${CMAKE_BINARY_DIR}/jvm-tests/test_agent_probes_jvm/user-probes")
file(GLOB user_probes_java CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/agent/probes/tests/jvm/userprobes/probes/*.java"
     "${CMAKE_SOURCE_DIR}/agent/probes/tests/jvm/userprobes/optional/*.java")
set(kpx_plugin_classes "${CMAKE_BINARY_DIR}/jvm-tests/test_agent_probes_jvm/plugin")
file(GLOB plugin_java CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/agent/probes/tests/jvm/plugin/plugin/*.java")
set(kpx_user_probes_v2 "${CMAKE_BINARY_DIR}/jvm-tests/test_agent_probes_jvm/user-probes-v2")
set(user_probes_v2_java "${CMAKE_SOURCE_DIR}/agent/probes/tests/jvm/userprobes2/probes/Swapped.java")
add_custom_command(OUTPUT "${kpx_user_probes}.stamp"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${kpx_user_probes}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${kpx_user_probes}"
  COMMAND "${WOX_JAVAC}" -source 8 -target 8 -nowarn -Xlint:none -encoding UTF-8 -cp "${kpx_runtime_classes}"
          -d "${kpx_user_probes}" ${user_probes_java}
  COMMAND "${CMAKE_COMMAND}" -E rm -f "${kpx_user_probes}/probes/Gone.class" "${kpx_user_probes}/probes/GoneBase.class"
          "${kpx_user_probes}/optional/LibraryException.class" "${kpx_user_probes}/optional/Listener.class"
          "${kpx_user_probes}/optional/Ticket.class"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${kpx_plugin_classes}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${kpx_plugin_classes}"
  COMMAND "${WOX_JAVAC}" -source 8 -target 8 -nowarn -Xlint:none -encoding UTF-8 -d "${kpx_plugin_classes}" ${plugin_java}
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${kpx_user_probes_v2}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${kpx_user_probes_v2}"
  COMMAND "${WOX_JAVAC}" -source 8 -target 8 -nowarn -Xlint:none -encoding UTF-8 -cp "${kpx_runtime_classes}"
          -d "${kpx_user_probes_v2}" ${user_probes_v2_java}
  COMMAND "${WOX_JAR}" cf "${kpx_user_probes}-swapped-v1.jar" -C "${kpx_user_probes}" probes/Swapped.class
  COMMAND "${WOX_JAR}" cf "${kpx_user_probes}-swapped-v2.jar" -C "${kpx_user_probes_v2}" probes/Swapped.class
  COMMAND "${WOX_JAR}" cf "${kpx_user_probes}-batch.jar" -C "${kpx_user_probes}" probes/BatchProbe.class
  COMMAND "${CMAKE_COMMAND}" -E touch "${kpx_user_probes}.stamp"
  DEPENDS ${user_probes_java} ${plugin_java} ${user_probes_v2_java} "${kpx_runtime_jar}"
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
          "${CMAKE_SOURCE_DIR}/agent/probes/tests/jvm/StartupProbesJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/probes/tests/jvm/DetailTableJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/probes/tests/jvm/ClassLoadingJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/probes/tests/jvm/EventRows.cpp"
          "${CMAKE_SOURCE_DIR}/agent/probes/tests/jvm/FailedAttachProbesJvmTest.cpp"
          "${CMAKE_SOURCE_DIR}/agent/memory/tests/SnapshotReader.cpp"
  DEPENDS test_agent_probes_jvm_user_probes kpx_injected_fault
  DEFINITIONS KPX_USER_PROBES="${kpx_user_probes}" KPX_PLUGIN_CLASSES="${kpx_plugin_classes}"
              KPX_README="${CMAKE_SOURCE_DIR}/README.md" KPX_RUNTIME_JAR="${kpx_runtime_jar}"
              KPX_INJECTED_FAULT_LIBRARY="$<TARGET_FILE:kpx_injected_fault>")
