/*
 * Runs one child program to its end or its deadline, feeding its standard input and collecting its
 * output and errors, and finds programs by name in a search path. A run resolves the program,
 * builds the environment, spawns the child as leader of its own process group, then serves the
 * three pipes and watches for the exit in a single poll loop. Closed descriptors are marked with
 * -1, and that mark is the loop's state. After the loop the pipes are closed, leftover group
 * members are killed if the request asks for it, and the child is reaped last.
 */
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; child_environment reads the inherited variables
// through it.
extern char** environ;

namespace kivo::platform {

namespace fs = std::filesystem;

namespace {

// The regular-file test matters because a folder can pass the X_OK check too. A missing path gives
// false instead of an exception.
bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// A file descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    // Marks the descriptor as closed, so a second call does nothing and cannot close a number that
    // has since been reused.
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read;
    Fd write;
};

// With close-on-exec the child keeps just the copies made for 0, 1 and 2. If it also inherited the
// write end of its own input, it would never see end of file there.
std::expected<void, std::string> make_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(std::string("cannot create a pipe: ") + std::strerror(errno));
    pipe.read.fd = fds[0];
    pipe.write.fd = fds[1];
    return {};
}

// Applied in order: inherited, removed, set. A name that is both unset and set therefore ends up
// set, and the map leaves one entry per name.
std::vector<std::string> child_environment(const ProcessRequest& request) {
    std::map<std::string, std::string> env;
    if (!request.clear_env)
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view text = *entry;
            // Splits at the first equals sign, so a value may hold more of them: A=b=c is the name
            // A with the value b=c.
            auto eq = text.find('=');
            if (eq != std::string_view::npos)
                env[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
        }
    for (const auto& name : request.unset_env)
        env.erase(name);
    for (const auto& [name, value] : request.set_env)
        env[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : env)
        out.push_back(name + "=" + value);
    return out;
}

// Writes without raising SIGPIPE in this process when the child has closed its end.
ssize_t write_quietly(int fd, const char* data, size_t size) {
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // A SIGPIPE caused by write goes to the writing thread, so blocking it in this thread is
    // enough and leaves the rest of the process alone.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    ssize_t written = ::write(fd, data, size);
    int error = errno;
    if (written < 0 && error == EPIPE) {
        timespec zero{};
        // The blocked signal is still pending. It has to be taken off before the old mask returns,
        // or it would be delivered at that moment.
        while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    // The caller decides by errno whether to retry, and the calls since the write may have changed
    // it.
    errno = error;
    return written;
}

// Gives -1 when the headers lack the call or the kernel refuses it; run() then checks for the exit
// at short intervals instead.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

std::optional<fs::path> find_program(std::string_view program, std::string_view path_list) {
    if (program.empty())
        return std::nullopt;
    // A name with a slash is not searched for, and must be absolute, so the result does not depend
    // on the current folder.
    if (program.find('/') != std::string_view::npos) {
        fs::path path(program);
        if (path.is_absolute() && is_executable_file(path))
            return path;
        return std::nullopt;
    }
    size_t start = 0;
    // For "/a:/b" start goes 0, 3, 6 and stops past the size of 5. Empty and relative parts are
    // skipped below, so the current folder is not searched.
    while (start <= path_list.size()) {
        auto end = path_list.find(':', start);
        if (end == std::string_view::npos)
            end = path_list.size();
        fs::path dir(path_list.substr(start, end - start));
        if (!dir.empty() && dir.is_absolute()) {
            auto candidate = dir / program;
            if (is_executable_file(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string read_capped(int fd, std::size_t cap) {
    std::string out;
    char buffer[65536];
    while (out.size() < cap) {
        // Shrinks the last read so the result cannot pass the cap: with a cap of 100000, a full
        // first read of 65536 leaves 34464.
        auto want = std::min(sizeof buffer, cap - out.size());
        ssize_t got = ::read(fd, buffer, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

std::expected<ProcessResult, std::string> PosixProcessRunner::run(const ProcessRequest& request) {
    std::string path_list;
    // A list in the request replaces PATH even when it is empty. With neither, only an absolute
    // program path can be found.
    if (request.path_list)
        path_list = *request.path_list;
    else if (const char* path = std::getenv("PATH"))
        path_list = path;
    auto program = find_program(request.program, path_list);
    if (!program)
        return std::unexpected("cannot find the program " + request.program);

    Pipe in, out, err;
    for (Pipe* pipe : {&in, &out, &err})
        if (auto ok = make_pipe(*pipe); !ok)
            return std::unexpected(ok.error());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.fd, 2);
    // The program was already resolved to an absolute path, so changing the folder does not change
    // which file runs.
    if (request.cwd)
        posix_spawn_file_actions_addchdir_np(&actions, request.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A blocked or ignored signal would otherwise carry over into the new program. The child
    // starts with nothing blocked and with SIGPIPE at its default.
    sigset_t no_signals, default_signals;
    sigemptyset(&no_signals);
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setsigdefault(&attr, &default_signals);
    // Zero makes the child the leader of a new group whose id is its own pid, which is what
    // kill(-pid) relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // argv and envp point into these strings, so the texts are complete before pointers are taken
    // and must live until the spawn returns.
    std::vector<std::string> argv_text{program->string()};
    argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto env_text = child_environment(request);
    std::vector<char*> envp;
    for (auto& entry : env_text)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0)
        return std::unexpected("cannot start " + program->string() + ": " + std::strerror(spawned));
    // The parent drops its copies of the child's ends. While it held the write ends, reading
    // output would never reach end of file.
    in.read.reset();
    out.write.reset();
    err.write.reset();

    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    ProcessResult result;
    Fd pidfd(open_pidfd(pid));
    size_t stdin_written = 0;
    // Without input the child sees end of file at once. With input the pipe must not block, or a
    // child that writes before it reads could stall both sides.
    if (request.stdin_data.empty())
        in.write.reset();
    else
        ::fcntl(in.write.fd, F_SETFL, O_NONBLOCK);
    bool exited = false;
    int status = 0;

    // The loop only notices the exit (WNOWAIT) and leaves the child a zombie until the end, so
    // its process id, which is also its group's id, cannot be handed to another process while
    // the group may still be killed.
    auto notice_exit = [&] {
        if (exited)
            return;
        siginfo_t info{};
        int got;
        do {
            got = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (got < 0 && errno == EINTR);
        // waitid also returns 0 when the child is still running; the zeroed si_pid then tells the
        // two cases apart.
        if (got == 0 && info.si_pid == pid)
            exited = true;
    };
    auto reap = [&] {
        pid_t got;
        do {
            got = ::waitpid(pid, &status, 0);
        } while (got < 0 && errno == EINTR);
    };

    while (true) {
        std::vector<pollfd> fds;
        if (in.write.fd >= 0)
            fds.push_back({in.write.fd, POLLOUT, 0});
        if (out.read.fd >= 0)
            fds.push_back({out.read.fd, POLLIN, 0});
        if (err.read.fd >= 0)
            fds.push_back({err.read.fd, POLLIN, 0});
        // Left out once the exit is noticed, because the descriptor stays readable and would make
        // poll return at once in every round.
        if (!exited && pidfd.fd >= 0)
            fds.push_back({pidfd.fd, POLLIN, 0});
        bool pipes_open = in.write.fd >= 0 || out.read.fd >= 0 || err.read.fd >= 0;
        // The exit alone does not end the loop, as output may still wait in the pipes. A
        // descendant that keeps them open holds the run until the deadline.
        if (!pipes_open && exited)
            break;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        // Rounds up: with 0.4 ms left the cast gives 0, and polling with 0 would spin until the
        // deadline.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        // Without a pidfd the child's exit is noticed by polling waitpid every 20 ms.
        int wait_ms = pidfd.fd >= 0 || exited ? static_cast<int>(std::min<long long>(left, 60'000))
                                              : static_cast<int>(std::min<long long>(left, 20));
        if (fds.empty()) {
            notice_exit();
            if (!exited)
                ::poll(nullptr, 0, wait_ms);
            continue;
        }
        int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0 && errno != EINTR)
            break;
        for (auto& p : fds) {
            if (!p.revents)
                continue;
            if (p.fd == in.write.fd) {
                auto chunk = std::min<size_t>(65536, request.stdin_data.size() - stdin_written);
                ssize_t wrote =
                    write_quietly(p.fd, request.stdin_data.data() + stdin_written, chunk);
                if (wrote > 0)
                    stdin_written += static_cast<size_t>(wrote);
                // A full pipe or an interruption is tried again in a later round. Other errors,
                // such as a child that closed its input, drop the rest of the data without failing
                // the run.
                if ((wrote < 0 && errno != EAGAIN && errno != EINTR) ||
                    stdin_written == request.stdin_data.size())
                    in.write.reset();
            } else if (p.fd == out.read.fd || p.fd == err.read.fd) {
                Fd& source = p.fd == out.read.fd ? out.read : err.read;
                std::string& sink = p.fd == out.read.fd ? result.stdout_data : result.stderr_data;
                char buffer[65536];
                auto want = std::min(sizeof buffer, request.output_cap - sink.size());
                ssize_t got = want ? ::read(p.fd, buffer, want) : 0;
                if (got < 0 && errno == EINTR)
                    continue;
                if (got > 0)
                    sink.append(buffer, static_cast<size_t>(got));
                // End of file, an error, or the cap: stop reading; the child's later writes fail.
                if (got <= 0 || sink.size() >= request.output_cap)
                    source.reset();
            } else if (p.fd == pidfd.fd) {
                notice_exit();
            }
        }
        if (pidfd.fd < 0)
            notice_exit();
    }
    in.write.reset();
    out.read.reset();
    err.read.reset();
    if (request.end_leftovers && !result.timed_out)
        ::kill(-pid, SIGKILL);
    if (result.timed_out && !exited) {
        // A killed child stuck in the kernel (a stalled network mount) ends only when its I/O
        // returns: give it two seconds, then leave the reaping to a thread of its own.
        for (int tries = 0; tries < 400 && !exited; ++tries) {
            notice_exit();
            if (!exited)
                ::poll(nullptr, 0, 5);
        }
        if (!exited) {
            std::thread([pid] {
                int ignored = 0;
                while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            return result;
        }
    }
    reap();
    // A run past its deadline reports no exit code, even if the child happened to end by itself
    // just then.
    if (WIFEXITED(status) && !result.timed_out)
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.term_signal = WTERMSIG(status);
    return result;
}

}  // namespace kivo::platform
