#include "desktop/transcription/capture_draft.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace kivo::transcription {

namespace {

using ordered_json = nlohmann::ordered_json;

// As many speaker hints as a record carries.
constexpr std::size_t kMaxSpeakerHints = 10'000;
// A client capture id is a UUID; anything much longer is not one of the page's.
constexpr std::size_t kMaxUuidBytes = 200;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool empty_transcript(std::string_view text) {
    text = trimmed(text);
    return text.empty() || text == "{}";
}

// JSON numbers as the page writes them: whole numbers without a fraction.
ordered_json number(double value) {
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9e15)
        return static_cast<std::int64_t>(value);
    return value;
}

double number_or_zero(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

// The take's lines, each moved by `offset` seconds; blank, "{}" and unreadable lines are left out.
std::vector<ordered_json> shifted_lines(std::string_view jsonl, double offset) {
    std::vector<ordered_json> lines;
    while (!jsonl.empty()) {
        auto end = jsonl.find('\n');
        std::string_view line = trimmed(jsonl.substr(0, end));
        jsonl = end == std::string_view::npos ? std::string_view() : jsonl.substr(end + 1);
        if (empty_transcript(line))
            continue;
        auto parsed = ordered_json::parse(line, nullptr, false);
        if (!parsed.is_object())
            continue;
        if (auto at = parsed.find("at"); at != parsed.end() && at->is_number())
            *at = number(at->get<double>() + offset);
        lines.push_back(std::move(parsed));
    }
    return lines;
}

void add_speaker(ordered_json& speakers, const nlohmann::json& speaker) {
    if (!speaker.is_string() || speaker.get_ref<const std::string&>().empty())
        return;
    for (const auto& known : speakers)
        if (known == speaker)
            return;
    speakers.push_back(speaker.get<std::string>());
}

}  // namespace

std::expected<CaptureDraft, std::string> read_capture_draft(const nlohmann::json& value) {
    const std::string refused = "The capture draft could not be read.";
    if (!value.is_object())
        return std::unexpected(refused);
    auto record = value.find("record");
    if (record == value.end() || !record->is_object())
        return std::unexpected(refused);
    auto uuid = record->find("client_capture_uuid");
    if (uuid == record->end() || !uuid->is_string() ||
        uuid->get_ref<const std::string&>().empty() ||
        uuid->get_ref<const std::string&>().size() > kMaxUuidBytes)
        return std::unexpected(refused);
    CaptureDraft draft;
    draft.uuid = uuid->get<std::string>();
    draft.record = ordered_json::parse(record->dump());
    draft.take_running = value.value("take_running", false);
    draft.take_offset_seconds = number_or_zero(value, "take_offset_seconds");
    draft.has_notes = value.value("has_notes", false);
    return draft;
}

std::optional<ordered_json> complete_capture_draft(const CaptureDraft& draft,
                                                   const std::optional<nlohmann::json>& take,
                                                   std::string_view ended_at) {
    ordered_json record = draft.record;
    std::string transcript;
    if (auto kept = record.find("transcript_jsonl");
        kept != record.end() && kept->is_string() && !empty_transcript(kept->get<std::string>()))
        transcript = std::string(trimmed(kept->get<std::string>()));

    ordered_json speakers = ordered_json::array();
    if (auto known = record.find("speakers"); known != record.end() && known->is_array())
        for (const auto& speaker : *known)
            add_speaker(speakers, speaker);
    double duration = number_or_zero(record, "duration_seconds");
    bool take_diagnostics = false;

    if (take && take->is_object()) {
        auto text = take->find("transcript_jsonl");
        auto lines = shifted_lines(
            text != take->end() && text->is_string() ? text->get_ref<const std::string&>() : "",
            draft.take_offset_seconds);
        for (const auto& line : lines) {
            if (!transcript.empty())
                transcript += '\n';
            transcript += line.dump();
        }
        auto said = take->find("speakers");
        if (said != take->end() && said->is_array() && !said->empty()) {
            for (const auto& speaker : *said)
                add_speaker(speakers, speaker);
        } else {
            for (const auto& line : lines)
                if (auto speaker = line.find("speaker"); speaker != line.end())
                    add_speaker(speakers, *speaker);
        }
        duration += number_or_zero(*take, "duration_seconds");
        if (auto hints = take->find("speaker_hints"); hints != take->end() && hints->is_array()) {
            ordered_json& kept = record["speaker_hints"];
            if (!kept.is_array())
                kept = ordered_json::array();
            for (const auto& hint : *hints) {
                if (kept.size() >= kMaxSpeakerHints || !hint.is_object())
                    break;
                auto moved = ordered_json::parse(hint.dump());
                if (auto at = moved.find("at"); at != moved.end() && at->is_number())
                    *at = number(at->get<double>() + draft.take_offset_seconds);
                kept.push_back(std::move(moved));
            }
            if (kept.empty())
                record.erase("speaker_hints");
        }
        auto diagnostics = take->find("diagnostics");
        take_diagnostics = diagnostics != take->end() && diagnostics->is_object();
    }

    if (transcript.empty()) {
        // The same rule as the page's: a capture that heard nothing keeps its typed notes (or says
        // that it heard nothing); one that never recorded keeps its title as its one line.
        std::string title = record.value("title", std::string());
        if (title.empty() && !draft.has_notes)
            return std::nullopt;
        if (draft.has_notes || record.contains("capture_diagnostics") || take_diagnostics)
            transcript = "{}";
        else
            transcript = ordered_json{{"speaker", "me"}, {"text", title}, {"at", 0}}.dump();
    }
    if (speakers.empty())
        speakers.push_back("me");
    record["transcript_jsonl"] = transcript;
    record["speakers"] = speakers;
    record["duration_seconds"] = number(duration);
    record["ended_at"] = std::string(ended_at);
    return record;
}

}  // namespace kivo::transcription
