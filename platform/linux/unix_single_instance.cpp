// Single instance over a Unix socket. The first process binds "<identifier>.instance" in the
// private runtime folder and serves later launches on a thread of its own, handing each one to the
// main thread; a later process connects, sends its command line and waits for the first one's
// answer. A lock file around the check-and-bind keeps two processes that start together from both
// becoming the first.

#include <glib.h>

#include <cerrno>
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
constexpr int kAnswerWaitMs = 5000;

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

// Reads one line (without its line feed) within `wait_ms`; nullopt on time-out, close or overflow.
std::optional<std::string> read_line(int fd, int wait_ms) {
    std::string line;
    char buffer[4096];
    while (line.size() <= kMaxMessage) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, wait_ms);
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

class UnixSingleInstance final : public SingleInstance {
  public:
    UnixSingleInstance(EnvLookup env, std::string identifier)
        : env_(std::move(env)), identifier_(std::move(identifier)) {}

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

        if (hand_over(*address, launch))
            return InstanceRole::handed;

        // Nobody answers: a socket left by a program that died is removed, anything else is
        // refused.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
                return std::unexpected(path.string() + " is in the way of the instance socket");
            ::unlink(path.c_str());
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return std::unexpected("cannot make the instance socket: " + errno_text());
        mode_t old_mask = ::umask(077);
        int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un));
        ::umask(old_mask);
        if (bound != 0 || ::listen(fd, 8) != 0) {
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
    // Sends `launch` to a running instance; true when it took it.
    bool hand_over(const sockaddr_un& address, const SecondLaunch& launch) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        bool taken = false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            nlohmann::json message{{"args", launch.args}, {"cwd", launch.cwd}};
            taken = write_all(
                        fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                                "\n") &&
                    read_line(fd, kAnswerWaitMs) == "ok";
        }
        ::close(fd);
        return taken;
    }

    void serve() {
        while (true) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0 || fds[1].revents)
                return;
            int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            serve_one(client);
            ::close(client);
        }
    }

    void serve_one(int client) {
        // Only the same user may hand over a command line.
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.uid != ::getuid())
            return;
        auto line = read_line(client, kAnswerWaitMs);
        if (!line)
            return;
        auto message = nlohmann::json::parse(*line, nullptr, false);
        SecondLaunch launch;
        if (!message.is_object() || !message.contains("args") || !message["args"].is_array())
            return;
        for (const auto& arg : message["args"])
            if (arg.is_string())
                launch.args.push_back(arg.get<std::string>());
        if (message.contains("cwd") && message["cwd"].is_string())
            launch.cwd = message["cwd"].get<std::string>();
        write_all(client, "ok\n");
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
    std::function<void(SecondLaunch)> on_second_launch_;
    std::filesystem::path socket_path_;
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread server_;
};

}  // namespace

std::unique_ptr<SingleInstance> make_unix_single_instance(EnvLookup env, std::string identifier) {
    return std::make_unique<UnixSingleInstance>(std::move(env), std::move(identifier));
}

}  // namespace kivo::platform
