# The work-notes store: the records of notes.json, the store folder with its backup, journal and
# salt, the shelves and their operations, the snapshot the Story sources pane draws, the bodies
# of the Story-sources note commands and the owner checks every Story-sources command shares.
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
    ${CMAKE_CURRENT_LIST_DIR}/owner_checks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/story_sources_commands.cpp
  LIBS
    kivo_base kivo_stories kivo_redaction kivo_commands kivo_platform_base nlohmann_json::nlohmann_json
    OpenSSL::Crypto)

# A small program the crash test kills in the middle of a skip.
add_executable(work_notes_crash_child ${CMAKE_CURRENT_LIST_DIR}/testdata/crash_child.cpp)
target_link_libraries(work_notes_crash_child PRIVATE kivo_work_notes_store)

kivo_test(work_notes_store_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/note_record_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/store_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shelves_test.cpp
  LIBS kivo_work_notes_store kivo_companion kivo_platform_fake)
target_compile_definitions(work_notes_store_test PRIVATE
  KIVO_WORK_NOTES_CRASH_CHILD="$<TARGET_FILE:work_notes_crash_child>")
add_dependencies(work_notes_store_test work_notes_crash_child)

kivo_test(work_notes_commands_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/story_sources_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/story_sources_two_programs_test.cpp
  LIBS kivo_work_notes_store kivo_shell kivo_platform_fake)
target_compile_definitions(work_notes_commands_test PRIVATE
  KIVO_COMPANION_PROGRAM="$<TARGET_FILE:kivo-desktop-mcp>")
add_dependencies(work_notes_commands_test kivo-desktop-mcp)
