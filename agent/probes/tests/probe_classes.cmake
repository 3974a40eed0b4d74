# Probe classes compiled by javac at build time for the probe tests, against
# the annotation types of the runtime archive's sources, and archives made
# by the JDK's jar tool for the probe class path tests.
if(TARGET test_agent_probes)
  set(probe_java "${CMAKE_SOURCE_DIR}/agent/probes/tests/java")
  set(probe_out "${CMAKE_BINARY_DIR}/agent_probes_fixtures")
  file(GLOB_RECURSE probe_annotation_sources CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/agent/startup/java/com/tessaro/probes/*.java")
  file(GLOB_RECURSE probe_main_sources CONFIGURE_DEPENDS "${probe_java}/main/*.java")
  file(GLOB_RECURSE probe_visible_sources CONFIGURE_DEPENDS "${probe_java}/visible/*.java")
  # Two bytes where a class file belongs: reading it fails at once.
  file(WRITE "${probe_out}/malformed_root/bad/Bad.class" "ab")
  set(probe_stamp "${probe_out}/classes.stamp")
  add_custom_command(OUTPUT "${probe_stamp}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${probe_out}/main" "${probe_out}/overload" "${probe_out}/shadow"
            "${probe_out}/visible"
    COMMAND "${WOX_JAVAC}" -nowarn -d "${probe_out}/main" ${probe_annotation_sources} ${probe_main_sources}
    COMMAND "${WOX_JAVAC}" -nowarn -cp "${probe_out}/main" -d "${probe_out}/overload" "${probe_java}/overload/p/A.java"
    COMMAND "${WOX_JAVAC}" -nowarn -cp "${probe_out}/main" -d "${probe_out}/shadow" "${probe_java}/shadow/p/A.java"
    # The visible variant of MethodPattern shadows the real one here.
    COMMAND "${WOX_JAVAC}" -nowarn -d "${probe_out}/visible" ${probe_visible_sources}
    COMMAND "${CMAKE_COMMAND}" -E rm -f "${probe_out}/shadow.jar" "${probe_out}/inner_only.jar" "${probe_out}/plain.jar"
            "${probe_out}/malformed.jar"
    COMMAND "${WOX_JAR}" cf "${probe_out}/shadow.jar" -C "${probe_out}/shadow" p/A.class
    COMMAND "${WOX_JAR}" cf "${probe_out}/inner_only.jar" -C "${probe_out}/main" "a/B$C.class"
    COMMAND "${WOX_JAR}" cf "${probe_out}/plain.jar" -C "${probe_out}/main" np/Plain.class
            -C "${probe_out}/main" "np/Plain$Inner.class"
    COMMAND "${WOX_JAR}" cf "${probe_out}/malformed.jar" -C "${probe_out}/main" p/A.class
            -C "${probe_out}/malformed_root" bad/Bad.class
    COMMAND "${CMAKE_COMMAND}" -E touch "${probe_stamp}"
    DEPENDS ${probe_annotation_sources} ${probe_main_sources} ${probe_visible_sources}
            "${probe_java}/overload/p/A.java" "${probe_java}/shadow/p/A.java" "${CMAKE_CURRENT_LIST_FILE}"
    COMMENT "Compiling the probe test classes"
    VERBATIM)
  add_custom_target(agent_probes_fixture_classes DEPENDS "${probe_stamp}")
  add_dependencies(test_agent_probes agent_probes_fixture_classes)
  target_compile_definitions(test_agent_probes PRIVATE KPX_PROBE_FIXTURES="${probe_out}")
endif()
