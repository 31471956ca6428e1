# The commands that bring earlier work into the inbox: chat exports, and merged pull requests with
# coding sessions.
# Store operations that file coding work as notes (sessions, upkeep, a merged pull request's
# carried skip).
kivo_library(kivo_session_notes
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_notes.cpp
  LIBS kivo_card_texts kivo_work_notes_store)

kivo_library(kivo_import_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/import_commands.cpp
  LIBS kivo_chat_export kivo_chat_import kivo_work_import kivo_work_notes_store kivo_commands kivo_platform_base)

kivo_test(import_commands_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/import_commands_test.cpp
  LIBS kivo_import_commands kivo_shell kivo_platform_fake)

# The import of merged pull requests and coding sessions: candidates, fetch and the import run,
# filed through the store's operations.
kivo_library(kivo_work_import
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/import_candidates.cpp
    ${CMAKE_CURRENT_LIST_DIR}/import_run.cpp
  LIBS kivo_session_notes kivo_card_texts kivo_session_sources kivo_work_notes_store kivo_stories
    nlohmann_json::nlohmann_json)

kivo_test(work_import_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/import_run_test.cpp
  LIBS kivo_work_import kivo_platform_fake)

find_package(ZLIB REQUIRED)

# The import of chat exports: the conversations of an export archive filed as work notes.
kivo_library(kivo_chat_import
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_import.cpp
  LIBS kivo_chat_export kivo_card_texts kivo_work_notes_store kivo_stories)

kivo_test(chat_import_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_import_test.cpp
  LIBS kivo_chat_import kivo_platform_fake ZLIB::ZLIB)
