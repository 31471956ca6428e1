/*
 * Decides whether a page's call may go through, and takes URLs apart for such decisions. The two
 * checks share one order: the origin first, then the command list or the capability, so a foreign
 * page learns only that its origin is refused. Success is an empty expected, and a refusal carries
 * the text to show. The functions hold no state.
 */
#include "platform/bridge_policy.h"

#include <algorithm>
#include <cctype>

namespace kivo::platform {

namespace {

// The second argument must already be lower case, as only the first is folded.
bool lower_equals(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && std::ranges::equal(text, lower, [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

std::expected<void, std::string> check_origin(std::string_view origin) {
    if (origin != kAppOrigin)
        return std::unexpected("Calls from " +
                               std::string(origin.empty() ? "an unknown origin" : origin) +
                               " are not allowed.");
    return {};
}

}  // namespace

std::expected<void, std::string> check_invoke(std::string_view origin, std::string_view window,
                                              const CommandAllowList& allowed,
                                              std::string_view command) {
    if (auto ok = check_origin(origin); !ok)
        return ok;
    if (!allowed.allows(command))
        return std::unexpected("Command " + std::string(command) + " is not allowed in the " +
                               std::string(window) + " window.");
    return {};
}

std::expected<void, std::string> check_builtin(std::string_view origin, std::string_view window,
                                               const Capability& capability,
                                               std::string_view permission) {
    if (auto ok = check_origin(origin); !ok)
        return ok;
    if (!capability.grants(window, permission))
        return std::unexpected(std::string(permission) + " not allowed on window " +
                               std::string(window));
    return {};
}

std::string origin_of(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return {};
    auto scheme = url.substr(0, colon);
    if (!std::ranges::all_of(scheme, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        }))
        return {};
    // A colon alone is not enough: about:blank and data: URLs have no authority and so no origin.
    if (url.substr(colon, 3) != "://")
        return {};
    auto rest = url.substr(colon + 3);
    // With no delimiter the result is npos, and substr then takes the whole rest.
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (authority.empty())
        return {};
    std::string origin;
    for (char c : scheme)
        origin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    origin += "://";
    for (char c : authority)
        origin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return origin;
}

bool is_web_url(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos)
        return false;
    auto scheme = url.substr(0, colon);
    return (lower_equals(scheme, "http") || lower_equals(scheme, "https")) &&
           url.size() > colon + 3;
}

}  // namespace kivo::platform
