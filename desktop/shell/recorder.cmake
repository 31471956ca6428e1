# The recorder window with its record ask, and the desktop notifications with the capture-problem
# notices: their command bodies.
kivo_library(kivo_shell_recorder
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/capture_notices.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/notice_text.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/recorder_window.cpp
  LIBS kivo_shell kivo_base)

kivo_test(shell_recorder_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/capture_notices_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/recorder_window_test.cpp
  LIBS kivo_shell_recorder kivo_platform_fake)

# The same window on the real GTK/WebKit shell, in a private X display.
add_executable(shell_recorder_gtk_test ${CMAKE_CURRENT_SOURCE_DIR}/recorder_window_gtk_test.cpp)
target_include_directories(shell_recorder_gtk_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(shell_recorder_gtk_test PRIVATE
  kivo_shell_recorder kivo_platform_linux PkgConfig::BROTLI GTest::gtest_main)
add_test(NAME shell_recorder_gtk_test
  COMMAND ${PROJECT_SOURCE_DIR}/tools/test-env/run $<TARGET_FILE:shell_recorder_gtk_test>)
set_tests_properties(shell_recorder_gtk_test PROPERTIES TIMEOUT 120 ENVIRONMENT "KIVO_TEST_AUDIO=0")
