/*
 * Gives live transcription tests a local certificate setup, a clock they control and a link they
 * can step by hand. The certificates are made on first use and reach TLS code through the process
 * environment. A harness step runs the link, whose waits can go through the virtual waiter:
 * messages are awaited in real time, while silence is turned into a jump of the fake clock. Events
 * and log lines emitted on the way collect in the recorder for later checks.
 */
#include "desktop/transcription/realtime_test_support.h"

#include <cstdlib>
#include <mutex>

namespace kivo::transcription::testing {
namespace {

std::filesystem::path make_folder(const char* name) {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string and
    // holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("could not make a temporary folder");
    return pattern;
}

}  // namespace

const TestCertificates& trust_test_authority() {
    // The static initialiser runs once even with concurrent first calls; if it throws, the next
    // call tries again.
    static const TestCertificates certificates = [] {
        auto certs = make_test_certificates(make_folder("kivo-live-ca"));
        setenv("SSL_CERT_FILE", certs.ca_file.c_str(), 1);
        // An inherited certificate directory could otherwise add authorities beside the test one.
        unsetenv("SSL_CERT_DIR");
        return certs;
    }();
    return certificates;
}

RealtimeTestServerOptions tls_server_options() {
    const auto& certs = trust_test_authority();
    RealtimeTestServerOptions options;
    options.cert_file = certs.cert_file;
    options.key_file = certs.key_file;
    return options;
}

std::filesystem::path untrusted_authority() {
    static const std::filesystem::path path =
        make_test_certificates(make_folder("kivo-live-other-ca")).ca_file;
    return path;
}

// Keeps the `name` pointer, not a copy, so the string must outlive this object. The old value is
// copied before setenv, which may invalidate what getenv returned.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name))
        old_ = old;
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_, old_->c_str(), 1);
    else
        unsetenv(name_);
}

// A message returns at once and leaves the virtual clock alone; only a wait without one moves time
// on. A null socket skips straight to the deadline.
std::optional<ServerMessage> VirtualWaiter::wait(RealtimeChannel* socket,
                                                 std::chrono::steady_clock::time_point deadline) {
    if (socket != nullptr) {
        if (!quiet_) {
            if (auto message = socket->next_message(grace_))
                return message;
        } else {
            // Bounded, so that a peer that never quiets cannot hang a test.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < give_up) {
                if (auto message = socket->next_message(std::chrono::milliseconds(5)))
                    return message;
                // Asked only after an empty 5 ms poll, so messages that have already arrived are
                // handed out first.
                if (quiet_()) {
                    // Everything is answered; give what is on the wire a moment to arrive.
                    if (auto message = socket->next_message(grace_))
                        return message;
                    break;
                }
            }
        }
    }
    const auto now = clock_.steady_now();
    if (deadline > now)
        clock_.advance(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    return std::nullopt;
}

// Both callbacks capture this recorder, so it must stay in place for as long as they can be
// called.
LiveEvents EventRecorder::events() {
    return LiveEvents{[this](std::string_view name, const nlohmann::json& payload) {
                          emitted.push_back({std::string(name), payload});
                      },
                      [this](std::string_view line) { log.emplace_back(line); }};
}

std::vector<EventRecord> EventRecorder::named(std::string_view name) const {
    std::vector<EventRecord> out;
    for (const auto& e : emitted) {
        if (e.name == name)
            out.push_back(e);
    }
    return out;
}

std::vector<std::string> EventRecorder::states() const {
    std::vector<std::string> out;
    for (const auto& e : named("capture-state"))
        out.push_back(e.payload.value("state", ""));
    // An event without a "state" key yields an empty string, so the list keeps one entry per
    // event.
    return out;
}

SessionConfig test_session(const std::string& url) {
    SessionConfig config;
    config.value = "ek_test";
    config.model = "gpt-4o-transcribe";
    config.ws_url = url;
    return config;
}

void queue_segment(TranscriptionState& state, float value, std::size_t samples, double start,
                   std::uint8_t side) {
    queue_audio(state.outbox, std::vector<float>(samples, value));
    SegmentSummary marker;
    marker.start = start;
    marker.side = side;
    // 24 samples make one millisecond at 24 kHz, and a remainder is dropped: 2,400 samples of 0.5
    // give 100 ms and an energy of 100 * 0.25 = 25.
    marker.speech_ms = static_cast<std::uint32_t>(samples / 24);
    marker.energy = marker.speech_ms * value * value;
    capture::outbox_push(state.outbox, capture::OutboxItem::commit_item(marker));
}

// Must run before the first iterate(), which dereferences the link.
void LinkHarness::make_link(RealtimeConnector& connector, const std::string& url) {
    link_ = std::make_unique<RealtimeLink>(LinkDeps{connector, clock_, waiter_, recorder_.events(),
                                                    segments_, call_louder_, clock_.steady_now()},
                                           test_session(url));
}

void LinkHarness::iterate() {
    link_->reconnect_if_due(state_);
    link_->after_tick(state_);
    link_->wait_for_tick(state_, clock_.steady_now() + std::chrono::milliseconds(120));
}

bool LinkHarness::iterate_until(const std::function<bool()>& done, int limit) {
    // The condition is tested before each step and once more at the end, so a limit of 0 merely
    // reports it.
    for (int i = 0; i < limit && !done(); ++i)
        iterate();
    return done();
}

std::vector<std::string> LinkHarness::segment_texts() {
    std::lock_guard lock(segments_.mutex);
    std::vector<std::string> out;
    for (const auto& s : segments_.segments)
        out.push_back(s.text);
    return out;
}

}  // namespace kivo::transcription::testing
