#pragma once
// Small text helpers of the work-notes store: the text hash, clipping a text with its marked spans
// and finding "[client]" marks. Pure functions; any thread. UTC time texts and plain clipping are
// base/record_text.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_text.h"
#include "base/saturating_time.h"
#include "desktop/processing/redact.h"

namespace kivo::work_notes {

inline constexpr std::size_t kTitleLimit = 160;
inline constexpr std::size_t kDesktopTextLimit = 2000;
inline constexpr std::size_t kSeedTextLimit = 4200;
inline constexpr std::size_t kInboxCapacity = 200;

// 64 lowercase hex digits of SHA-256 over the title, one line feed and the body.
std::string story_text_hash(std::string_view title, std::string_view body);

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

}  // namespace kivo::work_notes
