# The platform layer's interfaces, its Linux implementations and the fakes tests use.
set(platform_dir ${CMAKE_CURRENT_SOURCE_DIR})

# Interfaces and the parts that need no desktop libraries (assets, bridge policy, folders, locks,
# the child-process runner's interface).
kivo_library(kivo_platform_base
  SOURCES
    ${platform_dir}/clock.cpp
    ${platform_dir}/web_content.cpp
    ${platform_dir}/bridge_policy.cpp
    ${platform_dir}/bridge_message.cpp
    ${platform_dir}/shell.cpp
    ${platform_dir}/global_shortcut.cpp
    ${platform_dir}/deep_link.cpp
    ${platform_dir}/desktop_exec.cpp
    ${platform_dir}/data_folders.cpp
    ${platform_dir}/app_icon.cpp
    ${platform_dir}/file_lock.cpp
    ${platform_dir}/dev_service_link.cpp
  LIBS kivo_base Threads::Threads nlohmann_json::nlohmann_json PkgConfig::BROTLI OpenSSL::Crypto
    fmt::fmt)

# In-memory and recording stand-ins for tests.
kivo_library(kivo_platform_fake
  SOURCES ${platform_dir}/fake/recording_shell.cpp
  LIBS kivo_platform_base)

kivo_test(platform_base_test
  SOURCES
    ${platform_dir}/web_content_test.cpp
    ${platform_dir}/bridge_policy_test.cpp
    ${platform_dir}/bridge_message_test.cpp
    ${platform_dir}/data_folders_test.cpp
    ${platform_dir}/desktop_exec_test.cpp
    ${platform_dir}/app_icon_test.cpp
    ${platform_dir}/file_lock_test.cpp
    ${platform_dir}/dev_service_link_test.cpp
    ${platform_dir}/fake/recording_shell_test.cpp
  LIBS kivo_platform_fake)

# The Linux implementations: GTK/WebKitGTK shell, Secret Service, libnotify, keybinder, XDG.
kivo_library(kivo_platform_linux
  SOURCES
    ${platform_dir}/linux/gtk_shell.cpp
    ${platform_dir}/linux/sudden_end.cpp
    ${platform_dir}/linux/secret_service_store.cpp
    ${platform_dir}/linux/libnotify_notifications.cpp
    ${platform_dir}/linux/desktop_url_opener.cpp
    ${platform_dir}/linux/unix_single_instance.cpp
    ${platform_dir}/linux/xdg_deep_links.cpp
    ${platform_dir}/linux/keybinder_shortcuts.cpp
    ${platform_dir}/linux/gtk_file_dialog.cpp
    ${platform_dir}/linux/gtk_questions.cpp
  LIBS kivo_platform_base PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::LIBSECRET PkgConfig::LIBNOTIFY
    PkgConfig::KEYBINDER PkgConfig::GIO PkgConfig::X11)

# The Linux implementations against their real peers (WebKitGTK, the Secret Service, a second
# process, xdg-mime), inside a private desktop session.
add_executable(platform_linux_test ${platform_dir}/linux/linux_platform_test.cpp)
target_include_directories(platform_linux_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(platform_linux_test PRIVATE kivo_platform_linux OpenSSL::Crypto GTest::gtest)
add_test(NAME platform_linux_test
  COMMAND ${PROJECT_SOURCE_DIR}/tools/test-env/run $<TARGET_FILE:platform_linux_test>)
set_tests_properties(platform_linux_test PROPERTIES TIMEOUT 180 ENVIRONMENT "KIVO_TEST_AUDIO=0")

# Xlib's headers define macros (None, Status, Window...) that must not reach the files a unity
# build would compile after this one.
set_source_files_properties(${platform_dir}/linux/sudden_end.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
