#pragma once
// Small text and time helpers that every reader and writer of work records shares: UTC time texts
// and clipping a text to a number of characters. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::base {

// Unix seconds as "%Y-%m-%dT%H:%M:%SZ" (UTC), for every 64-bit value.
std::string format_utc_timestamp(std::int64_t secs);

// An RFC 3339 date-time ("2024-05-01T09:30:00Z", "...T09:30:00.5+02:00") as Unix seconds.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// `text` unchanged when it has at most `limit` characters, else its first limit - 1 and "…".
std::string clip_chars(std::string_view text, std::size_t limit);
// The same after folding every run of white space into one blank and trimming the ends.
std::string clip_words(std::string_view text, std::size_t limit);

}  // namespace kivo::base
