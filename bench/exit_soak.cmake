# Start-to-exit soak of the agent under each sampling mode and alloceach=1
# (not run by ctest):
#   ./build/exit_soak [--runs 200] [--parallel 4] [--limit 60] [--modes a,b] [--out DIR]
# Stacks of a run that does not end (gdb, jstack) are kept under DIR
# (default exit-soak/ in the working directory). Needs gdb
# (scripts/deps.sh bench).
set(exit_soak_classes "${CMAKE_BINARY_DIR}/exit-soak")
add_custom_command(OUTPUT "${exit_soak_classes}/Churn.class"
  COMMAND "${WOX_JAVAC}" -d "${exit_soak_classes}" "${CMAKE_SOURCE_DIR}/bench/exit_soak/Churn.java"
  DEPENDS "${CMAKE_SOURCE_DIR}/bench/exit_soak/Churn.java"
  VERBATIM)
# The slow object-free handler mode preloads the test-only fault library.
set(exit_soak_fault "")
set(exit_soak_fault_target "")
if(TARGET kpx_injected_fault)
  set(exit_soak_fault " --fault-library \"$<TARGET_FILE:kpx_injected_fault>\"")
  set(exit_soak_fault_target kpx_injected_fault)
endif()
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/exit_soak"
  CONTENT "#!/bin/sh\nexec \"${WOX_PYTHON}\" \"${CMAKE_SOURCE_DIR}/bench/exit_soak/exit_soak.py\" --java \"${WOX_JAVA}\" --agent \"$<TARGET_FILE:KPXAgent>\" --classes \"${exit_soak_classes}\"${exit_soak_fault} \"$@\"\n"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
add_custom_target(exit_soak ALL DEPENDS "${exit_soak_classes}/Churn.class" KPXAgent ${exit_soak_fault_target})
