# The work-notes store: the records of notes.json, the store folder with its backup, journal and
# salt, the shelves and their operations, the snapshot the Story sources pane draws and the bodies
# of the Story-sources note commands.
kivo_library(kivo_work_notes_store
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/note_record.cpp
    ${CMAKE_CURRENT_LIST_DIR}/note_record_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/store_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/journal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shelves.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shelves_seeds.cpp
    ${CMAKE_CURRENT_LIST_DIR}/snapshot.cpp
    ${CMAKE_CURRENT_LIST_DIR}/story_sources_state.cpp
    ${CMAKE_CURRENT_LIST_DIR}/story_sources_commands.cpp
  LIBS
    kivo_stories kivo_redaction kivo_shell_commands kivo_platform_base nlohmann_json::nlohmann_json
    OpenSSL::Crypto)

kivo_test(work_notes_store_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/note_record_test.cpp
  LIBS kivo_work_notes_store kivo_companion kivo_platform_fake)
