/*
 * Turns quit signals into ordinary function calls by way of a pipe. The handler counts the signal
 * and writes its number as one byte; a detached thread blocks on the other end and passes each
 * byte to the callback. Both sides share the write end and the counter.
 */
#include "desktop/shell/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kivo::shell {

namespace {

int signal_pipe_write = -1;
// Counted in the handler itself (a lock-free atomic is safe there).
std::atomic<int> quit_signals_arrived{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void on_quit_signal(int signal) {
    // The handler may interrupt code that is about to read errno, and the write could change it.
    int saved = errno;
    quit_signals_arrived.fetch_add(1);
    auto byte = static_cast<unsigned char>(signal);
    (void)!::write(signal_pipe_write, &byte, 1);
    errno = saved;
}

}  // namespace

std::expected<void, std::string> watch_quit_signals(std::function<void(int signal)> on_signal) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::unexpected(std::string("could not make the signal pipe: ") +
                               std::strerror(errno));
    // Set before any handler is installed, since a signal may arrive right after that.
    signal_pipe_write = ends[1];
    // The watcher lives as long as the process: it ends with it.
    std::thread([read_end = ends[0], on_signal = std::move(on_signal)] {
        for (;;) {
            unsigned char byte = 0;
            auto got = ::read(read_end, &byte, 1);
            if (got == 1)
                on_signal(byte);
            else if (got < 0 && errno == EINTR)
                continue;
            else
                return;
        }
    }).detach();
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kQuitSignals)
        if (::sigaction(signal, &action, nullptr) != 0)
            return std::unexpected(std::string("could not handle a quit signal: ") +
                                   std::strerror(errno));
    return {};
}

bool stop_watching_quit_signals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : kQuitSignals)
        (void)::sigaction(signal, &action, nullptr);
    // Read after the default actions are back: an earlier signal is already counted, even if its
    // byte is still in the pipe, and a later one ends the process.
    return quit_signals_arrived.load() > 0;
}

}  // namespace kivo::shell
