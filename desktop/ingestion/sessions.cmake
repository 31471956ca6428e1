# Coding sessions, git and gh: the walk for session files, the transcript scan, what git knows of a
# session's folder, the pull-request lookup through gh and the cleanup of a pull request's
# description.
kivo_library(kivo_session_sources
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/transcript_scan.cpp
    ${CMAKE_CURRENT_LIST_DIR}/git_repos.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pr_lookup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_discovery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_files.cpp
  LIBS
    kivo_agent_tools kivo_stories ICU::uc
    OpenSSL::Crypto nlohmann_json::nlohmann_json simdjson::simdjson fmt::fmt)

kivo_test(session_sources_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/transcript_scan_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/git_repos_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pr_lookup_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_files_test.cpp
  LIBS kivo_session_sources)
