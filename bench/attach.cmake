# The retransformation after an attach (not run by ctest):
#   ./build/attach_bench [rounds] [loaded|busy]
# The agent attached with tracing to a JVM with 5,000 loaded classes (the
# time from the first to the last batch), and to a busy one whose pool
# threads call 12,000 loaded classes (the time from the attach to the last
# batch, and each batch's): from the agent log, median of the rounds.
set(attach_bench_classes "${CMAKE_BINARY_DIR}/attach-bench")
add_custom_command(OUTPUT "${attach_bench_classes}/Loaded.class" "${attach_bench_classes}/Busy.class"
  COMMAND "${WOX_JAVAC}" -nowarn -d "${attach_bench_classes}" "${CMAKE_SOURCE_DIR}/bench/attach/Loaded.java"
          "${CMAKE_SOURCE_DIR}/bench/attach/Busy.java"
  DEPENDS "${CMAKE_SOURCE_DIR}/bench/attach/Loaded.java" "${CMAKE_SOURCE_DIR}/bench/attach/Busy.java"
  VERBATIM)
add_custom_target(attach_bench_classes DEPENDS "${attach_bench_classes}/Loaded.class"
  "${attach_bench_classes}/Busy.class")
add_executable(attach_bench "${CMAKE_SOURCE_DIR}/bench/attach/attach_bench.cpp")
add_dependencies(attach_bench attach_bench_classes KPXAgent)
target_compile_definitions(attach_bench PRIVATE
  KPX_JAVA_HOME="${WOX_JAVA_HOME}" KPX_AGENT_LIBRARY="$<TARGET_FILE:KPXAgent>"
  KPX_BENCH_CLASSES="${attach_bench_classes}")
