#pragma once
// Links a development run opens in the browser to the local service stand-in. The stand-in shows a
// member's data (the sign-in pages, the week page, recap links) only to the member who started it:
// scripts/run names its key file in KIVO_DEV_SERVICE_KEY_FILE, and each such link gets the
// parameter "kivo-run=EXPIRES.SIGNATURE" appended (the hex HMAC-SHA256 under the key of EXPIRES,
// in Unix seconds, a line feed, and the link's path and query), which the stand-in checks
// (tools/fake-service/run-key.mjs). The key itself never goes into a link: a link reaches the
// browser's command line, which every local user can read, and a signed one opens only that page,
// only until it expires.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::platform {

// How long a signed link opens its page: long enough to get past the browser's warning about the
// stand-in's own certificate.
inline constexpr std::int64_t kDevServiceLinkSeconds = 600;

// The run's key from `file`: a plain file of this user's that no other user can read. The error
// says what is wrong with the file.
std::expected<std::string, std::string> read_dev_service_key(const std::filesystem::path& file);

// `url` with its signature appended (before any fragment) when both it and the build's
// `service_origin` are https addresses on a loopback host; any other link comes back unchanged,
// so a build pointed at a real service never signs anything.
std::string sign_dev_service_link(std::string_view service_origin, std::string_view url,
                                  std::string_view key, std::int64_t now_seconds);

}  // namespace kivo::platform
