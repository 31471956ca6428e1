# The refresh: the transcript scan's head, tail and middle, a 300 MiB transcript, a refresh over
# 2,000 known sessions and the filing of 2,000 new ones (goals in refresh_bench.cpp).
add_executable(refresh_bench ${CMAKE_CURRENT_SOURCE_DIR}/refresh_bench.cpp)
target_link_libraries(refresh_bench PRIVATE kivo_work_notes_refresh kivo_redaction benchmark::benchmark)
