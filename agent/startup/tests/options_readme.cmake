# The options' unit tests read the README's section "Options" from the source
# tree, to keep it and the parser's words in step.
if(TARGET test_agent_startup)
  target_compile_definitions(test_agent_startup PRIVATE KPX_README="${CMAKE_SOURCE_DIR}/README.md")
endif()
