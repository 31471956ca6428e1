#pragma once
// The sign-in link and the token store.
//
// The service ends a sign-in by opening kivo-desktop://auth?code=...&state=...; the newest result
// waits in PendingAuth until the front end takes it, and the front end hears of it at once through
// the "auth-token" event. The bearer token itself lives only in the credential store entry
// "com.kivo.desktop.auth"; every store and clear carries the front end's sequence number and
// applies only when it is newer than the last applied one.

#include <cstdint>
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
class TokenStore {
  public:
    explicit TokenStore(platform::CredentialStore& credentials) : credentials_(credentials) {}

    // {"stored", "stale", "seq"}: stale when `seq` is not above the last applied number.
    nlohmann::ordered_json store(std::string_view token, std::uint64_t seq);
    // {"token" (text or null), "seq"}: a missing, unreadable or blank secret reads as null.
    nlohmann::ordered_json load();
    // The last applied number after the call.
    nlohmann::ordered_json clear(std::uint64_t seq);

  private:
    std::mutex mutex_;
    std::uint64_t seq_ = 0;  // the newest applied change; never persisted
    platform::CredentialStore& credentials_;
};

}  // namespace kivo::shell
