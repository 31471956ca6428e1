# The tray icon: libayatana-appindicator3 with a GtkMenu. The interface is platform/tray.h; tests of
# code that uses it take platform/fake/recording_tray.h (header only).
kivo_library(kivo_platform_tray
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/linux/tray_labels.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/linux/tray_gtk_menu.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/linux/tray_appindicator.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/linux/appindicator_library.cpp
  LIBS PkgConfig::GTK3 ${CMAKE_DL_LIBS})
# libayatana-appindicator3 is opened on first use (linux/appindicator_library.cpp), not linked.
kivo_headers_of(kivo_platform_tray PkgConfig::APPINDICATOR)

kivo_test(kivo_platform_tray_labels_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/linux/tray_labels_test.cpp
  LIBS kivo_platform_tray)

# Builds real GtkMenus and a real indicator, so it needs an X display: CTest runs it under Xvfb with a
# private D-Bus session.
add_executable(kivo_platform_tray_gtk_test ${CMAKE_CURRENT_SOURCE_DIR}/linux/tray_gtk_test.cpp)
target_link_libraries(kivo_platform_tray_gtk_test PRIVATE kivo_platform_tray kivo_platform_base
  GTest::gtest_main ${CMAKE_DL_LIBS})
# The test hands the indicator library (opened at run time) guarded lists through functions of its
# own, which it exports for that.
set_target_properties(kivo_platform_tray_gtk_test PROPERTIES ENABLE_EXPORTS ON)
add_test(NAME kivo_platform_tray_gtk_test
  COMMAND xvfb-run -a dbus-run-session -- $<TARGET_FILE:kivo_platform_tray_gtk_test>)
set_tests_properties(kivo_platform_tray_gtk_test PROPERTIES TIMEOUT 120)

# The indicator as a panel sees it, over a private D-Bus session with a stand-in watcher.
add_executable(kivo_platform_tray_sni_test ${CMAKE_CURRENT_SOURCE_DIR}/linux/tray_sni_test.cpp)
target_link_libraries(kivo_platform_tray_sni_test PRIVATE kivo_platform_tray PkgConfig::GIO GTest::gtest_main)
add_test(NAME kivo_platform_tray_sni_test
  COMMAND xvfb-run -a dbus-run-session -- $<TARGET_FILE:kivo_platform_tray_sni_test>)
set_tests_properties(kivo_platform_tray_sni_test PROPERTIES TIMEOUT 120)
