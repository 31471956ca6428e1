#pragma once
// The Exec key of a desktop entry, as every opener reads it: GLib's and KDE's launchers, the
// session's autostart and xdg-open's generic mode, which takes the first word of the line as the
// program's path and so cannot run a path in quotes. An argument is therefore written as it is,
// and quoted only when it holds a character the desktop entry format reserves.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

// One argument as the Exec value holds it, before the file's own escaping: as it is, or in double
// quotes (with ", `, $ and \ escaped by a backslash) when it holds a reserved character; a % is
// doubled either way. None for an argument that an entry cannot hold (a control character).
std::optional<std::string> exec_argument(std::string_view argument);

// A value as the desktop entry file writes it: backslash, newline, tab and carriage return escaped.
std::string escape_entry_value(std::string_view value);

// The arguments an Exec value names, as read from the file (both escapings undone; field codes
// such as %u left in place). None when its quoting is broken.
std::optional<std::vector<std::string>> exec_arguments(std::string_view value);

}  // namespace kivo::platform
