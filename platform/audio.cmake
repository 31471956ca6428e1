# Audio input: the interface, the PulseAudio implementation and the scripted devices of tests.
kivo_library(kivo_platform_audio
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/linux/pulse_audio.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/linux/pulse_loop.cpp
  LIBS PkgConfig::PULSE Threads::Threads)

kivo_library(kivo_platform_audio_fake
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fake/scripted_audio.cpp
  LIBS kivo_platform_audio)

kivo_test(pulse_loop_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/linux/pulse_loop_test.cpp
  LIBS kivo_platform_audio)
