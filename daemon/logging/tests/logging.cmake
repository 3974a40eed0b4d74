# Fatal-error backtraces resolve symbols through the dynamic symbol table.
if(TARGET test_daemon_logging)
  target_link_options(test_daemon_logging PRIVATE -rdynamic)
endif()
