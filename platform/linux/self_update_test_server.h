#pragma once
// Test helpers for the self-update service: a small HTTP/HTTPS server on 127.0.0.1 with scripted
// routes (a stall, a redirect, a status), a test certificate made with the openssl tool, and
// minisign key pairs and signatures made with the minisign tool.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivo::platform::testing {

// Runs a program (no shell) and returns its exit status; stdout and stderr are discarded.
int run_program(const std::vector<std::string>& argv);

struct Route {
    int status = 200;
    std::string body;
    std::optional<std::string> location;  // a redirect target
    // Send only this many bytes of the body, then hold the connection open until the server stops.
    std::optional<std::size_t> stall_after;
    // Announce this Content-Length instead of the body's.
    std::optional<std::uint64_t> content_length;

    static Route ok(std::string body) { return with(200, std::move(body)); }
    static Route answer(int code, std::string body) { return with(code, std::move(body)); }
    static Route redirect(std::string to) {
        Route r = with(302, "");
        r.location = std::move(to);
        return r;
    }
    static Route stall(std::string body, std::size_t after) {
        Route r = with(200, std::move(body));
        r.stall_after = after;
        return r;
    }
    static Route announcing(std::string body, std::uint64_t length) {
        Route r = with(200, std::move(body));
        r.content_length = length;
        return r;
    }

  private:
    static Route with(int code, std::string body) {
        Route r;
        r.status = code;
        r.body = std::move(body);
        return r;
    }
};

class TestUpdateServer {
  public:
    // Plain HTTP when `cert_pem` is empty, else HTTPS with that certificate and key.
    explicit TestUpdateServer(std::filesystem::path cert_pem = {},
                              std::filesystem::path key_pem = {});
    ~TestUpdateServer();
    TestUpdateServer(const TestUpdateServer&) = delete;

    void set_route(const std::string& path, Route route);
    std::string url(const std::string& path) const;
    // Paths requested so far, in order.
    std::vector<std::string> requests() const;
    // True once a stalled route holds a connection open.
    bool stalling() const { return stalling_.load(); }

  private:
    void serve();
    void handle(int client);

    std::filesystem::path cert_, key_;
    void* tls_ = nullptr;  // SSL_CTX*
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stalling_{false};
    mutable std::mutex mutex_;
    std::condition_variable stop_signal_;
    std::map<std::string, Route> routes_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
    std::vector<int> clients_;
    std::thread acceptor_;
};

// A self-signed certificate for 127.0.0.1 (also the trust anchor to hand to the client).
struct TestCertificate {
    std::filesystem::path cert, key;
};
TestCertificate make_test_certificate(const std::filesystem::path& folder);

// A minisign key pair without a password, made with the minisign tool.
struct MinisignKeys {
    std::filesystem::path public_file, secret_file;
    std::string public_file_text;
    // The configured form: base64 of the public-key file's text.
    std::string configured() const;
};
MinisignKeys make_minisign_keys(const std::filesystem::path& folder, const std::string& name);

// Signs `file` with the minisign tool and returns the signature file's text.
std::string minisign_sign(const MinisignKeys& keys, const std::filesystem::path& file, bool legacy,
                          const std::string& trusted_comment = "kivo test release");

// A fresh temporary folder, removed with the object.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Writes a ZIP archive. A name ending in "/" is a folder; `mode` holds the Unix type and permission
// bits (0 for none, S_IFLNK | 0777 for a link whose target is `data`).
struct ZipEntry {
    std::string name;
    std::string data;
    unsigned mode = 0100644;
};
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kivo::platform::testing
