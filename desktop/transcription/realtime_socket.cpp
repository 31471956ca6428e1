/*
 * Opens a client websocket over TCP or TLS and wraps it in a channel whose calls block. The
 * connector checks the URL and credential first, then runs the open_socket coroutine on a new
 * io_context until the Handshake record is done or time is up, and moves the context, TLS context
 * and stream into a BeastChannel. The context has no thread of its own and advances only while a
 * channel call runs it. One read stays pending, so messages that arrive during a send are queued
 * in received_ for next_message. A failed or timed-out send, or a close, sets broken_, after which
 * sends return false at once.
 */
#include "desktop/transcription/realtime_socket.h"

#include <cstdlib>
#include <deque>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kivo::transcription {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Bounds the wait for the peer's answer to a close, and the wait for an aborted send's handler.
constexpr std::chrono::milliseconds kCloseWait{1'000};
constexpr std::size_t kWriteBufferBytes = 64 * 1024;
constexpr std::string_view kPlainWsRefused =
    "connect: ws:// is accepted only for a loopback address; use wss://";

// A variable that is set but empty counts as unset, so load_roots then treats it as if it were not
// there.
const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Runs the context until `done` or `deadline`; false when the deadline came first.
bool run_until(asio::io_context& ioc, const bool& done, Clock::time_point deadline) {
    // `done` is set by a handler that runs inside run_one_until on this same thread, so a plain
    // bool is enough.
    while (!done) {
        // A context that ran out of work is stopped, and running it returns 0 at once until it is
        // restarted.
        if (ioc.stopped())
            ioc.restart();
        // Zero alone does not mean a time-out, as it also comes back when there is no work; the
        // clock decides.
        if (ioc.run_one_until(deadline) == 0 && Clock::now() >= deadline)
            return false;
    }
    return true;
}

template <class Stream>
class BeastChannel final : public RealtimeChannel {
  public:
    // Takes a stream whose handshake is complete. `tls` is null for a plain stream.
    BeastChannel(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<ssl::context> tls,
                 std::unique_ptr<Stream> ws, std::chrono::milliseconds send_timeout)
        : ioc_(std::move(ioc)),
          tls_(std::move(tls)),
          ws_(std::move(ws)),
          send_timeout_(send_timeout) {
        // A client masks what it sends through this buffer and writes each filled buffer on its
        // own: at the default 4 KiB a tick's audio (about 8 KiB) took several writes.
        ws_->write_buffer_bytes(kWriteBufferBytes);
        // This only queues the read; its handler can run no earlier than the first call that runs
        // the context.
        start_read();
    }

    ~BeastChannel() override {
        // Must come before shut_down, which runs the aborted read's handler: with the flag set,
        // that handler neither queues an item nor starts another read.
        closing_ = true;
        shut_down();
    }

    bool send_text(std::string_view message) override {
        ws_->text(true);
        // asio::buffer points at the caller's bytes without copying them, so the call has to wait
        // for the write to end.
        return run_bounded([this, message](auto handler) {
            ws_->async_write(asio::buffer(message.data(), message.size()),
                             [handler](beast::error_code ec, std::size_t) { handler(ec); });
        });
    }

    bool send_ping() override {
        // True means that the ping was written; the pong is not waited for.
        return run_bounded([this](auto handler) {
            ws_->async_ping({}, [handler](beast::error_code ec) { handler(ec); });
        });
    }

    // Items queued during an earlier send are returned at once, without running the context.
    // Otherwise handlers run one by one until a read handler queues something; the deadline is
    // fixed up front, so unrelated handlers do not lengthen the wait.
    std::optional<ServerMessage> next_message(std::chrono::milliseconds wait) override {
        const auto deadline = Clock::now() + wait;
        while (received_.empty()) {
            if (ioc_->stopped())
                ioc_->restart();
            if (ioc_->run_one_until(deadline) == 0) {
                if (Clock::now() >= deadline)
                    break;
                // Nothing left to run (the read side has ended): wait out the time like a read
                // would.
                std::this_thread::sleep_until(deadline);
                break;
            }
        }
        if (received_.empty())
            return std::nullopt;
        ServerMessage message = std::move(received_.front());
        received_.pop_front();
        return message;
    }

    // Does nothing after a failed send or an earlier close. Otherwise it marks the channel broken
    // whether or not the peer answered, so a later send returns false.
    void close() override {
        if (broken_)
            return;
        bool done = false;
        ws_->async_close(websocket::close_reason{}, [&done](beast::error_code) { done = true; });
        if (!run_until(*ioc_, done, Clock::now() + kCloseWait))
            shut_down();
        broken_ = true;
    }

  private:
    // Starts `op`, which calls its handler with the outcome, and waits for it within the send
    // time-out. A write that cannot finish in time leaves the connection unusable: it is shut.
    template <class Op>
    bool run_bounded(Op op) {
        // After a failure the stream is not touched again, since a partly written frame cannot be
        // resumed.
        if (broken_)
            return false;
        bool done = false;
        beast::error_code result;
        op([&done, &result](beast::error_code ec) {
            done = true;
            result = ec;
        });
        // The pending read advances in this loop too, so server messages are taken in while a send
        // is slow.
        if (!run_until(*ioc_, done, Clock::now() + send_timeout_)) {
            broken_ = true;
            shut_down();
            // The aborted handler writes to `done` and `result` in this stack frame, so it gets
            // time to run before the frame goes.
            run_until(*ioc_, done, Clock::now() + kCloseWait);
            return false;
        }
        if (result)
            broken_ = true;
        return !result;
    }

    // Each completed message starts the next read, which keeps exactly one pending. An error
    // queues one last item and ends the chain.
    void start_read() {
        ws_->async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            if (closing_)
                return;
            if (ec) {
                // `closed` means that the peer sent a close frame. The next group means that the
                // connection ended without one; stream_truncated is the TLS form of that.
                if (ec == websocket::error::closed)
                    received_.push_back({MessageKind::Close, {}});
                else if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                         ec == asio::error::connection_reset)
                    received_.push_back({MessageKind::EndOfStream, {}});
                else
                    received_.push_back({MessageKind::ReadError, ec.message()});
                return;
            }
            const MessageKind kind = ws_->got_text() ? MessageKind::Text : MessageKind::Binary;
            received_.push_back({kind, beast::buffers_to_string(buffer_.data())});
            // async_read appends to the buffer, so without this "ab" followed by "cd" would be
            // delivered as "ab" and "abcd".
            buffer_.consume(buffer_.size());
            start_read();
        });
    }

    // Closes the TCP connection under everything and lets the aborted operations finish.
    void shut_down() {
        // Errors are ignored because the socket may be closed already, for instance when the
        // destructor follows a timed-out send.
        beast::error_code ignored;
        beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*ws_).socket().close(ignored);
        if (ioc_->stopped())
            ioc_->restart();
        // Closing only makes the pending operations complete; their handlers still need the
        // context to run. poll runs those that are ready without blocking.
        ioc_->poll();
    }

    // The order of these three matters: members are destroyed in reverse, so the stream goes
    // before the TLS context and io_context it was built on.
    std::unique_ptr<asio::io_context> ioc_;
    std::unique_ptr<ssl::context> tls_;
    std::unique_ptr<Stream> ws_;
    std::chrono::milliseconds send_timeout_;
    beast::flat_buffer buffer_;
    // Filled by the read handler and drained by next_message, both on the calling thread, so no
    // lock is needed.
    std::deque<ServerMessage> received_;
    // Set by failed sends and by close, not by the read handler: items already queued can still be
    // taken.
    bool broken_ = false;
    bool closing_ = false;
};

// Puts back the brackets of an IPv6 literal and leaves out the scheme's default port: "::1" with
// port "7000" gives "[::1]:7000", while a secure "h" with "443" gives "h".
std::string host_header(const RealtimeUrl& url) {
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    const bool default_port = url.port == (url.secure ? "443" : "80");
    return default_port ? host : host + ":" + url.port;
}

// Shared by the connector and the coroutine. `url` is a reference, so the parsed URL must outlive
// it; `done` with an empty `error` means success.
struct Handshake {
    const RealtimeUrl& url;
    std::string subprotocol;
    std::string credential_protocol;
    bool done = false;
    std::string error;
};

// Each network step reports through `ec`, and each return is preceded by finish, which ends the
// connector's wait. The reference parameters must stay alive until the coroutine has ended.
template <class Stream>
asio::awaitable<void> open_socket(Stream& ws, tcp::resolver& resolver, Handshake& h) {
    beast::error_code ec;
    auto finish = [&h](std::string error) {
        h.error = std::move(error);
        h.done = true;
    };
    auto results = co_await resolver.async_resolve(h.url.host, h.url.port,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        finish("connect: " + ec.message());
        co_return;
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
        // Plain ws carries the credential in the clear: only to this computer.
        if (h.url.secure || entry.endpoint().address().is_loopback())
            endpoints.push_back(entry.endpoint());
    }
    // Tells a name without addresses from one whose addresses were all dropped by the loopback
    // rule.
    if (endpoints.empty()) {
        finish(results.empty() ? std::string("connect: could not resolve to any address")
                               : std::string(kPlainWsRefused));
        co_return;
    }
    co_await beast::get_lowest_layer(ws).async_connect(
        endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        finish("connect: " + ec.message());
        co_return;
    }
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        auto& tls = ws.next_layer();
        // Sends the host name in the TLS greeting, so that a server with several certificates can
        // pick the right one.
        if (!SSL_set_tlsext_host_name(tls.native_handle(), h.url.host.c_str())) {
            finish("connect: could not set the TLS server name");
            co_return;
        }
        // Chain verification alone would accept a trusted certificate issued for another host;
        // this also compares its name with ours. It must be set before the handshake.
        tls.set_verify_callback(ssl::host_name_verification(h.url.host));
        co_await tls.async_handshake(ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            finish("connect: " + ec.message());
            co_return;
        }
    }
    ws.set_option(
        websocket::stream_base::decorator([protocol = h.subprotocol](websocket::request_type& req) {
            req.set(http::field::sec_websocket_protocol, protocol);
        }));
    websocket::response_type response;
    co_await ws.async_handshake(response, host_header(h.url), h.url.target,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        finish("connect: " + ec.message());
        co_return;
    }
    // A missing header reads as empty, which matches neither offered protocol.
    const auto chosen = response[http::field::sec_websocket_protocol];
    if (chosen != "realtime" && chosen != h.credential_protocol) {
        finish(chosen.empty() ? "connect: the server accepted no subprotocol"
                              : "connect: the server chose a subprotocol that was not offered");
        co_return;
    }
    // From here the limits come from the deadlines given to run_until, so the stream's own timer
    // is turned off.
    beast::get_lowest_layer(ws).expires_never();
    finish({});
}

class BeastConnector final : public RealtimeConnector {
  public:
    explicit BeastConnector(BeastConnectorOptions options) : options_(options) {}

    // The first failed check decides the error: a bad credential with an https URL reports "bad
    // subprotocol". No network work starts until the checks here have passed.
    std::expected<std::unique_ptr<RealtimeChannel>, ConnectError> connect(
        const SessionConfig& config, std::chrono::milliseconds timeout) override {
        auto parsed = parse_realtime_url(config.ws_url);
        if (!parsed)
            return std::unexpected(ConnectError{false, "bad ws url: " + parsed.error()});
        auto protocol = subprotocol_header(config.value);
        if (!protocol)
            return std::unexpected(ConnectError{false, "bad subprotocol: " + protocol.error()});
        if (!parsed->scheme_ok)
            return std::unexpected(
                ConnectError{false, "connect: URL scheme not supported: " + parsed->scheme});
        // Plain ws carries the credential in the clear: only to this computer, checked before any
        // name is looked up (and again on the resolved addresses).
        if (!parsed->url.secure && !is_loopback_host(parsed->url.host))
            return std::unexpected(ConnectError{false, std::string(kPlainWsRefused)});
        Handshake h{parsed->url, *protocol, "openai-insecure-api-key." + config.value, false, {}};
        if (parsed->url.secure)
            return open<TlsStream>(h, timeout);
        return open<PlainStream>(h, timeout);
    }

  private:
    template <class Stream>
    std::expected<std::unique_ptr<RealtimeChannel>, ConnectError> open(
        Handshake& h, std::chrono::milliseconds timeout) {
        auto ioc = std::make_unique<asio::io_context>(1);
        std::unique_ptr<ssl::context> tls;
        std::unique_ptr<Stream> ws;
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            tls = std::make_unique<ssl::context>(ssl::context::tls_client);
            // Read anew on each connect, so a change to the environment variables takes effect at
            // the next one.
            if (auto error = load_roots(*tls); !error.empty())
                return std::unexpected(ConnectError{false, "connect: " + error});
            tls->set_verify_mode(ssl::verify_peer);
            ws = std::make_unique<Stream>(*ioc, *tls);
        } else {
            ws = std::make_unique<Stream>(*ioc);
        }
        tcp::resolver resolver(*ioc);
        // An exception that escapes the coroutine would leave `done` false and look like a
        // time-out, so it is turned into an error here.
        asio::co_spawn(*ioc, open_socket(*ws, resolver, h),
                       [&h](const std::exception_ptr& failure) {
                           if (failure && !h.done) {
                               h.error = "connect: the connection could not be set up";
                               h.done = true;
                           }
                       });
        if (!run_until(*ioc, h.done, Clock::now() + timeout)) {
            // The coroutine still refers to the resolver, the stream and `h`. Cancelling and
            // closing make its pending step fail, and run() returns once it has ended, before
            // those objects are destroyed.
            resolver.cancel();
            beast::error_code ignored;
            beast::get_lowest_layer(*ws).socket().close(ignored);
            ioc->restart();
            ioc->run();
            return std::unexpected(ConnectError{true, {}});
        }
        if (!h.error.empty())
            return std::unexpected(ConnectError{false, h.error});
        // Moving the pointers leaves the objects where they are, so the stream's references to its
        // contexts still hold.
        return std::make_unique<BeastChannel<Stream>>(std::move(ioc), std::move(tls), std::move(ws),
                                                      options_.send_timeout);
    }

    // The system's trusted roots, or those of SSL_CERT_FILE and SSL_CERT_DIR when either is set.
    static std::string load_roots(ssl::context& tls) {
        // An empty result means success. When both variables are set, both sources are loaded, and
        // the system's roots are not added to them; an unreadable source is an error rather than a
        // reason to fall back.
        beast::error_code ec;
        const char* file = env("SSL_CERT_FILE");
        const char* dir = env("SSL_CERT_DIR");
        if (file == nullptr && dir == nullptr) {
            tls.set_default_verify_paths(ec);
            return ec ? "could not load the system's root certificates: " + ec.message()
                      : std::string();
        }
        if (file != nullptr) {
            tls.load_verify_file(file, ec);
            if (ec)
                return "could not read the certificates of SSL_CERT_FILE: " + ec.message();
        }
        if (dir != nullptr) {
            tls.add_verify_path(dir, ec);
            if (ec)
                return "could not use the certificate folder of SSL_CERT_DIR: " + ec.message();
        }
        return {};
    }

    BeastConnectorOptions options_;
};

}  // namespace

std::unique_ptr<RealtimeConnector> make_beast_connector(BeastConnectorOptions options) {
    return std::make_unique<BeastConnector>(options);
}

}  // namespace kivo::transcription
