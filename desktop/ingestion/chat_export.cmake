# Chat exports: the guarded reader of Claude and ChatGPT export archives, the streaming entry
# reader and JSON pull reader and the conversation records.
find_package(ZLIB REQUIRED)

kivo_library(kivo_chat_export
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/export_archive.cpp
    ${CMAKE_CURRENT_LIST_DIR}/export_entry_reader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/export_json.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat_records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat_export.cpp
  LIBS kivo_session_sources kivo_stories ZLIB::ZLIB OpenSSL::Crypto nlohmann_json::nlohmann_json)

kivo_test(chat_export_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/export_archive_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/export_entry_reader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat_records_test.cpp
  LIBS kivo_chat_export kivo_platform_fake ZLIB::ZLIB)

