#include "platform/linux/sudden_end.h"

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/deep_link.h"

extern char** environ;

namespace kivo::platform {

namespace {

// What a program started again in place finds in its environment: when it was started (seconds of
// the boot-time clock, which no clock change moves), the processes the run before it left, and by
// when (milliseconds of the same clock) the start in place is to be over.
constexpr std::string_view kStartedAgainAt = "KIVO_STARTED_AGAIN_AT";
constexpr std::string_view kStartedAgainLeft = "KIVO_STARTED_AGAIN_LEFT";
constexpr std::string_view kStartedAgainBy = "KIVO_STARTED_AGAIN_BY";
// Those left processes still running this long before that time are killed.
constexpr std::chrono::milliseconds kKillLeftLead{1'000};

// The web engine's fatal errors for a process of its own that ended before it reported its id: a
// page's process killed or crashed while the engine was starting it (the first is WebKitGTK 2.50's
// wording, the second that of earlier releases).
constexpr std::string_view kWebEngineLaunchFailures[] = {"readPIDFromPeer:",
                                                         "Failed to read pid from child process"};

bool is_web_engine_launch_failure(const gchar* message) {
    if (!message)
        return false;
    return std::any_of(std::begin(kWebEngineLaunchFailures), std::end(kWebEngineLaunchFailures),
                       [message](std::string_view failure) {
                           return std::string_view(message).starts_with(failure);
                       });
}

std::function<bool(const SuddenEnd&)> sudden_end;
std::vector<std::string> sudden_end_link_schemes;

long long boot_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

long long boot_seconds() {
    return boot_ms() / 1000;
}

std::vector<long long> numbers_in(std::string_view text) {
    std::vector<long long> numbers;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto part = text.substr(0, comma);
        long long value = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (error == std::errc() && end == part.data() + part.size())
            numbers.push_back(value);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return numbers;
}

// Whether this run may start the program again: not when it was itself started again only a
// moment ago.
bool may_start_again() {
    const char* at = std::getenv(std::string(kStartedAgainAt).c_str());
    auto started = numbers_in(at ? at : "");
    return started.empty() || boot_seconds() - started.front() >= kStartAgainSpacing.count();
}

bool is_link(std::string_view arg) {
    for (const auto& scheme : sudden_end_link_schemes)
        if (is_link_of_scheme(arg, scheme))
            return true;
    return false;
}

bool run_hook_once(const SuddenEnd& end) {
    static std::atomic<bool> ran{false};
    return !ran.exchange(true) && sudden_end && sudden_end(end);
}

// This process's children: the web engine's processes, and the keepers of programs it runs.
std::vector<long long> children() {
    std::vector<long long> found;
    const auto self = static_cast<long long>(::getpid());
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
         it.increment(error)) {
        const auto& entry = *it;
        auto pid = numbers_in(entry.path().filename().string());
        if (pid.size() != 1)
            continue;
        std::ifstream file(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long long parent = 0;
        if (rest >> state >> parent && parent == self)
            found.push_back(pid.front());
    }
    return found;
}

// Marks every open file but the standard three to close when the program starts again: a socket
// still open in the new program would answer its own single-instance check and the web engine's
// processes would never see their connection end.
void close_on_exec() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        auto fd = numbers_in(it->path().filename().string());
        if (fd.size() == 1 && fd.front() > 2)
            ::fcntl(static_cast<int>(fd.front()), F_SETFD, FD_CLOEXEC);
    }
}

// Starts this program again in this process, with its own command line less its links, and its
// environment. Every open file closes on the way (the web engine's processes end when their
// connection does), and the new program waits for the processes this one leaves, until
// `over_by` (boot-time milliseconds). Returns only when it could not.
void start_again_in_place(long long over_by) {
    try {
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(cmdline)),
                         std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        for (std::size_t at = 0; at < text.size();) {
            auto end = text.find('\0', at);
            if (end == std::string::npos)
                end = text.size();
            // A link was handled by the run that was started with it.
            if (args.empty() || !is_link(std::string_view(text).substr(at, end - at)))
                args.emplace_back(text, at, end - at);
            at = end + 1;
        }
        if (args.empty())
            return;
        std::vector<std::string> env;
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view each(*entry);
            if (!each.starts_with(std::string(kStartedAgainAt) + "=") &&
                !each.starts_with(std::string(kStartedAgainLeft) + "=") &&
                !each.starts_with(std::string(kStartedAgainBy) + "="))
                env.emplace_back(each);
        }
        env.push_back(std::string(kStartedAgainAt) + "=" + std::to_string(boot_seconds()));
        env.push_back(std::string(kStartedAgainBy) + "=" + std::to_string(over_by));
        std::string left;
        for (auto pid : children())
            left += (left.empty() ? "" : ",") + std::to_string(pid);
        env.push_back(std::string(kStartedAgainLeft) + "=" + left);

        auto pointers = [](std::vector<std::string>& texts) {
            std::vector<char*> out;
            for (auto& each : texts)
                out.push_back(each.data());
            out.push_back(nullptr);
            return out;
        };
        auto argv = pointers(args);
        auto envp = pointers(env);
        close_on_exec();
        std::fflush(nullptr);
        ::execve("/proc/self/exe", argv.data(), envp.data());
        std::fprintf(stderr, "[kivo] could not start again: %s\n", g_strerror(errno));
    } catch (...) {
        // Out of memory, most likely: the program ends as it would have.
    }
}

// Whether `pid` has ended; reaps it when it has. One that is not (or no longer) a child counts as
// ended.
bool reaped(pid_t pid) {
    for (;;) {
        pid_t got = ::waitpid(pid, nullptr, WNOHANG);
        if (got < 0 && errno == EINTR)
            continue;
        return got != 0;
    }
}

// Waits until every process in `left` has ended or `until` has passed; drops the ended ones.
void wait_until(std::vector<std::pair<pid_t, int>>& left,
                std::chrono::steady_clock::time_point until) {
    for (;;) {
        std::erase_if(left, [](const std::pair<pid_t, int>& each) {
            if (!reaped(each.first))
                return false;
            if (each.second >= 0)
                ::close(each.second);
            return true;
        });
        auto now = std::chrono::steady_clock::now();
        if (left.empty() || now >= until)
            return;
        std::vector<pollfd> watched;
        for (const auto& each : left)
            if (each.second >= 0)
                watched.push_back({each.second, POLLIN, 0});
        // A process without a pidfd is looked at again every 50 ms.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (watched.size() < left.size())
            wait = std::min(wait, std::chrono::milliseconds(50));
        (void)::poll(watched.data(), watched.size(), static_cast<int>(wait.count()));
    }
}

// The processes the run before this one left, waited for (and ended when they take too long)
// before this run's web engine starts.
void wait_for_what_was_left() {
    const char* left = std::getenv(std::string(kStartedAgainLeft).c_str());
    auto pids = numbers_in(left ? left : "");
    if (pids.empty())
        return;
    const char* by = std::getenv(std::string(kStartedAgainBy).c_str());
    auto over_by = numbers_in(by ? by : "");
    auto now = std::chrono::steady_clock::now();
    auto give_up_at =
        now + std::chrono::milliseconds(std::max<long long>(
                  over_by.empty() ? 0 : over_by.front() - boot_ms(), kKillLeftLead.count()));
    std::vector<pid_t> children;
    for (auto pid : pids)
        children.push_back(static_cast<pid_t>(pid));
    auto running = end_children(children, give_up_at - kKillLeftLead, give_up_at);
    if (!running.empty())
        std::fprintf(stderr,
                     "[kivo] %zu process(es) of the run before did not end even when killed; "
                     "starting all the same\n",
                     running.size());
}
extern "C" int on_display_io_error(Display*) {
    run_hook_once({"the display went away", SuddenEndKind::display_lost, false});
    // Xlib ends the program if this returns.
    std::fflush(nullptr);
    std::_Exit(1);
}

// Every message of GLib's log goes on to its default handler, which aborts the program on a fatal
// one; before that, a fatal one runs the hook, and starts the program again when the hook wants it.
extern "C" void on_log_message(const gchar* domain, GLogLevelFlags level, const gchar* message,
                               gpointer) {
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL)) != 0) {
        std::string why = std::string("a fatal error in ") + (domain ? domain : "the program") +
                          ": " + (message ? message : "");
        const long long at = boot_ms();
        const bool launch = is_web_engine_launch_failure(message);
        const bool can_start_again = launch && may_start_again();
        const auto kind = launch ? SuddenEndKind::web_engine_launch : SuddenEndKind::fatal_error;
        if (run_hook_once({why, kind, can_start_again}) && can_start_again) {
            std::fprintf(stderr, "** (%s): ERROR **: %s\n", domain ? domain : g_get_prgname(),
                         message ? message : "");
            start_again_in_place(at + std::chrono::milliseconds(kStartAgainWithin).count());
        }
    }
    g_log_default_handler(domain, level, message, nullptr);
}

}  // namespace

std::vector<pid_t> end_children(const std::vector<pid_t>& children,
                                std::chrono::steady_clock::time_point kill_at,
                                std::chrono::steady_clock::time_point give_up_at) {
    std::vector<std::pair<pid_t, int>> left;
    for (pid_t pid : children)
        left.emplace_back(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    wait_until(left, kill_at);
    for (const auto& each : left)
        ::kill(each.first, SIGKILL);
    wait_until(left, give_up_at);
    std::vector<pid_t> running;
    for (const auto& each : left) {
        running.push_back(each.first);
        if (each.second >= 0)
            ::close(each.second);
    }
    return running;
}

void watch_sudden_end(std::function<bool(const SuddenEnd&)> hook,
                      std::vector<std::string> link_schemes) {
    sudden_end = std::move(hook);
    sudden_end_link_schemes = std::move(link_schemes);
    wait_for_what_was_left();
    g_log_set_default_handler(&on_log_message, nullptr);
    auto* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display))
        XSetIOErrorHandler(&on_display_io_error);
}

}  // namespace kivo::platform
