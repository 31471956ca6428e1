# The work-notes store on a worst-case store: save_store and opening it (goal: each under 30 ms on
# tmpfs) and building the snapshot the pane draws (goal: under 5 ms).
add_executable(work_notes_bench ${CMAKE_CURRENT_SOURCE_DIR}/work_notes_bench.cpp)
target_link_libraries(work_notes_bench PRIVATE kivo_work_notes_store benchmark::benchmark)
