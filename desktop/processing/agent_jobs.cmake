# Agent jobs of Story sources: prompts, schemas, the run of the member's coding agent and the
# reading of its answers.
kivo_library(kivo_agent_jobs
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/agent_jobs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/write_up.cpp
    ${CMAKE_CURRENT_LIST_DIR}/themes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/story_draft.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agent_run.cpp
  LIBS kivo_redaction kivo_agent_tools kivo_stories
    nlohmann_json::nlohmann_json)

kivo_test(kivo_agent_jobs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_jobs_test.cpp
  LIBS kivo_agent_jobs)

# Our argument lists against the real agents' recorded answers (tools/agent-contract/README.md).
kivo_test(agent_contract_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_contract_test.cpp
  LIBS kivo_agent_jobs
  LABELS contract)
