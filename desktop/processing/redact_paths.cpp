#include "desktop/processing/redact_paths.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/ascii_case.h"
#include "desktop/processing/redact_unicode.h"

namespace kivo::work_notes {

namespace {

constexpr std::size_t kMaxQuoteReach = 260;
constexpr std::string_view kTldList =
    "com|net|org|io|dev|ai|co|gov|edu|info|biz|cloud|tech|us|uk|eu|de|in|me|xyz";

constexpr std::string_view kLinkPattern =
    R"re((?i)\b(?:https?|ftp|ssh|git)://[^\s<>"'`)\]]+|\bwww\.[^\s<>"'`)\]]+)re";
constexpr std::string_view kDomainLinkHead =
    R"re((?i)\b[a-z0-9][a-z0-9-]*\.(?:[a-z0-9-]+\.)*(?:)re";
constexpr std::string_view kDomainLinkTail = R"re()/[^\s<>"'`)\]]*)re";
constexpr std::string_view kDomainTokenHead =
    R"re((?i)^[a-z0-9][a-z0-9-]*\.(?:[a-z0-9-]+\.)*(?:)re";
constexpr std::string_view kDomainTokenTail = R"re()/[^\s<>"'`()\[\]?=&#]*$)re";
constexpr std::string_view kHomePathPattern =
    R"re(~[\w.\-]*/[^\s"'`<>()\[\]{}]*|(?:/Users|/home)/[^/\s]+(?:/[^\s"'`<>()\[\]{}]*)?|(?i:\b[A-Z]:(?:\\{1,2}|/)(?:Users|Documents and Settings)(?:\\{1,2}|/)(?:(?:[^\\/\s"'`<>()\[\]{}]+(?: [^\\/\s"'`<>()\[\]{}]+){0,3}?(?:\\{1,2}|/)){1,12}(?:[^\\/\s"'`<>()\[\]{}]+(?: [^\\/\s"'`<>()\[\]{}]+){0,3}?\.[A-Za-z0-9]{1,8}\b|[^\\/\s"'`<>()\[\]{}]+)?|[^\\/\s"'`<>()\[\]{}]+)))re";
constexpr std::string_view kPathTokenPattern = R"re([^\s"'`<>()\[\]{}]+)re";
constexpr std::string_view kHomeHintPattern =
    R"re((?:^|[^A-Za-z0-9_.]|-[A-Za-z]|file://|/System/Volumes/Data)\\?/(?:Users|home)(?:\\?/|\\)[^/\\]|(?:^|[^A-Za-z0-9])-(?:Users|home)-[A-Za-z0-9._]+(?:[-/\\]|$)|(?i:(?:^|[^A-Za-z0-9_.\-]|-[A-Za-z])(?:/private)?/(?:var/(?:tmp|folders)|tmp)(?:/|$))|(?i:(?:^|[^A-Za-z0-9])[A-Za-z]:[\\/]+Users[\\/]+[^\\/])|(?i:(?:^|[^A-Za-z0-9_.\-])/mnt/[a-z]/(?:Users|home)/[^/])|(?i:(?:^|[^A-Za-z0-9_.])\\{2,4}[^\\/\s]+(?:\\{1,2}[^\\/\s]+)*?\\{1,2}(?:Users|home)\\{1,2}[^\\/]))re";
constexpr std::string_view kAbsolutePathPattern = R"re(/(?:[\w.\-]+/)+[\w.\-]+)re";
constexpr std::string_view kRelativePathPattern =
    R"re(\b(?:[\w.\-]+/)+[\w\-]+\.[A-Za-z0-9]{1,8}\b|\b[\w.\-]+/[\w.\-]+/[\w./\-]+)re";

// A home path starts with "~", with "/Users/" or "/home/", or with a drive letter whose ":" and
// separator follow within three bytes (a letter such as U+212A KELVIN SIGN, which the
// case-insensitive drive letter takes for "k", is three bytes long).
constexpr std::size_t kHomePathLead = 3;

constexpr std::string_view kLinkTrailing = ".,;:!?*";
constexpr std::string_view kPathTrailing = ".,;:!?";
constexpr std::string_view kHomePathTail = ",.:;";

std::string with_tlds(std::string_view head, std::string_view tail) {
    return std::string(head) + std::string(kTldList) + std::string(tail);
}

std::size_t trim_end(std::string_view text, std::size_t start, std::size_t end,
                     std::string_view trailing) {
    while (end > start && trailing.find(text[end - 1]) != std::string_view::npos)
        --end;
    return end;
}

std::vector<ByteRange> trimmed(std::vector<ByteRange> ranges, std::string_view text,
                               std::string_view trailing) {
    for (ByteRange& range : ranges)
        range.end = trim_end(text, range.start, range.end, trailing);
    return ranges;
}

std::vector<ByteRange> at_boundaries(std::vector<ByteRange> ranges, std::string_view text) {
    std::erase_if(ranges, [&](const ByteRange& r) { return !starts_at_boundary(text, r.start); });
    return ranges;
}

std::string_view strip_trailing(std::string_view text, std::string_view chars) {
    while (!text.empty() && chars.find(text.back()) != std::string_view::npos)
        text.remove_suffix(1);
    return text;
}

// The project-relative form of a home path inside the member's project, or none.
std::optional<std::string> project_relative(std::string_view kept, const RedactionContext& context,
                                            std::string_view project_root) {
    std::string_view root = project_root;
    while (!root.empty() && root.back() == '/')
        root.remove_suffix(1);
    // The file-system root is no project: everything would count as inside it.
    if (root.empty())
        return std::nullopt;
    const std::optional<std::string>& home = context.home;
    bool inside_home = home && root.starts_with(*home + "/");
    bool nested =
        home && (root == *home || inside_home || home->starts_with(std::string(root) + "/"));
    if (nested ? !inside_home : link_path_patterns().home_hint.is_match(std::string(root) + "/x"))
        return std::nullopt;
    std::string path(kept);
    if (path.size() >= 2 && path.starts_with("~/") && home)
        path = *home + "/" + path.substr(2);
    std::string prefix = std::string(root) + "/";
    if (!path.starts_with(prefix))
        return std::nullopt;
    std::string relative = path.substr(prefix.size());
    if (relative.empty() || link_path_patterns().home_hint.is_match(relative) ||
        mentions_home(relative, context))
        return std::nullopt;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = relative.find('/', start);
        std::string_view segment = std::string_view(relative).substr(
            start, slash == std::string::npos ? std::string::npos : slash - start);
        if (segment == "..")
            return std::nullopt;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return relative;
}

// What a path token holds, as far as the home-token test cares.
enum TokenBytes : unsigned {
    kSlash = 1,     // "/" or "\\"
    kDash = 2,      // "-"
    kNonAscii = 4,  // any byte outside ASCII
};

// ASCII bytes that end a path token (white space, quotes, backquotes, brackets and braces) are
// marked kTokenStop; the others carry their TokenBytes.
constexpr unsigned kTokenStop = 8;
constexpr std::array<std::uint8_t, 128> kTokenClass = [] {
    std::array<std::uint8_t, 128> table{};
    for (char ch : std::string_view(" \t\n\v\f\r\"'`<>()[]{}"))
        table[static_cast<unsigned char>(ch)] = kTokenStop;
    table['/'] = table['\\'] = kSlash;
    table['-'] = kDash;
    return table;
}();

// Whether the character at `at` ends a path token, and its length in bytes.
bool stops_token(std::string_view text, std::size_t at, std::size_t& length) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
        length = 1;
        return kTokenClass[byte] == kTokenStop;
    }
    const Decoded d = decode_at(text, at);
    length = d.length;
    return is_white_space(d.c);
}

// Calls `each(range, bytes)` with every match of PATH_TOKEN_PATTERN and what it holds, found
// without the regular-expression engine: every word of a text is one, and a call per word would
// cost more than the scan.
template <typename Each>
void for_each_path_token(std::string_view text, Each&& each) {
    std::size_t start = std::string_view::npos;
    unsigned bytes = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto byte = static_cast<unsigned char>(text[pos]);
        std::size_t length = 1;
        bool inside;
        unsigned held = 0;
        if (byte < 0x80) {
            held = kTokenClass[byte];
            inside = held != kTokenStop;
        } else {
            Decoded d = decode_at(text, pos);
            inside = !is_white_space(d.c);
            held = kNonAscii;
            length = d.length;
        }
        if (inside) {
            if (start == std::string_view::npos) {
                start = pos;
                bytes = 0;
            }
            bytes |= held;
        } else if (start != std::string_view::npos) {
            each(ByteRange{start, pos}, bytes);
            start = std::string_view::npos;
        }
        pos += length;
    }
    if (start != std::string_view::npos)
        each(ByteRange{start, text.size()}, bytes);
}

// The same calls for the tokens that hold a "/", "\\" or "-" only, which are few: the text is
// crossed looking for those bytes, and a token is measured only around one.
template <typename Each>
void for_each_path_token_with_separator(std::string_view text, Each&& each) {
    std::size_t pos = 0;  // a token's start or a stop: where the last token ended
    while (pos < text.size()) {
        static constexpr std::array<bool, 256> kSeparators = [] {
            std::array<bool, 256> separators{};
            separators['/'] = separators['\\'] = separators['-'] = true;
            return separators;
        }();
        std::size_t separator = pos;
        while (separator < text.size() && !kSeparators[static_cast<unsigned char>(text[separator])])
            ++separator;
        if (separator == text.size())
            return;
        std::size_t length = 0;
        std::size_t start = separator;
        while (start > pos) {
            const std::size_t before = static_cast<unsigned char>(text[start - 1]) < 0x80
                                           ? start - 1
                                           : previous_char_start(text, start);
            if (stops_token(text, before, length))
                break;
            start = before;
        }
        std::size_t end = separator;
        while (end < text.size() && !stops_token(text, end, length))
            end += length;
        unsigned bytes = 0;
        for (std::size_t at = start; at < end; ++at) {
            const auto byte = static_cast<unsigned char>(text[at]);
            bytes |= byte < 0x80 ? unsigned{kTokenClass[byte]} : unsigned{kNonAscii};
        }
        each(ByteRange{start, end}, bytes);
        pos = end;
    }
}

// Whether `text` holds `needle` (not empty), its ASCII letters in either case.
bool holds_ignoring_ascii_case(std::string_view text, std::string_view needle) {
    return !needle.empty() && base::find_ignoring_ascii_case(text, needle) != std::string_view::npos;
}

// Whether an ASCII token holds what every form of the home hint needs: "Users" or "home" as
// written, a drive's ":", a share's two backslashes, or "tmp", "var/" or "mnt/" in any case.
bool may_hold_home_hint(std::string_view token) {
    return token.find("Users") != std::string_view::npos ||
           token.find("home") != std::string_view::npos ||
           token.find(':') != std::string_view::npos ||
           token.find("\\\\") != std::string_view::npos ||
           holds_ignoring_ascii_case(token, "tmp") ||
           holds_ignoring_ascii_case(token, "var/") ||
           holds_ignoring_ascii_case(token, "mnt/");
}

}  // namespace

std::vector<ByteRange> path_token_spans(std::string_view text) {
    std::vector<ByteRange> tokens;
    for_each_path_token(text, [&](ByteRange r, unsigned) { tokens.push_back(r); });
    return tokens;
}

std::vector<NamedPattern> link_path_pattern_texts() {
    return {
        {"LINK_PATTERN", std::string(kLinkPattern)},
        {"DOMAIN_LINK_PATTERN", with_tlds(kDomainLinkHead, kDomainLinkTail)},
        {"DOMAIN_TOKEN_PATTERN", with_tlds(kDomainTokenHead, kDomainTokenTail)},
        {"HOME_PATH_PATTERN", std::string(kHomePathPattern)},
        {"PATH_TOKEN_PATTERN", std::string(kPathTokenPattern)},
        {"HOME_HINT_PATTERN", std::string(kHomeHintPattern)},
        {"ABSOLUTE_PATH_PATTERN", std::string(kAbsolutePathPattern)},
        {"RELATIVE_PATH_PATTERN", std::string(kRelativePathPattern)},
    };
}

const LinkPathPatterns& link_path_patterns() {
    static const LinkPathPatterns patterns{
        UnicodeRegex(kLinkPattern, "valid link pattern"),
        UnicodeRegex(with_tlds(kDomainLinkHead, kDomainLinkTail), "valid domain link pattern"),
        UnicodeRegex(with_tlds(kDomainTokenHead, kDomainTokenTail), "valid domain token pattern"),
        UnicodeRegex(kHomePathPattern, "valid home path pattern"),
        UnicodeRegex(kPathTokenPattern, "valid path token pattern"),
        UnicodeRegex(kHomeHintPattern, "valid home hint pattern"),
        UnicodeRegex(kAbsolutePathPattern, "valid absolute path pattern"),
        UnicodeRegex(kRelativePathPattern, "valid relative path pattern"),
    };
    return patterns;
}

bool starts_at_boundary(std::string_view text, std::size_t pos) {
    if (pos == 0)
        return true;
    char32_t before = decode_at(text, previous_char_start(text, pos)).c;
    return !is_alphanumeric(before) && before != '_' && before != '-' && before != '.' &&
           before != '/';
}

std::size_t extend_to_closing_quote(std::string_view text, std::size_t start, std::size_t end) {
    if (start == 0 || (text[start - 1] != '"' && text[start - 1] != '\''))
        return end;
    std::size_t close = text.find(text[start - 1], end);
    if (close == std::string_view::npos || close - end > kMaxQuoteReach)
        return end;
    if (text.substr(end, close - end).find_first_of("\r\n") != std::string_view::npos)
        return end;
    return close;
}

bool contains_at_path_boundary(std::string_view haystack, std::string_view needle) {
    if (needle.empty())
        return false;
    std::size_t from = 0;
    while (true) {
        std::size_t at = haystack.find(needle, from);
        if (at == std::string_view::npos)
            return false;
        bool starts = needle.front() == '/' || at == 0 ||
                      !is_alphanumeric(decode_at(haystack, previous_char_start(haystack, at)).c);
        std::size_t after = at + needle.size();
        bool ends = after == haystack.size() ||
                    std::string_view("\"'-/\\").find(haystack[after]) != std::string_view::npos;
        if (starts && ends)
            return true;
        from = after;
    }
}

bool mentions_home(std::string_view text, const RedactionContext& context) {
    if (!context.home)
        return false;
    std::string_view home = *context.home;
    while (!home.empty() && home.back() == '/')
        home.remove_suffix(1);
    if (home.size() < 2)
        return false;
    std::string lower_text = to_lower(text);
    std::string lower_home = to_lower(home);
    if (contains_at_path_boundary(lower_text, lower_home))
        return true;
    std::string dashed = lower_home;
    for (char& ch : dashed)
        if (ch == '/')
            ch = '-';
    return contains_at_path_boundary(lower_text, dashed);
}

bool looks_like_home_path(std::string_view token, const RedactionContext& context) {
    // Every form of the home hint holds a "/", a "\\" or a "-", and so does the home text in
    // either of its forms when it holds a "/": most words of prose are rejected here.
    bool separator = false;
    for (char ch : token)
        separator = separator || ch == '/' || ch == '\\' || ch == '-';
    if (!separator && (!context.home || context.home->find('/') != std::string::npos))
        return false;
    const UnicodeRegex& hint = link_path_patterns().home_hint;
    if (hint.is_match(token) || mentions_home(token, context))
        return true;
    std::string_view rest = strip_trailing(token, kPathTrailing);
    return hint.is_match(rest) || mentions_home(rest, context);
}

std::vector<ByteRange> find_link_spans(std::string_view text) {
    // Every link holds a scheme's "://" or a "www." host, and never white space.
    static constexpr std::array<std::string_view, 2> kNeedles{"://", "www."};
    return trimmed(find_all_in_runs(link_path_patterns().link, text, kNeedles), text,
                   kLinkTrailing);
}

namespace {

// What a run needs beyond its "/" to hold a match of the domain-link, absolute-path and
// relative-path patterns: a host's ".", a second "/", or one of either.
bool holds_dot(std::string_view run) {
    return run.find('.') != std::string_view::npos;
}

bool holds_two_slashes(std::string_view run) {
    const std::size_t first = run.find('/');
    return first != std::string_view::npos && run.find('/', first + 1) != std::string_view::npos;
}

bool holds_dot_or_two_slashes(std::string_view run) {
    return holds_dot(run) || holds_two_slashes(run);
}

}  // namespace

std::vector<ByteRange> find_domain_link_spans(std::string_view text) {
    return trimmed(
        at_boundaries(find_all_in_runs(link_path_patterns().domain_link, text, "/", holds_dot),
                      text),
        text, kLinkTrailing);
}

std::size_t next_home_path_place(std::string_view text, std::size_t from) {
    // The three signs, looked up: the scan crosses every byte of a text.
    static constexpr std::array<bool, 256> kSigns = [] {
        std::array<bool, 256> signs{};
        signs['~'] = signs['/'] = signs[':'] = true;
        return signs;
    }();
    for (std::size_t at = from; at < text.size(); ++at) {
        if (!kSigns[static_cast<unsigned char>(text[at])])
            continue;
        const std::string_view rest = text.substr(at);
        if (rest[0] == '~' || rest.starts_with("/Users/") || rest.starts_with("/home/") ||
            rest.starts_with(":/") || rest.starts_with(":\\"))
            return at;
    }
    return std::string_view::npos;
}

std::vector<ByteRange> find_home_path_spans(std::string_view text) {
    std::vector<ByteRange> ranges = at_boundaries(
        find_all_near(link_path_patterns().home_path, text, next_home_path_place, kHomePathLead),
        text);
    for (ByteRange& range : ranges)
        range.end = extend_to_closing_quote(text, range.start, range.end);
    return ranges;
}

std::vector<ByteRange> find_absolute_path_spans(std::string_view text) {
    return trimmed(at_boundaries(find_all_in_runs(link_path_patterns().absolute_path, text, "/",
                                                  holds_two_slashes),
                                 text),
                   text, kPathTrailing);
}

std::vector<ByteRange> find_relative_path_spans(std::string_view text) {
    return trimmed(
        find_all_in_runs(link_path_patterns().relative_path, text, "/", holds_dot_or_two_slashes),
        text, kPathTrailing);
}

std::vector<ByteRange> find_home_token_spans(std::string_view text,
                                             const RedactionContext& context) {
    return HomeTokenFinder(context)(text);
}

HomeTokenFinder::HomeTokenFinder(const RedactionContext& context)
    : context_(context),
      home_has_slash_(!context.home || context.home->find('/') != std::string::npos) {
    if (context.home) {
        lower_home_ = to_lower(*context.home);
        while (!lower_home_.empty() && lower_home_.back() == '/')
            lower_home_.pop_back();
    }
    dashed_home_ = lower_home_;
    std::replace(dashed_home_.begin(), dashed_home_.end(), '/', '-');
}

std::vector<ByteRange> HomeTokenFinder::operator()(std::string_view text) const {
    // Most tokens are plain words, rejected by what they hold before the full test: without "/",
    // "\\" or "-" (when the home holds a "/"), or, for an ASCII token, without any of the words
    // and signs a home hint needs and without the home itself in either of its forms (which
    // mentions_home compares lower-cased).
    std::vector<ByteRange> ranges;
    auto test = [&](ByteRange r, unsigned bytes) {
        const std::string_view token = text.substr(r.start, r.end - r.start);
        if (home_has_slash_ && (bytes & (kSlash | kDash)) == 0)
            return;
        if ((bytes & kNonAscii) == 0 && !may_hold_home_hint(token) &&
            !holds_ignoring_ascii_case(token, lower_home_) &&
            !holds_ignoring_ascii_case(token, dashed_home_))
            return;
        if (looks_like_home_path(token, context_))
            ranges.push_back(r);
    };
    if (home_has_slash_)
        for_each_path_token_with_separator(text, test);
    else
        for_each_path_token(text, test);
    return trimmed(std::move(ranges), text, kPathTrailing);
}

std::string home_path_replacement(std::string_view range_text, const RedactionContext& context,
                                  std::optional<std::string_view> project_root) {
    std::string_view kept = strip_trailing(range_text, kHomePathTail);
    std::string_view tail = range_text.substr(kept.size());
    std::optional<std::string> relative;
    if (project_root && context.keep_code_paths)
        relative = project_relative(kept, context, *project_root);
    std::string replacement = relative ? *relative : std::string(kPathMark);
    replacement += tail;
    return replacement;
}

}  // namespace kivo::work_notes
