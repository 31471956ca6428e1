#include "desktop/transcription/realtime_test_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

extern char** environ;

namespace kivo::transcription::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

// Runs the tool and waits for it to end, throwing unless it exits with 0. `args` must not be
// empty, as its first entry names the failed command.
void run_openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The spawn call wants a null-terminated array of char pointers. They point into the strings
    // of `argv`, which must not change from here on.
    std::vector<char*> raw;
    for (auto& a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are the child's standard output and error; both are discarded to keep
    // the test log readable.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // `rc` is tested first because `pid` is meaningful only after a successful spawn. A child
    // ended by a signal counts as a failure too.
    if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("openssl " + args.front() + " failed");
}

// Turns base64 into 16-bit samples, low byte first. Invalid base64 gives an empty result, and an
// odd last byte is dropped.
std::vector<std::int16_t> decode_pcm(const std::string& base64) {
    std::vector<unsigned char> bytes(base64.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                            static_cast<int>(base64.size()));
    if (n < 0)
        return {};
    // EVP_DecodeBlock counts padding as decoded zero bytes, so it is taken off here. Four samples
    // are 8 bytes, sent as 12 characters ending in one "="; the call returns 9, and 9 - 1 = 8
    // gives four samples again.
    std::size_t length = static_cast<std::size_t>(n);
    if (base64.ends_with("=="))
        length -= 2;
    else if (base64.ends_with("="))
        length -= 1;
    std::vector<std::int16_t> samples(length / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return samples;
}

// The answers used when no script is set. Commit 3 gets the delta "heard" and the transcript
// "heard 3"; on_message puts the committed event in front of them.
std::vector<std::string> default_script(const CommitInfo& commit) {
    const std::string text = "heard " + std::to_string(commit.number);
    return {
        Json{{"type", "conversation.item.input_audio_transcription.delta"},
             {"item_id", commit.item_id},
             {"delta", "heard"}}
            .dump(),
        Json{{"type", "conversation.item.input_audio_transcription.completed"},
             {"item_id", commit.item_id},
             {"transcript", text}}
            .dump(),
    };
}

// Hides the stream type, so that one list can hold TLS and plain connections.
struct Connection {
    virtual ~Connection() = default;
    virtual void send(std::string text) = 0;
    virtual void drop() = 0;
};

// Owns one server-side stream and sends its messages in order. Each write handler holds a shared
// pointer to the object, so it outlives its removal from the connection list while a write is
// under way.
template <class Ws>
struct WsConnection final : Connection, std::enable_shared_from_this<WsConnection<Ws>> {
    template <class... Args>
    explicit WsConnection(Args&&... args) : ws(std::forward<Args>(args)...) {}

    // The caller has counted the write in `pending` already.
    void send(std::string text) override {
        // Beast allows one write at a time on a stream, so later messages wait here until the
        // handler gets to them.
        queue.push_back(std::move(text));
        if (!writing)
            write_next();
    }
    void write_next() {
        writing = true;
        ws.text(true);
        // The buffer refers to the string at the front of the queue, which therefore stays there
        // until the write ends. Appending to a deque does not move its existing elements.
        ws.async_write(asio::buffer(queue.front()),
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                           self->queue.pop_front();
                           --*self->pending;
                           // After an error the remaining messages are not sent, so their counts
                           // are given back too. With three queued and the first failing, one is
                           // subtracted above and two here, and `pending` does not stay above zero
                           // on their account.
                           if (ec || self->queue.empty()) {
                               if (ec) {
                                   *self->pending -= static_cast<int>(self->queue.size());
                                   self->queue.clear();
                               }
                               self->writing = false;
                               return;
                           }
                           self->write_next();
                       });
    }
    // Closes the TCP connection without a close frame, so the client sees it break off. Pending
    // operations end with an error, and a repeated call does no harm because errors are ignored.
    void drop() override {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    Ws ws;
    // Points at the server's shared counter. The accept loop sets it before serving the
    // connection, because write handlers use it without a null check.
    std::atomic<int>* pending = nullptr;
    std::deque<std::string> queue;
    bool writing = false;
    // Counts from 1 in the order in which upgrades complete; 0 until then.
    int number = 0;
    // Audio received since the last commit or clear on this connection.
    std::vector<std::int16_t> segment;
};

// The subprotocols a client offered, trimmed.
std::vector<std::string> offered(std::string_view header) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Allows `start` to equal the size, so a header ending in a comma yields a last empty piece:
    // "a," gives "a" and "". An empty header gives one empty piece.
    while (start <= header.size()) {
        auto comma = header.find(',', start);
        std::string_view piece = header.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!piece.empty() && piece.front() == ' ')
            piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == ' ')
            piece.remove_suffix(1);
        out.emplace_back(piece);
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return out;
}

}  // namespace

struct RealtimeTestServer::Impl {
    // Everything up to the start of the thread happens on the caller's thread. The port is known
    // by then and does not change, so it can be read without the lock.
    explicit Impl(RealtimeTestServerOptions opts) : options(std::move(opts)), acceptor(ioc) {
        if (options.tls) {
            tls.emplace(ssl::context::tls_server);
            tls->use_certificate_chain_file(options.cert_file.string());
            tls->use_private_key_file(options.key_file.string(), ssl::context::pem);
        }
        // Port 0 lets the system pick a free port, so several servers can run side by side; the
        // chosen one is read back below.
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        // Spawned before the thread starts, since run() would return at once if it found no work.
        asio::co_spawn(ioc, accept_loop(), [](const std::exception_ptr&) {});
        thread = std::thread([this] {
            // An exception leaving a thread's function would terminate the whole test process.
            try {
                ioc.run();
            } catch (const std::exception& e) {
                std::cerr << "realtime test server: " << e.what() << "\n";
            }
        });
    }

    ~Impl() {
        // Posted because sockets and the list may be touched only by the server thread. The join
        // below then makes sure that this thread is finished before the members are destroyed.
        asio::post(ioc, [this] {
            beast::error_code ignored;
            acceptor.close(ignored);
            for (auto& c : connections)
                c->drop();
            connections.clear();
            ioc.stop();
        });
        thread.join();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            // Closing the acceptor in the destructor also shows up as an error here.
            if (ec)
                co_return;
            // The two branches differ only in the stream type, which has to be fixed at compile
            // time. The coroutine receives its own shared pointer and so keeps the connection
            // alive while it runs.
            if (options.tls) {
                auto conn = std::make_shared<
                    WsConnection<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>>(
                    std::move(socket), *tls);
                conn->pending = &pending_writes;
                asio::co_spawn(ioc, serve(conn), [](const std::exception_ptr&) {});
            } else {
                auto conn = std::make_shared<WsConnection<websocket::stream<beast::tcp_stream>>>(
                    std::move(socket));
                conn->pending = &pending_writes;
                asio::co_spawn(ioc, serve(conn), [](const std::exception_ptr&) {});
            }
        }
    }

    template <class Conn>
    asio::awaitable<void> serve(std::shared_ptr<Conn> conn) {
        beast::error_code ec;
        auto& ws = conn->ws;
        // Only a TLS stream has a layer between the websocket and the tcp_stream, and only that
        // one needs this handshake.
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws.next_layer())>, beast::tcp_stream>) {
            co_await ws.next_layer().async_handshake(ssl::stream_base::server,
                                                     asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return;
        }
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // The request is read here rather than by the websocket accept, so that its headers can be
        // checked and a plain HTTP refusal sent.
        co_await http::async_read(ws.next_layer(), buffer, request,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
        const std::string protocols(request[http::field::sec_websocket_protocol]);
        {
            // The lock is confined to this block: held across a co_await, it would stay locked
            // while other work runs on the server thread.
            std::lock_guard lock(mutex);
            last_target = std::string(request.target());
            last_subprotocol = protocols;
        }
        const auto offers = offered(protocols);
        const std::string credential_protocol = "openai-insecure-api-key." + options.credential;
        // Both the fixed name and the credential must be offered; either one alone is refused.
        const bool credential_ok =
            std::find(offers.begin(), offers.end(), "realtime") != offers.end() &&
            std::find(offers.begin(), offers.end(), credential_protocol) != offers.end();
        if (!websocket::is_upgrade(request) || !credential_ok) {
            http::response<http::string_body> refusal{http::status::unauthorized,
                                                      request.version()};
            refusal.body() = "credential refused";
            refusal.prepare_payload();
            // Counted before the answer goes out: a client that has read the refusal must find it
            // counted.
            {
                std::lock_guard lock(mutex);
                ++refused;
                changed.notify_all();
            }
            co_await http::async_write(ws.next_layer(), refusal,
                                       asio::redirect_error(asio::use_awaitable, ec));
            conn->drop();
            co_return;
        }
        if (options.handshake_delay.count() > 0) {
            // A timer suspends only this coroutine, so other connections are still served during
            // the delay.
            asio::steady_timer timer(ioc, options.handshake_delay);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        // Stays empty for None, and the decorator then leaves the header out of the response.
        std::string chosen;
        switch (options.answer) {
            case SubprotocolAnswer::Realtime:
                chosen = "realtime";
                break;
            case SubprotocolAnswer::Credential:
                chosen = credential_protocol;
                break;
            case SubprotocolAnswer::Other:
                chosen = "something-else";
                break;
            case SubprotocolAnswer::None:
                break;
        }
        ws.set_option(
            websocket::stream_base::decorator([chosen](websocket::response_type& response) {
                if (!chosen.empty())
                    response.set(http::field::sec_websocket_protocol, chosen);
            }));
        // Takes the request already read, as the stream has no second one to offer.
        co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
        bool stop;
        {
            std::lock_guard lock(mutex);
            conn->number = ++connection_count;
            ++handshakes;
            // Copied once, so a later set_stop_reading affects only connections that have yet to
            // reach this point.
            stop = stop_reading;
            changed.notify_all();
        }
        // There is no co_await between the count above and this line. A task posted by a test that
        // has seen the count therefore finds the connection in the list.
        connections.push_back(conn);
        // The pointer in `connections` holds the socket open after the coroutine has ended.
        if (stop)
            co_return;  // kept open, never read
        for (;;) {
            beast::flat_buffer message;
            co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                // Only a proper close frame is counted; a connection that breaks off just ends the
                // loop.
                if (ec == websocket::error::closed) {
                    std::lock_guard lock(mutex);
                    ++close_frames;
                    changed.notify_all();
                }
                break;
            }
            on_message(*conn, beast::buffers_to_string(message.data()));
        }
        // Finds nothing if drop_connections has already emptied the list, which is fine.
        std::erase(connections, std::static_pointer_cast<Connection>(conn));
    }

    // Records one client message and works out the replies under the lock, then queues them after
    // releasing it. Types other than append, clear and commit are only recorded.
    template <class Conn>
    void on_message(Conn& conn, std::string text) {
        // With exceptions turned off, invalid JSON gives a value that is not an object, so its
        // type becomes empty below.
        Json event = Json::parse(text, nullptr, false);
        std::vector<std::string> replies;
        {
            std::lock_guard lock(mutex);
            messages.push_back(text);
            const std::string type = event.is_object() ? event.value("type", "") : "";
            if (type == "input_audio_buffer.append") {
                auto pcm = decode_pcm(event.value("audio", ""));
                // Audio is kept twice: `samples` gathers it across connections and is not cut,
                // while `segment` holds what the next commit will take.
                samples.insert(samples.end(), pcm.begin(), pcm.end());
                conn.segment.insert(conn.segment.end(), pcm.begin(), pcm.end());
            } else if (type == "input_audio_buffer.clear") {
                conn.segment.clear();
            } else if (type == "input_audio_buffer.commit") {
                CommitInfo commit;
                commit.connection = conn.number;
                // Numbered across the whole server, so item ids stay distinct even when a client
                // reconnects.
                commit.number = ++commit_count;
                commit.item_id = "item_" + std::to_string(commit.number);
                commit.samples = std::move(conn.segment);
                // A moved-from vector has no guaranteed content, so it is emptied explicitly for
                // the next segment.
                conn.segment.clear();
                commits.push_back(commit);
                if (answer_commits) {
                    replies.push_back(Json{
                        {"type", "input_audio_buffer.committed"},
                        {"item_id",
                         commit.item_id}}.dump());
                    // The script runs with the mutex held, so it must not call a method of the
                    // server that takes the same lock.
                    auto scripted = script ? script(commit) : default_script(commit);
                    replies.insert(replies.end(), scripted.begin(), scripted.end());
                    // Counted before the lock goes, so that the server never looks quiet between
                    // taking a commit and queueing its answers.
                    pending_writes += static_cast<int>(replies.size());
                }
            }
            changed.notify_all();
        }
        for (auto& reply : replies)
            conn.send(std::move(reply));
    }

    RealtimeTestServerOptions options;
    asio::io_context ioc;
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::thread thread;
    // Atomic because writes_pending reads it from other threads without the mutex.
    std::atomic<int> pending_writes{0};
    // Server thread only.
    std::vector<std::shared_ptr<Connection>> connections;

    // Guards the fields below, which are shared between the server thread and the threads that use
    // the server.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    CommitScript script;
    bool answer_commits = true;
    bool stop_reading = false;
    int connection_count = 0;
    int commit_count = 0;
    int handshakes = 0;
    int refused = 0;
    int close_frames = 0;
    std::vector<std::string> messages;
    std::vector<CommitInfo> commits;
    std::vector<std::int16_t> samples;
    std::string last_target;
    std::string last_subprotocol;
};

// Makes a self-signed authority, then a server key with a signing request, then the server
// certificate signed by that authority. The certificates last two days, so they are meant to be
// made afresh, not stored.
TestCertificates make_test_certificates(const std::filesystem::path& dir) {
    TestCertificates certs{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const auto ca_key = dir / "ca.key";
    const auto csr = dir / "server.csr";
    const auto extensions = dir / "server.ext";
    run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", ca_key.string(), "-out", certs.ca_file.string(), "-days", "2",
                 "-subj", "/CN=Kivo Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", certs.key_file.string(), "-out", csr.string(), "-subj",
                 "/CN=127.0.0.1"});
    std::ofstream(extensions)
        << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
    // Signing does not take extensions over from the request by default, so they are passed in a
    // file.
    run_openssl({"x509", "-req", "-in", csr.string(), "-CA", certs.ca_file.string(), "-CAkey",
                 ca_key.string(), "-CAcreateserial", "-out", certs.cert_file.string(), "-days", "2",
                 "-extfile", extensions.string()});
    return certs;
}

RealtimeTestServer::RealtimeTestServer(RealtimeTestServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined where Impl is complete, as unique_ptr needs the full type to delete it.
RealtimeTestServer::~RealtimeTestServer() = default;

std::string RealtimeTestServer::url(std::string_view path) const {
    return std::string(impl_->options.tls ? "wss" : "ws") +
           "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::uint16_t RealtimeTestServer::port() const {
    return impl_->port;
}

// Applies to commits handled after this call; an empty script brings back the default answers.
void RealtimeTestServer::set_commit_script(CommitScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->script = std::move(script);
}

// While this is off, commits are still recorded, but neither the committed event nor scripted
// answers are sent.
void RealtimeTestServer::set_answer_commits(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->answer_commits = on;
}

void RealtimeTestServer::set_stop_reading(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_reading = on;
}

// Returns before anything is sent. The pending count rises only when the posted task runs, so it
// may still be zero right after this call.
void RealtimeTestServer::send_to_all(std::string text) {
    asio::post(impl_->ioc, [impl = impl_.get(), text = std::move(text)] {
        for (auto& c : impl->connections) {
            ++impl->pending_writes;
            c->send(text);
        }
    });
}

// Waits until the server thread has closed the sockets, which is also why the task may refer to
// local variables. Called on the server thread, for instance from a commit script, it would wait
// for itself.
void RealtimeTestServer::drop_connections() {
    std::mutex done_mutex;
    std::condition_variable done_signal;
    bool done = false;
    asio::post(impl_->ioc, [&] {
        for (auto& c : impl_->connections)
            c->drop();
        impl_->connections.clear();
        // Held through the notification, so the waiting caller cannot return and destroy the
        // condition variable while it is being signalled.
        std::lock_guard lock(done_mutex);
        done = true;
        done_signal.notify_all();
    });
    std::unique_lock lock(done_mutex);
    done_signal.wait(lock, [&] { return done; });
}

// Zero means that every reply counted so far has been written or given up after an error.
int RealtimeTestServer::writes_pending() const {
    return impl_->pending_writes.load();
}

int RealtimeTestServer::handshakes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->handshakes;
}
int RealtimeTestServer::refused_handshakes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->refused;
}
int RealtimeTestServer::close_frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->close_frames;
}
// Returns a copy made under the lock, so the caller can go through it while the server goes on
// recording.
std::vector<std::string> RealtimeTestServer::messages() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->messages;
}
std::vector<CommitInfo> RealtimeTestServer::commits() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->commits;
}
std::vector<std::int16_t> RealtimeTestServer::samples() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->samples;
}
std::string RealtimeTestServer::last_target() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_target;
}
std::string RealtimeTestServer::last_subprotocol() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_subprotocol;
}

// Checks the condition every 5 ms, and at least once even with a zero time-out. The mutex is not
// held while `done` runs, so `done` can call the locking getters above.
bool RealtimeTestServer::wait_until(const std::function<bool()>& done,
                                    std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kivo::transcription::testing
