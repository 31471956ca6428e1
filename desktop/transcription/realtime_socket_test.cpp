/*
 * Tests URL parsing, the subprotocol header and the loopback rule directly, then drives the
 * connector against a RealtimeTestServer on this machine. The socket tests share a fixture that
 * sets up trust in the test authority once and builds a connector with a short send time-out. They
 * cover refusals before any network use, a full exchange of audio and replies, the subprotocol and
 * certificate checks, and connections that are slow, stalled or dropped. The server works on its
 * own thread, so what it has counted is sometimes waited for.
 */
#include "desktop/transcription/realtime_socket.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/transcription/realtime_messages.h"
#include "desktop/transcription/realtime_test_server.h"
#include "desktop/transcription/realtime_test_support.h"

namespace kivo::transcription {
namespace {

using namespace std::chrono_literals;
using testing::RealtimeTestServer;
using testing::RealtimeTestServerOptions;
using testing::SubprotocolAnswer;

TEST(RealtimeUrl, Parsing) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        const char* port;
        const char* target;
        bool secure;
    };
    // The rows show that scheme and host are lower-cased, a fragment is dropped, IPv6 brackets are
    // removed and a bare query gets a leading slash. Port 99999 fails because ports end at 65535.
    const Case cases[] = {
        {"wss://api.example.com/v1/realtime?intent=transcription", true, "api.example.com", "443",
         "/v1/realtime?intent=transcription", true},
        {"ws://127.0.0.1:8080", true, "127.0.0.1", "8080", "/", false},
        {"WSS://Host.Example:9443/a/b#frag", true, "host.example", "9443", "/a/b", true},
        {"wss://[::1]:7000/x", true, "::1", "7000", "/x", true},
        {"wss://h?x=1", true, "h", "443", "/?x=1", true},
        {"not a url", false, "", "", "", false},
        {"wss://", false, "", "", "", false},
        {"wss://h:99999/", false, "", "", "", false},
        {"wss://[::1/", false, "", "", "", false},
    };
    for (const Case& c : cases) {
        auto parsed = parse_realtime_url(c.url);
        // An assertion rather than an expectation, because the lines below dereference the result.
        ASSERT_EQ(parsed.has_value(), c.ok) << c.url;
        if (!c.ok)
            continue;
        EXPECT_EQ(parsed->url.host, c.host) << c.url;
        EXPECT_EQ(parsed->url.port, c.port) << c.url;
        EXPECT_EQ(parsed->url.target, c.target) << c.url;
        EXPECT_EQ(parsed->url.secure, c.secure) << c.url;
    }
    EXPECT_FALSE(parse_realtime_url("https://h/")->scheme_ok);
}

TEST(RealtimeUrl, SubprotocolAndLoopback) {
    EXPECT_EQ(*subprotocol_header("ek_1"), "realtime, openai-insecure-api-key.ek_1");
    // A tab and bytes above ASCII are accepted; a newline, which would end the header line, and
    // the DEL character are refused.
    EXPECT_TRUE(subprotocol_header("a\tb"));
    EXPECT_TRUE(subprotocol_header("caf\xc3\xa9"));
    EXPECT_FALSE(subprotocol_header("ek\n1"));
    EXPECT_FALSE(subprotocol_header("ek\x7f"));
    for (const char* host : {"localhost", "127.0.0.1", "127.9.8.7", "::1"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    // "::2" and "localhost.example" each resemble a loopback name, so they show that a partial
    // match is not enough.
    for (const char* host : {"example.com", "10.0.0.1", "::2", "localhost.example"})
        EXPECT_FALSE(is_loopback_host(host)) << host;
}

class RealtimeSocketTest : public ::testing::Test {
  protected:
    // A wss connect succeeds only when the server's certificate chains to a loaded root, so trust
    // is arranged before the first test runs.
    static void SetUpTestSuite() { testing::trust_test_authority(); }

    SessionConfig config_for(const std::string& url, std::string credential = "ek_test") {
        SessionConfig config;
        config.value = std::move(credential);
        config.model = "gpt-4o-transcribe";
        config.ws_url = url;
        return config;
    }

    // Well under the default of three seconds, so that the stalled-peer test ends soon.
    std::unique_ptr<RealtimeConnector> connector_ = make_beast_connector({.send_timeout = 300ms});
};

TEST_F(RealtimeSocketTest, RefusedBeforeConnecting) {
    RealtimeTestServer server(testing::tls_server_options());
    struct Case {
        std::string url;
        std::string credential;
        std::string prefix;
    };
    const Case cases[] = {
        {"not a url", "ek_test", "bad ws url: "},
        {server.url(), "ek\ntest", "bad subprotocol: "},
        {"https://127.0.0.1:" + std::to_string(server.port()) + "/", "ek_test", "connect: "},
        // The credential never travels in the clear to another computer.
        {"ws://192.0.2.1:9/", "ek_test", "connect: ws:// is accepted only for a loopback address"},
        {"ws://transcribe.example/", "ek_test", "connect: ws:// is accepted only for a loopback address"},
    };
    for (const Case& c : cases) {
        auto socket = connector_->connect(config_for(c.url, c.credential), 2s);
        ASSERT_FALSE(socket) << c.url;
        EXPECT_FALSE(socket.error().timed_out);
        EXPECT_TRUE(socket.error().text.starts_with(c.prefix)) << socket.error().text;
        EXPECT_EQ(socket.error().text.find("ek_"), std::string::npos)
            << "the credential stays out of errors";
    }
    // The server counts accepted and refused upgrades separately; a sum of zero rules out both.
    EXPECT_EQ(server.handshakes() + server.refused_handshakes(), 0);
}

TEST_F(RealtimeSocketTest, HandshakeCarriesTheCredentialAndPcmArrivesIntact) {
    RealtimeTestServer server(testing::tls_server_options());
    auto socket = connector_->connect(config_for(server.url()), 5s);
    ASSERT_TRUE(socket) << socket.error().text;
    EXPECT_EQ(server.last_subprotocol(), "realtime, openai-insecure-api-key.ek_test");
    EXPECT_EQ(server.last_target(), "/v1/realtime?intent=transcription");

    std::vector<float> audio(48'000);
    // The factor 1.2 takes samples beyond the range of -1 to 1, so values outside full scale make
    // the trip as well.
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.01) * 1.2);
    ASSERT_TRUE((*socket)->send_text(append_message(audio)));
    ASSERT_TRUE((*socket)->send_text(kCommitMessage));
    ASSERT_TRUE((*socket)->send_ping());

    std::vector<std::string> texts;
    // Three replies are due for one commit: committed, delta and completed. The loop gives them up
    // to 200 waits of 50 ms, or ten seconds.
    for (int i = 0; i < 200 && texts.size() < 3; ++i) {
        if (auto message = (*socket)->next_message(50ms)) {
            ASSERT_EQ(message->kind, MessageKind::Text);
            texts.push_back(message->text);
        }
    }
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(texts[0])["type"], "input_audio_buffer.committed");

    const auto pcm = pcm16_from_f32(audio);
    // The append was handled before the commit on the same connection, and the commit's replies
    // have arrived, so the samples are complete here.
    const auto received = server.samples();
    ASSERT_EQ(received.size(), audio.size());
    // The expected bytes hold the low byte first: 0x34 followed by 0x12 makes 0x1234.
    for (std::size_t i = 0; i < received.size(); ++i)
        ASSERT_EQ(received[i], static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8))) << i;

    (*socket)->close();
    // The server counts the close frame on its own thread, possibly after close() has returned,
    // hence the wait.
    EXPECT_TRUE(server.wait_until([&] { return server.close_frames() == 1; }));
    EXPECT_FALSE((*socket)->send_text(kCommitMessage));
}

TEST_F(RealtimeSocketTest, SubprotocolAnswers) {
    struct Case {
        SubprotocolAnswer answer;
        bool ok;
    };
    for (const Case& c :
         {Case{SubprotocolAnswer::Realtime, true}, Case{SubprotocolAnswer::Credential, true},
          Case{SubprotocolAnswer::None, false}, Case{SubprotocolAnswer::Other, false}}) {
        auto options = testing::tls_server_options();
        // The server completes the upgrade in all four cases; the last two fail on the client's
        // own check of the response header.
        options.answer = c.answer;
        RealtimeTestServer server(options);
        auto socket = connector_->connect(config_for(server.url()), 5s);
        EXPECT_EQ(socket.has_value(), c.ok) << static_cast<int>(c.answer);
        if (!socket) {
            EXPECT_TRUE(socket.error().text.starts_with("connect: ")) << socket.error().text;
        }
    }
}

TEST_F(RealtimeSocketTest, WrongCredentialUntrustedServerAndPlainLoopback) {
    RealtimeTestServer server(testing::tls_server_options());
    auto refused = connector_->connect(config_for(server.url(), "ek_other"), 5s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("connect: ")) << refused.error().text;
    // No wait is needed, because the server counts a refusal before it sends the answer.
    EXPECT_EQ(server.refused_handshakes(), 1);

    {
        // Certificate checks stay on: a server whose authority is not trusted is refused.
        testing::ScopedEnv other_roots("SSL_CERT_FILE", testing::untrusted_authority().string());
        // The roots are loaded at each connect, so the changed variable acts on the connector that
        // already exists.
        auto untrusted = connector_->connect(config_for(server.url()), 5s);
        ASSERT_FALSE(untrusted);
        EXPECT_NE(untrusted.error().text.find("certificate verify failed"), std::string::npos)
            << untrusted.error().text;
    }

    RealtimeTestServerOptions plain;
    // Plain ws is accepted here because the server's URL names 127.0.0.1.
    plain.tls = false;
    RealtimeTestServer loopback(plain);
    auto socket = connector_->connect(config_for(loopback.url()), 5s);
    EXPECT_TRUE(socket) << socket.error().text;
}

TEST_F(RealtimeSocketTest, SlowHandshakeTimesOut) {
    auto options = testing::tls_server_options();
    // The server waits after reading the upgrade request and before answering it, far longer than
    // the 200 ms allowed below.
    options.handshake_delay = 3s;
    RealtimeTestServer server(options);
    auto socket = connector_->connect(config_for(server.url()), 200ms);
    ASSERT_FALSE(socket);
    EXPECT_TRUE(socket.error().timed_out);
}

TEST_F(RealtimeSocketTest, SendToAPeerThatStopsReadingFails) {
    RealtimeTestServer server(testing::tls_server_options());
    // Must be set before connecting: the server reads this flag once per connection, right after
    // the upgrade.
    server.set_stop_reading(true);
    auto socket = connector_->connect(config_for(server.url()), 5s);
    ASSERT_TRUE(socket);
    // 48,000 samples are 96,000 bytes of PCM, or 128,000 characters of base64.
    const std::string big = append_message(std::vector<float>(48'000, 0.25f));
    bool failed = false;
    // The first sends can succeed, as the socket buffers on both sides take the data. Once these
    // are full a write stalls and the send time-out makes it fail.
    for (int i = 0; i < 2'000 && !failed; ++i)
        failed = !(*socket)->send_text(big);
    EXPECT_TRUE(failed);
}

TEST_F(RealtimeSocketTest, DroppedConnectionEndsTheStream) {
    RealtimeTestServer server(testing::tls_server_options());
    auto socket = connector_->connect(config_for(server.url()), 5s);
    ASSERT_TRUE(socket);
    // The client may finish its handshake before the server has registered the connection, and
    // dropping too early would find nothing to drop.
    ASSERT_TRUE(server.wait_until([&] { return server.handshakes() == 1; }));
    server.drop_connections();
    std::optional<ServerMessage> message;
    for (int i = 0; i < 100 && !message; ++i)
        message = (*socket)->next_message(50ms);
    ASSERT_TRUE(message);
    // How the loss shows depends on the error the pending read gets, so either kind is accepted.
    EXPECT_TRUE(message->kind == MessageKind::EndOfStream ||
                message->kind == MessageKind::ReadError);
}

}  // namespace
}  // namespace kivo::transcription
