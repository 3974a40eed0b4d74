# The class-file load hook's cost (not run by ctest): ./build/hook_bench [runs]
# javac on a generated sample plain, with the agent and with a flight
# recording; the hook replayed per class; memory over 10,000 loaders.
set(hook_bench_dir "${CMAKE_BINARY_DIR}/hook-bench")
add_custom_command(OUTPUT "${hook_bench_dir}/files.txt" "${hook_bench_dir}/classes/Loaders.class"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${hook_bench_dir}/sample"
  COMMAND "${WOX_PYTHON}" "${CMAKE_SOURCE_DIR}/bench/hook/generate_sample.py" "${hook_bench_dir}/sample" 80
  COMMAND sh -c "find \"$0/sample\" -name '*.java' | sort > \"$0/files.txt\"" "${hook_bench_dir}"
  COMMAND "${WOX_JAVAC}" -d "${hook_bench_dir}/classes" "${CMAKE_SOURCE_DIR}/bench/hook/Loaders.java"
  DEPENDS "${CMAKE_SOURCE_DIR}/bench/hook/generate_sample.py" "${CMAKE_SOURCE_DIR}/bench/hook/Loaders.java"
  COMMENT "Generating the hook benchmark's sample"
  VERBATIM)
add_custom_target(hook_bench_sample DEPENDS "${hook_bench_dir}/files.txt" "${hook_bench_dir}/classes/Loaders.class")
add_executable(hook_bench "${CMAKE_SOURCE_DIR}/bench/hook/hook_bench.cpp"
  "${CMAKE_SOURCE_DIR}/bench/support/java_run.cpp")
target_link_libraries(hook_bench PRIVATE kpx_core)
target_include_directories(hook_bench PRIVATE "${CMAKE_SOURCE_DIR}")
add_dependencies(hook_bench hook_bench_sample KPXAgent)
target_compile_definitions(hook_bench PRIVATE
  KPX_JAVA="${WOX_JAVA}"
  KPX_LIBJVM="${WOX_JAVA_HOME}/lib/server/libjvm.so"
  KPX_AGENT_LIBRARY="$<TARGET_FILE:KPXAgent>"
  KPX_SAMPLE_FILES="${hook_bench_dir}/files.txt"
  KPX_LOADERS_CLASSES="${hook_bench_dir}/classes")
