# The control natives of the runtime class inside a real JVM: profiling
# modes, telemetry switches, clearing, the database, event tables, telemetry
# samples through the transfer, markers and class lookup, and the refusals
# in a process without the agent.
include("${CMAKE_SOURCE_DIR}/agent/startup/tests/jvm_harness.cmake")

kpx_add_jvm_test(test_agent_control_jvm
  JAVA "${CMAKE_SOURCE_DIR}/agent/startup/tests/control/java/Control.java"
       "${kpx_runtime_callback_java}"
  SOURCES "${CMAKE_SOURCE_DIR}/agent/startup/tests/control/ControlJvmTest.cpp")
