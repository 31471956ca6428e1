#include "desktop/processing/redact_regex.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "base/ascii_case.h"
#include "desktop/processing/redact_unicode.h"

namespace kivo::work_notes {

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view why) {
    std::fprintf(stderr, "[redact] %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(why.size()), why.data());
    std::abort();
}

// The Unicode sets behind the Perl classes, each written out once per process.
const std::string& word_body() {
    static const std::string body =
        re2_class_body("[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]");
    return body;
}
const std::string& space_body() {
    static const std::string body = re2_class_body("[:White_Space:]");
    return body;
}
const std::string& digit_body() {
    static const std::string body = re2_class_body("[:Nd:]");
    return body;
}

enum class TokenKind {
    literal,
    klass,
    perl_class,
    property,
    boundary,
    open,
    flags,
    close,
    alt,
    quant
};

struct Token {
    TokenKind kind;
    std::string raw;
    int depth = 0;  // groups around the token (an open or close token counts the outer level)
};

std::vector<Token> tokenize(std::string_view p, std::string_view what) {
    std::vector<Token> tokens;
    int depth = 0;
    std::size_t i = 0;
    auto push = [&](TokenKind kind, std::size_t from, std::size_t to) {
        tokens.push_back({kind, std::string(p.substr(from, to - from)), depth});
    };
    while (i < p.size()) {
        char ch = p[i];
        std::size_t start = i;
        if (ch == '\\') {
            if (i + 1 >= p.size())
                fail(what, "pattern ends in a backslash");
            char e = p[i + 1];
            if (e == 'p' || e == 'P' || e == 'x') {
                if (i + 2 < p.size() && p[i + 2] == '{') {
                    std::size_t close = p.find('}', i + 2);
                    if (close == std::string_view::npos)
                        fail(what, "unclosed escape");
                    i = close + 1;
                } else {
                    i += e == 'x' ? 4 : 3;
                }
                push(e == 'x' ? TokenKind::literal : TokenKind::property, start, i);
            } else if (e == 'w' || e == 's' || e == 'd' || e == 'W' || e == 'S' || e == 'D') {
                i += 2;
                push(TokenKind::perl_class, start, i);
            } else if (e == 'b') {
                i += 2;
                push(TokenKind::boundary, start, i);
            } else if (e == 'B') {
                fail(what, "\\B is not supported");
            } else {
                i += 2;
                push(TokenKind::literal, start, i);
            }
        } else if (ch == '[') {
            ++i;
            if (i < p.size() && p[i] == '^')
                ++i;
            if (i < p.size() && p[i] == ']')
                ++i;
            while (i < p.size() && p[i] != ']') {
                if (p[i] == '[')
                    fail(what, "nested classes are not supported");
                if (p[i] != '\\') {
                    ++i;
                } else if (i + 2 < p.size() &&
                           (p[i + 1] == 'p' || p[i + 1] == 'P' || p[i + 1] == 'x') &&
                           p[i + 2] == '{') {
                    std::size_t close = p.find('}', i);
                    if (close == std::string_view::npos)
                        fail(what, "unclosed escape");
                    i = close + 1;
                } else {
                    i += 2;
                }
            }
            if (i >= p.size())
                fail(what, "unclosed class");
            ++i;
            push(TokenKind::klass, start, i);
        } else if (ch == '(') {
            if (p.substr(i, 2) == "(?") {
                std::size_t j = i + 2;
                while (j < p.size() && p[j] != ':' && p[j] != ')') {
                    if (!(p[j] == 'i' || p[j] == 's' || p[j] == 'm' || p[j] == 'U' || p[j] == '-'))
                        fail(what, "only (?flags) and (?flags:...) groups are supported");
                    ++j;
                }
                if (j >= p.size())
                    fail(what, "unclosed group");
                i = j + 1;
                if (p[j] == ')') {
                    push(TokenKind::flags, start, i);
                    continue;
                }
            } else {
                ++i;
            }
            push(TokenKind::open, start, i);
            ++depth;
        } else if (ch == ')') {
            if (depth == 0)
                fail(what, "unbalanced parenthesis");
            --depth;
            ++i;
            push(TokenKind::close, start, i);
        } else if (ch == '|') {
            ++i;
            push(TokenKind::alt, start, i);
        } else if (ch == '*' || ch == '+' || ch == '?' || ch == '{') {
            if (ch == '{') {
                std::size_t close = p.find('}', i);
                if (close == std::string_view::npos)
                    fail(what, "unclosed repetition");
                i = close + 1;
            } else {
                ++i;
            }
            if (i < p.size() && p[i] == '?')
                ++i;  // lazy
            push(TokenKind::quant, start, i);
        } else {
            i += decode_at(p, i).length;
            push(TokenKind::literal, start, i);
        }
    }
    if (depth != 0)
        fail(what, "unbalanced parenthesis");
    return tokens;
}

std::string perl_class_body(char e) {
    switch (e) {
        case 'w':
            return word_body();
        case 's':
            return space_body();
        default:
            return digit_body();
    }
}

std::string property_body(std::string_view raw) {
    // raw is \p{Name} or \P{Name}; the single-letter form \pL is accepted too.
    std::string name =
        raw[2] == '{' ? std::string(raw.substr(3, raw.size() - 4)) : std::string(raw.substr(2));
    std::string set = raw[1] == 'P' ? "[^\\p{" + name + "}]" : "[\\p{" + name + "}]";
    return re2_class_body(set);
}

std::string translate_class(std::string_view raw, std::string_view what) {
    std::string out = "[";
    std::size_t i = 1;
    if (raw[i] == '^') {
        out += '^';
        ++i;
    }
    const std::size_t end = raw.size() - 1;
    while (i < end) {
        if (raw[i] != '\\') {
            out += raw[i++];
            continue;
        }
        char e = raw[i + 1];
        if (e == 'w' || e == 's' || e == 'd') {
            out += perl_class_body(e);
            i += 2;
        } else if (e == 'W' || e == 'S' || e == 'D' || e == 'P') {
            fail(what, "negated classes inside a class are not supported");
        } else if (e == 'p') {
            std::size_t close = raw[i + 2] == '{' ? raw.find('}', i) + 1 : i + 3;
            out += property_body(raw.substr(i, close - i));
            i = close;
        } else {
            out += raw.substr(i, 2);
            i += 2;
        }
    }
    out += ']';
    return out;
}

// A class made only of ASCII letters, digits and ranges of them: every member is a \w character.
bool is_ascii_alnum_class(std::string_view raw) {
    if (raw.size() < 3 || raw[1] == '^')
        return false;
    for (char ch : raw.substr(1, raw.size() - 2))
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-'))
            return false;
    return raw[1] != '-' && raw[raw.size() - 2] != '-';
}

// Index of the close token that ends the group opened at `open`.
std::size_t matching_close(const std::vector<Token>& t, std::size_t open) {
    for (std::size_t k = open + 1; k < t.size(); ++k)
        if (t[k].kind == TokenKind::close && t[k].depth == t[open].depth)
            return k;
    return t.size();
}

struct Alternative {
    std::size_t first = 0;  // token range [first, last)
    std::size_t last = 0;
    bool leading_boundary = false;
    int group = 0;                     // capture group of the whole alternative, 0 when not wrapped
    std::vector<int> tail_groups;      // capture groups of consumed tail boundaries
    std::size_t translated_begin = 0;  // where its translation stands in the whole pattern's
    std::size_t translated_end = 0;
};

}  // namespace

bool at_word_boundary(std::string_view text, std::size_t pos) {
    bool before = pos > 0 && is_word_char(decode_at(text, previous_char_start(text, pos)).c);
    bool after = pos < text.size() && is_word_char(decode_at(text, pos).c);
    return before != after;
}

namespace {

// The range of first bytes of the non-empty texts `re` matches anchored at their start.
std::pair<unsigned char, unsigned char> first_byte_range(const re2::RE2& re) {
    constexpr std::pair<unsigned char, unsigned char> kAny{0x00, 0xFF};
    if (re.Match(re2::StringPiece(), 0, 0, re2::RE2::ANCHOR_START, nullptr, 0))
        return kAny;  // an empty match may stand anywhere
    // Every anchored match lies between `least` and `most` in byte order.
    std::string least, most;
    if (!re.PossibleMatchRange(&least, &most, 8) || least.empty() || most.empty())
        return kAny;
    return {static_cast<unsigned char>(least.front()), static_cast<unsigned char>(most.front())};
}

}  // namespace

struct UnicodeRegex::Compiled {
    std::string translated;
    std::string without_boundaries;
    std::unique_ptr<re2::RE2> re;
    std::vector<Alternative> alternatives;
    int groups = 0;
    bool any_leading = false;
    bool all_leading = false;
    // The alternatives without a leading \b, tried anchored where a leading one failed its test.
    std::unique_ptr<UnicodeRegex> unbounded;
    // Each alternative on its own, without groups to report, when the whole pattern has groups:
    // which alternative matched a long match is found with these rather than with the engine
    // that reports groups, which is many times slower per byte.
    std::vector<std::unique_ptr<re2::RE2>> alternative_res;
    // The bytes each of those can start a match with, as a range: an alternative whose range
    // leaves out the first byte of a match is not asked about it. The whole range where that is
    // not known, or where the alternative matches the empty text.
    std::vector<std::pair<unsigned char, unsigned char>> alternative_first_bytes;

    struct Found {
        ByteRange range;
        bool needs_boundary = false;
    };
    std::optional<Found> match(std::string_view text, std::size_t from, bool anchored) const;
};

UnicodeRegex::UnicodeRegex(std::string_view pattern, std::string_view what)
    : compiled_(std::make_unique<Compiled>()) {
    Compiled& c = *compiled_;
    std::vector<Token> tokens = tokenize(pattern, what);

    std::string prefix;
    std::size_t first = 0;
    while (first < tokens.size() && tokens[first].kind == TokenKind::flags)
        prefix += tokens[first++].raw;

    for (std::size_t k = first; k <= tokens.size(); ++k) {
        if (k == tokens.size() || (tokens[k].kind == TokenKind::alt && tokens[k].depth == 0)) {
            Alternative alt;
            alt.first = first;
            alt.last = k;
            c.alternatives.push_back(alt);
            first = k + 1;
        }
    }
    bool any_boundary = false;
    for (const Token& token : tokens)
        any_boundary = any_boundary || token.kind == TokenKind::boundary;

    std::string out = prefix;
    for (std::size_t a = 0; a < c.alternatives.size(); ++a) {
        Alternative& alt = c.alternatives[a];
        if (a > 0)
            out += '|';
        if (any_boundary) {
            alt.group = ++c.groups;
            out += '(';
        }
        alt.translated_begin = out.size();
        for (std::size_t k = alt.first; k < alt.last; ++k) {
            const Token& token = tokens[k];
            switch (token.kind) {
                case TokenKind::literal:
                case TokenKind::close:
                case TokenKind::alt:
                case TokenKind::quant:
                case TokenKind::flags:
                    out += token.raw;
                    break;
                case TokenKind::open:
                    out += token.raw == "(" ? "(?:" : token.raw;
                    break;
                case TokenKind::klass:
                    out += translate_class(token.raw, what);
                    break;
                case TokenKind::property:
                    out += "[" + property_body(token.raw) + "]";
                    break;
                case TokenKind::perl_class: {
                    char e = token.raw[1];
                    bool negated = e == 'W' || e == 'S' || e == 'D';
                    out += negated ? "[^" : "[";
                    out += perl_class_body(static_cast<char>(negated ? e - 'A' + 'a' : e));
                    out += ']';
                    break;
                }
                case TokenKind::boundary: {
                    // Leading: only group openings (without inner alternatives or quantifiers)
                    // stand before it.
                    bool leading = true;
                    for (std::size_t j = alt.first; j < k && leading; ++j) {
                        if (tokens[j].kind != TokenKind::open) {
                            leading = false;
                            break;
                        }
                        std::size_t close = matching_close(tokens, j);
                        // A group that may be skipped or repeated does not pin \b to the start.
                        if (close + 1 < tokens.size() && tokens[close + 1].kind == TokenKind::quant)
                            leading = false;
                        for (std::size_t m = j + 1; m < close; ++m)
                            if (tokens[m].kind == TokenKind::alt &&
                                tokens[m].depth == tokens[j].depth + 1)
                                leading = false;
                    }
                    if (leading) {
                        alt.leading_boundary = true;
                        break;
                    }
                    // Tail: nothing can be matched after it; it follows a class of ASCII letters
                    // and digits (or \w), so it means "no \w follows".
                    bool tail = true;
                    for (std::size_t m = k + 1; m < alt.last && tail;) {
                        const Token& next = tokens[m];
                        if (next.kind == TokenKind::close) {
                            ++m;
                            if (m < alt.last && tokens[m].kind == TokenKind::quant)
                                tail = tokens[m].raw == "?" || tokens[m].raw == "??";
                            if (tail && m < alt.last && tokens[m].kind == TokenKind::quant)
                                ++m;
                        } else if (next.kind == TokenKind::alt) {
                            while (m < alt.last && !(tokens[m].kind == TokenKind::close &&
                                                     tokens[m].depth == next.depth - 1))
                                ++m;
                        } else {
                            tail = false;
                        }
                    }
                    std::size_t atom = k - 1;
                    if (k > alt.first && tokens[atom].kind == TokenKind::quant && atom > alt.first)
                        --atom;
                    bool word_atom =
                        k > alt.first &&
                        ((tokens[atom].kind == TokenKind::klass &&
                          is_ascii_alnum_class(tokens[atom].raw)) ||
                         (tokens[atom].kind == TokenKind::perl_class && tokens[atom].raw == "\\w"));
                    if (!tail || !word_atom)
                        fail(what,
                             "\\b is only supported at the start of an alternative or at its end");
                    alt.tail_groups.push_back(++c.groups);
                    out += "([^" + word_body() + "]|\\z)";
                    break;
                }
            }
        }
        alt.translated_end = out.size();
        if (any_boundary)
            out += ')';
        c.any_leading = c.any_leading || alt.leading_boundary;
    }
    c.all_leading = !c.alternatives.empty();
    for (const Alternative& alt : c.alternatives)
        c.all_leading = c.all_leading && alt.leading_boundary;

    c.translated = out;
    // Without its boundary conditions the pattern accepts more: it serves as a prefilter.
    const std::string tail_boundary = "([^" + word_body() + "]|\\z)";
    bool anchored = false;
    for (const Token& token : tokens)
        anchored = anchored ||
                   (token.kind == TokenKind::literal && (token.raw == "^" || token.raw == "$" ||
                                                         token.raw == "\\A" || token.raw == "\\z"));
    c.without_boundaries = anchored ? std::string() : out;
    for (std::size_t at; (at = c.without_boundaries.find(tail_boundary)) != std::string::npos;)
        c.without_boundaries.erase(at, tail_boundary.size());
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(int64_t{8} << 20);
    c.re = std::make_unique<re2::RE2>(c.translated, options);
    if (!c.re->ok())
        fail(what, c.re->error());

    if (c.groups > 0) {
        for (const Alternative& alt : c.alternatives) {
            c.alternative_res.push_back(std::make_unique<re2::RE2>(
                prefix +
                    out.substr(alt.translated_begin, alt.translated_end - alt.translated_begin),
                options));
            if (!c.alternative_res.back()->ok())
                fail(what, c.alternative_res.back()->error());
            c.alternative_first_bytes.push_back(first_byte_range(*c.alternative_res.back()));
        }
    }

    if (c.any_leading && !c.all_leading) {
        std::string rest = prefix;
        bool first_alt = true;
        for (const Alternative& alt : c.alternatives) {
            if (alt.leading_boundary)
                continue;
            if (!first_alt)
                rest += '|';
            first_alt = false;
            for (std::size_t k = alt.first; k < alt.last; ++k)
                rest += tokens[k].raw;
        }
        c.unbounded = std::make_unique<UnicodeRegex>(rest, what);
    }
}

UnicodeRegex::~UnicodeRegex() = default;

const std::string& UnicodeRegex::translated() const {
    return compiled_->translated;
}

const std::string& UnicodeRegex::without_boundaries() const {
    return compiled_->without_boundaries;
}

std::optional<UnicodeRegex::Compiled::Found> UnicodeRegex::Compiled::match(std::string_view text,
                                                                           std::size_t from,
                                                                           bool anchored) const {
    static constexpr std::string_view kEmpty = "";
    if (text.data() == nullptr)
        text = kEmpty;
    const re2::StringPiece haystack(text.data(), text.size());
    if (groups > 0) {
        // Where the match lies needs only the fast engine. The match then learns its alternative
        // from the alternatives alone: the first one that matches where the match starts is the
        // one that matched, as the leftmost-first rule says. Only an alternative with tail groups
        // still needs the engine that reports groups, which is slow to start even on a short
        // match (a text of many home paths spends most of its time there) and goes the way of a
        // backtracker on a long one (a path of a million segments).
        re2::StringPiece whole;
        if (!re->Match(haystack, from, text.size(),
                       anchored ? re2::RE2::ANCHOR_START : re2::RE2::UNANCHORED, &whole, 1))
            return std::nullopt;
        const auto start = static_cast<std::size_t>(whole.data() - text.data());
        if (!whole.empty()) {
            const auto first = static_cast<unsigned char>(text[start]);
            for (std::size_t a = 0; a < alternatives.size(); ++a) {
                const auto [least, most] = alternative_first_bytes[a];
                if (first < least || first > most ||
                    !alternative_res[a]->Match(haystack, start, text.size(), re2::RE2::ANCHOR_START,
                                               nullptr, 0))
                    continue;
                // A tail group takes the one character after a word, and only one that is not a
                // word character: a match that ends in a word character ends where it stands.
                const std::size_t end = start + whole.size();
                if (alternatives[a].tail_groups.empty() ||
                    is_word_char(decode_at(text, previous_char_start(text, end)).c))
                    return Found{{start, end}, alternatives[a].leading_boundary};
                break;
            }
        }
        from = start;
        anchored = true;
    }
    std::vector<re2::StringPiece> subs(static_cast<std::size_t>(groups) + 1);
    if (!re->Match(haystack, from, text.size(),
                   anchored ? re2::RE2::ANCHOR_START : re2::RE2::UNANCHORED, subs.data(),
                   groups + 1))
        return std::nullopt;
    Found found;
    found.range.start = static_cast<std::size_t>(subs[0].data() - text.data());
    found.range.end = found.range.start + subs[0].size();
    if (groups == 0)
        return found;
    for (const Alternative& alt : alternatives) {
        if (subs[static_cast<std::size_t>(alt.group)].data() == nullptr)
            continue;
        found.needs_boundary = alt.leading_boundary;
        for (int g : alt.tail_groups) {
            const re2::StringPiece& tail = subs[static_cast<std::size_t>(g)];
            if (tail.data() != nullptr)
                found.range.end = static_cast<std::size_t>(tail.data() - text.data());
        }
        break;
    }
    return found;
}

std::optional<ByteRange> UnicodeRegex::find_at(std::string_view text, std::size_t from) const {
    const Compiled& c = *compiled_;
    std::size_t pos = from;
    while (pos <= text.size()) {
        auto found = c.match(text, pos, false);
        if (!found)
            return std::nullopt;
        std::size_t start = found->range.start;
        if (!found->needs_boundary || at_word_boundary(text, start))
            return found->range;
        if (c.unbounded) {
            auto other = c.unbounded->compiled_->match(text, start, true);
            if (other)
                return other->range;
        }
        if (start >= text.size())
            return std::nullopt;
        // No match can start here. When every alternative needs a boundary, the next candidate is
        // the next boundary, so a long run without one is crossed once, not once per character.
        pos = start + decode_at(text, start).length;
        if (c.all_leading) {
            while (pos < text.size() && !at_word_boundary(text, pos))
                pos += decode_at(text, pos).length;
        }
    }
    return std::nullopt;
}

std::vector<ByteRange> UnicodeRegex::find_all(std::string_view text) const {
    // Every place may start a match.
    return find_all_near(
        *this, text, [](std::string_view, std::size_t from) { return from; }, 0);
}

namespace {

bool white_space_at(std::string_view text, std::size_t pos) {
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80)
        return byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
    return is_white_space(decode_at(text, pos).c);
}

}  // namespace

namespace {

// Every match of `regex` in the white-space-delimited runs that `next_trigger(from)` points into
// (the next trigger's position at or after `from`, or npos).
template <typename NextTrigger>
std::vector<ByteRange> find_all_in_triggered_runs(const UnicodeRegex& regex, std::string_view text,
                                                  NextTrigger&& next_trigger,
                                                  RunTest may_hold_match = nullptr) {
    std::vector<ByteRange> ranges;
    std::size_t pos = 0;  // everything before it has been searched
    while (pos < text.size()) {
        const std::size_t trigger = next_trigger(pos);
        if (trigger == std::string_view::npos)
            break;
        // The run around the trigger; ASCII, most of any text, steps a byte at a time.
        std::size_t start = trigger;
        while (start > pos) {
            const std::size_t prev = static_cast<unsigned char>(text[start - 1]) < 0x80
                                         ? start - 1
                                         : previous_char_start(text, start);
            if (white_space_at(text, prev))
                break;
            start = prev;
        }
        std::size_t end = trigger;
        while (end < text.size() && !white_space_at(text, end))
            end += static_cast<unsigned char>(text[end]) < 0x80 ? 1 : decode_at(text, end).length;
        const std::string_view run = text.substr(start, end - start);
        if (may_hold_match == nullptr || may_hold_match(run))
            for (const ByteRange& r : regex.find_all(run))
                ranges.push_back({start + r.start, start + r.end});
        pos = end;
    }
    return ranges;
}

bool is_ascii_letter(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

// The next occurrence of `needle` at or after `from`, its letters in either case. The search
// looks for its first byte that is not a letter, which has one spelling: byte by byte for a short
// stretch, then with the library's search, so that a text dense with that byte ("a.a.a.") does
// not pay a call for each one and a text without it is crossed at the library's speed.
std::size_t find_needle(std::string_view text, std::string_view needle, std::size_t from) {
    static constexpr std::size_t kNearby = 32;
    std::size_t anchor = 0;
    while (anchor < needle.size() && is_ascii_letter(needle[anchor]))
        ++anchor;
    if (anchor == needle.size())
        std::abort();  // the needles are fixed: a programming error
    const char sign = needle[anchor];
    for (std::size_t at = from + anchor; at < text.size(); ++at) {
        const std::size_t nearby_end = std::min(text.size(), at + kNearby);
        while (at < nearby_end && text[at] != sign)
            ++at;
        if (at == nearby_end)
            at = text.find(sign, at);
        if (at == std::string_view::npos || at - anchor + needle.size() > text.size())
            return std::string_view::npos;
        const std::size_t start = at - anchor;
        if (base::equal_ignoring_ascii_case(text.substr(start, needle.size()), needle))
            return start;
    }
    return std::string_view::npos;
}

// The earliest next hit of several searches, at or after the position asked for: `find(k, from)`
// is search k's next hit at or after `from`. Each search is repeated only once its hit is passed,
// so a text is crossed once per search.
template <typename Find>
auto earliest_of(std::size_t searches, Find find) {
    std::vector<std::size_t> next(searches);
    for (std::size_t k = 0; k < searches; ++k)
        next[k] = find(k, 0);
    return [next = std::move(next), find](std::size_t pos) mutable {
        std::size_t earliest = std::string_view::npos;
        for (std::size_t k = 0; k < next.size(); ++k) {
            if (next[k] != std::string_view::npos && next[k] < pos)
                next[k] = find(k, pos);
            earliest = std::min(earliest, next[k]);
        }
        return earliest;
    };
}

}  // namespace

std::vector<ByteRange> find_all_in_runs(const UnicodeRegex& regex, std::string_view text,
                                        std::string_view triggers, RunTest may_hold_match) {
    return find_all_in_triggered_runs(
        regex, text,
        earliest_of(triggers.size(),
                    [&](std::size_t k, std::size_t from) { return text.find(triggers[k], from); }),
        may_hold_match);
}

std::vector<ByteRange> find_all_in_runs(const UnicodeRegex& regex, std::string_view text,
                                        std::span<const std::string_view> needles) {
    return find_all_in_triggered_runs(
        regex, text, earliest_of(needles.size(), [&](std::size_t k, std::size_t from) {
            return find_needle(text, needles[k], from);
        }));
}

std::vector<ByteRange> find_all_near(const UnicodeRegex& regex, std::string_view text,
                                     NextPlace next_place, std::size_t lead) {
    std::vector<ByteRange> ranges;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t place = next_place(text, pos);
        if (place == std::string_view::npos)
            break;
        // No match starts before `from`: its place would come before the one found.
        std::size_t from = place > pos + lead ? place - lead : pos;
        while (from > pos && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
            --from;
        auto found = regex.find_at(text, from);
        if (!found)
            break;
        ranges.push_back(*found);
        if (found->end > found->start)
            pos = found->end;
        else if (found->end < text.size())
            pos = found->end + decode_at(text, found->end).length;
        else
            break;
    }
    return ranges;
}

}  // namespace kivo::work_notes
