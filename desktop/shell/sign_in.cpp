/*
 * Turns link texts into sign-in results and keeps the bearer token. A link passes through
 * url_scheme and query_pairs into read_sign_in_link, and handle_auth_links parks each result in
 * PendingAuth before announcing it. TokenStore works apart from this path: its public calls take
 * one lock, clean up a leftover temporary file and compare sequence numbers before they touch the
 * credential store or the fallback file. Its private helpers take no lock themselves and rely on
 * the caller holding it.
 */
#include "desktop/shell/sign_in.h"

#include "base/files.h"
#include "desktop/shell/process_utils.h"

namespace kivo::shell {

nlohmann::ordered_json to_json(const PendingAuthResult& result) {
    return {{"code", result.code}, {"state", result.state}};
}

void PendingAuth::put(PendingAuthResult result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
}

std::optional<PendingAuthResult> PendingAuth::take() {
    std::lock_guard lock(mutex_);
    auto taken = std::move(result_);
    // Moving out of an optional leaves it engaged with a moved-from value, so without the reset a
    // second take would return a hollow result instead of nullopt.
    result_.reset();
    return taken;
}

namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Zero is a valid digit, so -1 marks a character that is not hexadecimal; form_decode tests
    // for >= 0 before it does arithmetic with the value.
    return -1;
}

// Decodes one key or value, so "a+b%2Fc" becomes "a b/c": 2 * 16 + 15 = 47, the slash. A "%"
// without two hex digits after it is kept as it stands, so "%zz" stays "%zz".
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // Decoded bytes that are not UTF-8 become U+FFFD, as a URL parser's form decoding does.
    return nlohmann::json::parse(
               nlohmann::json(out).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        .get<std::string>();
}

}  // namespace

std::optional<std::string> url_scheme(std::string_view link) {
    auto colon = link.find(':');
    // Once a colon is found past position 0 the text is not empty, so reading link[0] is in range.
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(link[0]))
        return std::nullopt;
    std::string scheme;
    for (char c : link.substr(0, colon)) {
        bool ok = is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!ok)
            return std::nullopt;
        scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return scheme;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view link) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // The fragment is cut off first, so a "?" or "code=" behind the "#" is not read as part of the
    // query.
    auto fragment = link.find('#');
    if (fragment != std::string_view::npos)
        link = link.substr(0, fragment);
    auto question = link.find('?');
    if (question == std::string_view::npos)
        return pairs;
    std::string_view query = link.substr(question + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        // Advances before the empty-piece check below, so "a=1&&b=2" skips the gap and the loop
        // still ends.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty())
            continue;
        auto eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        // Decoding comes after the splitting, so an escaped "%26" or "%3D" becomes part of the
        // text rather than a separator.
        pairs.emplace_back(form_decode(key), form_decode(value));
    }
    return pairs;
}

std::optional<PendingAuthResult> read_sign_in_link(std::string_view link) {
    auto scheme = url_scheme(link);
    if (!scheme || *scheme != kLinkScheme)
        return std::nullopt;
    PendingAuthResult result;
    for (auto& [key, value] : query_pairs(link)) {
        // Keys are compared after decoding, so "c%6Fde" counts as "code". Later pairs overwrite
        // earlier ones: "code=a&code=" ends with an empty code and gives no result.
        if (key == "code")
            result.code = std::move(value);
        else if (key == "state")
            result.state = std::move(value);
    }
    if (result.code.empty())
        return std::nullopt;
    return result;
}

void handle_auth_links(
    const std::vector<std::string>& links, PendingAuth& pending,
    const std::function<void(std::string_view, const nlohmann::ordered_json&)>& emit) {
    for (const auto& link : links) {
        auto result = read_sign_in_link(link);
        if (!result)
            continue;
        // Put comes before emit, so a listener that reacts to the event at once already finds the
        // result waiting.
        pending.put(*result);
        emit(kAuthTokenEvent, to_json(*result));
    }
}

std::optional<std::vector<std::string>> read_link_event(std::string_view payload) {
    // With exceptions turned off, malformed JSON comes back as a discarded value. An empty array
    // is valid and gives an empty list, not nullopt.
    auto value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_discarded() || !value.is_array())
        return std::nullopt;
    std::vector<std::string> links;
    for (const auto& item : value) {
        if (!item.is_string() || !url_scheme(item.get<std::string>()))
            return std::nullopt;
        links.push_back(item.get<std::string>());
    }
    return links;
}

void TokenStore::remove_stale_temp() {
    // The temporary sibling holds a token only while a write of the file is under way, and these
    // calls never overlap one: one found here was cut short by an end of the program.
    if (token_file_) {
        auto temp = *token_file_;
        temp += ".tmp";
        (void)base::remove_file_quiet(temp);
    }
    temp_checked_ = true;
}

nlohmann::ordered_json TokenStore::store(std::string_view token, std::uint64_t seq) {
    std::lock_guard lock(mutex_);
    if (!temp_checked_)
        remove_stale_temp();
    // Since seq_ starts at 0, a store numbered 0 is always stale. After clear(3), a late store
    // numbered 2 is turned away here and the reply carries 3.
    if (seq_ >= seq)
        return {{"stored", false}, {"stale", true}, {"seq", seq_}};
    // The number is taken before the write and stays taken if that fails, so an older call
    // arriving later cannot undo this one.
    seq_ = seq;
    bool stored = credentials_.write(kAuthTokenEntry, token).has_value();
    if (token_file_) {
        if (stored)
            (void)base::remove_file_quiet(*token_file_);
        else
            keep_in_file(token);
    }
    return {{"stored", stored}, {"stale", false}, {"seq", seq_}};
}

nlohmann::ordered_json TokenStore::load() {
    std::lock_guard lock(mutex_);
    if (!temp_checked_)
        remove_stale_temp();
    nlohmann::ordered_json token = nullptr;
    // The file is read first because a refused write can leave an older token in the credential
    // store. It is removed only after the write succeeded, so the token is in at least one place
    // throughout.
    if (auto kept = read_file()) {
        // The credential store refused the newest token; once it takes it, the file goes.
        if (credentials_.write(kAuthTokenEntry, *kept))
            (void)base::remove_file_quiet(*token_file_);
        // The token is returned whether or not the move succeeded; loading leaves seq_ unchanged.
        token = *kept;
    } else if (auto secret = credentials_.read(kAuthTokenEntry); secret && *secret) {
        if (!is_blank_text(**secret))
            token = **secret;
    }
    return {{"token", token}, {"seq", seq_}};
}

nlohmann::ordered_json TokenStore::clear(std::uint64_t seq) {
    std::lock_guard lock(mutex_);
    // Every sign-out, even one a newer store overtook: no bearer is left behind in a temporary
    // file.
    remove_stale_temp();
    // A clear with an equal or lower number leaves the token alone and just reports the current
    // number.
    if (seq_ < seq) {
        seq_ = seq;
        (void)credentials_.remove(kAuthTokenEntry);
        if (token_file_)
            (void)base::remove_file_quiet(*token_file_);
    }
    return seq_;
}

// Needs token_file_ to be set, which store checks before calling.
void TokenStore::keep_in_file(std::string_view token) {
    // Written whole through a temporary sibling (0600) in the private data folder. When that fails
    // the file of an earlier store is removed: an older token, perhaps another member's, must not
    // come back at the next start.
    bool kept = base::create_dir_all(token_file_->parent_path()).has_value() &&
                base::write_atomic(*token_file_, token).has_value();
    if (!kept)
        (void)base::remove_file_quiet(*token_file_);
}

std::optional<std::string> TokenStore::read_file() const {
    constexpr std::size_t kLargestToken = 64 * 1024;
    if (!token_file_)
        return std::nullopt;
    auto text = base::read_small_file(*token_file_, kLargestToken);
    // A blank file counts as no token, so load falls back to the credential store.
    if (!text || is_blank_text(*text))
        return std::nullopt;
    return text;
}

}  // namespace kivo::shell
