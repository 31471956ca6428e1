#pragma once
// Normalisation that runs before any redaction pass, so that look-alike, invisible and
// percent-encoded characters cannot hide a secret, a path or a word-list term. The normalised
// text is also what leaves the machine: a text without hits can still come back changed.

#include <string>
#include <string_view>

namespace kivo::work_notes {

// The four steps in order: compatibility fold, format characters, percent escapes, look-alike
// home and Users folders. Never fails; invalid UTF-8 is first repaired to U+FFFD.
std::string normalize_for_redaction(std::string_view text);

// Whether normalize_for_redaction gives the text back unchanged: ASCII without a percent sign. A
// caller can then keep reading the text it has instead of a copy.
bool normalization_keeps(std::string_view text);

// Step 1 alone: every non-ASCII character whose NFKC form is a single ASCII character becomes that
// character; every other character stays whole.
std::string fold_compat_to_ascii(std::string_view text);

// Exactly one ASCII byte per character: ASCII letters lower-cased, other ASCII kept, the Greek,
// Cyrillic and Armenian look-alikes of e, h, m, o, u, s, r mapped to their letter, anything
// else "?".
std::string ascii_skeleton(std::string_view text);

}  // namespace kivo::work_notes
