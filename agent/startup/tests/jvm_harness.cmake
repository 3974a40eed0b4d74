# The harness of the agent's JVM tests, shared by every agent folder.
#
#   kpx_add_jvm_test(<target>
#     [JAVA <java sources...>]      compiled by javac at build time (-source 8
#                                   -target 8) into one class directory)
#     [JAVA25 <java sources...>]    programs of Java 21 and later (virtual
#                                   threads), compiled by JDK 25's javac
#                                   (--release 21) into a second one,
#                                   KPX_TEST_CLASSES25; none without that JDK
#     SOURCES <c++ test sources...> GoogleTest cases using JvmHarness.h
#     [DEPENDS <targets...>]        built before the test program
#     [DEFINITIONS <NAME=value...>] more compile definitions)
#
# The test program gets KPX_AGENT_LIBRARY (the built KPXAgent), KPX_JAVA,
# KPX_JAVA_HOME, KPX_JAVA25_HOME (a JDK 25, which may be absent: java25()
# then gives an empty path and the case skips) and KPX_TEST_CLASSES (the
# class directory) and links the
# agent's static library. Every case runs `java -agentpath:<lib>=
# _no_java_version_check,logdir=..,tmpdir=..,<options>` with a private
# TESSARO_HOME, log and temporary directory and a time limit (JvmHarness.h).
# ctest runs the cases in parallel under the label "jvm" (the discovered
# tests keep only the first label of a list); ./test asan and ./test tsan
# leave that label out, as java does not load a sanitized library.
include_guard(GLOBAL)

# The programs are compiled for Java 8, so the main cases also run on this JDK.
set(KPX_JAVA25_HOME "/usr/lib/jvm/temurin-25-jdk-amd64" CACHE PATH "JDK 25 the JVM tests also run on")

set(KPX_JVM_HARNESS_SOURCE "${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm/JvmHarness.cpp")

function(kpx_add_jvm_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "JAVA;JAVA25;SOURCES;DEPENDS;DEFINITIONS")
  set(classes "${CMAKE_BINARY_DIR}/jvm-tests/${target}/classes")
  set(stamps)
  if(arg_JAVA)
    set(stamp "${CMAKE_BINARY_DIR}/jvm-tests/${target}/classes.stamp")
    add_custom_command(OUTPUT "${stamp}"
      COMMAND "${CMAKE_COMMAND}" -E rm -rf "${classes}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${classes}"
      # Warnings (sun.misc.Unsafe in the runtime's Callback) only with an error.
      COMMAND sh -c "\"$0\" \"$@\" > \"${classes}.log\" 2>&1 || { cat \"${classes}.log\"; exit 1; }"
              "${WOX_JAVAC}" -source 8 -target 8 -nowarn -Xlint:none -encoding UTF-8 -d "${classes}" ${arg_JAVA}
      COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
      DEPENDS ${arg_JAVA}
      COMMENT "Compiling the Java programs of ${target}"
      VERBATIM)
    list(APPEND stamps "${stamp}")
  endif()
  set(classes25 "${CMAKE_BINARY_DIR}/jvm-tests/${target}/classes25")
  if(arg_JAVA25 AND EXISTS "${KPX_JAVA25_HOME}/bin/javac")
    set(stamp25 "${CMAKE_BINARY_DIR}/jvm-tests/${target}/classes25.stamp")
    add_custom_command(OUTPUT "${stamp25}"
      COMMAND "${CMAKE_COMMAND}" -E rm -rf "${classes25}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${classes25}"
      COMMAND sh -c "\"$0\" \"$@\" > \"${classes25}.log\" 2>&1 || { cat \"${classes25}.log\"; exit 1; }"
              "${KPX_JAVA25_HOME}/bin/javac" --release 21 -nowarn -Xlint:none -encoding UTF-8 -d "${classes25}"
              ${arg_JAVA25}
      COMMAND "${CMAKE_COMMAND}" -E touch "${stamp25}"
      DEPENDS ${arg_JAVA25}
      COMMENT "Compiling the Java 21 programs of ${target}"
      VERBATIM)
    list(APPEND stamps "${stamp25}")
  endif()
  add_custom_target(${target}_classes DEPENDS ${stamps})

  add_executable(${target} ${arg_SOURCES} "${KPX_JVM_HARNESS_SOURCE}")
  target_link_libraries(${target} PRIVATE kpx_core GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  add_dependencies(${target} ${target}_classes KPXAgent ${arg_DEPENDS})
  target_compile_definitions(${target} PRIVATE
    KPX_AGENT_LIBRARY="$<TARGET_FILE:KPXAgent>"
    KPX_JAVA="${WOX_JAVA}"
    KPX_JAVA_HOME="${WOX_JAVA_HOME}"
    KPX_JAVA25_HOME="${KPX_JAVA25_HOME}"
    KPX_TEST_CLASSES="${classes}"
    KPX_TEST_CLASSES25="${classes25}"
    ${arg_DEFINITIONS})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "jvm;nosan" TIMEOUT 120)
endfunction()
