#pragma once
// Who may call what through the bridge. Shared by the real shell and the recording shell so that
// tests see the same refusals as pages do.

#include <expected>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace kivo::platform {

// A call of one of the program's own commands from `origin` in the window `window`.
// Refusals: "Calls from <origin> are not allowed." and
// "Command <command> is not allowed in the <window> window."
std::expected<void, std::string> check_invoke(std::string_view origin, std::string_view window,
                                              const CommandAllowList& allowed,
                                              std::string_view command);

// A call of one of the bridge's built-in facilities ("plugin:event|listen"), checked against the
// capability. Refusals: the origin text above, and "<permission> not allowed on window <window>".
std::expected<void, std::string> check_builtin(std::string_view origin, std::string_view window,
                                               const Capability& capability,
                                               std::string_view permission);

// The origin of a URL ("kivo://app/index.html" -> "kivo://app"); empty when it has none.
std::string origin_of(std::string_view url);

// Whether `url` may be opened in the browser: http:// or https:// (scheme without regard to case).
bool is_web_url(std::string_view url);

}  // namespace kivo::platform
