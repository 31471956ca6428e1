/*
 * Tests the import run against a real store file opened through StoreFixture. Small builders make
 * candidates, scans and a partly filled inbox; each run test then calls run_chat_import and checks
 * the outcome, the notes in memory, the reopened store or the log line. The last test checks only
 * the JSON form of the full-inbox outcome.
 */
#include "desktop/work_notes/chat_import.h"

#include <gtest/gtest.h>

#include "desktop/work_notes/store_test_support.h"

namespace kivo::work_notes {
namespace {

using work_notes::testing::blocking_terms;
using work_notes::testing::make_note;
using work_notes::testing::StoreFixture;

constexpr std::int64_t kNow = 1'720'000'000;

// The number goes into the key, the ask and the start time, so candidates with different numbers
// are different chats. The title is left unset, which makes the first ask the source of the note's
// title.
ingestion::ChatCandidate candidate(int n, ingestion::ChatVendor vendor = ingestion::ChatVendor::claude) {
    ingestion::ChatCandidate c;
    c.key = ingestion::chat_key(vendor, "chat" + std::to_string(n));
    c.first_ask = "Fix the acme export of chat " + std::to_string(n);
    c.started_at = 1'714'557'600 + n;
    c.prompt_count = 5;
    c.vendor = vendor;
    return c;
}

// A fresh count of 0 means as many as there are candidates; a larger one stands for a scan that
// found more chats than it kept. The other counts are fixed so that tests can expect them.
ingestion::ExportScan scan_of(int count, std::uint64_t fresh = 0) {
    ingestion::ExportScan scan;
    for (int i = 0; i < count; ++i)
        scan.candidates.push_back(candidate(i));
    scan.counts.fresh = fresh ? fresh : count;
    scan.counts.seen = scan.counts.fresh + 3;
    scan.counts.short_chats = 2;
    scan.counts.unreadable = 1;
    return scan;
}

void fill_inbox(work_notes::WorkNotesStore& store, int notes) {
    for (int i = 0; i < notes; ++i)
        store.file.notes.push_back(make_note("n" + std::to_string(i)));
}

TEST(ChatImport, AddsRedactedNotesUntilTheRoomIsGone) {
    struct Case {
        int candidates;
        int held;
        std::uint64_t fresh;
        std::uint64_t added;
        bool full;
        bool more;
        std::uint64_t room;
    };
    // The second case counts 40 fresh chats but keeps 30, so more is set although 160 places
    // remain. In the third, 60 held and 140 added make 200, so the inbox stops the run before the
    // cap of 150 does.
    for (const Case& c : {Case{30, 10, 30, 30, false, false, 160},
                          Case{30, 10, 40, 30, false, true, 160},
                          Case{150, 60, 150, 140, true, true, 0}}) {
        StoreFixture fixture;
        auto store = fixture.open();
        fill_inbox(store, c.held);
        auto outcome = run_chat_import(store, scan_of(c.candidates, c.fresh), blocking_terms(), kNow);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->added, c.added);
        EXPECT_EQ(outcome->full, c.full);
        EXPECT_EQ(outcome->more, c.more);
        EXPECT_EQ(outcome->room, c.room);
        EXPECT_EQ(outcome->conversations, c.fresh + 3);
        EXPECT_EQ(outcome->short_chats, 2u);
        EXPECT_EQ(outcome->unreadable, 1u);
        // The store on disk holds what the run added.
        EXPECT_EQ(fixture.open().file.notes.size(), c.held + c.added);
    }
}

TEST(ChatImport, NoteCarriesTheChatsFields) {
    StoreFixture fixture;
    auto store = fixture.open();
    ingestion::ExportScan scan;
    ingestion::ChatCandidate chat = candidate(1, ingestion::ChatVendor::chatgpt);
    chat.project_name = "acme billing";
    scan.candidates = {chat};
    scan.counts.fresh = 1;
    scan.vendor = ingestion::ChatVendor::chatgpt;
    ASSERT_TRUE(run_chat_import(store, scan, blocking_terms(), kNow));
    ASSERT_EQ(store.file.notes.size(), 1u);
    const work_notes::WorkNote& note = store.file.notes[0];
    EXPECT_EQ(note.id, chat.key);
    EXPECT_EQ(note.title, "Fix the [client] export of chat 1");
    EXPECT_EQ(note.project, "[client] billing");
    EXPECT_EQ(note.source_label, "ChatGPT");
    // The chat's start, 1,714,557,601 seconds, becomes the time the note occurred, while
    // created_at takes the time of the run.
    EXPECT_EQ(note.occurred_at, "2024-05-01T10:00:01Z");
    EXPECT_TRUE(note.imported);
    EXPECT_FALSE(note.other_repo);
    EXPECT_FALSE(note.tool);
    EXPECT_EQ(note.created_at, kNow);
    EXPECT_NE(std::find(store.file.seen.begin(), store.file.seen.end(), chat.key),
              store.file.seen.end());
}

// Each of the three chats is known in a different way: by a seen key, by a skipped note and by a
// note in the inbox.
TEST(ChatImport, PassesWhatTheStoreAlreadyHolds) {
    StoreFixture fixture;
    auto store = fixture.open();
    ingestion::ExportScan scan = scan_of(3);
    work_notes::remember_seen_key(store, scan.candidates[0].key);
    store.file.skipped.push_back(make_note(scan.candidates[1].key));
    store.file.notes.push_back(make_note(scan.candidates[2].key));
    auto outcome = run_chat_import(store, scan, blocking_terms(), kNow);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->added, 0u);
    // A run that adds nothing still logs its line, with the scan's own counts.
    EXPECT_EQ(fixture.log.back(), "[stories] chat_import added=0 short=2 unreadable=1");
}

// Ordered JSON compares its members in sequence, so this fixes the order of the keys as well as
// their values.
TEST(ChatImport, FullInboxOutcomeWritesNoVendor) {
    EXPECT_EQ(chat_import_outcome_json(full_inbox_outcome()),
              nlohmann::ordered_json::parse(R"({"vendor":null,"added":0,"full":true,"more":true,
                 "conversations":0,"short":0,"unreadable":0,"room":0})"));
}

}  // namespace
}  // namespace kivo::work_notes
