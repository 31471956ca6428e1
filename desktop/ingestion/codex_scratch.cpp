#include "desktop/ingestion/codex_scratch.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"

namespace kivo::ingestion {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> scratch_counter{0};

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool whitelisted(std::string_view name) {
    for (std::string_view any_case : {"tmp", "temp", "windir", "comspec", "pathext", "systemroot",
                                      "systemdrive", "NUMBER_OF_PROCESSORS",
                                      "PROCESSOR_ARCHITECTURE"})
        if (ascii_iequal(name, any_case))
            return true;
    for (std::string_view exact : {"LANG", "USER", "TMPDIR", "LOGNAME"})
        if (name == exact)
            return true;
    return name.starts_with("LC_");
}

}  // namespace

std::optional<std::string> codex_home() {
    if (const char* value = std::getenv("CODEX_HOME"); value && *value)
        return std::string(value);
    if (auto home = stories::home_dir())
        return (*home / ".codex").string();
    return std::nullopt;
}

std::optional<std::string> codex_auth_file() {
    auto home = codex_home();
    if (!home)
        return std::nullopt;
    auto path = fs::path(*home) / "auth.json";
    std::error_code ec;
    if (fs::is_regular_file(path, ec))
        return path.string();
    return std::nullopt;
}

std::optional<std::string> make_codex_scratch(const std::string& temp_dir) {
    auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    if (stamp < 0)
        stamp = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto n = scratch_counter.fetch_add(1);
        auto root = fs::path(temp_dir) / (std::string(kCodexScratchPrefix) +
                                          std::to_string(::getpid()) + "-" +
                                          std::to_string(stamp) + "-" + std::to_string(n));
        if (::mkdir(root.c_str(), 0700) != 0)
            continue;
        for (const char* inner : {"work", "codex-home", "home"}) {
            if (::mkdir((root / inner).c_str(), 0700) != 0) {
                (void)stories::remove_dir_quiet(root);
                return std::nullopt;
            }
        }
        return root.string();
    }
    return std::nullopt;
}

EnvPairs codex_child_env(const std::string& scratch_root,
                         const std::optional<std::string>& node_dir,
                         const std::optional<std::string>& codex_home_dir,
                         const std::optional<std::string>& parent_path, char** parent_env) {
    fs::path root(scratch_root);
    if (codex_home_dir) {
        std::error_code ec;
        auto auth = fs::path(*codex_home_dir) / "auth.json";
        if (fs::is_regular_file(auth, ec))
            fs::copy_file(auth, root / "codex-home" / "auth.json",
                          fs::copy_options::overwrite_existing, ec);
    }
    auto home = root / "home";
    EnvPairs env{
        {"PATH", child_process_path(node_dir, parent_path)},
        {"CODEX_HOME", (root / "codex-home").string()},
        {"HOME", home.string()},
        {"USERPROFILE", home.string()},
        {"APPDATA", (home / "AppData" / "Roaming").string()},
        {"LOCALAPPDATA", (home / "AppData" / "Local").string()},
    };
    for (char** entry = parent_env; entry && *entry; ++entry) {
        std::string_view text = *entry;
        auto eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0)
            continue;
        auto name = text.substr(0, eq);
        if (whitelisted(name))
            env.emplace_back(std::string(name), std::string(text.substr(eq + 1)));
    }
    return env;
}

std::size_t sweep_codex_scratch(const std::string& temp_dir, std::int64_t now_secs) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(temp_dir, ec), end;
    if (ec)
        return 0;
    for (; it != end; it.increment(ec)) {
        if (ec)
            break;
        const auto& entry = *it;
        if (!entry.path().filename().string().starts_with(kCodexScratchPrefix))
            continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        if (now_secs - static_cast<std::int64_t>(info.st_mtime) < 3601)
            continue;
        if (stories::remove_dir_quiet(entry.path()))
            ++removed;
    }
    return removed;
}

}  // namespace kivo::ingestion
