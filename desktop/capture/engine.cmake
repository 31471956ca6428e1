# The capture engine: the audio sources, the 120 ms mixer tick, the session loop with its health
# checks, the engine that runs sessions on their capture thread, and the capture commands.
kivo_library(kivo_capture_devices
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/capture_desktop.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/mix_tick.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/health.cpp
  LIBS kivo_platform_audio kivo_transcription_pipeline)

kivo_test(kivo_capture_devices_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/capture_desktop_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/mix_tick_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/health_test.cpp
  LIBS kivo_capture_devices kivo_platform_audio_fake)

  kivo_library(kivo_capture_engine
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/capture_session.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/capture.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/capture_commands.cpp
    LIBS kivo_capture_devices kivo_transcription_live kivo_shell_core kivo_shell_commands fmt::fmt)

  kivo_test(kivo_capture_engine_test
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/capture_test_support.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/capture_test.cpp
    LIBS kivo_capture_engine kivo_platform_audio_fake kivo_platform_base)
