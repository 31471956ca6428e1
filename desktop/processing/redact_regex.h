#pragma once
// Regular expressions for the redaction passes: RE2 (linear time on any input) behind a thin layer
// that gives \w, \s, \d and \b their Unicode meaning, as the patterns are written to expect.
//
//   \w  Alphabetic, marks, decimal digits, connector punctuation, joiners
//   \s  White_Space                 \d  decimal digits (Nd)
//   \p{..}, \P{..}                  general categories and properties, from ICU
//   \b  a change between \w and not-\w, checked in code
//
// The classes are written out as explicit code-point ranges from ICU, so RE2 never uses its own
// ASCII-only meanings. RE2 has no look-around, so \b is supported where it can be decided without
// it: at the start of a top-level alternative (a condition on the match position, tested before
// the match is accepted) and in tail position, after a class of ASCII letters and digits (a
// consumed "not-\w or end of text", cut off the match again). Any other \b is refused.
//
// A compiled expression is immutable and may be shared between threads.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace kivo::work_notes {

// Byte offsets into a text, end exclusive.
struct ByteRange {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

// A pattern text as written, before translation, with the name it goes by.
struct NamedPattern {
    std::string_view name;
    std::string pattern;
};

class UnicodeRegex {
  public:
    // Translates and compiles `pattern`. A pattern that cannot be translated or compiled is a
    // programming error: the process aborts with `what` (for instance "valid link patterns").
    UnicodeRegex(std::string_view pattern, std::string_view what);
    ~UnicodeRegex();
    UnicodeRegex(const UnicodeRegex&) = delete;
    UnicodeRegex& operator=(const UnicodeRegex&) = delete;

    // The leftmost-first match that starts at or after `from`. `text` is the whole haystack: ^ and
    // \b see the characters before `from`.
    std::optional<ByteRange> find_at(std::string_view text, std::size_t from) const;
    // All non-overlapping matches, left to right.
    std::vector<ByteRange> find_all(std::string_view text) const;
    bool is_match(std::string_view text) const { return find_at(text, 0).has_value(); }

    // The pattern as RE2 compiles it (for tests and diagnostics).
    const std::string& translated() const;
    // The RE2 pattern with every \b condition dropped: it matches wherever the pattern matches,
    // in any part of a text, so a text it does not match needs no search at all. Empty when the
    // pattern has anchors, whose meaning changes in a part of a text.
    const std::string& without_boundaries() const;

  private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

// The matches of a pattern that never matches white space and needs one of the `triggers` bytes
// in every match (and has no anchors), found by searching only the white-space-delimited runs that
// hold a trigger. Gives what `regex.find_all(text)` gives (a match cannot cross a run's edge, and a
// run's edges look the same to \b and the anchors as white space does), at a fraction of the cost
// on prose. With `may_hold_match`, only the runs it accepts are searched: a cheap test of
// something else every match holds (a second "/", a ".").
using RunTest = bool (*)(std::string_view run);
std::vector<ByteRange> find_all_in_runs(const UnicodeRegex& regex, std::string_view text,
                                        std::string_view triggers,
                                        RunTest may_hold_match = nullptr);
// The same for a pattern that needs one of the `needles` in every match ("://" for a link). The
// ASCII letters of a needle match either case; a needle must hold a byte that is not a letter, and
// none of its letters may stand for a non-ASCII character under the pattern's case folding ("k"
// and "s" do: U+212A, U+017F).
std::vector<ByteRange> find_all_in_runs(const UnicodeRegex& regex, std::string_view text,
                                        std::span<const std::string_view> needles);

// The matches `regex.find_all(text)` gives, for a pattern whose every match starts at most `lead`
// bytes before a place `next_place(text, from)` names (the first such place at or after `from`, or
// npos). The search then starts only near those places: long stretches without one are skipped.
using NextPlace = std::size_t (*)(std::string_view text, std::size_t from);
std::vector<ByteRange> find_all_near(const UnicodeRegex& regex, std::string_view text,
                                     NextPlace next_place, std::size_t lead);

// True when position `pos` of `text` lies between a \w character and a non-\w character (the
// text's ends count as non-\w).
bool at_word_boundary(std::string_view text, std::size_t pos);

}  // namespace kivo::work_notes
