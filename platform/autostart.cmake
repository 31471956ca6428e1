# Start on login: the XDG autostart entry that stands in for the per-user Run value.
kivo_library(kivo_platform_autostart
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/autostart.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/linux/xdg_autostart.cpp
  LIBS kivo_platform_base fmt::fmt)

kivo_test(autostart_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/autostart_test.cpp
  LIBS kivo_platform_autostart)
