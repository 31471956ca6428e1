// Single instance over a Unix socket. The first process binds "<identifier>.instance" in the
// private runtime folder and serves later launches on a thread of its own, handing each one to the
// main thread; a later process connects, sends its command line and waits for the first one's
// answer ("ok", or "too-large" for a command line over the size limit). A lock file around the
// check-and-bind keeps two processes that start together from both becoming the first.

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "platform/file_lock.h"
#include "platform/linux/linux_platform.h"
#include "platform/process.h"

namespace kivo::platform {

namespace {

constexpr std::size_t kMaxMessage = 256 * 1024;
// Launches served at once; more wait in the listen backlog.
constexpr std::size_t kMaxClients = 32;

constexpr std::string_view kTaken = "ok";
constexpr std::string_view kTooLarge = "too-large";

using SteadyClock = std::chrono::steady_clock;

std::string errno_text() {
    return std::strerror(errno);
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof(address.sun_path))
        return std::unexpected("the socket path " + path.string() + " is too long");
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t wrote = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(wrote));
    }
    return true;
}

int milliseconds_until(SteadyClock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// Reads one short line (without its line feed) before `deadline`; nullopt on time-out or close.
std::optional<std::string> read_answer(int fd, SteadyClock::time_point deadline) {
    std::string line;
    char buffer[256];
    while (line.size() <= 64) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, milliseconds_until(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        line.append(buffer, static_cast<size_t>(got));
        if (auto end = line.find('\n'); end != std::string::npos)
            return line.substr(0, end);
    }
    return std::nullopt;
}

std::optional<SecondLaunch> parse_launch(const std::string& line) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("args") || !message["args"].is_array())
        return std::nullopt;
    SecondLaunch launch;
    for (const auto& arg : message["args"])
        if (arg.is_string())
            launch.args.push_back(arg.get<std::string>());
    if (message.contains("cwd") && message["cwd"].is_string())
        launch.cwd = message["cwd"].get<std::string>();
    return launch;
}

// What happened when a launch tried to hand its command line over.
enum class HandOver { taken, too_large, unanswered, nobody_listens };

// One later launch being served. Its deadline runs from its connection: a client that dribbles
// bytes is cut off then, not kept alive by each byte.
struct Client {
    int fd;
    SteadyClock::time_point deadline;
    std::string received;
    bool refused = false;  // answered "too-large"; the rest is read and dropped until it closes
};

class UnixSingleInstance final : public SingleInstance {
  public:
    UnixSingleInstance(EnvLookup env, std::string identifier, std::chrono::milliseconds deadline)
        : env_(std::move(env)), identifier_(std::move(identifier)), client_deadline_(deadline) {}

    ~UnixSingleInstance() override {
        if (stop_[1] >= 0) {
            char c = 0;
            (void)!::write(stop_[1], &c, 1);
        }
        if (server_.joinable())
            server_.join();
        for (int fd : {stop_[0], stop_[1], listen_fd_})
            if (fd >= 0)
                ::close(fd);
        if (!socket_path_.empty())
            ::unlink(socket_path_.c_str());
    }

    std::expected<InstanceRole, std::string> claim(
        const SecondLaunch& launch, std::function<void(SecondLaunch)> on_second_launch) override {
        std::filesystem::path folder;
        if (auto runtime = env_("XDG_RUNTIME_DIR");
            runtime && std::filesystem::path(*runtime).is_absolute())
            folder = *runtime;
        else if (auto made = private_folder(env_, identifier_); made)
            folder = *made;
        else
            return std::unexpected(made.error());
        auto path = folder / (identifier_ + ".instance");
        auto address = socket_address(path);
        if (!address)
            return std::unexpected(address.error());

        auto lock = FileLock::acquire(folder / (identifier_ + ".instance.lock"));
        if (!lock)
            return std::unexpected(lock.error());

        switch (hand_over(*address, launch)) {
            case HandOver::taken:
                return InstanceRole::handed;
            case HandOver::too_large:
                return InstanceRole::too_large;
            case HandOver::unanswered:
                return InstanceRole::unanswered;
            case HandOver::nobody_listens:
                break;
        }

        // Nobody listens: a socket left by a program that died is removed, anything else is
        // refused.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
                return std::unexpected(path.string() + " is in the way of the instance socket");
            ::unlink(path.c_str());
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return std::unexpected("cannot make the instance socket: " + errno_text());
        mode_t old_mask = ::umask(077);
        int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un));
        ::umask(old_mask);
        if (bound != 0 || ::listen(fd, 64) != 0) {
            std::string error = "cannot listen on " + path.string() + ": " + errno_text();
            ::close(fd);
            return std::unexpected(error);
        }
        if (::pipe2(stop_, O_CLOEXEC) != 0) {
            ::close(fd);
            return std::unexpected("cannot make a pipe: " + errno_text());
        }
        listen_fd_ = fd;
        socket_path_ = path;
        on_second_launch_ = std::move(on_second_launch);
        server_ = std::thread([this] { serve(); });
        return InstanceRole::first;
    }

  private:
    // Sends `launch` to a running instance and reads its answer.
    HandOver hand_over(const sockaddr_un& address, const SecondLaunch& launch) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return HandOver::nobody_listens;
        // A launch waits twice as long as a running instance gives it, so the instance always
        // answers first. A connect to a full backlog blocks; the send time-out bounds it.
        const auto launch_wait = 2 * client_deadline_;
        timeval wait{static_cast<time_t>(launch_wait.count() / 1000),
                     static_cast<suseconds_t>(launch_wait.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        HandOver outcome = HandOver::unanswered;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // Only a refused connection or a missing socket mean that no instance runs.
            if (errno == ECONNREFUSED || errno == ENOENT || errno == ENOTSOCK || errno == EACCES)
                outcome = HandOver::nobody_listens;
        } else {
            nlohmann::json message{{"args", launch.args}, {"cwd", launch.cwd}};
            // A write cut short (the instance refused the size) still leaves its answer to read.
            write_all(fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                              "\n");
            auto answer = read_answer(fd, SteadyClock::now() + launch_wait);
            if (answer == kTaken)
                outcome = HandOver::taken;
            else if (answer == kTooLarge)
                outcome = HandOver::too_large;
        }
        ::close(fd);
        return outcome;
    }

    // Serves later launches side by side, each within its own deadline.
    void serve() {
        std::vector<Client> clients;
        while (true) {
            std::vector<pollfd> fds;
            fds.push_back({stop_[0], POLLIN, 0});
            fds.push_back({listen_fd_, static_cast<short>(clients.size() < kMaxClients ? POLLIN : 0), 0});
            auto next_deadline = SteadyClock::time_point::max();
            for (const Client& client : clients) {
                fds.push_back({client.fd, POLLIN, 0});
                next_deadline = std::min(next_deadline, client.deadline);
            }
            int wait = clients.empty() ? -1 : milliseconds_until(next_deadline);
            int ready = ::poll(fds.data(), fds.size(), wait);
            if (ready < 0 && errno != EINTR)
                break;
            if (fds[0].revents)
                break;
            auto now = SteadyClock::now();
            std::vector<Client> still_open;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                Client& client = clients[i];
                bool open = client.deadline > now;
                if (open && ready > 0 && fds[i + 2].revents)
                    open = read_from(client);
                if (open)
                    still_open.push_back(std::move(client));
                else
                    ::close(client.fd);
            }
            clients = std::move(still_open);
            if (ready > 0 && (fds[1].revents & POLLIN))
                accept_client(clients, now);
        }
        for (const Client& client : clients)
            ::close(client.fd);
    }

    void accept_client(std::vector<Client>& clients, SteadyClock::time_point now) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        // Only the same user may hand over a command line.
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.uid != ::getuid()) {
            ::close(fd);
            return;
        }
        clients.push_back({fd, now + client_deadline_, {}, false});
    }

    // Takes what `client` sent; false when it is done with (answered, closed or broken).
    bool read_from(Client& client) {
        char buffer[16384];
        ssize_t got = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        if (got <= 0)
            return false;
        if (client.refused)
            return true;
        client.received.append(buffer, static_cast<size_t>(got));
        auto end = client.received.find('\n');
        if (end == std::string::npos) {
            if (client.received.size() <= kMaxMessage)
                return true;
            // Too large: answer now and keep draining, so the refusal is read rather than lost
            // to a reset while the launch is still writing.
            write_all(client.fd, std::string(kTooLarge) + "\n");
            ::shutdown(client.fd, SHUT_WR);
            client.refused = true;
            client.received = {};
            return true;
        }
        client.received.resize(std::min(end, kMaxMessage + 1));
        if (client.received.size() > kMaxMessage) {
            write_all(client.fd, std::string(kTooLarge) + "\n");
            return false;
        }
        if (auto launch = parse_launch(client.received)) {
            write_all(client.fd, std::string(kTaken) + "\n");
            deliver(std::move(*launch));
        }
        return false;
    }

    void deliver(SecondLaunch launch) {
        auto* task = new std::function<void()>([this, launch = std::move(launch)]() mutable {
            if (on_second_launch_)
                on_second_launch_(std::move(launch));
        });
        // An idle source of the default context runs on the thread of the main loop.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    EnvLookup env_;
    std::string identifier_;
    std::chrono::milliseconds client_deadline_;
    std::function<void(SecondLaunch)> on_second_launch_;
    std::filesystem::path socket_path_;
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread server_;
};

}  // namespace

std::unique_ptr<SingleInstance> make_unix_single_instance(EnvLookup env, std::string identifier,
                                                          std::chrono::milliseconds client_deadline) {
    return std::make_unique<UnixSingleInstance>(std::move(env), std::move(identifier),
                                                client_deadline);
}

}  // namespace kivo::platform
