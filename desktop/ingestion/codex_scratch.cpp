/*
 * Runs Codex once in a throwaway private folder and returns its last message. run_codex_exec makes
 * the scratch folder, writes the schema, builds a reduced environment with a copy of the member's
 * sign-in, and starts the child with the prompt on standard input. Afterwards it carries a
 * refreshed sign-in back, reads the reply and removes the folder, in that order, because both
 * files live inside it. Failures show up as an empty optional, not as an error message.
 * sweep_codex_scratch clears folders that earlier runs left behind, recognising them by the same
 * name prefix that make_codex_scratch uses.
 */
#include "desktop/ingestion/codex_scratch.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/durable_file.h"
#include "base/files.h"
#include "base/strict_json.h"
#include "base/unicode_text.h"

namespace kivo::ingestion {

namespace fs = std::filesystem;

namespace {

// Shared by all threads of the process, so two calls that read the same clock value still get
// different folder names.
std::atomic<std::uint64_t> scratch_counter{0};

// Folds only A to Z, so the result does not depend on the locale and bytes above 127 must match
// exactly.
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

// Decides which parent variables the child may inherit. The first group matches in any case, so
// TEMP and Temp both pass; the second is exact, so Lang does not; anything starting with LC_
// passes. PATH, HOME and CODEX_HOME are absent because codex_child_env sets them itself, and
// listing them here would add a second pair for the same name.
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

// auth.json and reply.json are small; anything larger is not what Codex writes.
constexpr std::size_t kSmallFileCap = 4 * 1024 * 1024;

// Each name becomes a features.<name>=false setting in codex_exec_args. The argument count
// expected by the tests depends on the length of this list.
constexpr const char* kFeaturesOff[] = {
    "shell_tool",       "code_mode",
    "code_mode_host",   "multi_agent",
    "multi_agent_v2",   "apps",
    "plugins",          "remote_plugin",
    "browser_use",      "browser_use_external",
    "browser_use_full_cdp_access", "in_app_browser",
    "computer_use",     "image_generation",
    "view_image",       "hooks",
    "memories",         "skill_search",
    "skill_mcp_dependency_install", "tool_suggest",
    "goals",            "sleep_tool",
    "in_app_local_automation", "workspace_dependencies",
};

// A new file that must not exist yet and is never reached through a link.
int create_exclusive(const fs::path& path, mode_t mode) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Copies the member's sign-in into the scratch Codex home as a private file.
void copy_auth_in(const fs::path& member_auth, const fs::path& scratch_auth) {
    auto bytes = base::read_small_file(member_auth, kSmallFileCap, /*follow_links=*/true);
    if (!bytes)
        return;
    const int fd = create_exclusive(scratch_auth, 0600);
    if (fd < 0)
        return;
    // write_all_synced has closed fd whether or not it succeeded, so only the partial file is left
    // to remove.
    if (!write_all_synced(fd, *bytes))
        ::unlink(scratch_auth.c_str());
}

// Checks only that the top level is an object with a tokens member; what tokens holds is not
// examined. Repeated members are tolerated, nesting beyond 512 is not.
bool has_tokens(const std::string& bytes) {
    auto value = base::parse_strict_json(bytes, {.refuse_duplicate_members = false, .max_depth = 512, .may_repeat_members = {}});
    return value && value->is_object() && value->contains("tokens");
}

// Puts a sign-in that Codex refreshed during the run back in the member's Codex home, but only
// when it is a real sign-in, differs from what the run started with, and the member's own file
// still holds exactly that starting copy (another run may have replaced it meanwhile).
void carry_auth_back(const fs::path& codex_home_dir, const fs::path& scratch_auth,
                     const std::string& before) {
    // lstat does not follow links, so a link the child put in place of auth.json is refused even
    // when its target holds valid tokens.
    struct stat scratch_info {};
    if (::lstat(scratch_auth.c_str(), &scratch_info) != 0 || !S_ISREG(scratch_info.st_mode))
        return;
    auto refreshed = base::read_small_file(scratch_auth, kSmallFileCap, false);
    if (!refreshed || !has_tokens(*refreshed) || *refreshed == before)
        return;
    const fs::path member_auth = codex_home_dir / "auth.json";
    auto now = base::read_small_file(member_auth, kSmallFileCap, true);
    struct stat member_info {};
    // The whole content is compared, so any change to the member's file during the run, or its
    // removal, leaves it as it is. The stat also supplies the mode for the replacement.
    if (!now || *now != before || ::stat(member_auth.c_str(), &member_info) != 0)
        return;
    const fs::path temp = codex_home_dir / "auth.json.tmp";
    ::unlink(temp.c_str());
    // Created private and exclusive, then given the member's own mode, so the tokens are never
    // readable by anyone the member did not allow.
    const int fd = create_exclusive(temp, 0600);
    if (fd < 0)
        return;
    // fchmod sets the exact mode, unlike the mode given to open, which the umask can reduce. The
    // descriptor still belongs to this function here, so this path must close it itself.
    if (::fchmod(fd, member_info.st_mode & 0777) != 0) {
        ::close(fd);
        ::unlink(temp.c_str());
        return;
    }
    // The temporary file sits in the same folder as its target, so the rename stays within one
    // file system and readers see either the old or the new content, not a half-written file.
    if (!write_all_synced(fd, *refreshed) || !base::rename_durably(temp, member_auth))
        ::unlink(temp.c_str());
}

// Gives nothing for a missing, oversized or non-UTF-8 reply; a valid one is returned unchanged,
// surrounding blanks included.
std::optional<std::string> read_reply(const fs::path& path) {
    auto bytes = base::read_small_file(path, kSmallFileCap, false);
    if (!bytes || !base::is_valid_utf8(*bytes))
        return std::nullopt;
    return bytes;
}

}  // namespace

// Accepts XDG_RUNTIME_DIR only when it is absolute, a real folder and not a link, owned by this
// user, and closed to group and others: 0700 passes, 0755 does not. Otherwise the temporary folder
// is used.
std::string codex_scratch_parent() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        struct stat info {};
        if (::lstat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
            (info.st_mode & 0077) == 0)
            return runtime;
    }
    return temp_folder();
}

// Takes ownership of fd and closes it on success and failure alike, so callers must not use or
// close it afterwards. True means that all bytes were written, synced and closed without error.
bool write_all_synced(int fd, std::string_view bytes) {
    bool ok = true;
    while (ok && !bytes.empty()) {
        // write may accept fewer bytes than asked, so the loop drops what was taken and goes on
        // with the rest. An interrupted call is simply repeated.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (ok && ::fsync(fd) != 0)
        ok = false;
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

// Builds the command line for a scratch folder laid out by make_codex_scratch. The file names must
// match those run_codex_exec writes and reads: schema.json going in and reply.json coming out.
std::vector<std::string> codex_exec_args(const std::string& scratch_root) {
    const fs::path root(scratch_root);
    std::vector<std::string> args = {"exec",          "--skip-git-repo-check", "--ephemeral",
                                     "--ignore-user-config", "--ignore-rules", "--sandbox",
                                     "read-only"};
    for (const char* setting : {"approval_policy=\"never\"", "web_search=\"disabled\"",
                                "skills.bundled.enabled=false",
                                "skills.include_instructions=false"}) {
        args.emplace_back("-c");
        args.emplace_back(setting);
    }
    for (const char* feature : kFeaturesOff) {
        args.emplace_back("-c");
        args.emplace_back(std::string("features.") + feature + "=false");
    }
    // These come last because the double dash ends the options; the single dash after it stands in
    // the prompt's place and has it read from standard input.
    for (const std::string& piece :
         {std::string("--output-schema"), (root / "schema.json").string(), std::string("-o"),
          (root / "reply.json").string(), std::string("-C"), (root / "work").string(),
          std::string("--"), std::string("-")})
        args.push_back(piece);
    return args;
}

// Returns the reply, or nothing when the folder, the schema file, the run or the reply fails. Once
// the scratch folder exists there is no early return, so every later outcome reaches the removal
// at the end.
std::optional<std::string> run_codex_exec(platform::ProcessRunner& runner,
                                          const std::string& program,
                                          const std::optional<std::string>& node_dir,
                                          std::string_view prompt, std::string_view schema,
                                          std::uint64_t timeout_secs) {
    const std::optional<std::string> home = codex_home();
    const std::optional<std::string> parent_path = inherited_path();
    auto scratch = make_codex_scratch(codex_scratch_parent());
    if (!scratch)
        return std::nullopt;
    const fs::path root(*scratch);
    std::optional<std::string> result;
    const int schema_fd = create_exclusive(root / "schema.json", 0600);
    if (schema_fd >= 0 && write_all_synced(schema_fd, schema)) {
        // Besides building the pairs, this call copies the sign-in into codex-home, so it has to
        // come before the child starts.
        EnvPairs env = codex_child_env(*scratch, node_dir, home, parent_path, environ);
        std::optional<std::string> before;
        // Kept in memory so that carry_auth_back can tell whether the child or someone else
        // changed the sign-in. Without it, nothing is carried back.
        if (home)
            before = base::read_small_file(fs::path(*home) / "auth.json", kSmallFileCap, true);
        RunRequest request;
        request.program = program;
        request.args = codex_exec_args(*scratch);
        request.cwd = (root / "work").string();
        request.timeout_secs = timeout_secs;
        request.env = std::move(env);
        // The child gets only the pairs built above; without this the whitelist would have no
        // effect.
        request.clear_env = true;
        request.input = std::string(prompt);
        const RunOutcome outcome = run_with_timeout(runner, request);
        // Done before looking at the status, so a sign-in refreshed during a failed run is kept
        // too.
        if (home && before)
            carry_auth_back(*home, root / "codex-home" / "auth.json", *before);
        if (outcome.status == RunStatus::output)
            result = read_reply(root / "reply.json");
    }
    (void)base::remove_dir_quiet(root);
    return result;
}

// An empty CODEX_HOME counts as unset and falls through to .codex in the home folder.
std::optional<std::string> codex_home() {
    if (const char* value = std::getenv("CODEX_HOME"); value && *value)
        return std::string(value);
    if (auto home = base::home_dir())
        return (*home / ".codex").string();
    return std::nullopt;
}

// The error_code form makes an unreadable path count as absent instead of throwing. Links are
// followed, so a link to a regular file is accepted.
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

// Creates prefix, process id, time and counter as one name, such as kivo-codex-1-2-3, with the
// three inner folders the run needs. Returns either a complete layout or nothing.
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
        // mkdir fails on an existing name, so a folder made by someone else is never adopted. Each
        // retry draws a new counter value, up to 8 attempts.
        if (::mkdir(root.c_str(), 0700) != 0)
            continue;
        for (const char* inner : {"work", "codex-home", "home"}) {
            if (::mkdir((root / inner).c_str(), 0700) != 0) {
                (void)base::remove_dir_quiet(root);
                return std::nullopt;
            }
        }
        return root.string();
    }
    return std::nullopt;
}

// Has a side effect on disk: it places the sign-in copy in the scratch codex-home, which
// make_codex_scratch must already have created. A failed copy is not reported, and the run goes on
// without a sign-in.
EnvPairs codex_child_env(const std::string& scratch_root,
                         const std::optional<std::string>& node_dir,
                         const std::optional<std::string>& codex_home_dir,
                         const std::optional<std::string>& parent_path, char** parent_env) {
    fs::path root(scratch_root);
    if (codex_home_dir)
        copy_auth_in(fs::path(*codex_home_dir) / "auth.json", root / "codex-home" / "auth.json");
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
        // Skips entries with no equals sign or an empty name. Splitting at the first sign keeps
        // later ones in the value: LANG=a=b gives LANG and a=b.
        if (eq == std::string_view::npos || eq == 0)
            continue;
        auto name = text.substr(0, eq);
        if (whitelisted(name))
            env.emplace_back(std::string(name), std::string(text.substr(eq + 1)));
    }
    return env;
}

// Returns how many folders were fully removed; an unreadable temp_dir gives 0. now_secs is passed
// in and must be in seconds since the epoch, like st_mtime.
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
        // lstat makes a link with our prefix fail the folder test, and the owner check leaves
        // other users' folders alone in a shared temporary folder.
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::getuid())
            continue;
        // The difference is signed, so a folder dated in the future has a negative age and stays.
        // At exactly 3600 seconds it also stays; 3601 is the first age removed.
        if (now_secs - static_cast<std::int64_t>(info.st_mtime) < 3601)
            continue;
        if (base::remove_dir_quiet(entry.path()))
            ++removed;
    }
    return removed;
}

}  // namespace kivo::ingestion
