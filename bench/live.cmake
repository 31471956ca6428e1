# The live transcription client: turning one send budget (96,000 samples) into the append message
# (goal: under 1 ms), and draining a 300 s backlog to a loopback TLS server tick by tick (goal:
# every 120 ms tick on time).
add_executable(live_bench ${CMAKE_CURRENT_SOURCE_DIR}/live_bench.cpp)
target_link_libraries(live_bench PRIVATE kivo_transcription_live_testing benchmark::benchmark)
