# The self-update service: release manifest, versions, minisign verification (libsodium), the feed and
# package transfers (libcurl), the install step (libzip) and the relaunch. libcurl is opened on the
# first transfer, not linked, so only its headers are used here.
kivo_library(kivo_platform_self_update
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/self_update.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/linux/self_update_fetch.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/linux/self_update_install.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/linux/self_update_service.cpp
  LIBS kivo_platform_base PkgConfig::SODIUM PkgConfig::LIBZIP fmt::fmt
       nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS})
kivo_headers_of(kivo_platform_self_update CURL::libcurl)

# Test helpers: a loopback HTTP/HTTPS server, a test certificate, minisign keys and signatures.
kivo_library(kivo_self_update_testing
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/linux/self_update_test_server.cpp
  LIBS kivo_platform_self_update OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

kivo_test(self_update_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/self_update_test.cpp
  LIBS kivo_self_update_testing)
