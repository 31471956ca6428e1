# The refresh: coding sessions, seeds and pull requests filed into the member's store, and the
# body of `story_sources_refresh`.
kivo_library(kivo_work_notes_refresh
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/refresh.cpp
    ${CMAKE_CURRENT_LIST_DIR}/refresh_commands.cpp
  LIBS kivo_session_notes kivo_work_notes_store kivo_card_texts kivo_session_sources kivo_commands fmt::fmt)

kivo_test(work_notes_refresh_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/refresh_test.cpp
  LIBS kivo_work_notes_refresh kivo_shell kivo_platform_fake)
