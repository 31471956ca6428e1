# Store then load a 5 MB capture (goal: under 20 ms); list 100 pending captures (goal: under 10 ms).
add_executable(capture_store_bench ${CMAKE_CURRENT_SOURCE_DIR}/capture_store_bench.cpp)
target_link_libraries(capture_store_bench PRIVATE kivo_capture_store benchmark::benchmark)
