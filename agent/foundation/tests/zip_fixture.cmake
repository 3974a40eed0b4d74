# A JAR made by the JDK's own tool at build time, for the ZIP entry reader's
# tests: entries with data descriptors and directory entries as real JARs
# have them.
if(TARGET test_agent_foundation)
  set(fixture_root "${CMAKE_BINARY_DIR}/agent_foundation_fixtures/jar_root")
  set(fixture_jar "${CMAKE_BINARY_DIR}/agent_foundation_fixtures/fixture.jar")
  string(REPEAT "probe class body 0123456789\n" 400 probe_body)
  string(REPEAT "0123456789abcdef" 64 exact_body)
  file(WRITE "${fixture_root}/a/b/Probe.class" "${probe_body}")
  file(WRITE "${fixture_root}/a/b/Probe$1.class" "inner")
  file(WRITE "${fixture_root}/exact.bin" "${exact_body}")
  file(WRITE "${fixture_root}/empty.txt" "")
  add_custom_command(OUTPUT "${fixture_jar}"
    COMMAND "${CMAKE_COMMAND}" -E rm -f "${fixture_jar}"
    COMMAND "${WOX_JAR}" cf "${fixture_jar}" -C "${fixture_root}" .
    DEPENDS "${CMAKE_CURRENT_LIST_FILE}"
    COMMENT "Building the ZIP reader's test JAR")
  add_custom_target(agent_foundation_fixture_jar DEPENDS "${fixture_jar}")
  add_dependencies(test_agent_foundation agent_foundation_fixture_jar)
  target_compile_definitions(test_agent_foundation PRIVATE
    KPX_FIXTURE_JAR="${fixture_jar}" KPX_FIXTURE_JAR_ROOT="${fixture_root}")
endif()
