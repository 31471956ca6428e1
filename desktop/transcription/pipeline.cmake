# The per-session pipeline state: the signal path's resamplers, segmenter, outbox and commit ledger
# as one recording works on them.
kivo_library(kivo_transcription_pipeline
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pipeline_state.cpp
  LIBS kivo_signal)

kivo_test(kivo_transcription_pipeline_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pipeline_state_test.cpp
  LIBS kivo_transcription_pipeline)
