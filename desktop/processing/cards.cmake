# The card texts of work notes, the narrative of a merged pull request and the commit classifier.
kivo_library(kivo_card_texts
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/card_texts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/narrative.cpp
  LIBS kivo_session_sources kivo_work_notes_store fmt::fmt)

kivo_test(card_texts_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/card_texts_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/narrative_test.cpp
  LIBS kivo_card_texts)
