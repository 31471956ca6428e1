# Pure helpers over git remotes, pull-request addresses and branch names, linked into both programs.
kivo_library(kivo_git_refs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/git_refs.cpp
  LIBS kivo_stories ICU::uc fmt::fmt)

kivo_test(git_refs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/git_refs_test.cpp
  LIBS kivo_git_refs)
