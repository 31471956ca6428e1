# The embedded application configuration, generated from the front end's files at build time.

# Deployment values: where the Kivo service and the realtime speech service live, and the update
# feed's signing key. The defaults point at the local service stand-in (tools/fake-service).
set(KIVO_SERVICE_ORIGIN "https://localhost:8443" CACHE STRING "Origin of the Kivo service (API, sign-in, updates)")
set(KIVO_SERVICE_DOMAIN "" CACHE STRING "Domain whose https subdomains pages may reach (default: the service's host)")
set(KIVO_SPEECH_ORIGIN "wss://localhost:8443" CACHE STRING "Origin of the realtime speech websocket")
set(KIVO_UPDATE_PUBLIC_KEY "" CACHE STRING "Base64 of the update feed's minisign public-key file")

find_program(NODE_EXECUTABLE node REQUIRED)

set(app_config_generator ${CMAKE_CURRENT_SOURCE_DIR}/tools/generate_app_config.mjs)
set(app_config_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/app_config_generated.cpp)
file(GLOB_RECURSE app_config_inputs CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/public/*
  ${CMAKE_CURRENT_SOURCE_DIR}/src/*
  ${CMAKE_CURRENT_SOURCE_DIR}/assets.json)
set(app_config_args
  --frontend ${CMAKE_CURRENT_SOURCE_DIR}
  --out ${app_config_cpp}
  --version ${PROJECT_VERSION}
  --service-origin ${KIVO_SERVICE_ORIGIN}
  --speech-origin ${KIVO_SPEECH_ORIGIN})
if(KIVO_SERVICE_DOMAIN)
  list(APPEND app_config_args --service-domain ${KIVO_SERVICE_DOMAIN})
endif()
if(KIVO_UPDATE_PUBLIC_KEY)
  list(APPEND app_config_args --update-public-key ${KIVO_UPDATE_PUBLIC_KEY})
endif()

add_custom_command(
  OUTPUT ${app_config_cpp}
  COMMAND ${NODE_EXECUTABLE} ${app_config_generator} ${app_config_args}
  DEPENDS ${app_config_generator} ${app_config_inputs}
  COMMENT "Generating the embedded application configuration"
  VERBATIM)

kivo_library(kivo_app_config
  SOURCES ${app_config_cpp}
  LIBS kivo_platform_base)

kivo_test(app_config_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/app_config_test.cpp
  LIBS kivo_app_config OpenSSL::Crypto)

add_test(NAME app_config_generator_test
  COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_SOURCE_DIR}/tools/generate_app_config.test.mjs)

# The configured main window through the real shell, driven by WebKitWebDriver (tools/e2e).
add_executable(kivo_page_probe ${CMAKE_CURRENT_SOURCE_DIR}/page_probe.cpp)
target_link_libraries(kivo_page_probe PRIVATE kivo_app_config kivo_platform_linux)
# Closes a window as its close button does (tools/e2e).
add_executable(kivo_x11_close_window ${PROJECT_SOURCE_DIR}/tools/e2e/x11_close_window.cpp)
target_link_libraries(kivo_x11_close_window PRIVATE PkgConfig::X11)

add_test(NAME page_probe_webdriver_test
  COMMAND ${PROJECT_SOURCE_DIR}/tools/test-env/run
    ${NODE_EXECUTABLE} --test ${PROJECT_SOURCE_DIR}/tools/e2e/page_probe.test.mjs)
# Like the end-to-end tests it drives a real program through WebKitWebDriver in a private session.
set_tests_properties(page_probe_webdriver_test PROPERTIES
  TIMEOUT 180
  PROCESSORS 2
  ENVIRONMENT "KIVO_PAGE_PROBE=$<TARGET_FILE:kivo_page_probe>;KIVO_X11_CLOSE_WINDOW=$<TARGET_FILE:kivo_x11_close_window>;KIVO_TEST_AUDIO=0")
