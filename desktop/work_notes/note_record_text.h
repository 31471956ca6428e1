#pragma once
// Small text and time helpers of the work-notes store: the text hash, UTC time texts, clipping a
// text with its marked spans, finding "[client]" marks and saturating time arithmetic. Pure
// functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/saturating_time.h"
#include "desktop/processing/redact.h"

namespace kivo::work_notes {

inline constexpr std::size_t kTitleLimit = 160;
inline constexpr std::size_t kDesktopTextLimit = 2000;
inline constexpr std::size_t kSeedTextLimit = 4200;
inline constexpr std::size_t kInboxCapacity = 200;

// 64 lowercase hex digits of SHA-256 over the title, one line feed and the body.
std::string story_text_hash(std::string_view title, std::string_view body);

// Unix seconds as "%Y-%m-%dT%H:%M:%SZ" (UTC), for every 64-bit value.
std::string format_utc_timestamp(std::int64_t secs);

// An RFC 3339 date-time ("2024-05-01T09:30:00Z", "...T09:30:00.5+02:00") as Unix seconds.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// a - b and a + b, held at the ends of the 64-bit range instead of overflowing.
using base::saturating_add;
using base::saturating_sub;

// The literal mark redaction writes for a word the member must rewrite by hand.
bool has_client_mark(std::string_view text);
// A span per "[client]" in `text`, in UTF-16 code units, end = start + 8.
std::vector<Span> client_marker_spans(std::string_view text);

// Cuts `text` to `limit` characters (its first limit - 1 and "…") and drops the spans that reach
// past the cut. True when it cut.
bool clip_text_with_spans(std::string& text, std::vector<Span>& spans, std::size_t limit);

// `text` unchanged when it has at most `limit` characters, else its first limit - 1 and "…".
std::string clip_chars(std::string_view text, std::size_t limit);
// The same after folding every run of white space into one blank and trimming the ends.
std::string clip_words(std::string_view text, std::size_t limit);

}  // namespace kivo::work_notes
