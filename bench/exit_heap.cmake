# The exit of a program whose heap is full of live objects (not run by ctest):
#   ./build/exit_heap [--entries 4800000] [--runs 5] [--baseline-agent LIB]
#                     [--gc G1] [--options "onexit=memory,dir={scratch}/tmp"] [--way exit]
# About five objects an entry, so the default keeps some 24 million alive.
# Times the end of main to the end of the process, with no agent and with
# the agent's defaults (no recording), runs interleaved.
set(exit_heap_classes "${CMAKE_BINARY_DIR}/exit-heap")
set(exit_heap_java "${CMAKE_SOURCE_DIR}/agent/memory/tests/jvm/java/LiveAtExit.java")
add_custom_command(OUTPUT "${exit_heap_classes}/LiveAtExit.class"
  COMMAND "${WOX_JAVAC}" -d "${exit_heap_classes}" "${exit_heap_java}"
  DEPENDS "${exit_heap_java}"
  VERBATIM)
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/exit_heap"
  CONTENT "#!/bin/sh\nexec \"${WOX_PYTHON}\" \"${CMAKE_SOURCE_DIR}/bench/exit_heap/exit_heap.py\" --java \"${WOX_JAVA}\" --agent \"$<TARGET_FILE:KPXAgent>\" --classes \"${exit_heap_classes}\" \"$@\"\n"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
add_custom_target(exit_heap ALL DEPENDS "${exit_heap_classes}/LiveAtExit.class" KPXAgent)
