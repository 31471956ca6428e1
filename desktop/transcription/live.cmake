# The live transcription client: the session configuration, the realtime websocket (Beast over
# OpenSSL), the client messages and server events, reconnects and transcript notices, the capture
# result with its diagnostics, and the non-speech segment filter.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/realtime_link.cpp)
  kivo_library(kivo_transcription_live
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/session_config.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/segments.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/realtime_text.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/capture_result.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/live_events.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/realtime_messages.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/server_events.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/realtime_url.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/realtime_socket.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/reconnect.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/realtime_link.cpp
    LIBS kivo_transcription_pipeline kivo_boost nlohmann_json::nlohmann_json fmt::fmt ICU::uc
      OpenSSL::SSL OpenSSL::Crypto)

  # The in-process realtime server the tests talk to over TLS, with scripted faults.
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/realtime_test_server.cpp)
  kivo_library(kivo_transcription_live_testing
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/realtime_test_server.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/realtime_test_support.cpp
    LIBS kivo_transcription_live kivo_boost)
  endif()

  kivo_test(kivo_transcription_live_test
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/session_config_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/segments_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/capture_result_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/realtime_messages_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/server_events_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/reconnect_test.cpp
    LIBS kivo_transcription_live)

  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/realtime_link_test.cpp)
  kivo_test(kivo_transcription_realtime_test
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/realtime_socket_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/realtime_link_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/realtime_fake_service_test.cpp
    LIBS kivo_transcription_live_testing)
  endif()
endif()
