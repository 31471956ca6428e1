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
  LIBS kivo_capture_devices kivo_transcription_live kivo_commands kivo_platform_base
    fmt::fmt)

kivo_test(kivo_capture_engine_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/capture_test_support.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/capture_test.cpp
  LIBS kivo_capture_engine kivo_platform_audio_fake kivo_shell)

# End to end on a private PulseAudio server with null sinks, speech made by espeak-ng, and the
# in-process realtime service over TLS; real time, a few seconds per case.
kivo_test(kivo_capture_e2e_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/capture_test_support.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/capture_e2e_test.cpp
  LIBS kivo_capture_engine kivo_platform_audio_fake kivo_transcription_live_testing)
set_tests_properties(kivo_capture_e2e_test PROPERTIES TIMEOUT 300
  ENVIRONMENT "KIVO_CAPTURE_PROBE=$<TARGET_FILE:capture_probe>")
add_executable(capture_probe ${CMAKE_CURRENT_SOURCE_DIR}/capture_probe.cpp)
target_link_libraries(capture_probe PRIVATE kivo_capture_engine)
add_dependencies(kivo_capture_e2e_test capture_probe)
add_test(NAME kivo_capture_e2e_pulse_test
  COMMAND ${PROJECT_SOURCE_DIR}/tools/test-env/run $<TARGET_FILE:kivo_capture_e2e_test>)
set_tests_properties(kivo_capture_e2e_pulse_test PROPERTIES TIMEOUT 300
  ENVIRONMENT "KIVO_CAPTURE_PROBE=$<TARGET_FILE:capture_probe>")
