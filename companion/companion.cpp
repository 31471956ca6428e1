/*
 * Chooses the program's one job from its arguments and carries out the hook run. companion_main
 * builds the repository probe and the folders, then hands them to the MCP server or to
 * run_stop_hook, or prints a text. A hook run goes in a fixed line: read the input up to a limit,
 * decide, log, and print only if the outcome blocks. Standard output carries just the answer, so
 * diagnostics go elsewhere.
 */
#include "companion/companion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "companion/child_process.h"
#include "companion/hook.h"
#include "companion/hook_records.h"
#include "companion/mcp_server.h"
#include "base/unicode_text.h"

namespace kivo::companion {
namespace {

// Adds the newline itself, then loops because write may take only part of the text; a call broken
// off by a signal is tried again.
void write_out(int fd, std::string text) {
    text.push_back('\n');
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nobody reads; nothing more to do
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// An environment value that is valid UTF-8, or none.
std::optional<std::string> env_text(const char* name) {
    // An unset value and one that is not valid UTF-8 look the same to the caller.
    const char* value = std::getenv(name);
    if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

bool is_folder(const Path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

int run_stop_hook(int in_fd, int out_fd, const std::optional<Path>& data_folder, RepoProbe& probe,
                  const platform::Clock& clock) {
    // Taken before the input is read, so a slow writer does not shift the time the decision works
    // with.
    const auto now = static_cast<std::int64_t>(now_unix_secs(clock));
    std::string input;
    bool readable = true;
    char buffer[65'536];
    // The loop stops only once the limit is passed, so the buffer can exceed it by up to one read.
    // Input of exactly 1,048,576 bytes is still accepted; one byte more is turned away below
    // instead of being parsed cut short.
    while (input.size() <= kHookInputLimit) {
        const ssize_t n = ::read(in_fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            readable = false;
            break;
        }
        if (n == 0) break;
        input.append(buffer, static_cast<std::size_t>(n));
    }
    HookOutcome outcome;
    if (!readable || input.size() > kHookInputLimit) {
        outcome = HookOutcome::silent("malformed");
    } else {
        const HookContext context{data_folder, env_text("CLAUDE_CODE_ENTRYPOINT"), env_text("CLAUDE_PROJECT_DIR"), probe,
                                  now};
        outcome = decide_stop_hook(input, context);
    }
    // The log is written only into a folder that already exists, so a run never brings the data
    // folder into being.
    if (data_folder && is_folder(*data_folder))
        append_hook_log(*data_folder, utc_timestamp(clock), hook_log_message(outcome));
    if (auto text = hook_output(outcome)) write_out(out_fd, std::move(*text));
    return 0;
}

int companion_main(const std::vector<std::string>& args) {
    const std::optional<Path> data_folder = companion_data_folder();
    const std::optional<Path> working_folder = current_working_folder();
    ProcessRepoProbe probe;

    const bool serve = args.empty();
    const bool serve_claude_desktop = args.size() == 2 && args[0] == "--agent" && args[1] == "claude-desktop";
    if (serve || serve_claude_desktop) {
        StderrLog log;
        ServerContext context{data_folder, working_folder, probe};
        // Fixing the agent here keeps the later initialize step from replacing it.
        if (serve_claude_desktop) {
            context.agent = stories::SeedAgent::ClaudeDesktop;
            context.agent_fixed = true;
        }
        log.log_line("ready");
        McpServer server(context, log);
        return server.run(STDIN_FILENO, STDOUT_FILENO);
    }
    if (args.size() == 2 && args[0] == "hook" && args[1] == "stop")
        return run_stop_hook(STDIN_FILENO, STDOUT_FILENO, data_folder, probe);
    if (args.size() == 1 && (args[0] == "-V" || args[0] == "--version")) {
        write_out(STDOUT_FILENO, std::string(kProgramName) + " " + std::string(kVersion));
        return 0;
    }
    // Any other arguments end here, and the exit code is still 0.
    write_out(STDOUT_FILENO, std::string(kUsageText));
    return 0;
}

}  // namespace kivo::companion
