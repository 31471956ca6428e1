#pragma once
// Shared pieces of the live transcription tests: the process's test certificate authority, a
// waiter that runs the link's waits on a virtual clock, and a recorder of events and log lines.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/transcription/live_events.h"
#include "desktop/transcription/realtime_link.h"
#include "desktop/transcription/realtime_test_server.h"
#include "platform/fake/fake_clock.h"

namespace kivo::transcription::testing {

// Makes (once per process) a certificate authority and a server certificate, and points
// SSL_CERT_FILE at the authority.
const TestCertificates& trust_test_authority();
// TLS server options with the test server certificate.
RealtimeTestServerOptions tls_server_options();
// Another authority's certificate, which did not sign the test server's.
std::filesystem::path untrusted_authority();

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Runs the link's waits on a virtual clock. It waits on the socket in real time until a message
// comes or the peer is quiet (by default: nothing for a short grace; with set_quiet, when the
// predicate says the server has answered everything it was sent), then moves the virtual clock to
// the deadline, as if the time had passed without a message.
class VirtualWaiter final : public LinkWaiter {
  public:
    explicit VirtualWaiter(platform::FakeClock& clock,
                           std::chrono::milliseconds grace = std::chrono::milliseconds(60))
        : clock_(clock), grace_(grace) {}
    void set_quiet(std::function<bool()> quiet) { quiet_ = std::move(quiet); }
    std::optional<ServerMessage> wait(RealtimeChannel* socket,
                                      std::chrono::steady_clock::time_point deadline) override;

  private:
    platform::FakeClock& clock_;
    std::chrono::milliseconds grace_;
    std::function<bool()> quiet_;
};

struct EventRecord {
    std::string name;
    nlohmann::json payload;
};

class EventRecorder {
  public:
    LiveEvents events();
    std::vector<EventRecord> emitted;
    std::vector<std::string> log;
    std::vector<EventRecord> named(std::string_view name) const;
    // The states of capture-state events, in order.
    std::vector<std::string> states() const;
    void clear() {
        emitted.clear();
        log.clear();
    }
};

// The credential, model and address the test servers expect.
SessionConfig test_session(const std::string& url);

// One segment of constant audio queued as the segmenter would: its chunks, then its commit marker.
void queue_segment(TranscriptionState& state, float value, std::size_t samples, double start,
                   std::uint8_t side = kSideMic);

// A realtime link on a virtual clock with its session pipeline, driven the way the capture
// session's loop drives it.
class LinkHarness {
  protected:
    void make_link(RealtimeConnector& connector, const std::string& url);
    // One iteration of the session loop around its mixer tick.
    void iterate();
    bool iterate_until(const std::function<bool()>& done, int limit = 100);
    std::vector<std::string> segment_texts();

    platform::FakeClock clock_;
    VirtualWaiter waiter_{clock_};
    EventRecorder recorder_;
    SegmentStore segments_;
    std::atomic<bool> call_louder_{false};
    TranscriptionState state_ = new_transcription_state(24'000, 24'000);
    std::unique_ptr<RealtimeLink> link_;
};

}  // namespace kivo::transcription::testing
