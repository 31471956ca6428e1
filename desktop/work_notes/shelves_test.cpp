/*
 * Runs the note shelves against a store that StoreFixture opens in its own folder, and reads
 * results from three places: the returned values, the in-memory store.file, and the files left on
 * disk such as notes.json and deleted_keys.journal. Most setups write straight into
 * store.file.notes, skipped, seen or skipped_keys, so a case can start from a state that would
 * take many calls to reach. Steps within a test build on each other: later expectations count on
 * the shelves, keys and journal lines that earlier calls left behind. Time is passed in as plain
 * seconds, which lets the limits be checked to the second.
 */
#include "desktop/work_notes/shelves.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "base/unicode_text.h"
#include "desktop/work_notes/journal.h"
#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/store_test_support.h"

namespace kivo::work_notes {
namespace {

using testing::blocking_terms;
using testing::make_note;
using testing::read_file;
using testing::StoreFixture;
using testing::write_file;
namespace fs = std::filesystem;

TEST(TextHelpers, HashTimeAndClipping) {
    EXPECT_EQ(story_text_hash("", ""),
              "01ba4719c80b6fe911b091a7c05124b64eeece964e09c058ef8f9805daca546b");
    EXPECT_EQ(base::format_utc_timestamp(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(base::format_utc_timestamp(1714555800), "2024-05-01T09:30:00Z");
    // Times before 1970 count backwards, so -1 is the last second of 1969.
    EXPECT_EQ(base::format_utc_timestamp(-1), "1969-12-31T23:59:59Z");
    // For the smallest 64-bit value the exact text is left open; the call just has to return
    // something.
    EXPECT_FALSE(base::format_utc_timestamp(INT64_MIN).empty());
    EXPECT_EQ(base::parse_rfc3339("2024-05-01T09:30:00Z"), 1714555800);
    // 11:30 at +02:00 is 09:30 UTC, and the quarter second is dropped, so this equals the line
    // above.
    EXPECT_EQ(base::parse_rfc3339("2024-05-01T11:30:00.25+02:00"), 1714555800);
    // A date without a time is refused, and so is 29 February in 2023, which is not a leap year.
    EXPECT_FALSE(base::parse_rfc3339("2024-05-01"));
    EXPECT_FALSE(base::parse_rfc3339("2023-02-29T00:00:00Z"));
    // Plain arithmetic would overflow in these three cases, which is undefined behaviour for
    // signed integers; the helpers stop at the nearest limit instead.
    EXPECT_EQ(saturating_sub(INT64_MAX, -5), INT64_MAX);
    EXPECT_EQ(saturating_sub(INT64_MIN, 5), INT64_MIN);
    EXPECT_EQ(saturating_add(INT64_MAX, 300), INT64_MAX);

    // Spans count UTF-16 units, not bytes or code points: the emoji takes 2 units, so the first
    // 8-unit mark covers 2 to 10, and after the three units of " x " the second covers 13 to 21.
    EXPECT_EQ(client_marker_spans("\U0001F600[client] x [client]"),
              (std::vector<Span>{{2, 10}, {13, 21}}));
    std::string text = "abcdef";
    std::vector<Span> spans{{0, 2}, {3, 6}};
    // Six characters fit a limit of 6, so text and spans stay as they are and the call returns
    // false.
    EXPECT_FALSE(clip_text_with_spans(text, spans, 6));
    // The ellipsis counts toward the limit: 4 leaves room for "abc" plus the ellipsis. The span 3
    // to 6 lies past the kept letters and is dropped, while 0 to 2 survives.
    EXPECT_TRUE(clip_text_with_spans(text, spans, 4));
    EXPECT_EQ(text, "abc\u2026");
    EXPECT_EQ(spans, (std::vector<Span>{{0, 2}}));
    // Runs of whitespace shrink to one space before the limit applies, so the text is "a b c",
    // five characters. A limit of 5 keeps it whole, and 3 leaves "a ", then the ellipsis.
    EXPECT_EQ(base::clip_words("a  b   c", 3), "a \u2026");
    EXPECT_EQ(base::clip_words("a  b   c", 5), "a b c");
    EXPECT_EQ(base::clip_words(" \n ", 5), "");
}

TEST(SourceKeys, KnownKeysSeenListAndNoteKeys) {
    StoreFixture f;
    WorkNotesStore store = f.open();
    const std::string raw_skip_key = "s-skipped";
    // The seen list matches a key in raw or derived form, while skipped_keys matches the derived
    // form alone. That is why "s-only-raw", stored raw among the skipped keys, stays unknown.
    store.file.seen = {"s-raw", stories::derive_story_key(store.salt, "s-hashed")};
    store.file.skipped_keys = {{stories::derive_story_key(store.salt, raw_skip_key), 1},
                               {"s-only-raw", 1}};
    EXPECT_TRUE(is_known_key(store, "s-raw"));
    EXPECT_TRUE(is_known_key(store, "s-hashed"));
    EXPECT_TRUE(is_known_key(store, raw_skip_key));
    EXPECT_FALSE(is_known_key(store, "s-only-raw"));

    store.file.seen.clear();
    // Fills the seen list to its limit of 8000 keys, so that one more has to push one out.
    for (int i = 0; i < 8000; ++i)
        store.file.seen.push_back("k" + std::to_string(i));
    // A key already in the list is neither added again nor moved to the back; k0 keeps its place
    // as the oldest and is the one dropped when "new" arrives.
    remember_seen_key(store, "k0");
    EXPECT_EQ(store.file.seen.front(), "k0");
    remember_seen_key(store, "new");
    EXPECT_EQ(store.file.seen.size(), 8000u);
    EXPECT_EQ(store.file.seen.front(), "k1");
    EXPECT_EQ(store.file.seen.back(), "new");

    WorkNote note = make_note("n");
    // Keys that are empty or hold a space or a comma are left out. The result starts with the key
    // derived from the note's id, followed by its keys and then its work keys.
    note.keys = {"", "has space", "k-valid"};
    note.work_keys = {"a,b", "k-work"};
    EXPECT_EQ(note_keys(store, note),
              (std::vector<std::string>{stories::derive_story_key(store.salt, "n"), "k-valid",
                                        "k-work"}));
}

TEST(SourceKeys, MakingRoomEvictsTheOldestUnprotectedNote) {
    StoreFixture f;
    WorkNotesStore store = f.open();
    // 199 notes, all ticked except n50 and n60, which leaves these two as candidates for eviction.
    for (int i = 0; i < 199; ++i) {
        WorkNote note = make_note("n" + std::to_string(i), 100);
        note.ticked = i != 50 && i != 60;
        store.file.notes.push_back(note);
    }
    // 199 notes and one more make exactly 200, the capacity, so nothing is evicted and no journal
    // is created.
    EXPECT_EQ(make_room_for_note(store, 1), true);
    EXPECT_FALSE(fs::exists(f.folder() / "deleted_keys.journal"));
    store.file.notes.push_back(make_note("last", 200));
    store.file.notes.back().source = NoteSource::mcp_seed;
    // With 200 notes on the shelf, room for one more costs one note. n50 and n60 share the time
    // 100 and "last" has 200, so n50, the earlier of the two in the list, goes and n51 moves to
    // index 50. Its derived key is written to the journal as gone at time 1.
    EXPECT_EQ(make_room_for_note(store, 1), true);
    EXPECT_EQ(store.file.notes.size(), 199u);
    EXPECT_EQ(store.file.notes[50].id, "n51");
    EXPECT_NE(read_file(f.folder() / "deleted_keys.journal")
                  .find(" gone 1 " + stories::derive_story_key(store.salt, "n50")),
              std::string::npos);

    for (WorkNote& note : store.file.notes)
        note.ticked = true;
    // The shelf is full again with every other note ticked, and the added one is imported, so no
    // note may be evicted and the call returns false.
    store.file.notes.push_back(make_note("x"));
    store.file.notes.back().imported = true;
    const std::string before = read_file(f.folder() / "deleted_keys.journal");
    EXPECT_EQ(make_room_for_note(store, 1), false);
    // A refusal must not leave a trace: a gone line for a note that stayed would mark it as
    // deleted when the journal is replayed.
    EXPECT_EQ(read_file(f.folder() / "deleted_keys.journal"), before);
}

TEST(Review, EditLimitsCountCharacters) {
    StoreFixture f;
    WorkNotesStore store = f.open();
    store.file.notes = {make_note("d"), make_note("m")};
    store.file.notes[1].source = NoteSource::mcp_seed;
    // 160 accented letters take 320 bytes in UTF-8, so the title passes only if the limit counts
    // characters; one more letter is refused.
    std::string title;
    for (int i = 0; i < 160; ++i)
        title += "\u00e9";
    EXPECT_TRUE(edit_note(store, "d", title, "x"));
    EXPECT_FALSE(edit_note(store, "d", title + "e", "x"));
    // A title of spaces counts as empty.
    EXPECT_FALSE(edit_note(store, "d", "   ", "x"));
    EXPECT_TRUE(edit_note(store, "d", "t", std::string(2000, 'x')));
    EXPECT_EQ(edit_note(store, "d", "t", std::string(2001, 'x')).error(),
              "A note needs a title of up to 160 characters and text of up to 2000.");
    // A note whose source is mcp_seed may hold longer text than the 2000 characters that stop "d".
    EXPECT_TRUE(edit_note(store, "m", "t", std::string(4200, 'x')));
    // The title is trimmed and the eye spans are worked out anew from the new text: emoji 2 units
    // plus a space puts the first mark at 3 to 11, and the five units of " and " put the second at
    // 16 to 24.
    ASSERT_TRUE(edit_note(store, "d", "  Title  ", "\U0001F600 [client] and [client]"));
    EXPECT_EQ(store.file.notes[0].title, "Title");
    EXPECT_EQ(store.file.notes[0].eye, (std::vector<Span>{{3, 11}, {16, 24}}));
    // Editing looks among the notes alone; one on the skipped shelf is reported as gone.
    store.file.skipped.push_back(make_note("s"));
    EXPECT_EQ(edit_note(store, "s", "t", "x").error(), "That note is gone.");
}

TEST(Review, TickOutcomes) {
    StoreFixture f;
    WorkNotesStore store = f.open();
    const RedactionContext terms = blocking_terms();
    store.file.notes = {make_note("clean"), make_note("eye"), make_note("long")};
    // The mark is in the title, not the text, and still has to stop the tick.
    store.file.notes[1].title = "For [client]";
    store.file.notes[2].text = std::string(2100, 'x');
    EXPECT_EQ(*tick_note(store, "clean", terms, 0), (TickOutcome{true, {}, false, false}));
    EXPECT_EQ(store.file.notes[0].ticked_at, "1970-01-01T00:00:00Z");
    EXPECT_EQ(*tick_note(store, "eye", terms, 0), (TickOutcome{false, {}, true, false}));
    // Text over the limit is cut to 2000 characters and stored, but the tick is withheld in the
    // same call, so a second call is needed to tick the shortened note.
    auto clipped = tick_note(store, "long", terms, 0);
    EXPECT_TRUE(clipped->clipped);
    EXPECT_FALSE(clipped->ticked);
    EXPECT_EQ(base::char_count(store.file.notes[2].text), 2000u);
    // None of these outcomes writes a log line.
    EXPECT_TRUE(f.log.empty());
    EXPECT_EQ(tick_note(store, "nope", terms, 0).error(), "That note is gone.");
}

TEST(Review, SeenAndReadMarks) {
    StoreFixture f;
    WorkNotesStore store = f.open();
    store.file.notes = {make_note("a")};
    // The count covers notes stamped by this call: "x" is unknown and adds nothing, and the second
    // call finds "a" already stamped and keeps the time 10.
    EXPECT_EQ(*mark_notes_seen(store, {"a", "x"}, 10), 1u);
    EXPECT_EQ(*mark_notes_seen(store, {"a"}, 20), 0u);
    EXPECT_EQ(store.file.notes[0].previewed_at, base::format_utc_timestamp(10));
    // A read mark has to carry the hash of the text that was read; with any other hash the note is
    // left alone and its id is not returned.
    EXPECT_TRUE(mark_notes_read(store, {{"a", "stale"}}, 30)->empty());
    const std::string hash = story_text_hash("A title", "Some text about the work.");
    // With the right hash, the read mark replaces the earlier seen time, moving it from 10 to 30.
    EXPECT_EQ(*mark_notes_read(store, {{"a", hash}}, 30), std::vector<std::string>{"a"});
    EXPECT_EQ(store.file.notes[0].previewed_at, base::format_utc_timestamp(30));
    // Repeating the mark still returns the id, so a caller can retry, but the time of the first
    // read stays at 30.
    EXPECT_EQ(*mark_notes_read(store, {{"a", hash}}, 40), std::vector<std::string>{"a"});
    EXPECT_EQ(store.file.notes[0].previewed_at, base::format_utc_timestamp(30));
}

TEST(Upload, PayloadRefusesWhatNoLongerPassesAndKeepsOnlyStandingSections) {
    StoreFixture f;
    WorkNotesStore store = f.open();
    const RedactionContext terms = blocking_terms();
    // A note is uploaded if it is ticked, its previewed_hash matches its present title and text,
    // and no blocked term is found in it. The copies below each break one of these conditions.
    WorkNote good = make_note("good");
    good.ticked = true;
    good.previewed_at = "2024-05-01T09:00:00Z";
    good.previewed_hash = story_text_hash(good.title, good.text);
    good.sections = stories::NoteSections{"text about", "not in the body", std::nullopt, std::nullopt};
    // Copied together with its previewed_hash, which no longer fits once the text changes.
    WorkNote changed = good;
    changed.id = "changed";
    changed.text = "Edited since it was read.";
    WorkNote hit = good;
    hit.id = "hit";
    hit.text = "Made for acme.";
    // The hash is renewed after the text changes, so the blocked term is the sole reason for the
    // refusal.
    hit.previewed_hash = story_text_hash(hit.title, hit.text);
    WorkNote unticked = good;
    unticked.id = "unticked";
    unticked.ticked = false;
    store.file.notes = {good, changed, hit, unticked};
    // An unticked or missing note is neither sent nor listed as refused; "refused" names ticked
    // notes that failed a check.
    auto payload =
        build_upload_payload(store, {"good", "changed", "hit", "unticked", "missing"}, terms);
    ASSERT_TRUE(payload);
    ASSERT_EQ(payload->notes.size(), 1u);
    EXPECT_EQ(payload->notes[0].hash, "good");
    // A section is kept if its words still stand in the note's text, as "text about" does; the
    // other one is emptied while the note itself is sent.
    EXPECT_EQ(payload->notes[0].sections,
              (stories::NoteSections{"text about", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(payload->refused, (std::vector<std::string>{"changed", "hit"}));
    // The refused note loses its tick, and that change is saved, which is why notes.json exists
    // afterwards although this test never saves directly.
    EXPECT_FALSE(store.file.notes[1].ticked);
    EXPECT_EQ(store.file.notes[2].text, "Made for acme.");
    EXPECT_TRUE(fs::exists(f.folder() / "notes.json"));
}

TEST(SkippedShelf, SkipUnskipAndPurge) {
    StoreFixture f;
    WorkNotesStore store = f.open();
    store.file.notes = {make_note("a"), make_note("b"), make_note("c")};
    store.file.notes[0].ticked = true;
    store.file.notes[0].ticked_at = "x";
    // An unknown id changes nothing, and no journal is started for it.
    EXPECT_TRUE(skip_notes(store, {"zz"}, 5, std::nullopt)->empty());
    EXPECT_FALSE(fs::exists(f.folder() / "deleted_keys.journal"));
    // The result and the shelf follow the order of the request, and the repeated "a" counts once,
    // which gives notes=3 in the log.
    EXPECT_EQ(*skip_notes(store, {"c", "a", "b", "a"}, 5, std::nullopt),
              (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(f.log, std::vector<std::string>{"[stories] skip notes=3"});
    EXPECT_EQ(store.file.skipped[1].id, "a");
    // Skipping clears the tick and its time, so a note that comes back later has to be ticked
    // again.
    EXPECT_FALSE(store.file.skipped[1].ticked);
    EXPECT_FALSE(store.file.skipped[1].ticked_at);
    EXPECT_EQ(store.file.skipped_keys.size(), 3u);

    store.file.skipped[1].skip_reason = "upkeep";
    store.file.skipped[1].previewed_at = "seen";
    // The return value lists the ids that could not be brought back, not those that were.
    EXPECT_EQ(*unskip_notes(store, {"a", "gone"}, 9), std::vector<std::string>{"gone"});
    // The returning note gets the time of the call as created_at and loses its skip_reason, but
    // keeps previewed_at. Its entry also leaves skipped_keys, taking the count from 3 to 2.
    EXPECT_EQ(store.file.notes.back().created_at, 9);
    EXPECT_FALSE(store.file.notes.back().skip_reason);
    EXPECT_EQ(store.file.notes.back().previewed_at, "seen");
    EXPECT_EQ(store.file.skipped_keys.size(), 2u);

    store.file.seen = {"b", "x"};
    // Deleting a skipped note removes its raw id from the seen list but leaves skipped_keys at 2,
    // so the work still counts as skipped after its text is gone.
    ASSERT_TRUE(delete_skipped_now(store, "b", 10));
    EXPECT_EQ(store.file.seen, std::vector<std::string>{"x"});
    EXPECT_EQ(store.file.skipped_keys.size(), 2u);
    EXPECT_EQ(delete_skipped_now(store, "b", 10).error(), "This one was already cleared.");
}

TEST(Seeds, NoteFromSeedReplacesDropsAndStampsTimes) {
    StoreFixture f;
    WorkNotesStore store = f.open();
    const RedactionContext terms = blocking_terms();
    const std::int64_t now = 1'714'555'800;
    stories::Seed seed;
    seed.title = "Faster import";
    seed.what_happened = "Cached the parse.";
    seed.agent = stories::SeedAgent::Codex;
    seed.pr_number = 12;
    // A seed's clock may run ahead: 600 seconds past now is pulled back to now in occurred_at.
    seed.created_at = base::format_utc_timestamp(now + 600);  // ten minutes ahead
    auto made = note_from_seed(store, "01HZX3K4M5N6P7Q8R9S0T1V2W3", seed, terms, now);
    ASSERT_TRUE(made && *made);
    // This reference points into store.file.notes, so it must not be used after the push_back
    // further down, which may move the elements.
    const WorkNote& note = store.file.notes.back();
    EXPECT_EQ(note.source, NoteSource::mcp_seed);
    EXPECT_EQ(note.source_label, "Codex");
    EXPECT_EQ(note.tool, "Codex");
    EXPECT_EQ(note.reference, "PR #12");
    EXPECT_EQ(note.occurred_at, base::format_utc_timestamp(now));
    EXPECT_EQ(note.written_by, WrittenBy::agent);
    EXPECT_EQ(note.seed_file, "01HZX3K4M5N6P7Q8R9S0T1V2W3.json");
    // The same seed id a second time is a success without a note, not an error.
    EXPECT_EQ(*note_from_seed(store, "01HZX3K4M5N6P7Q8R9S0T1V2W3", seed, terms, now), std::nullopt);

    // A seed for work that already has an automatic note with a reference takes its place.
    const std::string work = stories::derive_story_key(store.salt, "pr:github.com/o/r#5");
    WorkNote automatic = make_note("pr-1-5");
    automatic.reference = "PR #5";
    automatic.keys = {work, "k-other"};
    automatic.work_keys = {"k-work"};
    automatic.project = "r";
    store.file.notes.push_back(automatic);
    // The work key is already in the seen list, as it would be for an automatic note; that must
    // not stop the seed from replacing it.
    store.file.seen.push_back(work);
    stories::Seed replacing = seed;
    // Without a PR number of its own, the seed can get "PR #5" from nowhere but the note it
    // replaces.
    replacing.pr_number.reset();
    replacing.story_key = work;
    // A past time is kept as given, unlike the future one above.
    replacing.created_at = "2023-05-01T00:00:00Z";
    auto replaced = note_from_seed(store, "01HZX3K4M5N6P7Q8R9S0T1V2W4", replacing, terms, now);
    ASSERT_TRUE(replaced && *replaced);
    EXPECT_EQ(std::count_if(store.file.notes.begin(), store.file.notes.end(),
                            [](const WorkNote& n) { return n.id == "pr-1-5"; }),
              0);
    // The replacement takes over the old note's keys without listing the shared work key twice, so
    // the same work is still recognised under "k-other" and "k-work".
    EXPECT_EQ(store.file.notes.back().keys, (std::vector<std::string>{work, "k-other"}));
    EXPECT_EQ(store.file.notes.back().work_keys, std::vector<std::string>{"k-work"});
    EXPECT_EQ(store.file.notes.back().reference, "PR #5");
    EXPECT_EQ(store.file.notes.back().occurred_at, "2023-05-01T00:00:00Z");
    // The replaced note's removal is recorded in the journal as well.
    EXPECT_NE(read_file(f.folder() / "deleted_keys.journal").find(" gone "), std::string::npos);

    // Skipped work makes no note, but the seed stays known.
    stories::Seed skipped = replacing;
    skipped.story_key = stories::derive_story_key(store.salt, "skipped work");
    store.file.skipped_keys[*skipped.story_key] = 1;
    EXPECT_EQ(*note_from_seed(store, "01HZX3K4M5N6P7Q8R9S0T1V2W5", skipped, terms, now),
              std::nullopt);
    EXPECT_TRUE(is_known_key(store, "seed-01HZX3K4M5N6P7Q8R9S0T1V2W5"));
}

TEST(Seeds, SeedCardAndSections) {
    stories::Seed seed;
    seed.title = "  A   title ";
    seed.what_happened = " Built it for acme ";
    seed.why_it_mattered = "Speed";
    seed.open_questions = {"Next?", " "};
    // Inner runs of spaces in the title shrink to one and each field is trimmed. A blank question
    // still gets its line, which leaves the closing "- ".
    const stories::CardText card = seed_card_text(seed);
    EXPECT_EQ(card.title, "A title");
    EXPECT_EQ(
        card.text,
        "What happened: Built it for acme\nWhy it mattered: Speed\nOpen questions:\n- Next?\n- ");
    // Sections come from the seed's fields with blocked terms replaced, so "acme" turns into
    // "[client]", and a field the seed lacks stays empty.
    const auto sections = note_sections(seed, card.text, blocking_terms());
    ASSERT_TRUE(sections);
    EXPECT_EQ(sections->what, "Built it for [client]");
    EXPECT_EQ(sections->why, "Speed");
    EXPECT_FALSE(sections->decision);
}

TEST(Expiry, AgesOutNotesKeysSeedFilesAndJournalLines) {
    StoreFixture f;
    WorkNotesStore store = f.open();
    const std::int64_t now = 1'800'000'000;
    // Notes live for 1,209,600 seconds, 14 days. "old" is one second past that and goes; "edge" is
    // exactly at the limit and stays.
    WorkNote old_note = make_note("old", now - 1'209'601);
    old_note.seed_file = "01HZX3K4M5N6P7Q8R9S0T1V2W3.json";
    WorkNote edge = make_note("edge", now - 1'209'600);
    // A tick protects a note however old it is. The two extreme times also make sure that
    // computing an age cannot overflow.
    WorkNote ticked = make_note("ticked", INT64_MIN);
    ticked.ticked = true;
    WorkNote future = make_note("future", INT64_MAX);
    store.file.notes = {old_note, edge, ticked, future};
    WorkNote skipped_old = make_note("s-old");
    // Skipped notes live for 2,592,000 seconds, 30 days, counted from skipped_at; without that
    // time a skipped note does not age.
    skipped_old.skipped_at = now - 2'592'001;
    WorkNote skipped_never = make_note("s-never");
    store.file.skipped = {skipped_old, skipped_never};
    store.file.seen = {"old", "s-old"};
    // Skipped keys live for 31,536,000 seconds, 365 days, and again the exact limit is kept.
    store.file.skipped_keys = {{"k-old", now - 31'536'001}, {"k-edge", now - 31'536'000}};
    // This file is brand new, so its age cannot be why it goes: it is removed together with the
    // note that names it.
    write_file(f.queue() / "01HZX3K4M5N6P7Q8R9S0T1V2W3.json", "{}");
    write_file(f.queue() / "stale-any-name", "x");
    fs::create_directories(f.queue() / "folder");
    // File ages are set against the fixture's clock, not the made-up `now`. At 15 days the stale
    // file is removed under any name, while the folder of the same age stays.
    const std::int64_t wall = f.clock.unix_seconds();
    struct utimbuf times {
        wall - 15 * 86400, wall - 15 * 86400
    };
    ::utime((f.queue() / "stale-any-name").c_str(), &times);
    ::utime((f.queue() / "folder").c_str(), &times);
    // Three lines: one that does not parse, one a second past the year, and one exactly at it.
    // Only the last may survive compaction.
    write_file(f.folder() / "deleted_keys.journal",
               "garbage\n1 skip " + std::to_string(now - 31'536'001) + " k-a\n2 skip " +
                   std::to_string(now - 31'536'000) + " k-b\n");
    // Matches the highest number in the hand-written journal, so the new lines are numbered 3 and
    // 4.
    store.last_seq = 2;

    auto expired = expire_and_compact(store, now, f.queue());
    ASSERT_TRUE(expired) << expired.error();
    // The count covers the expired note but not the purged skipped one.
    EXPECT_EQ(*expired, 1u);
    EXPECT_EQ(store.file.notes.size(), 3u);
    EXPECT_EQ(store.file.skipped.size(), 1u);
    // Both raw ids leave the seen list. "old" comes back in derived form, so its work is not
    // offered again, while "s-old" does not.
    EXPECT_EQ(store.file.seen,
              std::vector<std::string>{stories::derive_story_key(store.salt, "old")});
    EXPECT_EQ(store.file.skipped_keys.size(), 1u);
    EXPECT_FALSE(fs::exists(f.queue() / "01HZX3K4M5N6P7Q8R9S0T1V2W3.json"));
    EXPECT_FALSE(fs::exists(f.queue() / "stale-any-name"));
    EXPECT_TRUE(fs::exists(f.queue() / "folder"));
    const std::string journal = read_file(f.folder() / "deleted_keys.journal");
    EXPECT_EQ(journal.find("garbage"), std::string::npos);
    EXPECT_EQ(journal.find(" k-a\n"), std::string::npos);
    EXPECT_NE(journal.find(" k-b\n"), std::string::npos);
    EXPECT_NE(journal.find("3 gone "), std::string::npos);
    EXPECT_NE(journal.find("4 purge "), std::string::npos);

    // Nothing left to expire: nothing is written.
    const auto modified = fs::last_write_time(f.folder() / "notes.json");
    // A second run at the same time must leave notes.json untouched, which its unchanged
    // modification time shows. No queue folder is passed this time.
    EXPECT_EQ(*expire_and_compact(store, now, std::nullopt), 0u);
    EXPECT_EQ(fs::last_write_time(f.folder() / "notes.json"), modified);
}

TEST(PendingOrder, OrdersAndToolLabel) {
    std::vector<stories::PendingWork> pending(3);
    pending[0].last_seen_at = 5;
    pending[1].last_seen_at = 5;
    pending[2].last_seen_at = 9;
    pending[0].next_check_at = 3;
    pending[1].next_check_at = -1;
    pending[2].next_check_at = 3;
    std::vector<std::size_t> order{0, 1, 2};
    // The comparators take indexes into `pending`, not the items. Item 2 was seen last, at 9;
    // items 0 and 1 tie at 5, and the stable sort keeps them in their given order.
    std::stable_sort(order.begin(), order.end(),
                     [&](auto a, auto b) { return recent_first_order(pending, a, b); });
    EXPECT_EQ(order, (std::vector<std::size_t>{2, 0, 1}));
    order = {0, 1, 2};
    // The earliest check comes first, here -1. Items 0 and 2 tie at 3, and item 2 wins because it
    // was seen more recently.
    std::stable_sort(order.begin(), order.end(),
                     [&](auto a, auto b) { return next_check_order(pending, a, b); });
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 2, 0}));

    // In the ties below, the expected name is the one that sorts first byte by byte, whatever the
    // order of the list: "Claude Code" before "Codex", "Codex" before "Cursor", and capital "C"
    // before small "c". A higher count beats that order.
    EXPECT_EQ(most_common_tool({"Codex", "Claude Code"}), "Claude Code");
    EXPECT_EQ(most_common_tool({"Codex", "Codex", "Claude Code"}), "Codex");
    EXPECT_EQ(most_common_tool({"Cursor", "Codex"}), "Codex");
    EXPECT_EQ(most_common_tool({"codex", "Codex"}), "Codex");
    EXPECT_EQ(most_common_tool({}), std::nullopt);
}

}  // namespace
}  // namespace kivo::work_notes
