# The runtime archive inside KPXAgent: every .java under agent/startup/java
# (with Callback.java generated from the native list) compiled for Java 8,
# packed into a reproducible jar and embedded as a generated source of the
# agent's static library. Included whatever the test and bench switches say.

set(kpx_runtime_dir "${CMAKE_BINARY_DIR}/kpx-runtime")
set(kpx_runtime_cpp "${kpx_runtime_dir}/RuntimeArchiveData.cpp")
set(kpx_runtime_jar "${kpx_runtime_dir}/kpx-runtime.jar")
set(kpx_runtime_classes "${kpx_runtime_dir}/classes")
set(kpx_runtime_callback_java "${kpx_runtime_dir}/generated/com/tessaro/runtime/Callback.java")
file(GLOB_RECURSE kpx_runtime_sources CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/agent/startup/java/*.java"
  "${CMAKE_SOURCE_DIR}/agent/startup/java/*.java.in")
set(kpx_runtime_tools
  "${CMAKE_SOURCE_DIR}/agent/startup/tools/build_runtime.py"
  "${CMAKE_SOURCE_DIR}/agent/startup/tools/embed_jar.py"
  "${CMAKE_SOURCE_DIR}/agent/startup/tools/generate_callback_java.py")
add_custom_command(OUTPUT "${kpx_runtime_cpp}" "${kpx_runtime_jar}" "${kpx_runtime_callback_java}"
  COMMAND "${WOX_PYTHON}" "${CMAKE_SOURCE_DIR}/agent/startup/tools/build_runtime.py"
          "${WOX_JAVA_HOME}" "${CMAKE_SOURCE_DIR}/agent/startup/CallbackNativeList.h"
          "${CMAKE_SOURCE_DIR}/agent/startup/java" "${kpx_runtime_dir}" "${kpx_runtime_cpp}"
  DEPENDS ${kpx_runtime_sources} ${kpx_runtime_tools} "${CMAKE_SOURCE_DIR}/agent/startup/CallbackNativeList.h"
  COMMENT "Building the agent's runtime archive"
  VERBATIM)
target_sources(kpx_core PRIVATE "${kpx_runtime_cpp}")
