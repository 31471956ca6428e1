# The page's mirror of an unsaved capture as the backend receives it, while the member types beside
# a long transcript or inside long notes (goal: under 2 % of a core at ten keys a second, whatever
# the size of the transcript or of the notes).
add_executable(capture_draft_bench ${CMAKE_CURRENT_SOURCE_DIR}/capture_draft_bench.cpp)
target_link_libraries(capture_draft_bench PRIVATE kivo_shell benchmark::benchmark)
