# The capture engine's signal and bookkeeping core: resampling, mixing, segmenting, the outbox of
# unsent audio with its encrypted spill spool, two-channel segmentation, the speaker-separation
# recorder and the echo filter response. Plain values in and out: no devices, no network.
kivo_library(kivo_capture_signal
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/sample_format.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/resampler.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/mixer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/echo_filter.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/segmenter.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/split_segmenter.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/aes_gcm.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/spool.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/outbox.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/separation_recorder.cpp
  LIBS kivo_base kivo_transcription_ledger kivo_platform_base OpenSSL::Crypto)

kivo_test(kivo_capture_signal_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/sample_format_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/resampler_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/mixer_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/echo_filter_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/spool_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/outbox_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/segmenter_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/split_segmenter_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/separation_recorder_test.cpp
  LIBS kivo_capture_signal)
