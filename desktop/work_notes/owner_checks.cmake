# The checks that keep one member's work out of another member's store, through the refresh and
# import commands (the checks themselves, owner_checks.cpp, are part of the store's library).
kivo_test(story_sources_owner_checks_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/owner_checks_test.cpp
  LIBS kivo_work_notes_refresh kivo_import_commands kivo_shell kivo_platform_fake)
