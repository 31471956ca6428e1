/*
 * Pins the exact bytes of the store file and the rules for reading it back. Golden files and
 * hand-written documents go through decode_store_file, and the result is compared field by field
 * or encoded again and compared as text. Refusals are tested through an empty result, with the
 * reason text read for the missing-key case. The later tests cover the neighbours that share the
 * writer: the note view, the upload records and the companion's own reader of the same file.
 */
#include "desktop/work_notes/note_record.h"

#include <gtest/gtest.h>

#include "companion/hook.h"
#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/snapshot.h"
#include "desktop/work_notes/store_test_support.h"

namespace kivo::work_notes {
namespace {

using testing::golden;
using testing::make_note;

// Decoding and then encoding must give back the same bytes, so a change to key order, number form
// or escaping in either direction shows up here.
TEST(StoreRecord, GoldenFilesRoundTripByteForByte) {
    for (const char* name : {"empty_store.json", "full_store.json"}) {
        const std::string bytes = golden(name);
        std::string reason;
        auto file = decode_store_file(bytes, &reason);
        ASSERT_TRUE(file) << name << ": " << reason;
        EXPECT_EQ(encode_store_file(*file), bytes) << name;
    }
    // The fixed size catches an edit to the golden file itself, which the round trip alone would
    // accept. The next check ties that file to a default StoreFile, so a new field that is written
    // by default breaks it.
    EXPECT_EQ(golden("empty_store.json").size(), 231u);
    EXPECT_EQ(encode_store_file(StoreFile{}), golden("empty_store.json"));
}

// The round trip cannot notice a value that is misread and miswritten in matching ways, so this
// looks at the decoded fields, many of them at the edge of their type.
TEST(StoreRecord, GoldenFullStoreHoldsWhatItSays) {
    auto file = decode_store_file(golden("full_store.json"));
    ASSERT_TRUE(file);
    ASSERT_EQ(file->notes.size(), 1u);
    const WorkNote& note = file->notes[0];
    EXPECT_EQ(note.title, "Faster import \x01 \"quoted\" / slash");
    EXPECT_EQ(note.written_by_agent, AgentKind::codex);
    EXPECT_EQ(note.summary.at("email"), 2u);
    EXPECT_EQ(file->skipped[0].created_at, -5);
    // Sections that are present but empty must stay distinct from absent ones: the optional holds
    // a value here, and that value has no text in it.
    EXPECT_EQ(file->skipped[0].sections, stories::NoteSections{});
    EXPECT_EQ(file->skipped_keys.at("k-00000000000000000000000000000001"), -1);
    // The largest unsigned 64-bit value fits neither a signed integer nor a double exactly, so the
    // number has to be read as unsigned all the way.
    EXPECT_EQ(file->journal_seq, UINT64_MAX);
    EXPECT_EQ(file->pending[0].next_check_at, INT64_MIN);
    EXPECT_EQ(file->pending[0].session_prompts.at("s-0000000000000002"), 4294967295u);
}

TEST(StoreRecord, MinimalDocumentsReadWithDefaults) {
    // Only three keys are required at the top level. The line feed after the object is white space
    // and is accepted, unlike the "text after" case further down.
    auto file = decode_store_file(R"({"notes":[],"seen":[],"prompted":[]})"
                                  "\n");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, StoreFile{});
    EXPECT_EQ(encode_store_file(*file), golden("empty_store.json"));

    // Holds just the nine keys a note cannot do without. Written back, it grows to 24: absent
    // optionals become null, lists become [] and flags false, while skip_reason, session_keys,
    // tool and written_by_agent stay out because they are unset or empty.
    const std::string minimal_note =
        R"({"id":"a","source":"desktop_note","title":"t","text":"x","summary":{},"eye":[],"ticked":false,)"
        R"("created_at":1,"occurred_at":"o"})";
    auto with_note =
        decode_store_file(R"({"notes":[)" + minimal_note + R"(],"seen":[],"prompted":[]})");
    ASSERT_TRUE(with_note);
    EXPECT_EQ(
        work_note_json(with_note->notes[0]),
        R"({"id":"a","source":"desktop_note","title":"t","text":"x","summary":{},"eye":[],"ticked":false,)"
        R"("ticked_at":null,"created_at":1,"occurred_at":"o","seed_file":null,"previewed_at":null,)"
        R"("previewed_hash":null,"merged":null,"skipped_at":null,"keys":[],"project":null,"source_label":null,)"
        R"("reference":null,"imported":false,"other_repo":false,"work_keys":[],"written_by":null,"sections":null})");
}

TEST(StoreRecord, RefusesEveryMalformedDocument) {
    // The head leaves out the summary on purpose, so that with_note("") is a note whose one fault
    // is the missing key. Other cases put the summary back first and then add their own fault.
    const std::string note_head =
        R"({"id":"a","source":"desktop_note","title":"t","text":"x","eye":[],"ticked":false,"created_at":1,"occurred_at":"o")";
    // The extra text lands just before the note's closing brace, so it must begin with a comma.
    // Adding a title this way makes a repeated key, because the head already has one.
    auto with_note = [&](const std::string& extra) {
        return R"({"notes":[)" + note_head + extra + R"(}],"seen":[],"prompted":[]})";
    };
    const std::string summary = R"(,"summary":{})";
    struct Case {
        const char* what;
        std::string doc;
    };
    // Number cases sit one step outside the range: 18446744073709551616 is 2^64 and 4294967296 is
    // 2^32. 1.0 and 1e9 are refused for their form, although their values are whole. An unknown
    // key is skipped only if its value is well-formed JSON, so [1,}] still refuses the document.
    const Case cases[] = {
        {"empty", ""},
        {"not an object", "[]"},
        {"no prompted", R"({"notes":[],"seen":[]})"},
        {"no notes", R"({"seen":[],"prompted":[]})"},
        {"pending null", R"({"notes":[],"seen":[],"prompted":[],"pending":null})"},
        {"notes twice", R"({"notes":[],"notes":[],"seen":[],"prompted":[]})"},
        {"text after", R"({"notes":[],"seen":[],"prompted":[]} x)"},
        {"second value", R"({"notes":[],"seen":[],"prompted":[]}{})"},
        {"journal_seq negative", R"({"notes":[],"seen":[],"prompted":[],"journal_seq":-1})"},
        {"journal_seq fraction", R"({"notes":[],"seen":[],"prompted":[],"journal_seq":1.0})"},
        {"journal_seq too big",
         R"({"notes":[],"seen":[],"prompted":[],"journal_seq":18446744073709551616})"},
        {"import partial", R"({"notes":[],"seen":[],"prompted":[],"import":{"sessions":{}}})"},
        {"import null", R"({"notes":[],"seen":[],"prompted":[],"import":null})"},
        {"seen holds a number", R"({"notes":[],"seen":[1],"prompted":[]})"},
        {"invalid UTF-8", "{\"notes\":[],\"seen\":[\"\xC3\x28\"],\"prompted\":[]}"},
        {"lone surrogate", R"({"notes":[],"seen":["\ud800"],"prompted":[]})"},
        {"unknown key not JSON", R"({"notes":[],"seen":[],"prompted":[],"x":[1,}]})"},
        {"note without summary", with_note("")},
        {"summary too big", with_note(R"(,"summary":{"email":4294967296})")},
        {"summary negative", with_note(R"(,"summary":{"email":-1})")},
        {"written_by hook", with_note(summary + R"(,"written_by":"hook")")},
        {"source upper", R"({"notes":[{"id":"a","source":"MCP_SEED"}],"seen":[],"prompted":[]})"},
        {"keys null", with_note(summary + R"(,"keys":null)")},
        {"ticked null",
         R"({"notes":[{"id":"a","source":"desktop_note","title":"t","text":"x","summary":{},"eye":[],"ticked":null,"created_at":1,"occurred_at":"o"}],"seen":[],"prompted":[]})"},
        {"created_at fraction", with_note(summary + R"(,"created_at":1.0)")},
        {"note key twice", with_note(summary + R"(,"title":"u")")},
        {"span key twice",
         R"({"notes":[{"id":"a","source":"desktop_note","title":"t","text":"x","summary":{},"eye":[{"start":1,"start":2,"end":3}],"ticked":false,"created_at":1,"occurred_at":"o"}],"seen":[],"prompted":[]})"},
        {"last_seen_at exponent",
         R"({"notes":[],"seen":[],"prompted":[],"pending":[{"key":"k","cwd":"c","branch":"b","tool":"t","session_prompts":{},"asks":[],"commits":[],"last_seen_at":1e9,"next_check_at":1}]})"},
        {"session prompt count too big",
         R"({"notes":[],"seen":[],"prompted":[],"pending":[{"key":"k","cwd":"c","branch":"b","tool":"t","session_prompts":{"s":4294967296},"asks":[],"commits":[],"last_seen_at":1,"next_check_at":1}]})"},
    };
    // EXPECT rather than ASSERT lets the loop run on, so one failing run lists every document that
    // was wrongly accepted.
    for (const Case& c : cases)
        EXPECT_FALSE(decode_store_file(c.doc)) << c.what;
}

TEST(StoreRecord, ReadsWhatOlderWritersLeft) {
    // The tagged-object form of an enumeration, a repeated member inside a data-keyed map (last
    // wins), an unknown key with any well-formed value, and spans that nothing checks.
    const std::string doc =
        R"({"future":[1,{"a":null}],"notes":[{"id":"a","source":{"mcp_seed":null},"title":"t","text":"x",)"
        R"("summary":{"email":1,"email":3},"eye":[{"start":5,"end":3}],"ticked":false,"created_at":1,)"
        R"("occurred_at":"o","extra":[1,{"b":2}]}],"seen":[],"prompted":[],)"
        R"("skipped_keys":{"k-b":2,"k-a":1,"k-b":5},"import":{"sessions":{},"prs":{},"prs_all":{}}})";
    std::string reason;
    auto file = decode_store_file(doc, &reason);
    ASSERT_TRUE(file) << reason;
    EXPECT_EQ(file->notes[0].source, NoteSource::mcp_seed);
    EXPECT_EQ(file->notes[0].summary.at("email"), 3u);
    // Start 5 lies after end 3, and the span still comes through unchanged. Code that uses spans
    // from a decoded file therefore cannot count on start <= end.
    EXPECT_EQ(file->notes[0].eye[0], (Span{5, 3}));
    EXPECT_EQ(file->skipped_keys.at("k-b"), 5);
    // Unknown keys are dropped, not carried along: a file read and saved again loses them. The
    // repeated k-b keeps its last value, 5, and is written after k-a whatever order the document
    // had.
    const std::string written = encode_store_file(*file);
    EXPECT_EQ(written.find("future"), std::string::npos);
    EXPECT_EQ(written.find("extra"), std::string::npos);
    EXPECT_NE(written.find(R"("skipped_keys":{"k-a":1,"k-b":5})"), std::string::npos);
}

// Keys match by exact case, so "Title" counts as unknown and title is missing. The summary and
// other later keys are missing too, yet the reason must name title, the first gap in field order.
TEST(StoreRecord, MissingRequiredKeyIsNamedInDeclarationOrder) {
    std::string reason;
    EXPECT_FALSE(decode_store_file(
        R"({"notes":[{"id":"a","source":"desktop_note","Title":"x","text":"x"}],"seen":[],"prompted":[]})",
        &reason));
    EXPECT_NE(reason.find("`title`"), std::string::npos) << reason;
}

TEST(StoreRecord, WritesStringsAndMapsByTheFileRules) {
    WorkNote note = make_note("n");
    note.title = std::string("a\x01") + "b\x1f" + "\x7f/\n\"\\";
    // Given out of order on purpose: the map sorts its kinds, so code_path comes before email in
    // the text.
    note.summary = {{"email", 1}, {"code_path", 2}};
    note.sections = stories::NoteSections{std::nullopt, "why", std::nullopt, std::nullopt};
    const std::string text = work_note_json(note);
    EXPECT_NE(text.find(R"("title":"a\u0001b\u001f)"
                        "\x7f"
                        R"(/\n\"\\")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("summary":{"code_path":2,"email":1})"), std::string::npos);
    EXPECT_NE(text.find(R"("sections":{"why":"why"})"), std::string::npos);
    // An empty set of sections is written as {}, while an absent one is null, which is how the two
    // survive a round trip.
    note.sections = stories::NoteSections{};
    EXPECT_NE(work_note_json(note).find(R"("sections":{})"), std::string::npos);
}

// The reader refuses invalid UTF-8, so one bad byte in a note would otherwise lose the whole
// store. The writer replaces it instead: the lone lead byte 0xC3 comes back as U+FFFD, and the
// original byte is gone.
TEST(StoreRecord, BytesThatAreNotUtf8NeverMakeTheFileUnreadable) {
    StoreFile file;
    file.notes.push_back(make_note("n"));
    file.notes[0].text = "cut \xC3";
    auto read = decode_store_file(encode_store_file(file));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->notes[0].text, "cut \uFFFD");
}

TEST(StoreRecord, NoteViewIsTheNoteThenItsTwoComputedKeys) {
    WorkNote note = make_note("n");
    note.title = "Ask [client]";
    note.tool = "Codex";
    const std::string view = note_view_json(note_view(note));
    const std::string stored = work_note_json(note);
    // The last character of the stored text is its closing brace. Leaving it out of the comparison
    // lets the view continue with more keys after an identical beginning.
    EXPECT_EQ(view.substr(0, stored.size() - 1), stored.substr(0, stored.size() - 1));
    EXPECT_TRUE(view.ends_with(R"("tool":"Codex","needs_eye":true,"text_hash":")" +
                               story_text_hash(note.title, note.text) + "\"}"))
        << view;
}

TEST(StoreRecord, UploadNoteLeavesOutWhatItLacks) {
    // The last two values are absent optionals. Their keys must vanish from the text, whereas a
    // stored note writes null for the same two fields.
    UploadNote upload{"id",        NoteSource::desktop_note, "t", "b", "o", {}, "p", std::nullopt,
                      std::nullopt};
    EXPECT_EQ(upload_note_json(upload),
              R"({"hash":"id","source":"desktop_note","title":"t","body":"b","occurred_at":"o",)"
              R"("redaction_summary":{},"previewed_at":"p"})");
    EXPECT_EQ(upload_payload_json(UploadPayload{{}, {"x"}}), R"({"notes":[],"refused":["x"]})");
}

// Runs the companion's real lookup on a file from this writer. The first key is found in the seen
// list, the second only as a member name of skipped_keys, and the third is in neither. Renaming or
// reshaping either of them breaks the other program.
TEST(StoreRecord, TheCompanionsGenericReaderSeesSeenAndSkippedKeys) {
    testing::TempDir dir;
    StoreFile file;
    file.seen = {"s-raw", "k-00000000000000000000000000000abc"};
    file.skipped_keys = {{"k-00000000000000000000000000000def", 5}};
    file.notes.push_back(make_note("n"));
    testing::write_file(dir.path() / "notes.json", encode_store_file(file));
    EXPECT_TRUE(companion::is_skipped_key(dir.path(), "k-00000000000000000000000000000abc"));
    EXPECT_TRUE(companion::is_skipped_key(dir.path(), "k-00000000000000000000000000000def"));
    EXPECT_FALSE(companion::is_skipped_key(dir.path(), "k-00000000000000000000000000000123"));
}

}  // namespace
}  // namespace kivo::work_notes
