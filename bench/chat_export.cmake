# Chat exports: streaming a generated conversations.json (goal: at least 100 MB/s on one core, with
# resident memory growing by at most 64 MiB whatever the size) and the structural checks of a
# 200,000-entry archive (goal: at most 0.5 s).
find_package(ZLIB REQUIRED)
add_executable(chat_export_bench ${CMAKE_CURRENT_SOURCE_DIR}/chat_export_bench.cpp)
target_link_libraries(chat_export_bench PRIVATE kivo_chat_export benchmark::benchmark ZLIB::ZLIB)
