# A request server on virtual threads and on platform threads, with each
# recording (not run by ctest):
#   ./build/virtual_threads_bench [runs] [other agent library] [--java PATH] [--tasks N]
#       [--memory] [--cpus LIST] [--priority P]
# The test's request server (agent/cpu/tests/jvm/java25/RequestServer.java,
# Java 21 and later): its wall time with each recording against the same
# server without the agent, on virtual threads (one per request) beside
# the same on a pool of 200 platform threads, runs interleaved; `tracing`
# also with the executors' classes left untraced (a "bci_filter.txt" of
# its own), what tracing costs each kind beyond its executor. With
# --memory instead: the peak resident size of 100,000 virtual threads alive
# at once and of 1,000,000 short ones, without the agent and with each
# recording. Another build of the agent (an earlier one) runs beside this
# one in the same rounds. The JDK: --java, else $KPX_BENCH_JAVA, else JDK 25.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")
if(EXISTS "${KPX_JAVA25_HOME}/bin/javac")
  set(virtual_threads_classes "${CMAKE_BINARY_DIR}/virtual-threads-bench")
  set(virtual_threads_source "${CMAKE_SOURCE_DIR}/agent/cpu/tests/jvm/java25/RequestServer.java")
  add_custom_command(OUTPUT "${virtual_threads_classes}/RequestServer.class"
    COMMAND "${KPX_JAVA25_HOME}/bin/javac" --release 21 -nowarn -d "${virtual_threads_classes}"
            "${virtual_threads_source}"
    DEPENDS "${virtual_threads_source}"
    VERBATIM)
  add_custom_target(virtual_threads_bench_classes DEPENDS "${virtual_threads_classes}/RequestServer.class")
  add_executable(virtual_threads_bench "${CMAKE_SOURCE_DIR}/bench/virtual_threads/virtual_threads_bench.cpp"
    "${CMAKE_SOURCE_DIR}/bench/support/java_run.cpp")
  target_include_directories(virtual_threads_bench PRIVATE "${CMAKE_SOURCE_DIR}")
  add_dependencies(virtual_threads_bench virtual_threads_bench_classes KPXAgent)
  target_compile_definitions(virtual_threads_bench PRIVATE
    KPX_JAVA="${KPX_JAVA25_HOME}/bin/java" KPX_AGENT_LIBRARY="$<TARGET_FILE:KPXAgent>"
    KPX_BENCH_CLASSES="${virtual_threads_classes}")
endif()
