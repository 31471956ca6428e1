#include "base/child_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivo::base {

namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// One end of a pipe, closed when it goes out of scope.
struct PipeEnd {
    int fd = -1;
    PipeEnd() = default;
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;
    ~PipeEnd() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

struct Pipe {
    PipeEnd read;
    PipeEnd write;
};

std::expected<void, std::string> make_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(std::string("cannot create a pipe: ") + std::strerror(errno));
    pipe.read.fd = fds[0];
    pipe.write.fd = fds[1];
    return {};
}

std::vector<std::string> child_environment(const ChildRequest& request) {
    std::map<std::string, std::string> env;
    if (!request.clear_env)
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view text = *entry;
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
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    ssize_t written = ::write(fd, data, size);
    int error = errno;
    if (written < 0 && error == EPIPE) {
        timespec zero{};
        while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = error;
    return written;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// What the keeper needs, prepared before the fork.
struct KeeperPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* cwd;  // null: stay where the program is
    int stdin_fd;
    int stdout_fd;
    int stderr_fd;
    int lifeline_fd;  // read end; end of file means: end everything now
    int report_fd;    // write end of the keeper's reports
    int highest_fd;
};

// The keeper's one report about the child.
struct KeeperReport {
    enum Kind : std::int32_t { ended = 1, exec_failed = 2 };
    std::int32_t kind;
    std::int32_t value;  // the wait status, or the errno of the failed exec
};

int highest_descriptor() {
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit <= 0 || limit > 65536)
        limit = 65536;
    return static_cast<int>(limit) - 1;
}

// From here to run_keeper, code runs in the forked keeper or child of a program with other threads:
// system calls only, no allocation, no locks.

// Closes every descriptor from 3 up except those in `keep`.
void close_all_but(std::initializer_list<int> keep, int highest_fd) {
    int sorted[8];
    int count = 0;
    for (int fd : keep)
        if (fd > 2 && count < 8)
            sorted[count++] = fd;
    for (int i = 1; i < count; ++i)
        for (int j = i; j > 0 && sorted[j - 1] > sorted[j]; --j)
            std::swap(sorted[j - 1], sorted[j]);
    unsigned first = 3;
    auto close_span = [&](unsigned from, unsigned to) {
        if (from > to)
            return;
        if (::close_range(from, to, 0) == 0)
            return;
        for (unsigned fd = from; fd <= to && fd <= static_cast<unsigned>(highest_fd); ++fd)
            ::close(static_cast<int>(fd));
    };
    for (int i = 0; i < count; ++i) {
        if (static_cast<unsigned>(sorted[i]) > first)
            close_span(first, static_cast<unsigned>(sorted[i]) - 1);
        first = static_cast<unsigned>(sorted[i]) + 1;
    }
    close_span(first, ~0U);
}

void write_all(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t wrote = ::write(fd, bytes, size);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;
        bytes += wrote;
        size -= static_cast<size_t>(wrote);
    }
}

// Decimal digits of `value` into `out`; returns the end.
char* put_number(char* out, long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

// Sends SIGKILL to every child of `self`, as listed by the kernel. Answers false when the list
// cannot be read (a kernel without /proc/<pid>/task/<tid>/children).
bool kill_children_listed(pid_t self) {
    char path[64] = "/proc/self/task/";
    char* end = put_number(path + std::strlen(path), self);
    std::memcpy(end, "/children", sizeof "/children");
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    long pid = 0;
    bool in_number = false;
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] >= '0' && buffer[i] <= '9') {
                pid = pid * 10 + (buffer[i] - '0');
                in_number = true;
            } else {
                if (in_number && pid > 0)
                    ::kill(static_cast<pid_t>(pid), SIGKILL);
                pid = 0;
                in_number = false;
            }
        }
    }
    if (in_number && pid > 0)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::close(fd);
    return true;
}

// The same by reading the parent of every process in /proc.
void kill_children_scanned(pid_t self) {
    int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    alignas(8) char entries[8192];
    while (true) {
        long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (got <= 0)
            break;
        for (long offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(entries + offset);
            offset += entry->d_reclen;
            long pid = 0;
            const char* name = entry->d_name;
            for (; *name >= '0' && *name <= '9'; ++name)
                pid = pid * 10 + (*name - '0');
            if (*name != '\0' || pid <= 0)
                continue;
            char path[48] = "/proc/";
            std::memcpy(put_number(path + 6, pid), "/stat", sizeof "/stat");
            int stat_fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (stat_fd < 0)
                continue;
            char stat[512];
            ssize_t size = ::read(stat_fd, stat, sizeof stat - 1);
            ::close(stat_fd);
            if (size <= 0)
                continue;
            // "pid (name) state ppid ...": the name may hold ")" itself, so the last one counts.
            const char* close_paren = nullptr;
            for (ssize_t i = 0; i < size; ++i)
                if (stat[i] == ')')
                    close_paren = stat + i;
            if (!close_paren || close_paren + 4 >= stat + size)
                continue;
            long parent = 0;
            for (const char* c = close_paren + 4; c < stat + size && *c >= '0' && *c <= '9'; ++c)
                parent = parent * 10 + (*c - '0');
            if (parent == self)
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    ::close(dir);
}

[[noreturn]] void exec_child(const KeeperPlan& plan, int exec_error_fd) {
    ::setpgid(0, 0);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 ||
        ::dup2(plan.stderr_fd, 2) < 0)
        ::_exit(127);
    close_all_but({exec_error_fd}, plan.highest_fd);
    int error = 0;
    if (plan.cwd && ::chdir(plan.cwd) != 0)
        error = errno;
    else {
        ::execve(plan.program, plan.argv, plan.envp);
        error = errno;
    }
    write_all(exec_error_fd, &error, sizeof error);
    ::_exit(127);
}

// The keeper is a process of its own between the run and the child: a child subreaper, so every
// process the child starts stays its descendant even after a double fork or `setsid`. It reports
// the child's end, then waits for the run to close the lifeline and kills every descendant that is
// left, including the child itself when the deadline passed. Being a process of its own keeps the
// subreaper role, which covers a whole process, away from the program's other threads and the
// children they start; and when the program dies, the lifeline closes and the keeper still ends
// what the run started.
[[noreturn]] void run_keeper(const KeeperPlan& plan) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &action, nullptr);
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    close_all_but({plan.stdin_fd, plan.stdout_fd, plan.stderr_fd, plan.lifeline_fd, plan.report_fd},
                  plan.highest_fd);

    int exec_error[2];
    if (::pipe2(exec_error, O_CLOEXEC) != 0) {
        KeeperReport report{KeeperReport::exec_failed, errno};
        write_all(plan.report_fd, &report, sizeof report);
        ::_exit(0);
    }
    const pid_t child = ::_Fork();
    if (child == 0)
        exec_child(plan, exec_error[1]);
    const int fork_error = errno;
    ::close(exec_error[1]);
    ::close(plan.stdin_fd);
    ::close(plan.stdout_fd);
    ::close(plan.stderr_fd);
    bool reported = false;
    if (child < 0) {
        KeeperReport report{KeeperReport::exec_failed, fork_error};
        write_all(plan.report_fd, &report, sizeof report);
        reported = true;
    } else {
        int error = 0;
        ssize_t got;
        do {
            got = ::read(exec_error[0], &error, sizeof error);
        } while (got < 0 && errno == EINTR);
        if (got == static_cast<ssize_t>(sizeof error)) {
            KeeperReport report{KeeperReport::exec_failed, error};
            write_all(plan.report_fd, &report, sizeof report);
            reported = true;
        }
    }
    ::close(exec_error[0]);

    const pid_t self = ::getpid();
    // Reaps whatever has ended; the child's end is reported once.
    auto reap = [&]() -> int {
        while (true) {
            int status = 0;
            pid_t got = ::waitpid(-1, &status, WNOHANG);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return got < 0 ? -1 : 0;
            if (got == child && !reported) {
                KeeperReport report{KeeperReport::ended, status};
                write_all(plan.report_fd, &report, sizeof report);
                reported = true;
            }
        }
    };

    int child_fd = child > 0 ? open_pidfd(child) : -1;
    while (true) {
        pollfd fds[2] = {{plan.lifeline_fd, POLLIN, 0}, {child_fd, POLLIN, 0}};
        const nfds_t count = child_fd >= 0 && !reported ? 2 : 1;
        int ready = ::poll(fds, count, child_fd >= 0 || reported ? -1 : 20);
        if (ready < 0 && errno != EINTR)
            break;
        reap();
        if (fds[0].revents) {
            char word = 0;
            ssize_t got = ::read(plan.lifeline_fd, &word, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got == 1 && word == 'L')
                ::_exit(0);
            break;
        }
    }

    // The end: kill every child, reap, and again for the orphans they leave, until none is left.
    // Once the keeper has no child, no descendant is left, as every orphan comes back to it.
    while (true) {
        if (!kill_children_listed(self))
            kill_children_scanned(self);
        if (reap() < 0 && errno == ECHILD)
            break;
        timespec pause{0, 2'000'000};
        ::nanosleep(&pause, nullptr);
    }
    ::_exit(0);
}

}  // namespace

std::optional<fs::path> find_program(std::string_view program, std::string_view path_list) {
    if (program.empty())
        return std::nullopt;
    if (program.find('/') != std::string_view::npos) {
        fs::path path(program);
        if (path.is_absolute() && is_executable_file(path))
            return path;
        return std::nullopt;
    }
    size_t start = 0;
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

std::expected<ChildResult, std::string> run_child(const ChildRequest& request) {
    std::string path_list;
    if (request.path_list)
        path_list = *request.path_list;
    else if (const char* path = std::getenv("PATH"))
        path_list = path;
    auto program = find_program(request.program, path_list);
    if (!program)
        return std::unexpected("cannot find the program " + request.program);

    Pipe in, out, err, lifeline, reports;
    for (Pipe* pipe : {&in, &out, &err, &lifeline, &reports})
        if (auto ok = make_pipe(*pipe); !ok)
            return std::unexpected(ok.error());

    // Everything the keeper and the child use is built before the fork: after it, in a program
    // with other threads, only system calls are safe.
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
    const std::string program_text = program->string();
    const std::string cwd_text = request.cwd ? request.cwd->string() : std::string();
    const KeeperPlan plan{program_text.c_str(),
                          argv.data(),
                          envp.data(),
                          request.cwd ? cwd_text.c_str() : nullptr,
                          in.read.fd,
                          out.write.fd,
                          err.write.fd,
                          lifeline.read.fd,
                          reports.write.fd,
                          highest_descriptor()};

    const pid_t keeper = ::_Fork();
    if (keeper < 0)
        return std::unexpected("cannot start " + program_text + ": " + std::strerror(errno));
    if (keeper == 0)
        run_keeper(plan);
    in.read.reset();
    out.write.reset();
    err.write.reset();
    lifeline.read.reset();
    reports.write.reset();

    const auto clock_now = [&request] {
        return request.steady_now ? request.steady_now() : std::chrono::steady_clock::now();
    };
    const auto deadline = clock_now() + request.timeout;
    // On a clock of the caller's the run looks at it often: its time need not pass as real time.
    const long long longest_wait = request.steady_now ? 10 : 60'000;
    ChildResult result;
    size_t stdin_written = 0;
    if (request.stdin_data.empty())
        in.write.reset();
    else
        ::fcntl(in.write.fd, F_SETFL, O_NONBLOCK);
    bool exited = false;
    int status = 0;
    int start_error = 0;

    // One report from the keeper: the child's wait status, or why it could not start. A keeper
    // that vanished without a report counts as an ended child.
    auto read_report = [&] {
        KeeperReport report{};
        ssize_t got;
        do {
            got = ::read(reports.read.fd, &report, sizeof report);
        } while (got < 0 && errno == EINTR);
        exited = true;
        reports.read.reset();
        if (got != static_cast<ssize_t>(sizeof report)) {
            status = W_EXITCODE(0, SIGKILL);
            return;
        }
        if (report.kind == KeeperReport::exec_failed)
            start_error = report.value;
        else
            status = report.value;
    };

    while (true) {
        std::vector<pollfd> fds;
        if (in.write.fd >= 0)
            fds.push_back({in.write.fd, POLLOUT, 0});
        if (out.read.fd >= 0)
            fds.push_back({out.read.fd, POLLIN, 0});
        if (err.read.fd >= 0)
            fds.push_back({err.read.fd, POLLIN, 0});
        if (reports.read.fd >= 0)
            fds.push_back({reports.read.fd, POLLIN, 0});
        bool pipes_open = in.write.fd >= 0 || out.read.fd >= 0 || err.read.fd >= 0;
        if ((!pipes_open && exited) || start_error)
            break;
        auto now = clock_now();
        if (now >= deadline) {
            result.timed_out = true;
            break;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        int ready = ::poll(fds.data(), fds.size(),
                           static_cast<int>(std::min<long long>(left, longest_wait)));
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
                if ((wrote < 0 && errno != EAGAIN && errno != EINTR) ||
                    stdin_written == request.stdin_data.size())
                    in.write.reset();
            } else if (p.fd == out.read.fd || p.fd == err.read.fd) {
                const bool is_stdout = p.fd == out.read.fd;
                PipeEnd& source = is_stdout ? out.read : err.read;
                std::string& sink = is_stdout ? result.stdout_data : result.stderr_data;
                // One byte beyond the cap is read, to tell output that fills the cap exactly from
                // output that was cut.
                char buffer[65536];
                auto want = std::min(sizeof buffer, request.output_cap + 1 - sink.size());
                ssize_t got = ::read(p.fd, buffer, want);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got > 0)
                    sink.append(buffer, static_cast<size_t>(got));
                const bool over = sink.size() > request.output_cap;
                if (over) {
                    sink.resize(request.output_cap);
                    (is_stdout ? result.stdout_cut : result.stderr_cut) = true;
                }
                // End of file, an error, or past the cap: stop reading; the child's later writes
                // fail.
                if (got <= 0 || over)
                    source.reset();
            } else if (p.fd == reports.read.fd) {
                read_report();
            }
        }
    }
    in.write.reset();
    out.read.reset();
    err.read.reset();
    // Closing the lifeline tells the keeper to end the child (when it still runs) and every
    // process it started; a run that may leave them says so first.
    if (!request.end_leftovers && !result.timed_out && exited) {
        const char let_go = 'L';
        (void)write_quietly(lifeline.write.fd, &let_go, 1);
    }
    lifeline.write.reset();

    // The keeper reaps the killed child at once, unless it is stuck in the kernel (a stalled
    // network mount) and ends only when its I/O returns: give it two seconds, then leave the
    // keeper's reaping to a thread of its own.
    const auto grace_end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!exited && std::chrono::steady_clock::now() < grace_end) {
        pollfd report_fd{reports.read.fd, POLLIN, 0};
        if (::poll(&report_fd, 1, 5) > 0)
            read_report();
    }
    bool keeper_done = false;
    while (!keeper_done && std::chrono::steady_clock::now() < grace_end) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOHANG) == 0 &&
            info.si_pid == keeper)
            keeper_done = true;
        else
            ::poll(nullptr, 0, 2);
    }
    if (!keeper_done)
        std::thread([keeper] {
            int ignored = 0;
            while (::waitpid(keeper, &ignored, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    if (start_error)
        return std::unexpected("cannot start " + program_text + ": " + std::strerror(start_error));
    if (!exited)
        return result;
    if (WIFEXITED(status) && !result.timed_out)
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.term_signal = WTERMSIG(status);
    return result;
}

}  // namespace kivo::base
