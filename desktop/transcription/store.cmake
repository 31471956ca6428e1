# The encrypted store of finished captures and saving transcript files.

# The page's unsaved capture as the backend keeps it, and its completion into a record to store.
kivo_library(kivo_capture_draft
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/capture_draft.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/draft_notes.cpp
  LIBS kivo_base nlohmann_json::nlohmann_json)

kivo_test(capture_draft_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/capture_draft_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/draft_notes_test.cpp
  LIBS kivo_capture_draft)

kivo_library(kivo_capture_store
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/store.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/capture_journal.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/kept_copies.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store_key.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store_open.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store_seal.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store_sqlite.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/transcript_file.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store_commands.cpp
  LIBS kivo_base kivo_platform_base kivo_commands kivo_capture_draft SQLite::SQLite3
       OpenSSL::Crypto fmt::fmt nlohmann_json::nlohmann_json)

kivo_test(capture_journal_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capture_journal_test.cpp
  LIBS kivo_capture_store kivo_shell SQLite::SQLite3)

kivo_test(capture_store_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/kept_copies_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store_key_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store_seal_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store_open_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store_peers_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store_power_cut_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/transcript_file_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store_commands_test.cpp
  LIBS kivo_capture_store kivo_shell SQLite::SQLite3)
