/*
 * Turns the page's mirror messages into a kept draft of an unsaved capture, and later turns that
 * draft into the record to store. A message passes through read_capture_draft, which checks the
 * parts against tables of expected kinds and yields an update, then through apply_capture_draft,
 * which runs its checks before it writes to the draft. A message that names its capture but cannot
 * be read still comes out as an update, so that applying it can mark the draft.
 * complete_capture_draft then joins typed notes, finished takes and the running take into one
 * ordered record, leaving the draft itself unchanged.
 */
#include "desktop/transcription/capture_draft.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "base/unicode_text.h"

namespace kivo::transcription {

namespace {

using ordered_json = nlohmann::ordered_json;

// As many speaker hints as a record carries.
constexpr std::size_t kMaxSpeakerHints = 10'000;
// A client capture id is a UUID; anything much longer is not one of the page's.
constexpr std::size_t kMaxUuidBytes = 200;

// Line feeds are not stripped: shifted_lines has already split on them. The result is a view into
// the caller's text, so that text must outlive it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Without what JavaScript's String.prototype.trim removes at either end: the Unicode White_Space
// characters but U+0085, and U+FEFF.
std::string_view js_trimmed(std::string_view text) {
    auto trims = [](char32_t c) { return c == 0xFEFF || (c != 0x85 && base::is_unicode_white_space(c)); };
    while (!text.empty()) {
        auto first = base::decode_at(text, 0);
        if (!trims(first.c))
            break;
        text.remove_prefix(first.length);
    }
    while (!text.empty()) {
        // Steps back to the start of the last character, so that a multi-byte one such as U+3000
        // is decoded and removed whole, not byte by byte.
        std::size_t start = base::previous_char_start(text, text.size());
        if (!trims(base::decode_at(text, start).c))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// "{}" is how a transcript says that nothing was heard; complete_capture_draft writes the same
// mark, so it must be recognised here and never joined to real lines.
bool empty_transcript(std::string_view text) {
    text = trimmed(text);
    return text.empty() || text == "{}";
}

// JSON numbers as the page writes them: whole numbers without a fraction.
ordered_json number(double value) {
    // Below 9e15 a double holds whole numbers exactly, so the cast loses nothing: 34.0 is written
    // as 34, while 32.5 stays as it is.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9e15)
        return static_cast<std::int64_t>(value);
    return value;
}

// A missing field or one of another kind counts as 0, so durations can be added without checking
// them first.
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
        // The last line may lack a line feed: substr(0, npos) has then taken all that was left,
        // and the empty view ends the loop.
        jsonl = end == std::string_view::npos ? std::string_view() : jsonl.substr(end + 1);
        if (empty_transcript(line))
            continue;
        // With exceptions turned off, a line that does not parse comes back as a discarded value,
        // which is not an object, so one bad line costs itself and not the take.
        auto parsed = ordered_json::parse(line, nullptr, false);
        if (!parsed.is_object())
            continue;
        // With an offset of 30, a line at 2.5 moves to 32.5 and one at 4 to 34. A line without a
        // numeric "at" is kept unmoved.
        if (auto at = parsed.find("at"); at != parsed.end() && at->is_number())
            *at = number(at->get<double>() + offset);
        lines.push_back(std::move(parsed));
    }
    return lines;
}

// Adds a name once, in order of first appearance; empty names and values that are not text are
// passed over.
void add_speaker(ordered_json& speakers, const nlohmann::json& speaker) {
    if (!speaker.is_string() || speaker.get_ref<const std::string&>().empty())
        return;
    for (const auto& known : speakers)
        if (known == speaker)
            return;
    speakers.push_back(speaker.get<std::string>());
}

}  // namespace

namespace {

// What a field of the record, or a part of a message, must hold.
enum class Kind { text, number, flag, list, texts, object, objects, whole };

// One row of a table for wrong_field. A row fixes the kind of a key that is there, not that it
// must be there.
struct Field {
    std::string_view key;
    Kind kind;
};

// The record's fields as the page writes them; others are kept as they come.
constexpr Field kRecordFields[] = {
    {"client_capture_uuid", Kind::text}, {"kind", Kind::text},
    {"visibility", Kind::text},          {"attendees", Kind::list},
    {"title", Kind::text},               {"transcript_jsonl", Kind::text},
    {"speakers", Kind::texts},           {"duration_seconds", Kind::number},
    {"started_at", Kind::text},          {"ended_at", Kind::text},
    {"meeting_id", Kind::text},          {"stays_private", Kind::flag},
    {"joins_shared", Kind::flag},        {"audience_key", Kind::text},
    {"notes", Kind::text},               {"meeting_template_id", Kind::text},
    {"speaker_hints", Kind::objects},    {"capture_diagnostics", Kind::object},
    {"owner_user_id", Kind::text},       {"owner_session", Kind::text},
};

// Their order matters when several parts are wrong: the refusal names the one listed first here.
constexpr Field kMessageParts[] = {
    {"uuid", Kind::text},          {"gone", Kind::flag},         {"delivered", Kind::flag},
    {"head", Kind::object},        {"notes", Kind::text},        {"notes_edit", Kind::object},
    {"notes_at", Kind::text},      {"takes_from", Kind::whole},  {"takes", Kind::texts},
    {"take_running", Kind::flag},  {"take_offset_seconds", Kind::number},
};

constexpr Field kNotesEditParts[] = {
    {"from", Kind::whole}, {"to", Kind::whole}, {"text", Kind::text}};

// Tells whether a value has the given kind. The list kinds accept an empty list, since all_of is
// true for it.
bool holds(const nlohmann::json& value, Kind kind) {
    auto all = [&value](auto test) {
        return value.is_array() && std::all_of(value.begin(), value.end(), test);
    };
    switch (kind) {
        case Kind::text:
            return value.is_string();
        case Kind::number:
            return value.is_number() && std::isfinite(value.get<double>());
        case Kind::flag:
            return value.is_boolean();
        case Kind::list:
            return value.is_array();
        case Kind::texts:
            return all([](const nlohmann::json& item) { return item.is_string(); });
        case Kind::object:
            return value.is_object();
        case Kind::objects:
            return all([](const nlohmann::json& item) { return item.is_object(); });
        case Kind::whole:
            // A fraction is refused even when it is 1.0, since it is not stored as an integer. An
            // unsigned value too large for int64 turns negative in the conversion and is refused
            // as well.
            return value.is_number_integer() && value.get<std::int64_t>() >= 0;
    }
    return false;
}

// These words end the sentence built in wrong_field, as in: "title" is not text.
std::string_view kind_words(Kind kind) {
    switch (kind) {
        case Kind::text:
            return "text";
        case Kind::number:
            return "a number";
        case Kind::flag:
            return "true or false";
        case Kind::list:
            return "a list";
        case Kind::texts:
            return "a list of texts";
        case Kind::object:
            return "an object";
        case Kind::objects:
            return "a list of objects";
        case Kind::whole:
            return "a whole number";
    }
    return "";
}

// The reason comes without a full stop, which is added here.
std::string refusal(std::string_view reason) {
    return "The capture draft could not be read: " + std::string(reason) + ".";
}

// The first of `fields` that `object` holds with the wrong kind, as a refusal.
std::optional<std::string> wrong_field(const nlohmann::json& object, std::span<const Field> fields) {
    for (const Field& field : fields) {
        // An absent field passes, as parts are left out when unchanged. Callers that need a field
        // must test for it themselves.
        auto it = object.find(field.key);
        if (it != object.end() && !holds(*it, field.kind))
            return refusal("\"" + std::string(field.key) + "\" is not " +
                           std::string(kind_words(field.kind)));
    }
    return std::nullopt;
}

}  // namespace

namespace {

// Every part of a message but its capture's id, read into `update`.
std::expected<void, std::string> read_parts(const nlohmann::json& value,
                                            CaptureDraftUpdate& update) {
    // This has to come first: the reads below use get and get_ref, which throw on a value of the
    // wrong kind.
    if (auto wrong = wrong_field(value, kMessageParts))
        return std::unexpected(*wrong);
    update.gone = value.value("gone", false);
    // A "gone" message ends here; its other parts have had their kinds checked but are not read.
    if (update.gone) {
        update.delivered = value.value("delivered", false);
        return {};
    }
    if (auto head = value.find("head"); head != value.end()) {
        if (auto wrong = wrong_field(*head, kRecordFields))
            return std::unexpected(*wrong);
        // A head without the id is accepted, since complete_capture_draft writes the draft's own
        // id into the record.
        auto named = head->find("client_capture_uuid");
        if (named != head->end() && named->get_ref<const std::string&>() != update.uuid)
            return std::unexpected(refusal("its record names another capture"));
        update.head = *head;
        // The transcript is rebuilt from the takes on completion, so a copy in the head would be a
        // second source for the same lines.
        update.head->erase("transcript_jsonl");
        // The notes travel apart, as the notes field holds them.
        update.head->erase("notes");
    }
    auto notes = value.find("notes");
    auto edit = value.find("notes_edit");
    if (notes != value.end() && edit != value.end())
        return std::unexpected(refusal("\"notes\" and \"notes_edit\" do not come together"));
    if (notes != value.end()) {
        // A JSON value built in memory can hold broken UTF-8. Notes placed as a line are later
        // written with dump, which by default throws on it.
        if (!base::is_valid_utf8(notes->get_ref<const std::string&>()))
            return std::unexpected(refusal("\"notes\" is not text"));
        update.notes = notes->get<std::string>();
    }
    if (edit != value.end()) {
        if (auto wrong = wrong_field(*edit, kNotesEditParts))
            return std::unexpected(*wrong);
        auto from = edit->find("from");
        auto to = edit->find("to");
        auto text = edit->find("text");
        // The kind check lets missing parts through, so all three must be found before they are
        // dereferenced below.
        if (from == edit->end() || to == edit->end() || text == edit->end())
            return std::unexpected(refusal("\"notes_edit\" needs \"from\", \"to\" and \"text\""));
        if (!base::is_valid_utf8(text->get_ref<const std::string&>()))
            return std::unexpected(refusal("\"text\" is not text"));
        // The range is not judged here, because the kept notes are unknown at this point;
        // apply_capture_draft refuses an edit that does not fit them.
        update.notes_edit = NotesEdit{from->get<std::size_t>(), to->get<std::size_t>(),
                                      text->get<std::string>()};
    }
    if (auto at = value.find("notes_at"); at != value.end()) {
        const auto& place = at->get_ref<const std::string&>();
        if (place != "notes" && place != "line")
            return std::unexpected(refusal("\"notes_at\" is neither \"notes\" nor \"line\""));
        update.notes_at = place == "notes" ? NotesPlace::field : NotesPlace::line;
    }
    auto from = value.find("takes_from");
    auto takes = value.find("takes");
    // True when exactly one of the two is there. An empty "takes" with a "takes_from" of 1 is
    // valid and keeps just the first take.
    if ((from == value.end()) != (takes == value.end()))
        return std::unexpected(refusal("\"takes\" and \"takes_from\" come together"));
    if (from != value.end()) {
        update.takes_from = from->get<std::size_t>();
        update.takes = takes->get<std::vector<std::string>>();
    }
    if (auto running = value.find("take_running"); running != value.end())
        update.take_running = running->get<bool>();
    // A negative offset becomes 0, so a take's lines are never moved back before their own times.
    if (auto offset = value.find("take_offset_seconds"); offset != value.end())
        update.take_offset_seconds = std::max(0.0, offset->get<double>());
    return {};
}

}  // namespace

// Fails outright only while the capture is unknown, as no draft could then be marked. Once the id
// is read, a bad part gives an update with `refused` set, and the caller must still apply it for
// the draft to stop taking note edits.
std::expected<CaptureDraftUpdate, std::string> read_capture_draft(const nlohmann::json& value) {
    if (!value.is_object())
        return std::unexpected(refusal("it is not an object"));
    auto uuid = value.find("uuid");
    if (uuid != value.end() && !uuid->is_string())
        return std::unexpected(refusal("\"uuid\" is not text"));
    // The kind was checked just above, so get_ref cannot throw here. The limit is in bytes: 200
    // pass, 201 do not.
    if (uuid == value.end() || uuid->get_ref<const std::string&>().empty() ||
        uuid->get_ref<const std::string&>().size() > kMaxUuidBytes)
        return std::unexpected(refusal("it names no capture"));
    CaptureDraftUpdate update;
    update.uuid = uuid->get<std::string>();
    if (auto read = read_parts(value, update); !read) {
        // Refused as a whole: none of what was read is applied.
        CaptureDraftUpdate refused;
        // Only the id and the sentence go on; parts read before the bad one stay behind in
        // `update`.
        refused.uuid = std::move(update.uuid);
        refused.refused = read.error();
        return refused;
    }
    return update;
}

// The reverse of read_capture_draft. Unset parts are left out, not written as null, because null
// would be refused as the wrong kind when read back.
nlohmann::json capture_draft_message(const CaptureDraftUpdate& update) {
    nlohmann::json message{{"uuid", update.uuid}};
    if (update.gone) {
        message["gone"] = true;
        if (update.delivered)
            message["delivered"] = true;
        return message;
    }
    if (update.head)
        message["head"] = *update.head;
    if (update.notes)
        message["notes"] = *update.notes;
    if (update.notes_edit)
        message["notes_edit"] = {{"from", update.notes_edit->from},
                                 {"to", update.notes_edit->to},
                                 {"text", update.notes_edit->text}};
    if (update.notes_at)
        message["notes_at"] = *update.notes_at == NotesPlace::field ? "notes" : "line";
    // "takes" is written even when empty: the reader refuses one without the other, and an empty
    // list still drops the takes kept from that place on.
    if (update.takes_from) {
        message["takes_from"] = *update.takes_from;
        message["takes"] = update.takes;
    }
    if (update.take_running)
        message["take_running"] = *update.take_running;
    if (update.take_offset_seconds)
        message["take_offset_seconds"] = *update.take_offset_seconds;
    return message;
}

// Works in two halves: the checks, then the writes, which cannot refuse. A new check belongs in
// the first half, before the notes edit, or a refused message would leave the draft partly
// changed.
std::expected<void, std::string> apply_capture_draft(CaptureDraft& draft, bool first,
                                                     CaptureDraftUpdate update) {
    // Every refusal leaves through here, so that none forgets the mark. A first message has no
    // kept notes to protect, so its draft is left untouched.
    auto refused = [&draft, first](std::string sentence) {
        if (!first)
            draft.awaits_whole_notes = true;
        return std::unexpected(std::move(sentence));
    };
    auto refuse = [&refused](std::string_view reason) { return refused(refusal(reason)); };
    if (update.refused)
        return refused(std::move(*update.refused));
    if (first && !update.head)
        return refuse("its first part has no record");
    if (first && !update.notes)
        return refuse("its first part has no notes");
    // With two takes kept, 2 appends, 1 replaces from the second on, and 5 would leave a hole and
    // is refused. A first message must start at 0.
    if (update.takes_from && *update.takes_from > (first ? 0 : draft.takes.size()))
        return refuse("its takes do not follow on from those kept");
    // The edit's positions count from notes that the draft may never have received, so even one
    // that is in range could land in the wrong place.
    if (update.notes_edit && draft.awaits_whole_notes)
        return refuse("its notes edit follows a part that was refused");
    // The last check, as it changes the notes when it passes.
    if (update.notes_edit &&
        !draft.notes.replace(update.notes_edit->from, update.notes_edit->to, update.notes_edit->text))
        return refuse("its notes edit falls outside the notes");
    draft.uuid = std::move(update.uuid);
    if (update.head)
        draft.head = std::move(*update.head);
    if (update.notes) {
        // Whole notes depend on nothing kept before, which is why they end the wait.
        draft.notes.assign(*update.notes);
        draft.awaits_whole_notes = false;
    }
    if (update.notes_at)
        draft.notes_at = *update.notes_at;
    if (update.takes_from) {
        // The check above holds the number to at most the takes kept, so this can only shorten the
        // list. From t0, t1, with 1 and t1b, comes t0, t1b.
        draft.takes.resize(*update.takes_from);
        for (auto& take : update.takes)
            draft.takes.push_back(std::move(take));
    }
    if (update.take_running)
        draft.take_running = *update.take_running;
    if (update.take_offset_seconds)
        draft.take_offset_seconds = *update.take_offset_seconds;
    return {};
}

std::optional<ordered_json> complete_capture_draft(const CaptureDraft& draft,
                                                   const std::optional<nlohmann::json>& take,
                                                   std::string_view ended_at) {
    // Going through text changes the type to one that keeps insertion order. The head's own keys
    // arrive sorted by name and are put in order at the end.
    ordered_json record = ordered_json::parse(draft.head.dump());
    // `notes` is a view into this string, which therefore has to stay alive to the end of the
    // function.
    const std::string raw_notes = draft.notes.text();
    const std::string_view notes = js_trimmed(raw_notes);
    std::string transcript;
    // Joins texts with single line feeds between them. Empty ones and "{}" are skipped, so an
    // empty `transcript` later means that no words came from any source.
    auto add_text = [&transcript](std::string_view text) {
        if (empty_transcript(text))
            return;
        if (!transcript.empty())
            transcript += '\n';
        transcript += trimmed(text);
    };
    // Added before the takes so that the typed line leads at second 0. The ordered type keeps
    // speaker, text and at in that order in the written line.
    if (!notes.empty() && draft.notes_at == NotesPlace::line)
        add_text(ordered_json{{"speaker", "me"}, {"text", notes}, {"at", 0}}.dump());
    for (const auto& kept : draft.takes)
        add_text(kept);

    // Built afresh, with the page's speakers first and the running take's after them, so that a
    // name in both appears once.
    ordered_json speakers = ordered_json::array();
    if (auto known = record.find("speakers"); known != record.end() && known->is_array())
        for (const auto& speaker : *known)
            add_speaker(speakers, speaker);
    double duration = number_or_zero(record, "duration_seconds");
    // A take ran: the page already holds one, or the engine's answer says so.
    bool took = !draft.takes.empty() || record.contains("capture_diagnostics");

    if (take && take->is_object()) {
        auto text = take->find("transcript_jsonl");
        // The text may be a temporary that ends with this statement; the lines returned are values
        // of their own and do not point into it.
        auto lines = shifted_lines(
            text != take->end() && text->is_string() ? text->get_ref<const std::string&>() : "",
            draft.take_offset_seconds);
        for (const auto& line : lines)
            add_text(line.dump());
        // The take's own list of speakers wins when it has entries; otherwise the names are
        // gathered from its lines.
        auto said = take->find("speakers");
        if (said != take->end() && said->is_array() && !said->empty()) {
            for (const auto& speaker : *said)
                add_speaker(speakers, speaker);
        } else {
            for (const auto& line : lines)
                if (auto speaker = line.find("speaker"); speaker != line.end())
                    add_speaker(speakers, *speaker);
        }
        // The head's duration covers what the page had already counted, so 30 kept seconds and a
        // take of 9 make 39.
        duration += number_or_zero(*take, "duration_seconds");
        if (auto hints = take->find("speaker_hints"); hints != take->end() && hints->is_array()) {
            // Creates the field when it is missing. `kept` refers into `record`, whose ordered
            // members lie in a vector, so no other key may be added while it is in use.
            ordered_json& kept = record["speaker_hints"];
            if (!kept.is_array())
                kept = ordered_json::array();
            for (const auto& hint : *hints) {
                // The limit counts the hints the page had already kept as well as those added
                // here.
                if (kept.size() >= kMaxSpeakerHints || !hint.is_object())
                    break;
                auto moved = ordered_json::parse(hint.dump());
                // Hints move to the capture's clock just as lines do: 1 becomes 31 with an offset
                // of 30.
                if (auto at = moved.find("at"); at != moved.end() && at->is_number())
                    *at = number(at->get<double>() + draft.take_offset_seconds);
                kept.push_back(std::move(moved));
            }
            // Leaves no empty list behind when no hint was added to a field created above.
            if (kept.empty())
                record.erase("speaker_hints");
        }
        auto diagnostics = take->find("diagnostics");
        // A take that heard nothing has no lines, but its diagnostics still show that it ran,
        // which matters for a titled note below.
        took = took || !lines.empty() ||
               (diagnostics != take->end() && diagnostics->is_object());
    }

    if (transcript.empty()) {
        // The page's rule for a capture without words: its typed notes, or a titled take that
        // heard nothing, keep it as a note that says so. A take with neither words, notes nor a
        // title is nothing to keep, and a title alone is not a note.
        auto title = record.find("title");
        bool titled = title != record.end() && title->is_string() &&
                      !trimmed(title->get_ref<const std::string&>()).empty();
        // Under the title "Standup", a finished take of "{}" is enough to keep the note; the title
        // with no take, or the take with no title, gives nothing.
        if (notes.empty() && !(took && titled))
            return std::nullopt;
        transcript = "{}";
    }
    // The stored record is never without a speaker, even when it is kept for its typed notes
    // alone.
    if (speakers.empty())
        speakers.push_back("me");
    // These overwrite whatever the head held under the same names, so they must follow the reads
    // of the old speakers and duration above.
    record["client_capture_uuid"] = draft.uuid;
    record["transcript_jsonl"] = transcript;
    record["speakers"] = speakers;
    record["duration_seconds"] = number(duration);
    record["ended_at"] = std::string(ended_at);
    // Notes of white space alone add no field, and notes placed as a line are already in the
    // transcript.
    if (!notes.empty() && draft.notes_at == NotesPlace::field)
        record["notes"] = notes;
    // The fields in the page's order (the head was kept by name), then any others as they came.
    ordered_json ordered = ordered_json::object();
    // Moving a value out leaves its key in `record` with null. The loop below passes over such
    // keys because `ordered` already has them, so the nulls do not replace the real values.
    for (const auto& field : kRecordFields)
        if (auto found = record.find(field.key); found != record.end())
            ordered[std::string(field.key)] = std::move(*found);
    for (auto& [key, value] : record.items())
        if (!ordered.contains(key))
            ordered[key] = std::move(value);
    return ordered;
}

}  // namespace kivo::transcription
