# The AI-fluency scan: signals from transcripts, editors' state databases and git.
kivo_library(kivo_fluency
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fluency_signals.cpp
    ${CMAKE_CURRENT_LIST_DIR}/foreign_sqlite.cpp
  LIBS kivo_session_sources kivo_stories kivo_platform_base SQLite::SQLite3 ICU::uc
    nlohmann_json::nlohmann_json Threads::Threads)

kivo_test(kivo_fluency_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fluency_signals_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/foreign_sqlite_test.cpp
  LIBS kivo_fluency)
