# The recorder window with its record ask, and the desktop notifications with the capture-problem
# notices: their command bodies.
kivo_library(kivo_shell_recorder
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/capture_notices.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/notice_text.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/recorder_window.cpp
  LIBS kivo_shell kivo_stories)

kivo_test(shell_recorder_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/capture_notices_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/recorder_window_test.cpp
  LIBS kivo_shell_recorder kivo_platform_fake)
