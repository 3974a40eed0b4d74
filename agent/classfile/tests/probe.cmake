# Probe instrumentation tests: Java fixtures compiled by javac at build time
# (targets, probe classes, a stand-in runtime clock), instrumented in the
# test and run under -Xverify:all; and the real-verifier run of a probe on
# every method of jdk.compiler, split so each ctest test stays under a
# minute (label nosan: the JVM runs the edited code, not the instrumenter).
if(WOX_BUILD_TESTS)
  set(cfp_dir "${CMAKE_SOURCE_DIR}/agent/classfile/tests/probe")
  set(cfp_out "${CMAKE_BINARY_DIR}/classfile_probe_fixtures")
  file(GLOB_RECURSE cfp_sources CONFIGURE_DEPENDS "${cfp_dir}/java/pt/*.java" "${cfp_dir}/java/pp/*.java")
  set(cfp_clock "${cfp_dir}/java/com/tessaro/runtime/Callback.java")
  set(cfp_loader "${CMAKE_SOURCE_DIR}/agent/classfile/tests/verifier/Loader.java")
  set(cfp_stamp "${cfp_out}/classes.stamp")
  # Constructors with statements before super(...) need a JDK 25 to compile
  # and run; without one that test is skipped.
  set(WOX_JAVA25_HOME "/usr/lib/jvm/temurin-25-jdk-amd64" CACHE PATH "JDK 25 for the flexible constructor test")
  set(cfp_java25_commands "")
  set(cfp_java25_sources "")
  if(EXISTS "${WOX_JAVA25_HOME}/bin/javac")
    file(GLOB cfp_java25_sources CONFIGURE_DEPENDS "${cfp_dir}/java25/fx25/*.java")
    set(cfp_java25_commands COMMAND "${WOX_JAVA25_HOME}/bin/javac" -nowarn -d "${cfp_out}/java25" ${cfp_java25_sources})
  endif()
  add_custom_command(OUTPUT "${cfp_stamp}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${cfp_out}/classes" "${cfp_out}/pv" "${cfp_out}/loader" "${cfp_out}/java25"
    COMMAND "${WOX_JAVAC}" -nowarn -d "${cfp_out}/classes" ${cfp_sources} "${cfp_clock}"
    COMMAND "${WOX_JAVAC}" -nowarn -d "${cfp_out}/pv" "${cfp_dir}/java/pv/AllProbe.java" "${cfp_clock}"
    COMMAND "${WOX_JAVAC}" -nowarn -d "${cfp_out}/loader" "${cfp_loader}"
    ${cfp_java25_commands}
    COMMAND "${CMAKE_COMMAND}" -E touch "${cfp_stamp}"
    DEPENDS ${cfp_sources} ${cfp_java25_sources} "${cfp_clock}" "${cfp_dir}/java/pv/AllProbe.java" "${cfp_loader}"
            "${CMAKE_CURRENT_LIST_FILE}"
    COMMENT "Compiling the probe instrumentation fixtures"
    VERBATIM)
  add_custom_target(classfile_probe_fixture_classes DEPENDS "${cfp_stamp}")

  add_executable(test_classfile_probes
    "${cfp_dir}/ProbeInstrumentationTest.cpp"
    "${cfp_dir}/ProbeEdgeCasesTest.cpp"
    "${cfp_dir}/ProbeTestSupport.cpp"
    "${CMAKE_SOURCE_DIR}/agent/classfile/tests/LogCaptureUnit.cpp")
  target_link_libraries(test_classfile_probes PRIVATE kpx_core GTest::gtest GTest::gtest_main)
  target_include_directories(test_classfile_probes PRIVATE "${CMAKE_SOURCE_DIR}")
  add_dependencies(test_classfile_probes classfile_probe_fixture_classes)
  target_compile_definitions(test_classfile_probes PRIVATE
    KPX_PROBE_FIXTURES="${cfp_out}" KPX_JAVA="${WOX_JAVA}")
  if(EXISTS "${WOX_JAVA25_HOME}/bin/java")
    target_compile_definitions(test_classfile_probes PRIVATE KPX_JAVA25="${WOX_JAVA25_HOME}/bin/java")
  endif()
  gtest_discover_tests(test_classfile_probes DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "unit" TIMEOUT 60)

  set(pv_work "${CMAKE_BINARY_DIR}/classfile_probe_verifier")
  set(pv_shards 3)
  add_executable(test_classfile_probe_verifier
    "${cfp_dir}/verifier/ProbeVerifierTest.cpp"
    "${CMAKE_SOURCE_DIR}/agent/classfile/tests/verifier/VerifierSupport.cpp"
    "${cfp_dir}/ProbeTestSupport.cpp"
    "${CMAKE_SOURCE_DIR}/agent/classfile/tests/JmodReader.cpp"
    "${CMAKE_SOURCE_DIR}/agent/classfile/tests/LogCaptureUnit.cpp")
  target_link_libraries(test_classfile_probe_verifier PRIVATE kpx_core GTest::gtest GTest::gtest_main)
  target_include_directories(test_classfile_probe_verifier PRIVATE "${CMAKE_SOURCE_DIR}")
  add_dependencies(test_classfile_probe_verifier classfile_probe_fixture_classes)
  target_compile_definitions(test_classfile_probe_verifier PRIVATE
    KPX_PROBE_FIXTURES="${cfp_out}"
    KPX_PROBE_VERIFIER_WORK="${pv_work}"
    KPX_JAVA="${WOX_JAVA}"
    KPX_JMODS="${WOX_JAVA_HOME}/jmods"
    KPX_LOADER_DIR="${cfp_out}/loader"
    KPX_LOADER_SOURCE="${cfp_loader}"
    KPX_SAMPLE_SOURCE="${CMAKE_SOURCE_DIR}/agent/classfile/tests/verifier/Sample.java"
    KPX_SHARDS=${pv_shards})
  include("${CMAKE_SOURCE_DIR}/agent/classfile/tests/verifier/verifier_tests.cmake")
  math(EXPR pv_last "${pv_shards} - 1")
  set(pv_shard_names)
  foreach(k RANGE ${pv_last})
    list(APPEND pv_shard_names ${k})
  endforeach()
  kpx_real_verifier_tests(test_classfile_probe_verifier classfile_probe_verifier ProbeVerifier Instrument
    ProbeVerifier.JavacOutputIsIdentical Shards/ProbeLoadShard.LinksWithoutVerifyError ${pv_shard_names})
endif()
