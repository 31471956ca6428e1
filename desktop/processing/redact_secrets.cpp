#include "desktop/processing/redact_secrets.h"

#include <array>
#include <cmath>
#include <unordered_map>

#include "desktop/processing/redact_paths.h"
#include "desktop/processing/redact_unicode.h"

namespace kivo::work_notes {

namespace {

constexpr double kMinEntropyBits = 3.5;
constexpr std::size_t kWholeTokenMinLength = 20;
constexpr std::size_t kEmbeddedRunMinLength = 12;
constexpr std::size_t kScrubLimit = 240;

// A PEM private-key block (any key type, encrypted too); the lazy middle ends it at the nearest
// END boundary.
constexpr std::string_view kPrivateKeyPattern =
    "(?s)-----BEGIN[^-]+PRIVATE KEY-----.*?-----END[^-]+PRIVATE KEY-----";
constexpr std::string_view kEmailPattern = "[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}";
// The user name may be empty: "redis://:password@host" carries a password all the same.
constexpr std::string_view kUrlCredentialsPattern =
    "[a-zA-Z][a-zA-Z0-9+.\\-]*://[^\\s:/@]*:[^\\s:/@]+@[^\\s]+";
constexpr std::string_view kJwtPattern =
    "eyJ[A-Za-z0-9_\\-]+\\.[A-Za-z0-9_\\-]+\\.[A-Za-z0-9_\\-]+";
constexpr std::string_view kLongHexPattern = "\\b[0-9a-fA-F]{32,}\\b";

bool is_ascii_alnum(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

bool is_token_char(char ch) {
    return is_ascii_alnum(ch) || ch == '+' || ch == '-' || ch == '.' || ch == '/' || ch == '=' ||
           ch == '_';
}

std::string provider_token_pattern() {
    // Case-insensitive as a whole and without word boundaries: a form may sit inside a longer
    // identifier, and only the credential itself is replaced.
    std::string pattern = "(?i)";
    bool first = true;
    for (const ProviderTokenForm& form : provider_token_forms()) {
        if (!first)
            pattern += '|';
        first = false;
        pattern += form.pattern;
    }
    return pattern;
}

struct SecretSet {
    UnicodeRegex private_key{kPrivateKeyPattern, "valid private key pattern"};
    UnicodeRegex email{kEmailPattern, "valid email pattern"};
    UnicodeRegex url_credentials{kUrlCredentialsPattern, "valid url credentials pattern"};
    UnicodeRegex jwt{kJwtPattern, "valid jwt pattern"};
    UnicodeRegex provider_token{provider_token_pattern(), "valid provider token pattern"};
    UnicodeRegex long_hex{kLongHexPattern, "valid long hex pattern"};
    std::vector<SecretPattern> ordered{
        {HitKind::private_key, &private_key},         {HitKind::email, &email},
        {HitKind::url_credentials, &url_credentials}, {HitKind::jwt, &jwt},
        {HitKind::provider_token, &provider_token},   {HitKind::long_hex, &long_hex}};
};

std::string_view strip_chars(std::string_view word, std::string_view leading,
                             std::string_view trailing) {
    while (!word.empty() && leading.find(word.front()) != std::string_view::npos)
        word.remove_prefix(1);
    while (!word.empty() && trailing.find(word.back()) != std::string_view::npos)
        word.remove_suffix(1);
    return word;
}

}  // namespace

const std::vector<ProviderTokenForm>& provider_token_forms() {
    static const std::vector<ProviderTokenForm> forms{
        {"OpenAI secret key", "sk-[A-Za-z0-9_\\-]{16,}"},
        // ghp personal, gho OAuth, ghu user-to-server, ghs server-to-server, ghr refresh
        {"GitHub classic token", "gh[pousr]_[A-Za-z0-9]{20,}"},
        {"GitHub fine-grained token", "github_pat_[A-Za-z0-9_]{20,}"},
        // xoxb bot, xoxp user, xoxa app, xoxr refresh, xoxs session
        {"Slack token", "xox[baprs]-[A-Za-z0-9\\-]{10,}"},
        {"AWS access key id", "AKIA[A-Za-z0-9]{16}"},
        {"Google API key", "AIza[A-Za-z0-9_\\-]{35}"},
        {"HTTP bearer credential", "Bearer\\s+[A-Za-z0-9._\\-]{12,}"},
    };
    return forms;
}

std::vector<NamedPattern> secret_pattern_texts() {
    return {{"private_key", std::string(kPrivateKeyPattern)},
            {"email", std::string(kEmailPattern)},
            {"url_credentials", std::string(kUrlCredentialsPattern)},
            {"jwt", std::string(kJwtPattern)},
            {"provider_token", provider_token_pattern()},
            {"long_hex", std::string(kLongHexPattern)}};
}

const std::vector<SecretPattern>& secret_patterns() {
    static const SecretSet set;
    return set.ordered;
}

bool entropy_ok(std::string_view text, std::size_t min_length) {
    if (char_count(text) < min_length)
        return false;
    bool digit = false;
    bool letter = false;
    for (char ch : text) {
        digit = digit || (ch >= '0' && ch <= '9');
        letter = letter || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    }
    if (!digit || !letter)
        return false;
    std::array<std::size_t, 128> ascii{};
    std::unordered_map<char32_t, std::size_t> others;
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        Decoded d = decode_at(text, pos);
        if (d.c < 128)
            ++ascii[d.c];
        else
            ++others[d.c];
        ++n;
        pos += d.length;
    }
    double entropy = 0;
    auto add = [&](std::size_t count) {
        if (count == 0)
            return;
        double p = static_cast<double>(count) / static_cast<double>(n);
        entropy -= p * std::log2(p);
    };
    for (std::size_t count : ascii)
        add(count);
    for (const auto& [c, count] : others)
        add(count);
    return entropy >= kMinEntropyBits;
}

bool looks_like_secret_token(std::string_view word) {
    std::size_t first = 0;
    std::size_t last = word.size();
    while (first < last && !is_ascii_alnum(word[first]))
        ++first;
    while (last > first && !is_ascii_alnum(word[last - 1]))
        --last;
    std::string_view core = word.substr(first, last - first);
    if (!core.empty() && core.size() >= kWholeTokenMinLength) {
        bool token_chars = true;
        for (char ch : core)
            token_chars = token_chars && is_token_char(ch);
        if (token_chars && entropy_ok(core, kWholeTokenMinLength))
            return true;
    }
    std::size_t run_start = 0;
    for (std::size_t pos = 0; pos <= word.size(); ++pos) {
        if (pos < word.size() && is_ascii_alnum(word[pos]))
            continue;
        if (pos - run_start >= kEmbeddedRunMinLength &&
            entropy_ok(word.substr(run_start, pos - run_start), kEmbeddedRunMinLength))
            return true;
        run_start = pos + 1;
    }
    return false;
}

bool looks_like_domain_path(std::string_view word) {
    std::string_view rest = strip_chars(word, "\"'(*<[", ")]\"'>*.,;:!?");
    return link_path_patterns().domain_token.is_match(rest);
}

bool is_high_entropy_word(std::string_view word, bool link_pass) {
    // Cheap rejection first: a token needs 12 characters in a run or 20 as a whole.
    if (word.size() < kEmbeddedRunMinLength)
        return false;
    // The token test first: it is cheaper than the domain pattern and rejects most words.
    return looks_like_secret_token(word) && !(link_pass && looks_like_domain_path(word));
}

std::vector<ByteRange> high_entropy_spans(const std::vector<ByteRange>& candidates,
                                          std::string_view text, bool link_pass) {
    std::vector<ByteRange> hits;
    for (const ByteRange& range : candidates)
        if (is_high_entropy_word(text.substr(range.start, range.end - range.start), link_pass))
            hits.push_back(range);
    return hits;
}

std::string scrub_secrets(std::string_view input) {
    std::string text(input);
    for (const SecretPattern& pattern : secret_patterns()) {
        std::vector<ByteRange> ranges = pattern.regex->find_all(text);
        if (ranges.empty())
            continue;
        std::string next;
        std::size_t pos = 0;
        for (const ByteRange& range : ranges) {
            next.append(text, pos, range.start - pos);
            next += kRedactedMark;
            pos = range.end;
        }
        next.append(text, pos);
        text = std::move(next);
    }
    std::string joined;
    std::size_t start = 0;
    while (true) {
        std::size_t space = text.find(' ', start);
        std::string_view piece = std::string_view(text).substr(
            start, space == std::string::npos ? std::string::npos : space - start);
        if (looks_like_secret_token(piece))
            joined += kRedactedMark;
        else
            joined += piece;
        if (space == std::string::npos)
            break;
        joined += ' ';
        start = space + 1;
    }
    if (char_count(joined) > kScrubLimit) {
        std::size_t pos = 0;
        for (std::size_t chars = 0; chars < kScrubLimit; ++chars)
            pos += decode_at(joined, pos).length;
        joined.resize(pos);
        joined += "\u2026";
    }
    return std::string(trim_white_space(joined));
}

}  // namespace kivo::work_notes
