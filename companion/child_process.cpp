#include "companion/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/unicode_text.h"

extern char** environ;

namespace kivo::companion {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kChildEnvironment = {{
    {"GH_PROMPT_DISABLED", "1"},
    {"GH_NO_UPDATE_NOTIFIER", "1"},
    {"GIT_TERMINAL_PROMPT", "0"},
    {"NO_COLOR", "1"},
}};

constexpr auto kPollInterval = std::chrono::milliseconds(10);

std::vector<std::string> child_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool replaced = false;
        for (const auto& [name, value] : kChildEnvironment)
            if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') replaced = true;
        if (!replaced) entries.emplace_back(text);
    }
    for (const auto& [name, value] : kChildEnvironment) entries.push_back(std::string(name) + "=" + std::string(value));
    return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Spawn settings released on every path out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);  // the whole group: a script's own children hold the pipe too
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::optional<base::Path> find_program(std::string_view name, const std::vector<base::Path>& fallback_folders) {
    const auto executable_in = [name](std::string_view folder) -> std::optional<base::Path> {
        if (folder.empty() || folder.front() != '/') return std::nullopt;
        base::Path candidate = base::Path(folder) / name;
        if (base::is_trusted_program(candidate)) return candidate;
        return std::nullopt;
    };
    if (const char* path = std::getenv("PATH")) {
        std::string_view entries(path);
        while (true) {
            const std::size_t colon = entries.find(':');
            if (auto found = executable_in(entries.substr(0, colon))) return found;
            if (colon == std::string_view::npos) break;
            entries.remove_prefix(colon + 1);
        }
    }
    for (const auto& folder : fallback_folders)
        if (auto found = executable_in(folder.native())) return found;
    return std::nullopt;
}

const std::vector<base::Path>& gh_fallback_folders() {
    static const std::vector<base::Path> folders{"/usr/local/bin", "/usr/bin"};
    return folders;
}

std::optional<std::string> run_with_deadline(const base::Path& program, const std::vector<std::string>& args,
                                             const base::Path& folder, std::chrono::seconds deadline,
                                             const platform::Clock& clock) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    const int read_fd = pipe_fds[0];
    const int write_fd = pipe_fds[1];

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, write_fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str());
    // A new process group, default signal handling (the companion itself ignores SIGPIPE), no
    // blocked signals.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setsigmask(&setup.attributes, &empty);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_texts{program.string()};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts = child_environment();
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<char*> envp = pointers(env_texts);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    ::close(write_fd);
    if (spawned != 0) {
        ::close(read_fd);
        return std::nullopt;
    }

    const auto until = clock.steady_now() + deadline;
    std::string output;
    bool pipe_open = true;
    std::optional<int> exit_status;
    char buffer[65'536];
    while (pipe_open || !exit_status) {
        if (clock.steady_now() >= until) {
            ::close(read_fd);
            if (!exit_status) kill_and_reap(pid);
            else ::kill(-pid, SIGKILL);  // a leftover holder of the pipe
            return std::nullopt;
        }
        if (pipe_open) {
            pollfd wait_for{read_fd, POLLIN, 0};
            const int ready = ::poll(&wait_for, 1, static_cast<int>(kPollInterval.count()));
            if (ready > 0) {
                const ssize_t n = ::read(read_fd, buffer, sizeof buffer);
                if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
                else if (n == 0) pipe_open = false;
                else if (errno != EINTR && errno != EAGAIN) pipe_open = false;
            } else if (ready < 0 && errno != EINTR) {
                ::close(read_fd);
                kill_and_reap(pid);
                return std::nullopt;
            }
        } else {
            ::poll(nullptr, 0, static_cast<int>(kPollInterval.count()));
        }
        if (!exit_status) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) exit_status = status;
            else if (done < 0 && errno != EINTR) {
                ::close(read_fd);
                kill_and_reap(pid);
                return std::nullopt;
            }
        }
    }
    ::close(read_fd);
    if (!WIFEXITED(*exit_status) || WEXITSTATUS(*exit_status) != 0) return std::nullopt;
    return base::repair_utf8(output);
}

PullRequestLookup parse_gh_pr_list(std::string_view output) {
    const nlohmann::json list = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
    if (list.is_discarded() || !list.is_array()) return PullRequestLookupFailed{};
    if (list.empty()) return NoPullRequest{};
    const nlohmann::json& first = list.front();
    if (!first.is_object()) return PullRequestLookupFailed{};
    const auto number = first.find("number");
    const auto state = first.find("state");
    const auto url = first.find("url");
    if (number == first.end() || !number->is_number_unsigned() || state == first.end() || !state->is_string() ||
        url == first.end() || !url->is_string())
        return PullRequestLookupFailed{};
    return PullRequestInfo{state->get<std::string>(), url->get<std::string>(), number->get<std::uint64_t>()};
}

std::optional<std::string> ProcessRepoProbe::git_line(const base::Path& folder, std::vector<std::string> args) {
    const auto git = find_program("git");
    if (!git) return std::nullopt;
    auto output = run_with_deadline(*git, args, folder, std::chrono::seconds(3), clock_);
    if (!output) return std::nullopt;
    const std::string_view line = base::trim_white_space(*output);
    if (line.empty()) return std::nullopt;
    return std::string(line);
}

std::optional<std::string> ProcessRepoProbe::git_current_branch(const base::Path& folder) {
    return git_line(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
}

std::optional<std::string> ProcessRepoProbe::git_origin_url(const base::Path& folder) {
    return git_line(folder, {"remote", "get-url", "origin"});
}

PullRequestLookup ProcessRepoProbe::gh_pr_for_branch(const base::Path& folder, std::string_view branch) {
    const auto gh = find_program("gh", gh_fallback_folders());
    if (!gh) return PullRequestLookupFailed{};
    auto output = run_with_deadline(*gh,
                                    {"pr", "list", "--head=" + std::string(branch), "--author=@me", "--state", "all",
                                     "--limit", "1", "--json", "number,state,url"},
                                    folder, std::chrono::seconds(5), clock_);
    if (!output) return PullRequestLookupFailed{};
    return parse_gh_pr_list(*output);
}

}  // namespace kivo::companion
