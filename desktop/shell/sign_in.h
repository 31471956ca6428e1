#pragma once
// The sign-in link and the token store.
//
// The service ends a sign-in by opening kivo-desktop://auth?code=...&state=...; the newest result
// waits in PendingAuth until the front end takes it, and the front end hears of it at once through
// the "auth-token" event. The bearer token itself lives in the credential store entry
// "com.kivo.desktop.auth"; when the credential store refuses it, in the file "kivo.token" (0600, in
// the private 0700 data folder, as the capture store's key file is) until the credential store
// takes it again, so the member stays signed in at the next start. Every store and clear carries
// the front end's sequence number and applies only when it is newer than the last applied one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/credential_store.h"

namespace kivo::shell {

inline constexpr std::string_view kAuthTokenEntry = "com.kivo.desktop.auth";
inline constexpr std::string_view kAuthTokenEvent = "auth-token";
inline constexpr std::string_view kLinkScheme = "kivo-desktop";
inline constexpr std::string_view kTokenFileName = "kivo.token";

struct PendingAuthResult {
    std::string code;
    std::string state;
    bool operator==(const PendingAuthResult&) const = default;
};
nlohmann::ordered_json to_json(const PendingAuthResult& result);  // {"code", "state"}

// The sign-in result that arrived by link before the front end asked for it; at most one, the
// newest.
class PendingAuth {
  public:
    void put(PendingAuthResult result);
    std::optional<PendingAuthResult> take();

  private:
    std::mutex mutex_;
    std::optional<PendingAuthResult> result_;
};

// The scheme of `link`, lower-cased, when the text starts with a valid URL scheme and ":".
std::optional<std::string> url_scheme(std::string_view link);

// The application/x-www-form-urlencoded pairs of the link's query (percent escapes decoded, "+"
// read as a space; bytes that are not UTF-8 become U+FFFD).
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view link);

// The sign-in result a link carries: a kivo-desktop link whose last "code" is not empty, with the
// last "state" (empty when there is none). Host and path are not looked at.
std::optional<PendingAuthResult> read_sign_in_link(std::string_view link);

// Handles links from the start of the program, a second launch or the open-link event: each
// sign-in link replaces the pending result and is announced with `emit("auth-token", result)`.
void handle_auth_links(
    const std::vector<std::string>& links, PendingAuth& pending,
    const std::function<void(std::string_view, const nlohmann::ordered_json&)>& emit);

// The open-link event's payload is a JSON array of link texts; any other payload, or one holding a
// text that is not a URL, is ignored as a whole.
std::optional<std::vector<std::string>> read_link_event(std::string_view payload);

// The backend's token store. The three operations run on the blocking pool; one lock orders them
// and is held across the credential-store call, so writes land in the order of their checks. The
// replies' keys are in the order given below.
//
// `token_file` is where a token the credential store refuses is kept instead. The file exists only
// while the last applied store went to it: a store the credential store takes and every clear
// remove it, so a token found there is the newest one. Its temporary sibling ("kivo.token.tmp"),
// which an end of the program in the middle of a write leaves behind, goes at the first call of a
// run and at every clear.
class TokenStore {
  public:
    explicit TokenStore(platform::CredentialStore& credentials,
                        std::optional<std::filesystem::path> token_file = std::nullopt)
        : credentials_(credentials), token_file_(std::move(token_file)) {}

    // {"stored", "stale", "seq"}: stale when `seq` is not above the last applied number. `stored`
    // is true only when the credential store took the token; false and not stale means it was
    // kept in the token file instead (or, when that failed too, for this run only).
    nlohmann::ordered_json store(std::string_view token, std::uint64_t seq);
    // {"token" (text or null), "seq"}: the token file's token when there is one (moved into the
    // credential store when that takes it now), else the credential's; a missing, unreadable or
    // blank secret reads as null.
    nlohmann::ordered_json load();
    // The last applied number after the call. An applied clear removes the credential and the file.
    nlohmann::ordered_json clear(std::uint64_t seq);

  private:
    void keep_in_file(std::string_view token);
    void remove_stale_temp();
    std::optional<std::string> read_file() const;

    std::mutex mutex_;
    std::uint64_t seq_ = 0;  // the newest applied change; never persisted
    bool temp_checked_ = false;
    platform::CredentialStore& credentials_;
    std::optional<std::filesystem::path> token_file_;
};

}  // namespace kivo::shell
