# The capture signal path on one core: two 48 kHz sources resampled, mixed, measured, segmented and
# queued (goal: an hour of audio in under 3 s, 1,200x real time), and the memory a 10-minute
# backlog holds against the ring, outbox and ledger caps.
add_executable(signal_bench ${CMAKE_CURRENT_SOURCE_DIR}/signal_bench.cpp)
target_link_libraries(signal_bench PRIVATE kivo_transcription_pipeline benchmark::benchmark)
