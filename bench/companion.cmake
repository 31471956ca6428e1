# The Stop hook's own work (git and gh answered by a fake) on a 16 MiB transcript: goal under 50 ms.
# Cold start to the initialize reply against a minimal TypeScript SDK server:
#   node bench/companion_cold_start.mjs <build>/desktop/kivo-desktop-mcp
# (goal: at least 10 times faster).
add_executable(companion_bench ${CMAKE_CURRENT_SOURCE_DIR}/companion_bench.cpp)
target_link_libraries(companion_bench PRIVATE kivo_companion benchmark::benchmark)
