# The card texts of work notes, the narrative of a merged pull request, the commit classifier and
# the clean-up of pull-request bodies.
kivo_library(kivo_card_texts
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/card_texts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/narrative.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pr_body.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_case.cpp
  LIBS kivo_session_sources kivo_redaction kivo_stories ICU::uc fmt::fmt)

kivo_test(card_texts_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/card_texts_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/narrative_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pr_body_test.cpp
  LIBS kivo_card_texts)

# The AI-fluency profile: what the scan's signals say, with the prompts' secrets redacted.
kivo_library(kivo_fluency_profile
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fluency_profile.cpp
  LIBS kivo_fluency kivo_redaction kivo_stories ICU::uc nlohmann_json::nlohmann_json)

kivo_test(fluency_profile_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fluency_profile_test.cpp
  LIBS kivo_fluency_profile)
