/*
 * Turns one JSON message from the speech service into ledger updates, front-end events, log lines
 * and an outcome for the caller. handle_server_event parses the text, has classify_refusal judge
 * it and reports a refusal, then branches on the message type; final transcripts go on to
 * on_completed, which stores the segment or retires the partial. Ledger calls take no lock here,
 * whereas the segment store is locked for its append because another part of the program shares
 * it.
 */
#include "desktop/transcription/server_events.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "desktop/transcription/realtime_text.h"

namespace kivo::transcription {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kCompleted = "conversation.item.input_audio_transcription.completed";
constexpr std::string_view kFailed = "conversation.item.input_audio_transcription.failed";
constexpr std::string_view kDelta = "conversation.item.input_audio_transcription.delta";
constexpr std::size_t kRefusalFieldLimit = 64;

// Matched as substrings of the error's type and code, so a longer code that contains one of these
// also counts as a refusal.
constexpr std::array<std::string_view, 6> kRefusalMarkers{
    "insufficient_quota",  "credit_balance",  "billing_hard_limit",
    "account_deactivated", "invalid_api_key", "authentication_error",
};

// Returns a pointer into the event, valid as long as the event lives, or null when the event or
// its "error" is not an object or the name is absent. A member holding JSON null is still
// returned, so callers check its type.
const Json* error_member(const Json& event, std::string_view name) {
    if (!event.is_object())
        return nullptr;
    auto error = event.find("error");
    if (error == event.end() || !error->is_object())
        return nullptr;
    auto member = error->find(std::string(name));
    if (member == error->end())
        return nullptr;
    return &*member;
}

// The text at "/error/<name>" cut to its first 64 characters, or empty.
std::string refusal_field(const Json& event, std::string_view name) {
    const Json* member = error_member(event, name);
    if (member == nullptr || !member->is_string())
        return {};
    return first_scalar_values(member->get<std::string>(), kRefusalFieldLimit);
}

std::optional<std::string> text_member(const Json& event, const char* name) {
    auto it = event.find(name);
    if (it == event.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::string failed_code(const Json& event) {
    // A code that is present but not a string settles the answer: {"code": 5, "type": "t"} gives
    // "unknown", not "t". The type is consulted when there is no code member at all.
    if (const Json* code = error_member(event, "code"); code != nullptr)
        return code->is_string() ? code->get<std::string>() : std::string("unknown");
    if (const Json* type = error_member(event, "type"); type != nullptr && type->is_string())
        return type->get<std::string>();
    return "unknown";
}

bool contains_refusal_marker(std::string_view text) {
    for (auto marker : kRefusalMarkers) {
        if (text.find(marker) != std::string_view::npos)
            return true;
    }
    return false;
}

void on_completed(const Json& event, const std::optional<std::string>& item_id,
                  ServerEventContext& context) {
    CommitLedger& ledger = context.ledger;
    // The item is released before its completion is recorded, and its summary is read after both
    // calls, so the ledger has to keep the summary beyond the release.
    if (item_id)
        ledger_release(ledger, *item_id);
    const std::string transcript = text_member(event, "transcript").value_or("");
    // The transcript is trimmed before the empty check, so one made up of white space is handled
    // as an empty segment and does not reach the store.
    const std::string text(trim_white_space(transcript));
    std::uint64_t streamed = ledger_completed(ledger, item_id, text);
    std::optional<SegmentSummary> summary;
    if (item_id)
        summary = summary_of(ledger, *item_id);
    const std::string id = item_id.value_or("");
    if (!text.empty()) {
        std::string speaker;
        double at = 0;
        if (summary) {
            speaker = summary->side == kSideCall ? "them" : "me";
            at = summary->start;
        } else {
            // With no summary to give side and start, the side that was louder on the last mixer
            // tick and the arrival time in seconds since the origin stand in. The segment may have
            // been spoken earlier than that.
            speaker = context.call_louder.load() ? "them" : "me";
            at = std::chrono::duration<double>(context.clock.steady_now() - context.origin).count();
        }
        context.events.send("capture-partial",
                            {{"speaker", speaker}, {"text", text}, {"at", at}, {"item_id", id}});
        {
            // The inner scope ends the lock before changed() runs, so the callback can take the
            // same mutex without deadlocking. The counter rises while the lock is held, after the
            // segment is in place.
            std::lock_guard lock(context.segments.mutex);
            context.segments.segments.push_back({speaker, text, at});
            context.segments.appended.fetch_add(1);
        }
        if (context.segments.changed)
            context.segments.changed();
        return;
    }
    if (summary) {
        std::uint64_t level = 0;
        // energy / speech_ms is a mean square, so its root is a level, capped at 1. An energy of
        // 0.1 over 1,000 ms gives sqrt(0.0001) = 0.01, logged as 100. The check above avoids
        // dividing by zero when no speech was measured.
        if (summary->speech_ms > 0)
            level = level_e4(std::min(1.0, std::sqrt(summary->energy / summary->speech_ms)));
        context.events.write_log(
            fmt::format("[capture] empty segment side={} audio_ms={} speech_ms={} level_e4={} "
                        "short={} streamed_chars={}",
                        summary->side == kSideCall ? "them" : "me", summary->samples * 1000 / 24000,
                        summary->speech_ms, level, summary->is_short ? 1 : 0, streamed));
    }
    // Sent even when the item has no summary and nothing was logged, so the front end can drop the
    // partial text it was showing.
    context.events.send("capture-partial-retired", retired_payload(id));
}

}  // namespace

// For log lines: unlike refusal_field it does not shorten the text, and it marks a missing or
// non-text member with "-" instead of an empty string.
std::string error_field(const Json& event, std::string_view name) {
    const Json* member = error_member(event, name);
    if (member == nullptr || !member->is_string())
        return "-";
    return member->get<std::string>();
}

std::string error_summary(const Json& event) {
    return "type=" + error_field(event, "type") + " code=" + error_field(event, "code") +
           " param=" + error_field(event, "param");
}

EventOutcome classify_refusal(const Json& event) {
    if (!event.is_object())
        return EventOutcome::None;
    auto type = text_member(event, "type");
    if (!type)
        return EventOutcome::None;
    if (*type == kCompleted)
        return EventOutcome::Completed;
    // Refusal words count just in these two message types; an "error" member attached to some
    // other event is ignored.
    if (*type != kFailed && *type != "error")
        return EventOutcome::None;
    if (contains_refusal_marker(refusal_field(event, "type")) ||
        contains_refusal_marker(refusal_field(event, "code")))
        return EventOutcome::Refused;
    return EventOutcome::None;
}

std::optional<nlohmann::ordered_json> refusal_payload(const Json& event) {
    if (classify_refusal(event) != EventOutcome::Refused)
        return std::nullopt;
    return nlohmann::ordered_json{{"provider", "openai"},
                                  {"type", refusal_field(event, "type")},
                                  {"code", refusal_field(event, "code")}};
}

// Looks in the message as well as the param, code and type, since an error about the audio buffer
// may name it just in its prose.
bool mentions_input_audio_buffer(const Json& event) {
    for (auto name : {"param", "code", "message", "type"}) {
        const Json* member = error_member(event, name);
        if (member != nullptr && member->is_string() &&
            member->get_ref<const std::string&>().find("input_audio_buffer") != std::string::npos)
            return true;
    }
    return false;
}

// The ledger's side wins when the item is known; call_louder is a fallback guess.
std::string speaker_for_item(const CommitLedger& ledger, const std::string& item_id,
                             bool call_louder) {
    if (auto summary = summary_of(ledger, item_id))
        return summary->side == kSideCall ? "them" : "me";
    return call_louder ? "them" : "me";
}

nlohmann::ordered_json retired_payload(const std::string& item_id) {
    return nlohmann::ordered_json{{"item_id", item_id}};
}

EventOutcome handle_server_event(std::string_view text, ServerEventContext& context) {
    // Parsing with exceptions turned off yields a discarded value for malformed text, so bad input
    // ends in None and does not throw into the caller.
    Json event = Json::parse(text, nullptr, false);
    if (event.is_discarded() || !event.is_object())
        return EventOutcome::None;
    const EventOutcome outcome = classify_refusal(event);
    // Reported before the type is handled, so for a refused segment the front end hears of the
    // refusal first and the retired partial second.
    if (outcome == EventOutcome::Refused) {
        if (auto payload = refusal_payload(event))
            context.events.send("capture-provider-refusal", *payload);
    }
    const auto type = text_member(event, "type");
    const auto item_id = text_member(event, "item_id");
    const std::string id = item_id.value_or("");
    CommitLedger& ledger = context.ledger;
    if (!type)
        return outcome;
    if (*type == "error") {
        context.events.write_log("[capture] realtime error event: " + error_summary(event));
        // An error about the audio buffer is taken as a rejected commit. It carries no item id
        // that is read here, so the oldest pending commit is dropped. A refusal skips this,
        // leaving the pending audio in the ledger.
        if (outcome != EventOutcome::Refused && mentions_input_audio_buffer(event))
            ledger_reject_oldest(ledger);
    } else if (*type == "input_audio_buffer.committed") {
        if (item_id)
            ledger_committed(ledger, *item_id);
    } else if (*type == kDelta) {
        auto delta = text_member(event, "delta");
        // Empty deltas are dropped before they touch the ledger or the front end.
        if (delta && !delta->empty()) {
            ledger_delta(ledger, item_id, *delta);
            context.events.send(
                "capture-partial-delta",
                {{"item_id", id},
                 {"speaker", speaker_for_item(ledger, id, context.call_louder.load())},
                 {"delta", *delta}});
        }
    } else if (*type == kFailed) {
        // The partial text is withdrawn for refused and failed segments alike; what differs below
        // is the ledger.
        context.events.send("capture-partial-retired", retired_payload(id));
        // A refused segment is not marked failed, so it stays outstanding in the ledger and its
        // audio can be sent again. Calling ledger_failed here would count it as lost.
        if (outcome == EventOutcome::Refused) {
            context.events.write_log(
                "[capture] one segment refused for kivo's account — held for replay");
        } else {
            if (item_id)
                ledger_failed(ledger, *item_id);
            context.events.write_log(
                "[capture] transcription failed for one segment (code=" + failed_code(event) + ")");
        }
    } else if (*type == kCompleted) {
        on_completed(event, item_id, context);
    }
    return outcome;
}

}  // namespace kivo::transcription
