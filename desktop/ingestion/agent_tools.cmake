# The runner of the member's command-line tools and the coding-agent lookup with its probe.
# The agent jobs and the imports build on these.
kivo_library(kivo_agent_tools
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/program_runner.cpp
    ${CMAKE_CURRENT_LIST_DIR}/codex_scratch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agent_tools.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agents_probe.cpp
  LIBS kivo_stories kivo_platform_base)

kivo_test(agent_tools_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/program_runner_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agent_tools_test.cpp
  LIBS kivo_agent_tools)
