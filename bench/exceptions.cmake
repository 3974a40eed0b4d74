# Exception profiling in an exception-heavy service, peak memory and time
# (not run by ctest): ./build/exceptions_bench [runs] [other agent library...]
# (KPX_BENCH_JAVA=<java binary> runs it on another JDK, such as Java 25.)
set(exceptions_bench_classes "${CMAKE_BINARY_DIR}/exceptions-bench")
add_custom_command(OUTPUT "${exceptions_bench_classes}/ExceptionService.class"
  COMMAND "${WOX_JAVAC}" -d "${exceptions_bench_classes}" "${CMAKE_SOURCE_DIR}/bench/exceptions/ExceptionService.java"
  DEPENDS "${CMAKE_SOURCE_DIR}/bench/exceptions/ExceptionService.java"
  VERBATIM)
add_custom_target(exceptions_bench_classes DEPENDS "${exceptions_bench_classes}/ExceptionService.class")
add_executable(exceptions_bench "${CMAKE_SOURCE_DIR}/bench/exceptions/exceptions_bench.cpp"
  "${CMAKE_SOURCE_DIR}/bench/support/java_run.cpp")
target_include_directories(exceptions_bench PRIVATE "${CMAKE_SOURCE_DIR}")
add_dependencies(exceptions_bench exceptions_bench_classes KPXAgent)
target_compile_definitions(exceptions_bench PRIVATE
  KPX_JAVA="${WOX_JAVA}" KPX_AGENT_LIBRARY="$<TARGET_FILE:KPXAgent>" KPX_BENCH_CLASSES="${exceptions_bench_classes}")
