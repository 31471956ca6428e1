#pragma once
// Test support: a realtime speech service stand-in on 127.0.0.1 speaking the same protocol over
// TLS (or plain ws), and a throwaway certificate authority made with the openssl command.
//
// The server checks the subprotocol credential, decodes every appended chunk back to PCM16, answers
// each commit with input_audio_buffer.committed and whatever the test's commit script returns
// (deltas, completions, failures, error events), and can be told to drop its connections, stop
// reading, stop answering commits, delay its handshake or pick another subprotocol.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::transcription::testing {

struct TestCertificates {
    std::filesystem::path ca_file;    // the authority's certificate: hand it in as SSL_CERT_FILE
    std::filesystem::path cert_file;  // the server's certificate for 127.0.0.1 and localhost
    std::filesystem::path key_file;
};
// Makes a certificate authority and a server certificate signed by it in `dir` (throws when the
// openssl command fails).
TestCertificates make_test_certificates(const std::filesystem::path& dir);

struct CommitInfo {
    int connection = 0;  // 1 for the first accepted socket
    int number = 0;      // 1 for the server's first commit, across connections
    std::string item_id;
    // The PCM16 samples appended since the previous commit or clear on that socket.
    std::vector<std::int16_t> samples;
};

enum class SubprotocolAnswer { Realtime, Credential, None, Other };

struct RealtimeTestServerOptions {
    bool tls = true;
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
    std::string credential = "ek_test";
    SubprotocolAnswer answer = SubprotocolAnswer::Realtime;
    std::chrono::milliseconds handshake_delay{0};
};

class RealtimeTestServer {
  public:
    using CommitScript = std::function<std::vector<std::string>(const CommitInfo&)>;

    explicit RealtimeTestServer(RealtimeTestServerOptions options);
    ~RealtimeTestServer();
    RealtimeTestServer(const RealtimeTestServer&) = delete;
    RealtimeTestServer& operator=(const RealtimeTestServer&) = delete;

    // "wss://127.0.0.1:<port><path>" (ws:// without TLS).
    std::string url(std::string_view path = "/v1/realtime?intent=transcription") const;
    std::uint16_t port() const;

    // The events sent after the acknowledgement of each commit. Default: a delta and a completed
    // transcript "heard <commit number>".
    void set_commit_script(CommitScript script);
    // Off: commits are neither acknowledged nor transcribed.
    void set_answer_commits(bool on);
    // On: sockets accepted from now on are never read after the handshake.
    void set_stop_reading(bool on);
    // Sends `text` on every open socket.
    void send_to_all(std::string text);
    // Closes every open socket's TCP connection without a close frame.
    void drop_connections();

    // Replies queued or being written, across sockets.
    int writes_pending() const;

    int handshakes() const;
    int refused_handshakes() const;
    int close_frames() const;
    // Every text message received, in order, across sockets.
    std::vector<std::string> messages() const;
    std::vector<CommitInfo> commits() const;
    // All PCM16 samples appended, in order, across sockets.
    std::vector<std::int16_t> samples() const;
    // The target and subprotocol header of the last handshake request.
    std::string last_target() const;
    std::string last_subprotocol() const;

    // Waits (real time, at most `timeout`) until `done` holds; false on time-out.
    bool wait_until(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5'000)) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::transcription::testing
