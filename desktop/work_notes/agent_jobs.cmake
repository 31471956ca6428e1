# Until the ingestion room has its own build file, its fragments are read from here.
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/desktop/ingestion/CMakeLists.txt)
  include(${PROJECT_SOURCE_DIR}/desktop/ingestion/agent_tools.cmake)
endif()

# Agent jobs of Story sources: prompts, schemas and the reading of the agents' answers.
kivo_library(kivo_agent_jobs
  SOURCES
    ${PROJECT_SOURCE_DIR}/desktop/processing/agent_jobs.cpp
    ${PROJECT_SOURCE_DIR}/desktop/processing/write_up.cpp
    ${PROJECT_SOURCE_DIR}/desktop/processing/themes.cpp
    ${PROJECT_SOURCE_DIR}/desktop/processing/story_draft.cpp
    ${PROJECT_SOURCE_DIR}/desktop/processing/agent_run.cpp
  LIBS kivo_work_notes_store kivo_redaction kivo_agent_tools kivo_stories
    nlohmann_json::nlohmann_json)

kivo_test(kivo_agent_jobs_test
  SOURCES
    ${PROJECT_SOURCE_DIR}/desktop/processing/agent_jobs_test.cpp
  LIBS kivo_agent_jobs)

# The AI-fluency scan: signals from transcripts, editors' state databases and git, and the profile.
kivo_library(kivo_fluency
  SOURCES
    ${PROJECT_SOURCE_DIR}/desktop/ingestion/session_files.cpp
    ${PROJECT_SOURCE_DIR}/desktop/ingestion/fluency_signals.cpp
    ${PROJECT_SOURCE_DIR}/desktop/ingestion/fluency_profile.cpp
  LIBS kivo_redaction kivo_stories kivo_platform_base SQLite::SQLite3 ICU::uc
    nlohmann_json::nlohmann_json)

kivo_test(kivo_fluency_test
  SOURCES
    ${PROJECT_SOURCE_DIR}/desktop/ingestion/fluency_signals_test.cpp
    ${PROJECT_SOURCE_DIR}/desktop/ingestion/fluency_profile_test.cpp
  LIBS kivo_fluency)

# The bodies of the agent-job, weekly-reminder and AI-fluency commands.
kivo_library(kivo_agent_job_commands
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/written_up.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agent_job_commands.cpp
  LIBS kivo_work_notes_store kivo_agent_jobs kivo_fluency kivo_agent_tools kivo_shell_commands)

kivo_test(agent_job_commands_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/agent_job_commands_test.cpp
  LIBS kivo_agent_job_commands kivo_shell kivo_platform_fake)

# The real agents' programs from npm, when a developer installed them; skipped otherwise.
kivo_test(agent_contract_test
  SOURCES ${PROJECT_SOURCE_DIR}/desktop/processing/agent_contract_test.cpp
  LIBS kivo_agent_jobs
  LABELS contract)
