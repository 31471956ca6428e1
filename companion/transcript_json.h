#pragma once
// A JSON reader for transcript lines, which run to megabytes of tool output: it gives the same
// values as nlohmann's parser but copies runs of plain string bytes in bulk, which is several times
// faster on such lines. Strict: one value, only white space after it, valid UTF-8.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo::companion {

// Lines nested deeper than this are refused rather than recursed into.
inline constexpr std::size_t kTranscriptJsonDepth = 2'000;

std::optional<nlohmann::json> parse_transcript_json(std::string_view text);

}  // namespace kivo::companion
