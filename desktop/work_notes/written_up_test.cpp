/*
 * Checks which sections apply_write_up gives a card when redaction rewrites the fields or the
 * card's limit cuts them off. Each test puts one note in a fresh store and takes the fingerprint
 * from that stored note, since any other would be refused. It then reads the same card back from
 * the store in memory.
 */
#include "desktop/work_notes/written_up.h"

#include <gtest/gtest.h>

#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/store_test_support.h"

namespace kivo::work_notes {
namespace {

using testing::blocking_terms;
using testing::make_note;
using testing::StoreFixture;

// Redaction changes every field here (a client word, a link, an address); each must still become
// a section, redacted the way the card text is.
TEST(WrittenUp, FieldsThatRedactionChangesKeepTheirSections) {
    StoreFixture fixture;
    WorkNotesStore store = fixture.open();
    store.file.notes.push_back(make_note("n1"));
    // A reference to the very card that is overwritten below, so the fingerprint has to be
    // computed before the write-up is applied.
    const WorkNote& before = store.file.notes.front();
    const std::string fingerprint = story_text_hash(before.title, before.text);

    processing::WriteUpReply reply;
    reply.title = "Export";
    reply.what_happened = "We built the export for acme.";
    reply.decision = "Wrote to ada@example.com about it.";
    reply.why_it_mattered = "See https://example.com/export for the numbers.";
    reply.reuse = "The exporter for acme.";
    ASSERT_TRUE(apply_write_up(store, "n1", fingerprint, reply, blocking_terms(), 1'700'000'100));

    const WorkNote& card = store.file.notes.front();
    EXPECT_EQ(card.text.find("acme"), std::string::npos);
    ASSERT_TRUE(card.sections);
    // An exact match: the section keeps its sentence and only the client word is replaced.
    EXPECT_EQ(card.sections->what, "We built the export for [client].");
    EXPECT_EQ(card.sections->reuse, "The exporter for [client].");
    ASSERT_TRUE(card.sections->decision);
    // Only the absence of the address is checked, not what stands in its place.
    EXPECT_EQ(card.sections->decision->find("ada@example.com"), std::string::npos);
    ASSERT_TRUE(card.sections->why);
    EXPECT_EQ(card.sections->why->find("https://"), std::string::npos);
    EXPECT_NE(card.sections->why->find("[link]"), std::string::npos);
}

// A field that the card's own clip cut off still gives no section.
TEST(WrittenUp, AFieldPastTheCardsCutGivesNoSection) {
    StoreFixture fixture;
    WorkNotesStore store = fixture.open();
    store.file.notes.push_back(make_note("n1"));
    const std::string fingerprint =
        story_text_hash(store.file.notes.front().title, store.file.notes.front().text);

    processing::WriteUpReply reply;
    reply.title = "Long";
    // Long enough to leave no room for the whole reuse line, yet short enough to survive uncut, as
    // the check on `what` shows.
    reply.what_happened = std::string(1950, 'w');
    reply.reuse = "The exporter for acme.";
    ASSERT_TRUE(apply_write_up(store, "n1", fingerprint, reply, blocking_terms(), 1'700'000'100));

    const WorkNote& card = store.file.notes.front();
    ASSERT_TRUE(card.sections);
    EXPECT_EQ(card.sections->what, std::string(1950, 'w'));
    EXPECT_FALSE(card.sections->reuse);
}

}  // namespace
}  // namespace kivo::work_notes
