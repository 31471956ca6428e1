# The member's prompt clean-up on one long line full of paired tags, at 1, 4 and 16 MiB (goal: time
# grows linearly with the line).
add_executable(member_prompts_bench ${CMAKE_CURRENT_SOURCE_DIR}/member_prompts_bench.cpp)
target_link_libraries(member_prompts_bench PRIVATE kivo_stories benchmark::benchmark)
