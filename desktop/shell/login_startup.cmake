# Start on login, the settings pages and the shared-screens stubs: their command bodies.
kivo_library(kivo_shell_login_startup
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/login_startup.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/settings_pages.cpp
  LIBS kivo_commands kivo_platform_autostart kivo_platform_base Threads::Threads)

kivo_test(login_startup_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/login_startup_test.cpp
  LIBS kivo_shell_login_startup)
