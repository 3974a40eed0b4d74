# The end-to-end tests start the real woxdaemon binary.
if(TARGET test_daemon_server)
  add_dependencies(test_daemon_server woxdaemon)
  target_compile_definitions(test_daemon_server PRIVATE WOXDAEMON_BINARY="$<TARGET_FILE:woxdaemon>")
endif()

add_test(NAME server.websocket_e2e
  COMMAND "${WOX_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/websocket_e2e.py" "$<TARGET_FILE:woxdaemon>")
set_tests_properties(server.websocket_e2e PROPERTIES LABELS "e2e" TIMEOUT 120)

add_test(NAME server.services_e2e
  COMMAND "${WOX_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/services_e2e.py" "$<TARGET_FILE:woxdaemon>")
set_tests_properties(server.services_e2e PROPERTIES LABELS "e2e" TIMEOUT 120)

add_test(NAME server.watch_tcp_e2e
  COMMAND "${WOX_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/watch_tcp_e2e.py" "$<TARGET_FILE:woxdaemon>")
set_tests_properties(server.watch_tcp_e2e PROPERTIES LABELS "e2e" TIMEOUT 120)
