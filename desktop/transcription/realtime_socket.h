#pragma once
// The transport of live transcription: one websocket to the realtime speech service per connect,
// carrying the session's short-lived credential in the subprotocol header. The interfaces here keep
// Beast and OpenSSL out of the session code; realtime_socket.cpp holds the Beast implementation.
//
// Everything runs on the capture thread: a send and a wait for the next server message are made
// alternately, while one read stays pending underneath.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/transcription/session_config.h"

namespace kivo::transcription {

inline constexpr std::chrono::milliseconds kSendTimeout{3'000};

enum class MessageKind { Text, Binary, Close, EndOfStream, ReadError };

// One item of the read side: a server message, the peer's close frame, the end of the stream, or
// a read error (`text` holds the message's text or the error).
struct ServerMessage {
    MessageKind kind = MessageKind::Text;
    std::string text;
};

// One open socket: both halves of the connection.
class RealtimeChannel {
  public:
    virtual ~RealtimeChannel() = default;
    // Writes one text message and flushes it within the send time-out; false on any error or when
    // the time-out passes.
    virtual bool send_text(std::string_view message) = 0;
    // An empty ping under the same time-out.
    virtual bool send_ping() = 0;
    // The next item of the read side, waiting at most `wait` (real time); nullopt when nothing
    // came.
    virtual std::optional<ServerMessage> next_message(std::chrono::milliseconds wait) = 0;
    // A close frame without a status code; errors are ignored. Used once, at the end of a
    // recording.
    virtual void close() = 0;
};

struct ConnectError {
    bool timed_out = false;
    // "bad ws url: ...", "bad subprotocol: ..." or "connect: ..."; empty when timed out.
    std::string text;
};

class RealtimeConnector {
  public:
    virtual ~RealtimeConnector() = default;
    // Opens a socket with `config.value` and `config.ws_url`, abandoning it after `timeout`.
    virtual std::expected<std::unique_ptr<RealtimeChannel>, ConnectError> connect(
        const SessionConfig& config, std::chrono::milliseconds timeout) = 0;
};

// The websocket over TCP and, for wss, TLS verified against the system's roots (or the file and
// folder named by SSL_CERT_FILE and SSL_CERT_DIR). Plain ws is accepted only to a loopback host.
struct BeastConnectorOptions {
    std::chrono::milliseconds send_timeout = kSendTimeout;
};
std::unique_ptr<RealtimeConnector> make_beast_connector(BeastConnectorOptions options = {});

// The parts of a realtime URL, for the connector and its tests.
struct RealtimeUrl {
    bool secure = false;
    std::string host;    // without brackets for an IPv6 literal
    std::string port;    // "443" or "80" when the URL names none
    std::string target;  // path and query, "/" when empty
};
// Parses ws:// and wss:// URLs; the error follows "bad ws url: ". Other schemes parse with
// `secure` false and `scheme_ok` false so that they fail at connect, after the subprotocol check.
struct ParsedUrl {
    RealtimeUrl url;
    bool scheme_ok = true;
    std::string scheme;
};
std::expected<ParsedUrl, std::string> parse_realtime_url(std::string_view text);

// "realtime, openai-insecure-api-key." + credential, or the error that follows "bad subprotocol: ".
std::expected<std::string, std::string> subprotocol_header(std::string_view credential);

// True for "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

}  // namespace kivo::transcription
