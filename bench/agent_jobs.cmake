# The agent jobs' prompts (themes prompt of 200 cards: goal at most 50 ms) and the AI-fluency scan
# (a 2 GB state.vscdb in at most 1 s and 100 MiB resident; 800 transcripts of 1 GB in at most 10 s).
add_executable(agent_jobs_bench ${CMAKE_CURRENT_SOURCE_DIR}/agent_jobs_bench.cpp)
target_link_libraries(agent_jobs_bench PRIVATE kivo_agent_jobs kivo_fluency_profile benchmark::benchmark)
