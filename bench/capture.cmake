# CPU of a recording: the capture engine recording two 48 kHz sources (scripted devices fed in real
# time by an audio-like thread, 10 ms blocks) and transcribing over TLS to the in-process realtime
# stand-in, for one minute (KIVO_BENCH_SECONDS shortens it). Goal: under 2% of one core. The figure
# is the whole process, stand-in server included, so it is an upper bound for the engine.
if(TARGET kivo_capture_engine AND TARGET kivo_transcription_live_testing)
  add_executable(capture_bench ${CMAKE_CURRENT_SOURCE_DIR}/capture_bench.cpp
    ${PROJECT_SOURCE_DIR}/desktop/capture/capture_test_support.cpp)
  target_link_libraries(capture_bench PRIVATE kivo_capture_engine kivo_platform_audio_fake
    kivo_transcription_live_testing benchmark::benchmark)
endif()
# The floor under the recording's CPU in recording_whole_process.mjs: the same two sources
# collected on the same clock through the same audio layer, and each tick's audio sent on the same
# kind of socket, and nothing else.
if(TARGET kivo_platform_audio AND TARGET kivo_transcription_live)
  add_executable(recording_floor ${CMAKE_CURRENT_SOURCE_DIR}/recording_floor.cpp)
  target_link_libraries(recording_floor PRIVATE kivo_platform_audio kivo_transcription_live)
endif()
