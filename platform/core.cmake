# The platform layer's interfaces, its Linux implementations and the fakes tests use.
kivo_library(kivo_platform_base
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/clock.cpp
  LIBS Threads::Threads)
