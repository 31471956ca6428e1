# Chat exports: the guarded reader of Claude and ChatGPT export archives, the streaming entry
# reader and JSON pull reader, the conversation records and the import run that turns them into
# work notes.
find_package(ZLIB REQUIRED)

kivo_library(kivo_chat_export
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/export_archive.cpp
    ${CMAKE_CURRENT_LIST_DIR}/export_entry_reader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/export_json.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat_records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat_export.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat_import.cpp
  LIBS kivo_card_texts kivo_session_sources kivo_work_notes_store kivo_stories ZLIB::ZLIB OpenSSL::Crypto nlohmann_json::nlohmann_json)

kivo_test(chat_export_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/export_archive_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/export_entry_reader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat_records_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chat_import_test.cpp
  LIBS kivo_chat_export kivo_platform_fake ZLIB::ZLIB)

# The import of merged pull requests and coding sessions: candidates, fetch and the import run,
# filed through the store's operations.
kivo_library(kivo_work_import
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/import_candidates.cpp
    ${CMAKE_CURRENT_LIST_DIR}/import_run.cpp
  LIBS kivo_session_notes kivo_card_texts kivo_session_sources kivo_git_refs kivo_work_notes_store kivo_stories
    nlohmann_json::nlohmann_json)

kivo_test(work_import_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/import_run_test.cpp
  LIBS kivo_work_import kivo_platform_fake)
