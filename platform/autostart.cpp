/*
 * Turns a program path into the Exec text of a login entry, tests such a text against a path,
 * picks the entry's folder and parses the entry. Quoting and its undoing are left to
 * desktop_exec.h, and the environment comes in as a lookup. The parser works on text already in
 * memory and keeps no state between calls.
 */
#include "platform/autostart.h"

#include <vector>

#include "base/ascii_case.h"
#include "platform/desktop_exec.h"

namespace kivo::platform {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string> autostart_exec_for(const std::filesystem::path& program) {
    auto argument = exec_argument(program.string());
    if (!argument)
        return std::nullopt;
    // Quoting goes first, because the backslashes it adds must be escaped again for the file:
    // /x/$HOME/kivo ends up as "/x/\\$HOME/kivo", quotes included.
    return escape_entry_value(*argument);
}

bool autostart_exec_names(std::string_view exec, const std::filesystem::path& program) {
    auto arguments = exec_arguments(exec);
    // An Exec with a further argument does not match; the size test also guards front().
    return arguments && arguments->size() == 1 &&
           base::equal_ignoring_ascii_case(arguments->front(), program.string());
}

std::optional<std::filesystem::path> autostart_dir(const EnvLookup& env) {
    if (auto config = env("XDG_CONFIG_HOME");
        config && std::filesystem::path(*config).is_absolute())
        return std::filesystem::path(*config) / "autostart";
    auto home = home_dir(env);
    if (!home)
        return std::nullopt;
    return *home / ".config" / "autostart";
}

std::optional<AutostartEntry> parse_autostart_entry(std::string_view text) {
    AutostartEntry entry;
    bool in_group = false, found_group = false;
    size_t start = 0;
    // With start set to end + 1, the loop ends with or without a final newline: for "a\n" (size 2)
    // start runs 0, 2, 3.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            // Another header closes the group, so an Exec under [Desktop Action x] is skipped.
            in_group = line == "[Desktop Entry]";
            found_group = found_group || in_group;
            continue;
        }
        if (!in_group)
            continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        // A repeated Exec replaces the earlier one, whereas switched_off is only ever set: a later
        // Hidden=false does not undo it.
        if (key == "Exec")
            entry.exec = std::string(value);
        else if (key == "X-GNOME-Autostart-enabled" && value == "false")
            entry.switched_off = true;
        else if (key == "Hidden" && value == "true")
            entry.switched_off = true;
    }
    if (!found_group)
        return std::nullopt;
    return entry;
}

}  // namespace kivo::platform
