#pragma once
// The JSON reader for transcript lines, which run to megabytes of tool output: the shared strict
// reader (base/), which copies runs of plain string bytes in bulk, with the depth and repeated-member
// rules of transcripts. Strict: one value, only white space after it, valid UTF-8.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo::companion {

// Lines nested deeper than this are refused rather than recursed into.
inline constexpr std::size_t kTranscriptJsonDepth = 2'000;

std::optional<nlohmann::json> parse_transcript_json(std::string_view text);

}  // namespace kivo::companion
