/*
 * Turns work notes, and the store file that holds them, into JSON text and back. The writing half
 * appends to one string that the encoders pass down to each other; the reading half parses the
 * bytes into a tree and walks it with a reader function per record. Member names are spelled out
 * separately in the two halves, so renaming a stored field means changing both. A reader that
 * meets bad data throws a file-local type, which decode_store_file turns into an empty result and
 * a reason. The tick, confirm and upload encoders only write.
 */
#include "desktop/work_notes/note_record.h"

#include <limits>
#include <set>
#include <span>
#include <utility>

#include "base/strict_json.h"
#include "base/unicode_text.h"

namespace kivo::work_notes {

// These strings are the stored form, and read_source matches the same two, so changing one here
// makes files already written unreadable. A value other than mcp_seed comes out as desktop_note.
std::string_view note_source_text(NoteSource source) {
    return source == NoteSource::mcp_seed ? "mcp_seed" : "desktop_note";
}

std::string_view written_by_text(WrittenBy written_by) {
    return written_by == WrittenBy::agent ? "agent" : "member";
}

// read_agent finds a kind by comparing stored text with this function's result, so the two
// directions share one table. Two kinds with the same text would both read back as whichever comes
// first in its list.
std::string_view agent_kind_text(AgentKind agent) {
    switch (agent) {
        case AgentKind::claude_code:
            return "claude-code";
        case AgentKind::codex:
            return "codex";
        case AgentKind::unknown:
            return "unknown";
        case AgentKind::member:
            return "member";
        case AgentKind::claude_desktop:
            return "claude-desktop";
    }
    // Reached when the value matches no enumerator, for example after a cast from a stray integer.
    return "unknown";
}

// Adds the counts of `more` into `into`, stopping at the 32-bit maximum instead of wrapping round
// to a small number.
void add_hits(Hits& into, const Hits& more) {
    for (const auto& [kind, count] : more) {
        // Indexing creates a missing kind with count 0, so new and known kinds take the same path.
        std::uint32_t& slot = into[kind];
        // The room left is compared first, because the sum itself could overflow. With slot
        // 4294967290 and count 10 the room is 5, so the slot becomes 4294967295; with count 3 it
        // becomes 4294967293.
        slot = count > std::numeric_limits<std::uint32_t>::max() - slot
                   ? std::numeric_limits<std::uint32_t>::max()
                   : slot + count;
    }
}

// ---------------------------------------------------------------------------------------------
// Writing

void append_json_string(std::string& out, std::string_view text) {
    // The reader refuses a document with bytes that are not UTF-8, so such bytes never reach the
    // file: they are written as U+FFFD.
    if (!base::is_valid_utf8(text)) {
        // The recursion ends after one step because the repaired text passes the check above. It
        // relies on repair_utf8 returning valid UTF-8.
        append_json_string(out, base::repair_utf8(text));
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Start of the stretch that needs no escape and is not yet copied. Copying whole stretches
    // avoids appending byte by byte.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The unsigned cast matters: where char is signed, bytes of 0x80 and up would be negative,
        // fall below 0x20 and be escaped as control characters.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // Copies the plain stretch before this byte, then moves past it. For the text a"b, at
        // index 1 this copies a, sets run to 2 and writes the escaped quote; the append after the
        // loop copies b.
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    // If the text ends in an escaped byte, run equals the size; substr allows that and gives an
    // empty piece.
    out.append(text.substr(run));
    out.push_back('"');
}

namespace {

// Writes a member name and its colon, with the separating comma unless it opens the object. The
// name is not escaped, so pass fixed plain names here and send names that are data through
// append_json_string.
void key(std::string& out, std::string_view name, bool first = false) {
    if (!first)
        out.push_back(',');
    out.push_back('"');
    out.append(name);
    out += "\":";
}

// An absent value becomes null and an empty string becomes "", so the two stay distinct when
// read_opt_text reads them back.
void append_opt_string(std::string& out, const std::optional<std::string>& value) {
    if (value)
        append_json_string(out, *value);
    else
        out += "null";
}

void append_int(std::string& out, std::int64_t value) {
    out += std::to_string(value);
}

void append_opt_int(std::string& out, const std::optional<std::int64_t>& value) {
    if (value)
        append_int(out, *value);
    else
        out += "null";
}

void append_strings(std::string& out, const std::vector<std::string>& values) {
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i)
            out.push_back(',');
        append_json_string(out, values[i]);
    }
    out.push_back(']');
}

void append_bool(std::string& out, bool value) {
    out += value ? "true" : "false";
}

// Both ends are written even when absent, as null, which read_cursor takes back as no value.
void append_cursor(std::string& out, const Cursor& cursor) {
    out += "{\"from\":";
    append_opt_int(out, cursor.from);
    out += ",\"to\":";
    append_opt_int(out, cursor.to);
    out.push_back('}');
}

// Writes the whole object, braces included. The members that read_pending requires are written
// unconditionally here; dropping one would make the file unreadable.
void append_pending(std::string& out, const stories::PendingWork& work) {
    out.push_back('{');
    key(out, "key", true);
    append_json_string(out, work.key);
    key(out, "cwd");
    append_json_string(out, work.cwd);
    key(out, "branch");
    append_json_string(out, work.branch);
    key(out, "tool");
    append_json_string(out, work.tool);
    key(out, "first_ts");
    append_opt_string(out, work.first_ts);
    key(out, "last_ts");
    append_opt_string(out, work.last_ts);
    key(out, "session_prompts");
    out.push_back('{');
    bool first = true;
    // Session names are data and may hold quotes or control characters, so they are escaped rather
    // than passed to key, and the comma is tracked by hand.
    for (const auto& [name, count] : work.session_prompts) {
        if (!first)
            out.push_back(',');
        first = false;
        append_json_string(out, name);
        out.push_back(':');
        out += std::to_string(count);
    }
    out.push_back('}');
    key(out, "asks");
    append_strings(out, work.asks);
    key(out, "commits");
    append_strings(out, work.commits);
    key(out, "last_seen_at");
    append_int(out, work.last_seen_at);
    key(out, "next_check_at");
    append_int(out, work.next_check_at);
    key(out, "origin");
    append_opt_string(out, work.origin);
    key(out, "branch_key");
    append_opt_string(out, work.branch_key);
    out.push_back('}');
}

void append_notes(std::string& out, const std::vector<WorkNote>& notes) {
    out.push_back('[');
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (i)
            out.push_back(',');
        out.push_back('{');
        // append_note_fields leaves out the braces, so they are added around it.
        append_note_fields(out, notes[i]);
        out.push_back('}');
    }
    out.push_back(']');
}

}  // namespace

void append_hits(std::string& out, const Hits& hits) {
    out.push_back('{');
    bool first = true;
    for (const auto& [kind, count] : hits) {
        if (!first)
            out.push_back(',');
        first = false;
        append_json_string(out, kind);
        out.push_back(':');
        out += std::to_string(count);
    }
    out.push_back('}');
}

// Writes just the sections that are set, with no null for the others. With only why and reuse set,
// the object holds those two members; with none set it is {}, which still differs from the null
// written for a note without sections.
void append_sections(std::string& out, const stories::NoteSections& sections) {
    out.push_back('{');
    bool first = true;
    auto member = [&](std::string_view name, const std::optional<std::string>& value) {
        if (!value)
            return;
        // Any of the four may turn out to be the first one written, so the comma depends on what
        // was written so far and not on position.
        key(out, name, first);
        first = false;
        append_json_string(out, *value);
    };
    member("what", sections.what);
    member("why", sections.why);
    member("decision", sections.decision);
    member("reuse", sections.reuse);
    out.push_back('}');
}

// Writes the members of a note without the surrounding braces, so the caller must open the object
// before and close it after. No comma is written before `id`, so it has to follow the opening
// brace directly. Up to `sections` the members are written whether set or not, with null for an
// absent value.
void append_note_fields(std::string& out, const WorkNote& note) {
    key(out, "id", true);
    append_json_string(out, note.id);
    key(out, "source");
    append_json_string(out, note_source_text(note.source));
    key(out, "title");
    append_json_string(out, note.title);
    key(out, "text");
    append_json_string(out, note.text);
    key(out, "summary");
    append_hits(out, note.summary);
    key(out, "eye");
    out.push_back('[');
    for (std::size_t i = 0; i < note.eye.size(); ++i) {
        if (i)
            out.push_back(',');
        // Start and end go out as plain numbers, and read_span requires both.
        out += "{\"start\":" + std::to_string(note.eye[i].start) +
               ",\"end\":" + std::to_string(note.eye[i].end) + "}";
    }
    out.push_back(']');
    key(out, "ticked");
    append_bool(out, note.ticked);
    key(out, "ticked_at");
    append_opt_string(out, note.ticked_at);
    key(out, "created_at");
    append_int(out, note.created_at);
    key(out, "occurred_at");
    append_json_string(out, note.occurred_at);
    key(out, "seed_file");
    append_opt_string(out, note.seed_file);
    key(out, "previewed_at");
    append_opt_string(out, note.previewed_at);
    key(out, "previewed_hash");
    append_opt_string(out, note.previewed_hash);
    key(out, "merged");
    if (note.merged) {
        out += "{\"into\":";
        append_json_string(out, note.merged->into);
        out += ",\"at\":";
        append_json_string(out, note.merged->at);
        out.push_back('}');
    } else {
        out += "null";
    }
    key(out, "skipped_at");
    append_opt_int(out, note.skipped_at);
    key(out, "keys");
    append_strings(out, note.keys);
    key(out, "project");
    append_opt_string(out, note.project);
    key(out, "source_label");
    append_opt_string(out, note.source_label);
    key(out, "reference");
    append_opt_string(out, note.reference);
    key(out, "imported");
    append_bool(out, note.imported);
    key(out, "other_repo");
    append_bool(out, note.other_repo);
    key(out, "work_keys");
    append_strings(out, note.work_keys);
    key(out, "written_by");
    if (note.written_by)
        append_json_string(out, written_by_text(*note.written_by));
    else
        out += "null";
    key(out, "sections");
    if (note.sections)
        append_sections(out, *note.sections);
    else
        out += "null";
    // From here on a member is left out when it has no value, instead of being written as null or
    // an empty list. read_note takes a missing one as absent, so the note reads back the same.
    if (note.skip_reason) {
        key(out, "skip_reason");
        append_json_string(out, *note.skip_reason);
    }
    if (!note.session_keys.empty()) {
        key(out, "session_keys");
        append_strings(out, note.session_keys);
    }
    if (note.tool) {
        key(out, "tool");
        append_json_string(out, *note.tool);
    }
    if (note.written_by_agent) {
        key(out, "written_by_agent");
        append_json_string(out, agent_kind_text(*note.written_by_agent));
    }
}

std::string work_note_json(const WorkNote& note) {
    std::string out = "{";
    append_note_fields(out, note);
    out.push_back('}');
    return out;
}

std::string encode_store_file(const StoreFile& file) {
    // A size estimate for one up-front allocation, not a limit; the string still grows if it falls
    // short. Ten seen entries and one note with 100 bytes of text and a 20-byte title give 256 +
    // 400 + 820 = 1476.
    std::size_t guess = 256 + file.seen.size() * 40;
    for (const WorkNote& note : file.notes)
        guess += 700 + note.text.size() + note.title.size();
    for (const WorkNote& note : file.skipped)
        guess += 700 + note.text.size() + note.title.size();
    std::string out;
    out.reserve(guess);
    out.push_back('{');
    key(out, "notes", true);
    append_notes(out, file.notes);
    key(out, "seen");
    append_strings(out, file.seen);
    key(out, "prompted");
    append_strings(out, file.prompted);
    key(out, "pending");
    out.push_back('[');
    for (std::size_t i = 0; i < file.pending.size(); ++i) {
        if (i)
            out.push_back(',');
        append_pending(out, file.pending[i]);
    }
    out.push_back(']');
    key(out, "skipped");
    append_notes(out, file.skipped);
    key(out, "skipped_keys");
    out.push_back('{');
    bool first = true;
    for (const auto& [name, when] : file.skipped_keys) {
        if (!first)
            out.push_back(',');
        first = false;
        append_json_string(out, name);
        out.push_back(':');
        append_int(out, when);
    }
    out.push_back('}');
    key(out, "journal_seq");
    // Read back with read_u64, so it is not sent through append_int, which takes a signed value.
    out += std::to_string(file.journal_seq);
    key(out, "import");
    // The three cursors are written together because read_store requires all of them once `import`
    // is present.
    out += "{\"sessions\":";
    append_cursor(out, file.import.sessions);
    out += ",\"prs\":";
    append_cursor(out, file.import.prs);
    out += ",\"prs_all\":";
    append_cursor(out, file.import.prs_all);
    out.push_back('}');
    key(out, "setup_text_swept");
    append_bool(out, file.setup_text_swept);
    out.push_back('}');
    return out;
}

std::string tick_outcome_json(const TickOutcome& outcome) {
    std::string out = "{\"ticked\":";
    append_bool(out, outcome.ticked);
    out += ",\"hits\":";
    append_hits(out, outcome.hits);
    out += ",\"needs_eye\":";
    append_bool(out, outcome.needs_eye);
    out += ",\"clipped\":";
    append_bool(out, outcome.clipped);
    out.push_back('}');
    return out;
}

// Lists the confirmed notes, then an object for each refused one with its own reason and hits.
// Both lists are written even when empty, as [].
std::string confirm_outcome_json(const ConfirmOutcome& outcome) {
    std::string out = "{\"confirmed\":";
    append_strings(out, outcome.confirmed);
    out += ",\"refused\":[";
    for (std::size_t i = 0; i < outcome.refused.size(); ++i) {
        if (i)
            out.push_back(',');
        out += "{\"id\":";
        append_json_string(out, outcome.refused[i].id);
        out += ",\"reason\":";
        append_json_string(out, outcome.refused[i].reason);
        out += ",\"hits\":";
        append_hits(out, outcome.refused[i].hits);
        out.push_back('}');
    }
    out += "]}";
    return out;
}

std::string upload_note_json(const UploadNote& note) {
    std::string out = "{\"hash\":";
    append_json_string(out, note.hash);
    out += ",\"source\":";
    append_json_string(out, note_source_text(note.source));
    out += ",\"title\":";
    append_json_string(out, note.title);
    out += ",\"body\":";
    append_json_string(out, note.body);
    out += ",\"occurred_at\":";
    append_json_string(out, note.occurred_at);
    out += ",\"redaction_summary\":";
    append_hits(out, note.redaction_summary);
    out += ",\"previewed_at\":";
    append_json_string(out, note.previewed_at);
    // Unlike the store form, which writes null here, an absent writer or absent sections leave the
    // member out of the upload.
    if (note.written_by) {
        out += ",\"written_by\":";
        append_json_string(out, written_by_text(*note.written_by));
    }
    if (note.sections) {
        out += ",\"sections\":";
        append_sections(out, *note.sections);
    }
    out.push_back('}');
    return out;
}

// Joins the notes, each already a complete object from upload_note_json, with the list of refused
// ones. No notes gives an empty array.
std::string upload_payload_json(const UploadPayload& payload) {
    std::string out = "{\"notes\":[";
    for (std::size_t i = 0; i < payload.notes.size(); ++i) {
        if (i)
            out.push_back(',');
        out += upload_note_json(payload.notes[i]);
    }
    out += "],\"refused\":";
    append_strings(out, payload.refused);
    out.push_back('}');
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

using nlohmann::json;

// Nesting limit handed to the parser. The records themselves go only a few levels deep, so it
// bounds odd input without getting in the way of a real store file.
constexpr std::size_t kMaxDepth = 512;

// The objects the reader takes as records: a repeated member in one of them refuses the file.
// Every other object (the data-keyed maps, and whatever the reader does not know) may repeat a
// member, the last value winning. `path` holds the member names from the root to the object.
bool is_record(std::span<const std::string> path) {
    if (path.empty())
        return true;  // the store file itself
    // Array positions add nothing to the path, so every note in the list has the path `notes`, and
    // the merge record of any of them has `notes`, `merged`.
    const std::string& top = path[0];
    if (path.size() == 1)
        return top == "notes" || top == "skipped" || top == "pending" || top == "import";
    if (path.size() == 2 && top == "import")
        return path[1] == "sessions" || path[1] == "prs" || path[1] == "prs_all";
    // `source`, `written_by` and `written_by_agent` are here because read_enum_name also accepts
    // them as one-member objects. `summary` is left out because its member names are data. A new
    // nested record in a note needs an entry here to have repeated members refused.
    if (path.size() == 2 && (top == "notes" || top == "skipped"))
        return path[1] == "eye" || path[1] == "sections" || path[1] == "merged" || path[1] == "source" ||
               path[1] == "written_by" || path[1] == "written_by_agent";
    return false;
}

// Carries the reason from wherever a reader gives up to decode_store_file. It does not derive from
// std::exception, so a handler for that type would not catch it.
struct Refused {
    std::string reason;
};

// Being marked as not returning lets a reader with a return value end in this call.
[[noreturn]] void refuse(std::string reason) {
    throw Refused{std::move(reason)};
}

// Reads one record object: each known key at most once, unknown keys skipped.
class RecordReader {
  public:
    RecordReader(const json& value, std::string_view what) : what_(what), value_(value) {
        if (!value.is_object())
            refuse(std::string(what) + " is not an object");
    }
    // The value, or nullptr when the key is missing.
    const json* find(std::string_view name) const { return base::find_member(value_, name); }
    // For a member that must be there. A null counts as present and is left for the typed reader
    // to refuse. The reference points into the parsed tree and lasts as long as that tree.
    const json& required(std::string_view name) const {
        const json* v = find(name);
        if (!v)
            refuse(std::string(what_) + " lacks `" + std::string(name) + "`");
        return *v;
    }
    // Missing or null: none.
    const json* optional(std::string_view name) const {
        const json* v = find(name);
        return v == nullptr || v->is_null() ? nullptr : v;
    }

  private:
    // A view and a reference, not copies: the reader must not outlive the JSON value or the label,
    // which is a string literal at each use here.
    std::string_view what_;
    const json& value_;
};

std::string read_text(const json& v, std::string_view name) {
    if (!v.is_string())
        refuse("`" + std::string(name) + "` is not a string");
    return v.get_ref<const std::string&>();
}

// The parser keeps non-negative integers as unsigned and negative ones as signed, so both forms
// are handled. 9223372036854775807 is accepted and 9223372036854775808 is refused; a number with a
// fraction or exponent, such as 1.0, is refused too.
std::int64_t read_i64(const json& v, std::string_view name) {
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    // is_number_integer is also true for unsigned values, so they are excluded here; otherwise one
    // too large for the check above would wrap to a negative number.
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<std::int64_t>();
    refuse("`" + std::string(name) + "` is not a signed 64-bit integer");
}

std::uint64_t read_u64(const json& v, std::string_view name) {
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>();
    // The parser keeps -0 as a signed integer of value 0, so it passes here, while -1 goes on to
    // be refused.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)  // "-0"
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    refuse("`" + std::string(name) + "` is not an unsigned 64-bit integer");
}

std::uint32_t read_u32(const json& v, std::string_view name) {
    const std::uint64_t n = read_u64(v, name);
    // Checked before narrowing: 4294967296 would otherwise turn into 0.
    if (n > std::numeric_limits<std::uint32_t>::max())
        refuse("`" + std::string(name) + "` is beyond 32 bits");
    return static_cast<std::uint32_t>(n);
}

bool read_bool(const json& v, std::string_view name) {
    if (!v.is_boolean())
        refuse("`" + std::string(name) + "` is not a boolean");
    return v.get<bool>();
}

// One item that is not a string refuses the whole list; an empty array is fine.
std::vector<std::string> read_texts(const json& v, std::string_view name) {
    if (!v.is_array())
        refuse("`" + std::string(name) + "` is not an array");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const json& item : v)
        out.push_back(read_text(item, name));
    return out;
}

// Missing and null both give no value, but a value of another type still refuses the file instead
// of being dropped.
std::optional<std::string> read_opt_text(const RecordReader& r, std::string_view name) {
    const json* v = r.optional(name);
    return v ? std::optional<std::string>(read_text(*v, name)) : std::nullopt;
}

std::optional<std::int64_t> read_opt_i64(const RecordReader& r, std::string_view name) {
    const json* v = r.optional(name);
    return v ? std::optional<std::int64_t>(read_i64(*v, name)) : std::nullopt;
}

// An enumeration: its value name as a string, or an object whose one member is that name with the
// value null (the form a tagged-union writer may have left).
std::string read_enum_name(const json& v, std::string_view name) {
    if (v.is_string())
        return v.get_ref<const std::string&>();
    // For example {"agent":null} reads as agent. The size is tested first, since an empty object
    // has no first member to look at.
    if (v.is_object() && v.size() == 1 && v.begin()->is_null())
        return v.begin().key();
    refuse("`" + std::string(name) + "` is not a known value");
}

NoteSource read_source(const json& v) {
    const std::string text = read_enum_name(v, "source");
    if (text == "desktop_note")
        return NoteSource::desktop_note;
    if (text == "mcp_seed")
        return NoteSource::mcp_seed;
    refuse("`source` is not a known value");
}

WrittenBy read_written_by(const json& v) {
    const std::string text = read_enum_name(v, "written_by");
    if (text == "member")
        return WrittenBy::member;
    if (text == "agent")
        return WrittenBy::agent;
    refuse("`written_by` is not a known value");
}

AgentKind read_agent(const json& v) {
    const std::string text = read_enum_name(v, "written_by_agent");
    // A new agent kind must be added to this list as well as to agent_kind_text; otherwise a file
    // written with it is refused on the next read.
    for (AgentKind kind : {AgentKind::claude_code, AgentKind::codex, AgentKind::unknown,
                           AgentKind::member, AgentKind::claude_desktop})
        if (agent_kind_text(kind) == text)
            return kind;
    refuse("`written_by_agent` is not a known value");
}

// A data-keyed map: member names are data, a repeated name keeps the last value.
template <typename Out, typename ReadValue>
std::map<std::string, Out> read_map(const json& v, std::string_view name, ReadValue read_value) {
    if (!v.is_object())
        refuse("`" + std::string(name) + "` is not an object");
    std::map<std::string, Out> out;
    // The value reader is given the map's name, not the member's, so the reason for a bad count
    // names the field, such as `summary`, and not the data key.
    for (const auto& [member, value] : v.items())
        out[member] = read_value(value, name);
    return out;
}

Span read_span(const json& v) {
    RecordReader r(v, "span");
    // Braced initialisation runs left to right, so a problem with `start` is reported before one
    // with `end`.
    return Span{read_u64(r.required("start"), "start"), read_u64(r.required("end"), "end")};
}

// Each section may be missing or null, so {} gives a sections value with nothing set.
stories::NoteSections read_sections(const json& v) {
    RecordReader r(v, "sections");
    return stories::NoteSections{read_opt_text(r, "what"), read_opt_text(r, "why"),
                        read_opt_text(r, "decision"), read_opt_text(r, "reuse")};
}

// Fields follow three rules. Required ones must be present and of the right type; those read
// through optional may be missing or null; those read through find may be missing, which keeps the
// default of WorkNote, but may not be null.
WorkNote read_note(const json& v) {
    RecordReader r(v, "note");
    // Required fields are checked in declaration order, so the first missing one is named.
    for (std::string_view name :
         {"id", "source", "title", "text", "summary", "eye", "ticked", "created_at", "occurred_at"})
        (void)r.required(name);
    // Presence is settled for all required fields before any type is checked, so a note with a
    // numeric `id` and no `title` is reported as lacking `title`.
    WorkNote note;
    note.id = read_text(r.required("id"), "id");
    note.source = read_source(r.required("source"));
    note.title = read_text(r.required("title"), "title");
    note.text = read_text(r.required("text"), "text");
    note.summary = read_map<std::uint32_t>(r.required("summary"), "summary", read_u32);
    const json& eye = r.required("eye");
    if (!eye.is_array())
        refuse("`eye` is not an array");
    for (const json& span : eye)
        note.eye.push_back(read_span(span));
    note.ticked = read_bool(r.required("ticked"), "ticked");
    note.ticked_at = read_opt_text(r, "ticked_at");
    note.created_at = read_i64(r.required("created_at"), "created_at");
    note.occurred_at = read_text(r.required("occurred_at"), "occurred_at");
    note.seed_file = read_opt_text(r, "seed_file");
    note.previewed_at = read_opt_text(r, "previewed_at");
    note.previewed_hash = read_opt_text(r, "previewed_hash");
    // Merging is all or nothing: once the record is there, both `into` and `at` must be strings.
    if (const json* merged = r.optional("merged")) {
        RecordReader m(*merged, "merged");
        note.merged =
            Merged{read_text(m.required("into"), "into"), read_text(m.required("at"), "at")};
    }
    note.skipped_at = read_opt_i64(r, "skipped_at");
    // Found with find, not optional, so an explicit null reaches read_texts and is refused. The
    // writer puts [] for an empty list.
    if (const json* keys = r.find("keys"))
        note.keys = read_texts(*keys, "keys");
    note.project = read_opt_text(r, "project");
    note.source_label = read_opt_text(r, "source_label");
    note.reference = read_opt_text(r, "reference");
    if (const json* flag = r.find("imported"))
        note.imported = read_bool(*flag, "imported");
    if (const json* flag = r.find("other_repo"))
        note.other_repo = read_bool(*flag, "other_repo");
    if (const json* keys = r.find("work_keys"))
        note.work_keys = read_texts(*keys, "work_keys");
    if (const json* by = r.optional("written_by"))
        note.written_by = read_written_by(*by);
    if (const json* sections = r.optional("sections"))
        note.sections = read_sections(*sections);
    note.skip_reason = read_opt_text(r, "skip_reason");
    if (const json* keys = r.find("session_keys"))
        note.session_keys = read_texts(*keys, "session_keys");
    note.tool = read_opt_text(r, "tool");
    if (const json* agent = r.optional("written_by_agent"))
        note.written_by_agent = read_agent(*agent);
    return note;
}

// Serves both `notes` and `skipped`, with the name used only in the reason. One bad note refuses
// the whole list, and with it the file.
std::vector<WorkNote> read_notes(const json& v, std::string_view name) {
    if (!v.is_array())
        refuse("`" + std::string(name) + "` is not an array");
    std::vector<WorkNote> notes;
    notes.reserve(v.size());
    for (const json& item : v)
        notes.push_back(read_note(item));
    return notes;
}

Cursor read_cursor(const json& v) {
    RecordReader r(v, "cursor");
    return Cursor{read_opt_i64(r, "from"), read_opt_i64(r, "to")};
}

stories::PendingWork read_pending(const json& v) {
    RecordReader r(v, "pending work");
    stories::PendingWork work;
    work.key = read_text(r.required("key"), "key");
    work.cwd = read_text(r.required("cwd"), "cwd");
    work.branch = read_text(r.required("branch"), "branch");
    work.tool = read_text(r.required("tool"), "tool");
    work.first_ts = read_opt_text(r, "first_ts");
    work.last_ts = read_opt_text(r, "last_ts");
    work.session_prompts =
        read_map<std::uint32_t>(r.required("session_prompts"), "session_prompts", read_u32);
    work.asks = read_texts(r.required("asks"), "asks");
    work.commits = read_texts(r.required("commits"), "commits");
    work.last_seen_at = read_i64(r.required("last_seen_at"), "last_seen_at");
    work.next_check_at = read_i64(r.required("next_check_at"), "next_check_at");
    work.origin = read_opt_text(r, "origin");
    work.branch_key = read_opt_text(r, "branch_key");
    return work;
}

// Only `notes`, `seen` and `prompted` are required; a file without the others loads with the
// defaults of StoreFile. Unknown members are ignored and have no place in the result, so encoding
// it again drops them.
StoreFile read_store(const json& v) {
    RecordReader r(v, "store file");
    StoreFile file;
    file.notes = read_notes(r.required("notes"), "notes");
    file.seen = read_texts(r.required("seen"), "seen");
    file.prompted = read_texts(r.required("prompted"), "prompted");
    if (const json* pending = r.find("pending")) {
        if (!pending->is_array())
            refuse("`pending` is not an array");
        for (const json& item : *pending)
            file.pending.push_back(read_pending(item));
    }
    if (const json* skipped = r.find("skipped"))
        file.skipped = read_notes(*skipped, "skipped");
    if (const json* keys = r.find("skipped_keys"))
        file.skipped_keys = read_map<std::int64_t>(*keys, "skipped_keys", read_i64);
    if (const json* seq = r.find("journal_seq"))
        file.journal_seq = read_u64(*seq, "journal_seq");
    // A present `import` must be an object with all three cursors, though each cursor may have
    // either end unset.
    if (const json* import = r.find("import")) {
        RecordReader i(*import, "import");
        file.import.sessions = read_cursor(i.required("sessions"));
        file.import.prs = read_cursor(i.required("prs"));
        file.import.prs_all = read_cursor(i.required("prs_all"));
    }
    if (const json* swept = r.find("setup_text_swept"))
        file.setup_text_swept = read_bool(*swept, "setup_text_swept");
    return file;
}

}  // namespace

// Fails in one of two stages: the parser refuses the bytes, or a reader refuses the shape of a
// record. Both return no value and fill `reason` if the caller passed one; on success `reason` is
// left untouched. There is no partial result, so a single bad field means no notes are returned.
std::optional<StoreFile> decode_store_file(std::string_view bytes, std::string* reason) {
    // The callback answers the opposite question to is_record: true means the object may repeat a
    // member.
    const auto root = base::read_strict_json(
        bytes, {.max_depth = kMaxDepth,
                .may_repeat_members = [](std::span<const std::string> path) { return !is_record(path); }});
    if (!root) {
        if (reason)
            *reason = root.error().reason;
        return std::nullopt;
    }
    // Only a refusal is turned into an empty result; any other exception, such as a failed
    // allocation, passes on to the caller.
    try {
        return read_store(*root);
    } catch (const Refused& refused) {
        if (reason)
            *reason = refused.reason;
        return std::nullopt;
    }
}

}  // namespace kivo::work_notes
