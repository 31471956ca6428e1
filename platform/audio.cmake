# Audio input: the interface, the PulseAudio implementation and the scripted devices of tests.
# libpulse is opened on first use (linux/pulse_library.cpp), not linked: only its headers are used.
kivo_library(kivo_platform_audio
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/linux/pulse_audio.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/linux/pulse_loop.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/linux/pulse_library.cpp
  LIBS Threads::Threads ${CMAKE_DL_LIBS})
kivo_headers_of(kivo_platform_audio PkgConfig::PULSE)

kivo_library(kivo_platform_audio_fake
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fake/scripted_audio.cpp
  LIBS kivo_platform_audio)

kivo_test(pulse_loop_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/linux/pulse_loop_test.cpp
  LIBS kivo_platform_audio)
