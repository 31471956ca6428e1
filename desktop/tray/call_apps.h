#pragma once
// The apps a call can run in, and meeting join links: which links may be opened and how.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/url_opener.h"

namespace kivo::tray {

enum class CallKind { meeting, huddle, call, browser };

struct CallApp {
    std::string_view id;  // the app's own bundle identifier
    std::string_view name;
    CallKind kind;

    bool operator==(const CallApp&) const = default;
};

inline constexpr std::size_t kCallAppCount = 49;
extern const std::array<CallApp, kCallAppCount> kCallApps;

std::string_view call_kind_text(CallKind kind);

// The table as `list_call_apps` answers it: objects {id, name, kind}, in table order.
nlohmann::ordered_json call_apps_json();

// Resolves an app id, or the id of one of its helper processes (".helper" suffixes, known helper
// ids), to its table entry, ignoring ASCII case and surrounding white space.
std::optional<CallApp> canonical_call_app_id(std::string_view id);

// True for an http:// or https:// link (lower-case scheme) of at most 2,048 bytes with no white
// space and no control character. Nothing else about the link is checked.
bool is_call_link(std::string_view text);

// The links to try for a join link, in order. Only the link itself: native meeting-app schemes are
// not offered, since the opener starts http and https links only.
std::vector<std::string> call_link_candidates(std::string_view link);

// Opens a join link with the desktop's default handler (no shell involved): "not a call link" for a
// link `is_call_link` refuses, else null or the opener's error text.
std::expected<void, std::string> open_call_link(platform::UrlOpener& opener, std::string_view url);

}  // namespace kivo::tray
