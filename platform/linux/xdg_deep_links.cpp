// The kivo-desktop:// scheme on a freedesktop desktop: a .desktop entry that declares
// x-scheme-handler/<scheme>, made the default handler with xdg-mime. xdg-mime is a shell script
// that starts several programs, so it only runs when the desktop's lists do not already name us.

#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "base/durable_file.h"
#include "platform/app_icon.h"
#include "platform/desktop_exec.h"
#include "platform/linux/linux_platform.h"
#include "platform/process.h"

namespace kivo::platform {

namespace {

// The desktop entry file format escapes \ as \\ inside values.
std::string escape_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        // A raw line break would end the value and start a new key, so it is written as a
        // backslash and an n. The value a\b comes out as a\\b.
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// An unopened file gives nullopt and an empty one gives an empty string. default_application moves
// on to the next list on nullopt, and register_schemes takes it as different from the entry it
// wants.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Strips a carriage return at the back as well, so a line from a file with CRLF breaks still
// compares equal. The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The folders of a colon-separated list variable, absolute ones only, else the fallback.
std::vector<std::filesystem::path> env_dirs(const EnvLookup& env, const char* name,
                                            std::string_view fallback) {
    // The fallback stands in for an unset or empty variable, not for a useless one: "rel:/opt/x"
    // gives just /opt/x, and a list of relative folders gives none.
    std::string list = env(name).value_or("");
    if (list.empty())
        list = fallback;
    std::vector<std::filesystem::path> dirs;
    std::istringstream parts(list);
    for (std::string part; std::getline(parts, part, ':');)
        if (!part.empty() && part.front() == '/')
            dirs.emplace_back(part);
    return dirs;
}

// A relative or empty value counts as unset, so the folder under home is used instead. Without a
// home folder either there is no answer, and the caller leaves that place out.
std::optional<std::filesystem::path> absolute_or_home(const EnvLookup& env, const char* name,
                                                      const char* under_home) {
    if (auto value = env(name); value && !value->empty() && value->front() == '/')
        return std::filesystem::path(*value);
    if (auto home = home_dir(env))
        return *home / under_home;
    return std::nullopt;
}

// The first desktop file id a list's [Default Applications] group names for `mime_type`.
std::optional<std::string> default_in_list(std::string_view text, std::string_view mime_type) {
    // Off until the group's header is seen, so keys that stand before it are ignored.
    bool in_defaults = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // The last line may lack a line break: the line then runs to the end of the text, and pos
        // lands one past it, which ends the loop.
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.starts_with('[')) {
            // Another group's header turns the flag off again, so the same MIME type listed under
            // a different group is not taken for the default.
            in_defaults = line == "[Default Applications]";
            continue;
        }
        std::size_t equals = line.find('=');
        if (!in_defaults || equals == std::string_view::npos ||
            trim(line.substr(0, equals)) != mime_type)
            continue;
        std::string_view ids = trim(line.substr(equals + 1));
        // Empty items are skipped: ";a.desktop;b.desktop" yields a.desktop. A key whose list holds
        // no id does not end the search, since a later line may name one.
        while (!ids.empty()) {
            std::size_t semicolon = ids.find(';');
            std::string_view id = trim(ids.substr(0, semicolon));
            if (!id.empty())
                return std::string(id);
            if (semicolon == std::string_view::npos)
                break;
            ids.remove_prefix(semicolon + 1);
        }
    }
    return std::nullopt;
}

}  // namespace

// The first list that names an id wins. The id is returned as written there, without looking for
// the desktop file it stands for.
std::optional<std::string> default_application(const EnvLookup& env, std::string_view mime_type) {
    // The lists in the order the desktop reads them: config home, config dirs, then the
    // older places under the data folders; in each folder the current desktops' own lists first.
    std::vector<std::filesystem::path> folders;
    if (auto config = absolute_or_home(env, "XDG_CONFIG_HOME", ".config"))
        folders.push_back(*config);
    for (auto& dir : env_dirs(env, "XDG_CONFIG_DIRS", "/etc/xdg"))
        folders.push_back(dir);
    if (auto data = data_home(env))
        folders.push_back(*data / "applications");
    for (auto& dir : env_dirs(env, "XDG_DATA_DIRS", "/usr/local/share:/usr/share"))
        folders.push_back(dir / "applications");
    std::vector<std::string> names;
    // The variable is itself a colon-separated list: "ubuntu:GNOME" gives ubuntu-mimeapps.list,
    // gnome-mimeapps.list and then the plain mimeapps.list.
    std::istringstream desktops(env("XDG_CURRENT_DESKTOP").value_or(""));
    for (std::string desktop; std::getline(desktops, desktop, ':');) {
        if (desktop.empty())
            continue;
        for (char& c : desktop)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        names.push_back(desktop + "-mimeapps.list");
    }
    names.emplace_back("mimeapps.list");
    // Folders are the outer loop, so a plain mimeapps.list in the config home beats a desktop's
    // own list in /etc/xdg.
    for (const auto& folder : folders)
        for (const auto& name : names)
            if (auto text = read_file(folder / name))
                if (auto id = default_in_list(*text, mime_type))
                    return id;
    return std::nullopt;
}

namespace {

// Registration writes to the desktop, while the links themselves arrive in two ways: current()
// picks them from this process's own arguments, and handle_second_launch passes on those of a
// later launch. Nothing here takes a lock, so calls that touch handlers_ must not overlap.
class XdgDeepLinks final : public DeepLinks {
  public:
    XdgDeepLinks(EnvLookup env, std::vector<std::string> schemes, std::vector<std::string> argv,
                 std::string program, std::string app_name, std::string description,
                 std::string desktop_file_id)
        : env_(std::move(env)),
          schemes_(std::move(schemes)),
          argv_(std::move(argv)),
          program_(std::move(program)),
          app_name_(std::move(app_name)),
          description_(std::move(description)),
          desktop_file_id_(std::move(desktop_file_id)) {}

    // Can be run at each start: when the entry on disk already matches and the lists already name
    // it, nothing is written and no program is started.
    std::expected<void, std::string> register_schemes() override {
        auto data = data_home(env_);
        if (!data)
            return std::unexpected(std::string("no data folder to register the link in"));
        auto folder = *data / "applications";
        // The error is not looked at here, because a folder that could not be made shows up as a
        // failed write in write_entry.
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        auto file = folder / desktop_file_id_;
        // The program as its own argument; a path an entry cannot hold (a control character)
        // cannot be registered at all.
        auto program = exec_argument(program_);
        if (!program)
            return std::unexpected(
                std::string("the program's path cannot be written in a desktop entry"));
        // Each type ends in a semicolon, the last one too: schemes a and b give
        // "x-scheme-handler/a;x-scheme-handler/b;".
        std::string mime;
        for (const auto& scheme : schemes_)
            mime += "x-scheme-handler/" + scheme + ";";
        // One entry serves both the link scheme and the desktop's application menu.
        std::string entry =
            "[Desktop Entry]\nType=Application\nName=" + escape_value(app_name_) +
            "\nComment=" + escape_value(description_) + "\nExec=" + escape_value(*program) +
            " %u\n";
        if (auto icon = app_icon_path(env_))
            entry += "Icon=" + escape_value(icon->string()) + "\n";
        entry +=
            "Terminal=false\nCategories=Office;AudioVideo;\nStartupNotify=true\n"
            "StartupWMClass=kivo-desktop\nMimeType=" +
            mime + "\n";
        // Compares the whole text, so a moved program, a new icon or another scheme list rewrites
        // the entry. A missing file compares unequal and is created.
        if (read_file(file) != entry) {
            if (auto written = write_entry(file, entry); !written)
                return written;
        }
        // Runs after the entry is in place, because xdg-mime is given its id. The first scheme
        // that fails ends the loop, and schemes after it are left as they were.
        for (const auto& scheme : schemes_) {
            const std::string mime_type = "x-scheme-handler/" + scheme;
            if (default_application(env_, mime_type) == desktop_file_id_)
                continue;
            ProcessRequest request;
            request.program = "xdg-mime";
            request.args = {"default", desktop_file_id_, mime_type};
            request.timeout = std::chrono::seconds(10);
            auto ran = PosixProcessRunner().run(request);
            // An error here means the script could not be started; one that ran and failed is told
            // apart just below.
            if (!ran)
                return std::unexpected(ran.error());
            if (!ran->succeeded())
                return std::unexpected("xdg-mime could not make Kivo the handler of " + scheme +
                                       " links");
        }
        return {};
    }

    // Writes beside the target and renames over it, so a reader sees the old entry or the complete
    // new one. The temporary stays in the same folder because a rename cannot cross file systems,
    // and the process id keeps two running copies from sharing it.
    std::expected<void, std::string> write_entry(const std::filesystem::path& file,
                                                 const std::string& entry) {
        std::error_code ec;
        auto temporary = file;
        temporary += ".tmp-" + std::to_string(::getpid());
        if (!base::write_synced(temporary, entry, O_CREAT | O_TRUNC, 0644)) {
            std::filesystem::remove(temporary, ec);
            return std::unexpected("cannot write " + temporary.string());
        }
        if (!base::rename_durably(temporary, file)) {
            std::filesystem::remove(temporary, ec);
            return std::unexpected("cannot write " + file.string());
        }
        return {};
    }

    std::expected<std::vector<std::string>, std::string> current() override {
        std::vector<std::string> links;
        // Starts at 1 because the first argument is the program itself. Arguments that are not
        // links are passed over, and an empty result is not an error.
        for (size_t i = 1; i < argv_.size(); ++i)
            if (is_registered_link(argv_[i]))
                links.push_back(argv_[i]);
        return links;
    }

    void on_open_link(std::function<void(const std::string&)> handler) override {
        handlers_.push_back(std::move(handler));
    }

    void handle_second_launch(const std::vector<std::string>& args) override {
        // Stricter than current(): a second launch counts when it has the program name and exactly
        // one link, and anything longer is dropped whole.
        if (args.size() != 2 || !is_registered_link(args[1]))
            return;
        // Handlers get a JSON array holding the one link as text, not the bare link. They run in
        // the order they were added, and must not call on_open_link from inside the loop, since
        // that could move the vector being walked.
        auto payload = nlohmann::json::array({args[1]}).dump();
        for (auto& handler : handlers_)
            handler(payload);
    }

  private:
    bool is_registered_link(std::string_view arg) const {
        for (const auto& scheme : schemes_)
            if (is_link_of_scheme(arg, scheme))
                return true;
        return false;
    }

    EnvLookup env_;
    std::vector<std::string> schemes_;
    std::vector<std::string> argv_;
    std::string program_;
    std::string app_name_;
    std::string description_;
    // One string with three uses: the file's name under applications, the argument to xdg-mime,
    // and the id compared with the desktop's lists.
    std::string desktop_file_id_;
    std::vector<std::function<void(const std::string&)>> handlers_;
};

}  // namespace

// Building the object touches neither the disk nor the desktop; that waits for register_schemes.
std::unique_ptr<DeepLinks> make_xdg_deep_links(EnvLookup env, std::vector<std::string> schemes,
                                               std::vector<std::string> argv, std::string program,
                                               std::string app_name, std::string description,
                                               std::string desktop_file_id) {
    return std::make_unique<XdgDeepLinks>(std::move(env), std::move(schemes), std::move(argv),
                                          std::move(program), std::move(app_name),
                                          std::move(description), std::move(desktop_file_id));
}

}  // namespace kivo::platform
