/*
 * Turns remote addresses and pull-request links into one comparable repository text and builds key
 * texts from it. A pull-request link is split at its last pull segment, and the part before it
 * goes through the same parser as a remote, so both give equal text for one repository. Input that
 * doesn't fit yields none. The key builders insert their arguments as given, so callers must
 * normalise the repository first.
 */
#include "desktop/stories/git_refs.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode_text.h"

namespace kivo::stories {
namespace {

std::string_view trim_char(std::string_view text, char c) {
    while (!text.empty() && text.front() == c) text.remove_prefix(1);
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

// Full Unicode lower-casing; ASCII text, the usual case, skips ICU.
std::string to_lower(std::string_view text) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    wide.toLower(icu::Locale::getRoot());
    std::string out;
    wide.toUTF8String(out);
    return out;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next
        // digit of 5 gives a limit of 1844674407370955161 and passes, while 6 gives
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<std::string> parse_repo_url(std::string_view url) {
    url = base::trim_white_space(url);
    if (url.empty()) return std::nullopt;
    std::string_view host, path;
    if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        const std::string_view rest = url.substr(scheme + 3);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view authority = rest.substr(0, slash);
        path = rest.substr(slash + 1);
        // The last @ ends the user part, because a password may hold one: "user:p@ss@code-host"
        // gives "code-host".
        const std::size_t at = authority.rfind('@');
        host = at == std::string_view::npos ? authority : authority.substr(at + 1);
        host = host.substr(0, host.find(':'));
    } else {
        const std::size_t colon = url.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view before = url.substr(0, colon);
        // A slash before the first colon means the colon belongs to a path and not to a host, as
        // in "a/b:c/d".
        if (before.find('/') != std::string_view::npos) return std::nullopt;
        const std::size_t at = before.rfind('@');
        host = at == std::string_view::npos ? before : before.substr(at + 1);
        path = url.substr(colon + 1);
    }
    path = trim_char(path, '/');
    // Slashes are trimmed before this so that "repo.git/" still shows its suffix, and again after
    // it because "owner/repo/.git" leaves one behind. The suffix is matched before lower-casing,
    // so "Repo.GIT" keeps it and becomes "repo.git".
    if (path.size() >= 4 && path.ends_with(".git")) path.remove_suffix(4);
    path = trim_char(path, '/');
    const std::string lower_host = to_lower(base::trim_white_space(host));
    if (lower_host.empty() || path.empty() || path.find('/') == std::string_view::npos) return std::nullopt;
    return lower_host + "/" + to_lower(path);
}

std::optional<PullRef> parse_pr_url(std::string_view url) {
    url = base::trim_white_space(url);
    while (url.ends_with('/')) url.remove_suffix(1);
    const std::size_t marker = url.rfind("/pull/");
    if (marker == std::string_view::npos) return std::nullopt;
    std::string_view number_text = url.substr(marker + 6);
    // Cuts at whatever follows the number, so "12/files" becomes "12"; without such a character
    // the whole rest is kept and must be digits.
    number_text = number_text.substr(0, number_text.find_first_of("#/?"));
    const auto number = parse_decimal_u64(number_text);
    if (!number) return std::nullopt;
    auto repo = parse_repo_url(url.substr(0, marker));
    if (!repo) return std::nullopt;
    return PullRef{std::move(*repo), *number};
}

bool is_trunk_branch(std::string_view name) {
    // Unusable names answer true like real trunks, so a caller has one test for refusing credit.
    if (name.empty() || name.size() > 200 || name.starts_with('-')) return true;
    // Works on code points because white space such as U+3000 takes several bytes, none of which
    // is a space by itself.
    for (const char32_t c : base::code_points(name))
        if (base::is_unicode_white_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    for (const std::string_view trunk : {"dev", "main", "HEAD", "trunk", "master", "develop"})
        if (name == trunk) return true;
    return false;
}

std::string branchwork_key_text(std::string_view repo, std::string_view branch) {
    return fmt::format("branchwork:{}|{}", repo, branch);
}

std::string pr_story_key(const stories::Salt& salt, std::string_view repo, std::uint64_t number) {
    return stories::derive_story_key(salt, fmt::format("pr:{}#{}", repo, number));
}

}  // namespace kivo::stories
