/*
 * Starts a program with its three standard streams on pipes, then moves data through them in one
 * poll loop until all three are closed, and finally waits for the exit code. Callers fill a
 * ProgramOptions, by hand or with program_options, and pass it to run_program, often with the path
 * from companion_program. The call blocks until the program has closed its output streams and
 * ended; there is no time limit.
 */
#pragma once
// Runs a built program for a test: arguments, environment and working folder given, standard input
// fed in full, standard output and error gathered, exit code returned.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kivo::companion::testing {

// A code of -1 means that the program never started. A started one gives its exit status, or 128
// plus the number of the signal that ended it.
struct ProgramRun {
    std::string out;
    std::string err;
    int code = -1;
};

struct ProgramOptions {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // the whole environment
    std::filesystem::path cwd = "/";
    std::string input;
    bool no_reader = false;  // close the read end of standard output before the program writes
};

inline ProgramOptions program_options(std::vector<std::string> args, std::map<std::string, std::string> env,
                                      std::string input = {}, std::filesystem::path cwd = "/") {
    ProgramOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.input = std::move(input);
    options.cwd = std::move(cwd);
    return options;
}

// The built companion program: the test target names it (KIVO_COMPANION_PROGRAM); else it sits beside
// kivo-desktop in the build's desktop folder.
inline std::filesystem::path companion_program() {
#ifdef KIVO_COMPANION_PROGRAM
    return KIVO_COMPANION_PROGRAM;
#else
    // Without KIVO_BINARY_DIR the path is taken relative to the test's own working folder.
    const char* dir = std::getenv("KIVO_BINARY_DIR");
    return std::filesystem::path(dir ? dir : ".") / "desktop" / "kivo-desktop-mcp";
#endif
}

// SIGPIPE stays ignored in the whole test process after the first call. Writing to a child that
// has closed its input then returns an error instead of killing the test.
inline ProgramRun run_program(const std::filesystem::path& program, const ProgramOptions& options) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of the child, apart from the copies made by dup2
    // below, which lose the flag. If the child inherited the write end of its own input, it would
    // never see end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec. Resetting it lets the child meet a closed pipe
    // as it would when started normally.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_text;
    for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    // The pointers lead into the strings' own storage, so they are taken once both text vectors
    // have stopped growing.
    for (auto& a : argv_text) argv.push_back(a.data());
    for (auto& e : env_text) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    // Closed before the spawn, so that even the child's first write finds no reader.
    if (options.no_reader) ::close(out[0]);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ProgramRun run;
    if (spawned != 0) return run;

    std::string_view pending = options.input;
    int in_fd = in[1];
    // With nothing to send, closing the write end at once gives the child end of file right away.
    if (pending.empty()) ::close(in_fd), in_fd = -1;
    int out_fd = options.no_reader ? -1 : out[0];
    int err_fd = err[0];
    // Minus one marks a stream that is done. Only open ones are polled, and the loop ends when
    // none is left.
    while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
        std::vector<pollfd> fds;
        if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
        if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
        if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        for (const pollfd& p : fds) {
            // A hang-up also sets revents, so a stream closed by the child gets here; its read
            // then returns 0 and the descriptor is closed.
            if (p.revents == 0) continue;
            if (p.fd == in_fd) {
                const ssize_t n = ::write(in_fd, pending.data(), std::min<std::size_t>(pending.size(), 65'536));
                if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
                // Closing after the last byte tells the child that its input is complete. A failed
                // write ends the input too, and the rest is dropped.
                if (n <= 0 || pending.empty()) ::close(in_fd), in_fd = -1;
            } else {
                char buffer[65'536];
                const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
                std::string& into = p.fd == out_fd ? run.out : run.err;
                if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
                else if (p.fd == out_fd) ::close(out_fd), out_fd = -1;
                else ::close(err_fd), err_fd = -1;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by SIGPIPE, signal 13 on Linux, gives 141.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace kivo::companion::testing
