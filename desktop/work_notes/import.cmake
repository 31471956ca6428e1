# The commands that bring earlier work into the inbox: chat exports, and merged pull requests with
# coding sessions.
# Store operations that file coding work as notes (sessions, upkeep, a merged pull request's
# carried skip).
kivo_library(kivo_session_notes
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_notes.cpp
  LIBS kivo_card_texts kivo_work_notes_store)

kivo_library(kivo_import_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/import_commands.cpp
  LIBS kivo_chat_export kivo_work_import kivo_work_notes_store kivo_shell_commands kivo_platform_base)

kivo_test(import_commands_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/import_commands_test.cpp
  LIBS kivo_import_commands kivo_shell kivo_platform_fake)
