/*
 * Turns environment values into the paths of the program's data, log, cache, download and
 * temporary folders, and creates, moves, tightens or empties folders on disk. The path functions
 * build on one another: absolute_env filters one variable, data_home and xdg_home add the fallback
 * under the home folder, then the app identifier is appended, and an unresolved base passes
 * through as nullopt. Moving and tightening start from these same paths. What already exists is
 * examined without following links, so a link is judged as a link. Failures come back as text,
 * singly or in a list.
 */
#include "platform/data_folders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::platform {

namespace fs = std::filesystem;

namespace {

// An empty or relative value counts as unset, so callers fall through to their next choice:
// XDG_DATA_HOME=relative/data gives nullopt.
std::optional<fs::path> absolute_env(const EnvLookup& env, std::string_view name) {
    auto value = env(name);
    if (!value || value->empty() || !fs::path(*value).is_absolute())
        return std::nullopt;
    return fs::path(*value);
}

std::string errno_text(int error) {
    return std::strerror(error);
}

// Reads XDG_DOWNLOAD_DIR="..." from a user-dirs.dirs file; "$HOME" at the start stands for `home`.
std::optional<fs::path> download_dir_from_user_dirs(const fs::path& file,
                                                    const std::optional<fs::path>& home) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
        if (!line.starts_with(kKey))
            continue;
        std::string value = line.substr(kKey.size());
        // The size test keeps a lone quote, which is both front and back, from being taken for a
        // pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value.starts_with("$HOME")) {
            if (!home)
                return std::nullopt;
            std::string rest = value.substr(5);
            // The slashes must go because joining an absolute path would replace home:
            // "$HOME/Telechargements" leaves "Telechargements", which lands under home.
            while (rest.starts_with('/'))
                rest.erase(0, 1);
            return rest.empty() ? *home : *home / rest;
        }
        if (fs::path(value).is_absolute())
            return fs::path(value);
        return std::nullopt;
    }
    return std::nullopt;
}

// Checks that `path` is a folder of this user that no one else may enter, without following a link.
std::expected<void, std::string> check_private(const fs::path& path) {
    // lstat describes the link itself; stat would describe its target and hide the link from the
    // next test.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected("cannot read " + path.string() + ": " + errno_text(errno));
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
        return std::unexpected(path.string() + " is not a plain folder");
    if (st.st_uid != ::getuid())
        return std::unexpected(path.string() + " belongs to another user");
    // 077 selects the bits for group and others: 0755 leaves 055 and is refused, 0700 leaves 0 and
    // passes.
    if ((st.st_mode & 077) != 0)
        return std::unexpected(path.string() + " is open to other users");
    return {};
}

}  // namespace

EnvLookup process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise.
        const char* value = std::getenv(std::string(name).c_str());
        if (!value)
            return std::nullopt;
        return std::string(value);
    };
}

std::optional<fs::path> home_dir(const EnvLookup& env) {
    return absolute_env(env, "HOME");
}

std::optional<fs::path> data_home(const EnvLookup& env) {
    if (auto data = absolute_env(env, "XDG_DATA_HOME"))
        return data;
    if (auto home = home_dir(env))
        return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> roaming_app_data_dir(const EnvLookup& env) {
    auto base = data_home(env);
    if (!base)
        return std::nullopt;
    return *base / kAppIdentifier;
}

std::optional<fs::path> local_app_data_dir(const EnvLookup& env) {
    return roaming_app_data_dir(env);
}

namespace {

// $<variable> when absolute, else $HOME/<fallback>.
std::optional<fs::path> xdg_home(const EnvLookup& env, std::string_view variable,
                                 const fs::path& fallback) {
    if (auto dir = absolute_env(env, variable))
        return dir;
    if (auto home = home_dir(env))
        return *home / fallback;
    return std::nullopt;
}

// Moves `from` to `to` when `to` does not exist yet; a folder whose entries partly exist in `to`
// is merged entry by entry. Answers what could not be moved.
void move_without_overwriting(const fs::path& from, const fs::path& to,
                              std::vector<std::string>& problems) {
    std::error_code ec;
    auto status = fs::symlink_status(from, ec);
    if (ec || !fs::exists(status))
        return;
    // symlink_status also sees a dangling link at the destination, so that counts as existing and
    // is not replaced.
    if (!fs::exists(fs::symlink_status(to, ec))) {
        // rename needs the parent folder. A parent that could not be made shows up as the rename's
        // own error, so ec is not read in between.
        fs::create_directories(to.parent_path(), ec);
        fs::rename(from, to, ec);
        if (ec)
            problems.push_back("could not move " + from.string() + " to " + to.string() + ": " +
                               ec.message());
        return;
    }
    if (!fs::is_directory(status) || !fs::is_directory(fs::symlink_status(to, ec)))
        return;  // both exist: the newer one stays, the old one is left where it is
    // The paths are collected first because the moves below change the folder being listed.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(from, ec))
        entries.push_back(entry.path());
    for (const auto& entry : entries)
        move_without_overwriting(entry, to / entry.filename(), problems);
    fs::remove(from, ec);  // only when it is empty now
}

}  // namespace

std::optional<fs::path> log_dir(const EnvLookup& env) {
    auto base = xdg_home(env, "XDG_STATE_HOME", fs::path(".local") / "state");
    if (!base)
        return std::nullopt;
    return *base / kAppIdentifier;
}

std::optional<fs::path> capture_log_path(const EnvLookup& env) {
    auto dir = log_dir(env);
    if (!dir)
        return std::nullopt;
    return *dir / "capture.log";
}

std::optional<fs::path> web_view_data_dir(const EnvLookup& env) {
    auto data = roaming_app_data_dir(env);
    if (!data)
        return std::nullopt;
    return *data / "webview";
}

std::optional<fs::path> web_view_cache_dir(const EnvLookup& env) {
    auto base = xdg_home(env, "XDG_CACHE_HOME", ".cache");
    if (!base)
        return std::nullopt;
    return *base / kAppIdentifier;
}

namespace {

// 0700 for a folder, 0600 for a file, at `path` (not followed when a link) and, for a folder,
// everything inside it.
void make_private(const fs::path& path, std::vector<std::string>& problems) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    // A link or special file gets its present mode as the wanted one, so chmod, which follows
    // links, is not called for it. A folder at 0755 goes to 0700, a file at 0644 to 0600.
    mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : S_ISREG(st.st_mode) ? 0600 : st.st_mode & 07777;
    if ((st.st_mode & 07777) != wanted && ::chmod(path.c_str(), wanted) != 0)
        problems.push_back("could not make " + path.string() + " private: " + errno_text(errno));
    if (!S_ISDIR(st.st_mode))
        return;
    std::error_code ec;
    // The folder's own mode was set before this, so one that its owner could not list, such as
    // 0300, can be read here.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        make_private(it->path(), problems);
}

}  // namespace

std::vector<std::string> make_folders_private(const EnvLookup& env) {
    std::vector<std::string> problems;
    // The web view's data folder is not named because it lies inside the data folder and is
    // reached by the recursion.
    for (const auto& folder : {roaming_app_data_dir(env), log_dir(env), web_view_cache_dir(env)}) {
        if (!folder)
            continue;
        std::error_code ec;
        // Only the last folder is made private; missing parents such as ~/.local/share get the
        // mode the umask allows.
        fs::create_directories(folder->parent_path(), ec);
        // EEXIST is the normal case on later starts. A new folder starts at 0700 at most, since a
        // umask only takes bits away, so it is not open to others before make_private runs.
        if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST)
            problems.push_back("could not create " + folder->string() + ": " + errno_text(errno));
        make_private(*folder, problems);
    }
    return problems;
}

// Moved entries keep the modes they had, so only a make_folders_private call after this one
// tightens them.
std::vector<std::string> move_earlier_folders(const EnvLookup& env) {
    std::vector<std::string> problems;
    auto base = data_home(env);
    auto web_data = web_view_data_dir(env);
    auto logs = log_dir(env);
    if (!base || !web_data || !logs)
        return problems;
    move_without_overwriting(*base / "kivo-desktop", *web_data, problems);
    move_without_overwriting(*base / "Kivo" / "Logs", *logs, problems);
    std::error_code ec;
    fs::remove(*base / "Kivo", ec);  // only when nothing else is in it
    return problems;
}

std::optional<fs::path> downloads_dir(const EnvLookup& env) {
    if (auto dir = absolute_env(env, "XDG_DOWNLOAD_DIR"))
        return dir;
    auto home = home_dir(env);
    std::optional<fs::path> config = absolute_env(env, "XDG_CONFIG_HOME");
    if (!config && home)
        config = *home / ".config";
    if (config)
        if (auto dir = download_dir_from_user_dirs(*config / "user-dirs.dirs", home))
            return dir;
    if (home)
        return *home / "Downloads";
    return std::nullopt;
}

fs::path temp_dir(const EnvLookup& env) {
    if (auto dir = absolute_env(env, "TMPDIR"))
        return *dir;
    return "/tmp";
}

std::expected<fs::path, std::string> private_folder(const EnvLookup& env, std::string_view name) {
    // The name must be a single path component, so that joining it cannot lead out of the base
    // folder.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return std::unexpected("invalid private folder name");
    fs::path folder;
    // The temporary folder may be shared between users, so there the uid goes into the name:
    // "spool" becomes spool-1000 for uid 1000.
    if (auto runtime = absolute_env(env, "XDG_RUNTIME_DIR"))
        folder = *runtime / name;
    else
        folder = temp_dir(env) / (std::string(name) + "-" + std::to_string(::getuid()));
    // An entry that already exists is let through here and judged by check_private below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("cannot create " + folder.string() + ": " + errno_text(errno));
    if (auto ok = check_private(folder); !ok)
        return std::unexpected(ok.error());
    return folder;
}

std::expected<fs::path, std::string> make_private_temp_folder(const EnvLookup& env,
                                                              std::string_view prefix) {
    // mkdtemp replaces the six X in place, so the pattern must be writable, and afterwards it
    // holds the real name.
    std::string pattern = (temp_dir(env) / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected("cannot create a temporary folder: " + errno_text(errno));
    return fs::path(pattern);
}

std::expected<std::size_t, std::string> delete_files_in_folder(const fs::path& folder) {
    // O_NOFOLLOW refuses a link as the last component. The deletions below go through this
    // descriptor, so renaming the path meanwhile does not redirect them.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected("cannot open " + folder.string() + ": " + errno_text(errno));
    // On success the stream owns fd and closedir closes it; on failure fd still has to be closed
    // here.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // Saved first because close may change errno.
        int error = errno;
        ::close(fd);
        return std::unexpected("cannot list " + folder.string() + ": " + errno_text(error));
    }
    std::size_t deleted = 0;
    while (auto* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // unlinkat without AT_REMOVEDIR refuses folders and removes a link itself, never its
        // target.
        if (::unlinkat(fd, entry->d_name, 0) == 0)
            ++deleted;
    }
    ::closedir(dir);
    return deleted;
}

}  // namespace kivo::platform
