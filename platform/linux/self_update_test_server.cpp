/*
 * Gives update tests what they need around the client: keys, signatures and certificates made by
 * running command-line tools, ZIP archives built from a list of entries, and a scripted HTTP or
 * HTTPS server on the loopback address. A tool that fails becomes a std::runtime_error in the
 * helper that ran it. The server has one accepting thread, which starts a worker thread per
 * connection; a worker reads one request, looks up its path and sends one answer. Routes, recorded
 * requests and the worker and client lists are shared between these threads under one mutex.
 */
#include "platform/linux/self_update_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/self_update.h"

extern char** environ;

namespace kivo::platform::testing {

namespace fs = std::filesystem;

int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // The argument array must end in a null pointer. The other pointers borrow from `argv`, which
    // outlives the spawn.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A tool that reads standard input gets end of file at once instead of waiting for someone to
    // type.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so only that error is retried.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives -1, like one that could not be started, so comparing with 0
    // catches both.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // An empty file and one that cannot be opened both give an empty string.
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!archive)
        throw std::runtime_error("zip_open failed");
    for (const auto& entry : entries) {
        zip_int64_t index;
        if (entry.name.ends_with('/')) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
            // `entries` must stay unchanged until then.
            zip_source_t* source =
                zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
            index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        }
        if (index < 0)
            throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(archive));
        // The Unix mode belongs in the upper 16 bits of the attributes: 0100644 is 0x81A4 and is
        // stored as 0x81A40000. A mode of 0 keeps libzip's default.
        if (entry.mode != 0)
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, entry.mode << 16);
    }
    if (zip_close(archive) != 0)
        throw std::runtime_error("zip_close failed");
}

TempFolder::TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "kivo-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so `pattern` holds the real folder name
    // afterwards.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

TestCertificate make_test_certificate(const fs::path& folder) {
    TestCertificate cert{folder / "cert.pem", folder / "key.pem"};
    // -nodes leaves the key unencrypted, so the server can load it without a passphrase. The
    // address is also a subjectAltName because clients connect by IP address, as url() spells it.
    int rc = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", cert.key.string(),
                          "-out", cert.cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1",
                          "-addext", "subjectAltName=IP:127.0.0.1"});
    if (rc != 0)
        throw std::runtime_error("openssl could not make a test certificate");
    return cert;
}

std::string MinisignKeys::configured() const {
    return base64_encode(public_file_text);
}

MinisignKeys make_minisign_keys(const fs::path& folder, const std::string& name) {
    MinisignKeys keys{folder / (name + ".pub"), folder / (name + ".key"), {}};
    if (run_program({"minisign", "-G", "-f", "-W", "-p", keys.public_file.string(), "-s",
                     keys.secret_file.string()}) != 0)
        throw std::runtime_error("minisign could not make a key pair");
    keys.public_file_text = read_file(keys.public_file);
    return keys;
}

std::string minisign_sign(const MinisignKeys& keys, const fs::path& file, bool legacy,
                          const std::string& trusted_comment) {
    fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv{"minisign", "-S",           "-s", keys.secret_file.string(),
                                  "-m",       file.string(),  "-x", sig.string(),
                                  "-t",       trusted_comment};
    // Position 2 is just after -S, which gives "minisign -S -l -s ...".
    if (legacy)
        argv.insert(argv.begin() + 2, "-l");
    if (run_program(argv) != 0)
        throw std::runtime_error("minisign could not sign");
    return read_file(sig);
}

// ---- the server --------------------------------------------------------------------------------

TestUpdateServer::TestUpdateServer(fs::path cert_pem, fs::path key_pem)
    : cert_(std::move(cert_pem)), key_(std::move(key_pem)) {
    if (!cert_.empty()) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_file(ctx, cert_.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("test server: bad certificate");
        // From here on a non-null `tls_` is what selects HTTPS, both in url() and in handle().
        tls_ = ctx;
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then tells which one.
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0)
        throw std::runtime_error("test server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since serve() and its workers use the listener and `tls_` without a lock.
    acceptor_ = std::thread([this] { serve(); });
}

TestUpdateServer::~TestUpdateServer() {
    stopping_ = true;
    stop_signal_.notify_all();
    // Once the acceptor has ended, no client or worker can be added, so the lists below are
    // complete.
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (int fd : clients_)
            ::shutdown(fd, SHUT_RDWR);
    }
    // The shutdown above ends a worker's blocked read. Descriptors are closed only after the
    // joins, so no worker can touch a number that has been reused.
    for (auto& worker : workers_)
        worker.join();
    for (int fd : clients_)
        ::close(fd);
    ::close(listener_);
    if (tls_)
        SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

void TestUpdateServer::set_route(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
}

std::string TestUpdateServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> TestUpdateServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TestUpdateServer::serve() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms limit brings the loop back to check `stopping_` even when nobody connects.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::lock_guard lock(mutex_);
        clients_.push_back(client);
        workers_.emplace_back([this, client] { handle(client); });
    }
}

void TestUpdateServer::handle(int client) {
    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
        SSL_set_fd(ssl, client);
        // A client that rejects the certificate ends here, before its path is recorded, so
        // requests() does not show it.
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            return;
        }
    }
    auto receive = [&](char* buf, int n) {
        return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(client, buf, n, 0));
    };
    // One call may take only part of the data, so the rest is sent in further rounds until nothing
    // is left or the connection fails.
    auto send_all = [&](std::string_view data) {
        while (!data.empty()) {
            int n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                        : static_cast<int>(::send(client, data.data(), data.size(), MSG_NOSIGNAL));
            if (n <= 0)
                return;
            data.remove_prefix(static_cast<size_t>(n));
        }
    };
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        int n = receive(buf, sizeof buf);
        if (n <= 0)
            break;
        request.append(buf, static_cast<size_t>(n));
    }
    std::string path;
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from position 4 give
    // "/a". A request without a space leaves the path empty.
    if (auto sp = request.find(' '); sp != std::string::npos) {
        auto end = request.find(' ', sp + 1);
        path = request.substr(sp + 1, end - sp - 1);
    }
    Route route;
    {
        // The route is copied under the lock, so sending needs no lock and set_route() can replace
        // the entry meanwhile.
        std::lock_guard lock(mutex_);
        requests_.push_back(path);
        auto found = routes_.find(path);
        if (found != routes_.end())
            route = found->second;
        else
            route = Route::answer(404, "not found");
    }
    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " X\r\nContent-Length: " +
                       std::to_string(route.content_length.value_or(route.body.size())) +
                       "\r\nConnection: close\r\n";
    if (route.location)
        head += "Location: " + *route.location + "\r\n";
    head += "\r\n";
    send_all(head);
    // With a body of 10 bytes and a stall after 4, the header still announces 10, so the client
    // keeps waiting for the other 6.
    if (route.stall_after) {
        send_all(std::string_view(route.body).substr(0, *route.stall_after));
        stalling_ = true;
        std::unique_lock lock(mutex_);
        // The wait releases the mutex, so other connections are served during a stall.
        stop_signal_.wait(lock, [this] { return stopping_.load(); });
    } else {
        send_all(route.body);
    }
    if (ssl) {
        // The TLS close notice has to go out before the socket is shut down.
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ::shutdown(client, SHUT_RDWR);
}

}  // namespace kivo::platform::testing
