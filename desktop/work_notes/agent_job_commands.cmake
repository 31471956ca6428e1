# The bodies of the agent-job, weekly-reminder and AI-fluency commands.
kivo_library(kivo_agent_job_commands
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/written_up.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agent_job_commands.cpp
  LIBS kivo_work_notes_store kivo_agent_jobs kivo_fluency kivo_fluency_profile kivo_agent_tools kivo_commands)

kivo_test(agent_job_commands_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/agent_job_commands_test.cpp
  LIBS kivo_agent_job_commands kivo_shell kivo_platform_fake)

kivo_test(written_up_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/written_up_test.cpp
  LIBS kivo_agent_job_commands kivo_platform_fake)
