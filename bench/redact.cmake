# redact_text on prose (goal: at least 50 MB/s on one core) and on adversarial texts up to 2 MiB
# (goal: time grows linearly with the input).
add_executable(redact_bench ${CMAKE_CURRENT_SOURCE_DIR}/redact_bench.cpp)
target_link_libraries(redact_bench PRIVATE kivo_redaction benchmark::benchmark)
