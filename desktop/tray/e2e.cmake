# End-to-end test of the tray: the real kivo-desktop in a private desktop session (tools/test-env/run),
# a stand-in panel that owns the StatusNotifierWatcher and reads the icon's menu over D-Bus, and the
# agenda pushed through the bridge by WebKitWebDriver.
add_executable(kivo_tray_panel_probe ${CMAKE_CURRENT_SOURCE_DIR}/e2e/tray_panel_probe.cpp)
target_link_libraries(kivo_tray_panel_probe PRIVATE PkgConfig::GIO nlohmann_json::nlohmann_json)

# kivo-desktop is declared after this folder, so the test is added once the whole tree is read.
function(kivo_tray_add_e2e_test script)
  if(TARGET kivo-desktop AND EXISTS ${PROJECT_SOURCE_DIR}/tools/test-env/run)
    find_program(NODE_EXECUTABLE node REQUIRED)
    add_test(NAME tray_e2e_test
      COMMAND ${PROJECT_SOURCE_DIR}/tools/test-env/run ${NODE_EXECUTABLE} --test ${script})
    set_tests_properties(tray_e2e_test PROPERTIES
      TIMEOUT 120
      LABELS e2e
      PROCESSORS 2
      ENVIRONMENT "KIVO_DESKTOP=$<TARGET_FILE:kivo-desktop>;KIVO_TRAY_PANEL_PROBE=$<TARGET_FILE:kivo_tray_panel_probe>;KIVO_TEST_AUDIO=0")
  endif()
endfunction()
# A deferred call reads its arguments when it runs, so the script's path is written in now.
cmake_language(EVAL CODE "
  cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]]
    CALL kivo_tray_add_e2e_test [[${CMAKE_CURRENT_SOURCE_DIR}/e2e/tray_e2e.test.mjs]])")
