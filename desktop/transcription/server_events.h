#pragma once
// The realtime speech service's events as this program reads them: the commit acknowledgement,
// partial and final transcripts, failed transcriptions and errors. Each becomes ledger bookkeeping,
// a front-end event (capture-partial-delta, capture-partial, capture-partial-retired,
// capture-provider-refusal), a log line, and for account refusals a signal to the reconnect logic.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/signal/commit_ledger.h"
#include "desktop/transcription/capture_result.h"
#include "desktop/transcription/live_events.h"
#include "platform/clock.h"

namespace kivo::transcription {

// The session's finished segments, shared with the capture engine (which sorts and filters them at
// stop); locked for each append.
struct SegmentStore {
    std::mutex mutex;
    std::vector<TranscriptSegment> segments;
    // How many segments were ever appended, readable without the lock: a reader that polls the
    // segments learns from it alone whether any came since it last looked.
    std::atomic<std::uint64_t> appended{0};
    // Called after each append, outside the lock, on the session's thread; set before it starts.
    std::function<void()> changed;
};

enum class EventOutcome { None, Refused, Completed };

struct ServerEventContext {
    const LiveEvents& events;
    SegmentStore& segments;
    // Set by the mixer tick when the call audio was louder than the microphone on its last tick:
    // the speaker of items whose segment is not (or no longer) known.
    const std::atomic<bool>& call_louder;
    const platform::Clock& clock;
    // The recording's time origin on the monotonic clock.
    std::chrono::steady_clock::time_point origin;
    CommitLedger& ledger;
};

EventOutcome handle_server_event(std::string_view text, ServerEventContext& context);

// Supporting pieces, exposed for tests.
// The text at "/error/<name>", or "-" when it is absent or not a text.
std::string error_field(const nlohmann::json& event, std::string_view name);
// "type=.. code=.. param=..".
std::string error_summary(const nlohmann::json& event);
EventOutcome classify_refusal(const nlohmann::json& event);
// {"provider":"openai","type":..,"code":..} for an account refusal.
std::optional<nlohmann::ordered_json> refusal_payload(const nlohmann::json& event);
bool mentions_input_audio_buffer(const nlohmann::json& event);
std::string speaker_for_item(const CommitLedger& ledger, const std::string& item_id,
                             bool call_louder);
nlohmann::ordered_json retired_payload(const std::string& item_id);

}  // namespace kivo::transcription
