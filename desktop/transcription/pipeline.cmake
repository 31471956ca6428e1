# The commit ledger (what was sent to the speech service and what it answered) and the per-session
# pipeline state. The ledger is its own library because the capture outbox feeds it, while the
# pipeline state builds on the capture signal path.
kivo_library(kivo_transcription_ledger
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/commit_ledger.cpp
  LIBS kivo_base)

kivo_test(kivo_transcription_ledger_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/commit_ledger_test.cpp
  LIBS kivo_transcription_ledger)

kivo_library(kivo_transcription_pipeline
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pipeline_state.cpp
  LIBS kivo_capture_signal kivo_transcription_ledger)

kivo_test(kivo_transcription_pipeline_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pipeline_state_test.cpp
  LIBS kivo_transcription_pipeline)
