#include "platform/linux/sudden_end.h"

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kivo::platform {

namespace {

// What a program started again in place finds in its environment: when it was started (seconds of
// the boot-time clock, which no clock change moves) and the processes the run before it left.
constexpr std::string_view kStartedAgainAt = "KIVO_STARTED_AGAIN_AT";
constexpr std::string_view kStartedAgainLeft = "KIVO_STARTED_AGAIN_LEFT";

std::function<bool(const SuddenEnd&)> sudden_end;

long long boot_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<long long>(now.tv_sec);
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

// Starts this program again in this process, with its own command line and environment. Every open
// file closes on the way (the web engine's processes end when their connection does), and the new
// program waits for the processes this one leaves. Returns only when it could not.
void start_again_in_place() {
    try {
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(cmdline)),
                         std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        for (std::size_t at = 0; at < text.size();) {
            auto end = text.find('\0', at);
            if (end == std::string::npos)
                end = text.size();
            args.emplace_back(text, at, end - at);
            at = end + 1;
        }
        if (args.empty())
            return;
        std::vector<std::string> env;
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view each(*entry);
            if (!each.starts_with(std::string(kStartedAgainAt) + "=") &&
                !each.starts_with(std::string(kStartedAgainLeft) + "="))
                env.emplace_back(each);
        }
        env.push_back(std::string(kStartedAgainAt) + "=" + std::to_string(boot_seconds()));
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

// The processes the run before this one left, waited for as they end.
void wait_for_what_was_left() {
    const char* left = std::getenv(std::string(kStartedAgainLeft).c_str());
    auto pids = numbers_in(left ? left : "");
    if (pids.empty())
        return;
    std::thread([pids] {
        for (auto pid : pids)
            while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
            }
    }).detach();
}

extern "C" int on_display_io_error(Display*) {
    run_hook_once({"the display went away", false});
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
        const bool can_start_again = may_start_again();
        if (run_hook_once({why, can_start_again}) && can_start_again) {
            std::fprintf(stderr, "** (%s): ERROR **: %s\n", domain ? domain : g_get_prgname(),
                         message ? message : "");
            start_again_in_place();
        }
    }
    g_log_default_handler(domain, level, message, nullptr);
}

}  // namespace

void watch_sudden_end(std::function<bool(const SuddenEnd&)> hook) {
    sudden_end = std::move(hook);
    wait_for_what_was_left();
    g_log_set_default_handler(&on_log_message, nullptr);
    auto* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display))
        XSetIOErrorHandler(&on_display_io_error);
}

}  // namespace kivo::platform
