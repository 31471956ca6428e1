#include "platform/autostart.h"

#include <vector>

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
    std::string out = "\"";
    for (unsigned char c : program.string()) {
        if (c < 0x20 || c == 0x7f)
            return std::nullopt;
        switch (c) {
            // Inside a quoted argument these take a backslash, and the file's string escaping
            // doubles every backslash: one character becomes three or four.
            case '"':
            case '`':
            case '$':
                out += "\\\\";
                out += static_cast<char>(c);
                break;
            case '\\':
                out += "\\\\\\\\";
                break;
            case '%':
                out += "%%";
                break;
            default:
                out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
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
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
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
