/*
 * Tests the capture store through its public calls and checks the result in the database file
 * through a separate raw connection. A capture is stored as pending, then either deleted once
 * uploaded or marked failed and pruned after its lifetime. Rows that do not open are moved to a
 * quarantine table. The harness supplies the key, a clock that moves only when a test advances it,
 * and the captured log, so times can be compared exactly.
 */
#include "desktop/transcription/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "desktop/transcription/store_seal.h"
#include "desktop/transcription/store_test_support.h"

namespace kivo::transcription {
namespace {

using namespace std::chrono_literals;
using testing::RawDatabase;
using testing::StoreHarness;

// Keeps the order of the list, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> uuids(const std::vector<PendingCapture>& captures) {
    std::vector<std::string> ids;
    for (const auto& c : captures)
        ids.push_back(c.client_capture_uuid);
    return ids;
}

class CaptureStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        h.use_test_key();
        ASSERT_TRUE(h.open().available());
    }
    CaptureStore& store() { return *h.store; }
    // The name is pasted into the SELECT, so it may be an expression such as length(nonce).
    // Nothing is escaped: a uuid must not contain a quote. Each call opens its own connection and
    // so reads what the store has written to the database.
    std::string column(const std::string& uuid, const std::string& name) {
        RawDatabase raw(h.file());
        return raw.value("SELECT " + name + " FROM captures WHERE client_capture_uuid = '" + uuid +
                         "'");
    }

    StoreHarness h;
};

TEST_F(CaptureStoreTest, StoresAndLoadsAPayload) {
    std::string payload = R"({"title":"Weekly — sync","transcript":"ünïcode ✓"})";
    ASSERT_TRUE(store().store_capture("cap-1", payload));
    auto loaded = store().load_capture("cap-1");
    ASSERT_TRUE(loaded) << loaded.error();
    // The result has two layers: the outer one says whether the load worked, the inner one whether
    // there is such a capture. An unknown uuid is a success with nothing inside.
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, payload);

    auto unknown = store().load_capture("cap-2");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);

    auto id = column("cap-1", "id");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(column("cap-1", "created_at"), std::to_string(h.clock.unix_ms()));
    EXPECT_EQ(column("cap-1", "length(nonce)"), "12");
    // The payload has multi-byte characters, and size() counts bytes, as length() does for a blob.
    // The 16 added is the tag.
    EXPECT_EQ(column("cap-1", "length(ciphertext)"), std::to_string(payload.size() + 16));
}

TEST_F(CaptureStoreTest, StoringAgainKeepsIdentityAndMakesItPendingWithANewSeal) {
    ASSERT_TRUE(store().store_capture("cap-1", "first"));
    auto id = column("cap-1", "id");
    auto created = column("cap-1", "created_at");
    auto nonce = column("cap-1", "hex(nonce)");
    // Failing the capture first gives the second store a failure time to clear.
    ASSERT_TRUE(store().mark_capture_failed("cap-1"));

    // Moves the clock so that a rewritten created_at would differ from the saved one.
    h.clock.advance(5s);
    ASSERT_TRUE(store().store_capture("cap-1", "second"));
    RawDatabase raw(h.file());
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM captures"), "1");
    EXPECT_EQ(column("cap-1", "id"), id);
    EXPECT_EQ(column("cap-1", "created_at"), created);
    // The second seal must not reuse the first nonce: two payloads under one GCM key and nonce
    // would give away how they differ.
    EXPECT_NE(column("cap-1", "hex(nonce)"), nonce);
    EXPECT_EQ(column("cap-1", "failed_at"), "NULL");
    EXPECT_EQ(**store().load_capture("cap-1"), "second");
    EXPECT_EQ(uuids(*store().pending_captures()), std::vector<std::string>{"cap-1"});
    EXPECT_TRUE(store().failed_captures()->empty());
}

TEST_F(CaptureStoreTest, MarkingUploadedDeletesOnlyPendingCaptures) {
    ASSERT_TRUE(store().store_capture("pending", "a"));
    ASSERT_TRUE(store().store_capture("failed", "b"));
    ASSERT_TRUE(store().mark_capture_failed("failed"));

    store().mark_capture_uploaded("pending");
    // Neither a failed capture nor an unknown uuid is touched by this call; only the pending row
    // may go.
    store().mark_capture_uploaded("failed");
    store().mark_capture_uploaded("unknown");

    RawDatabase raw(h.file());
    EXPECT_EQ(raw.column("SELECT client_capture_uuid FROM captures"),
              std::vector<std::string>{"failed"});
    EXPECT_FALSE(*store().load_capture("pending"));
    // A failed capture still loads, and stays failed.
    EXPECT_EQ(**store().load_capture("failed"), "b");
    EXPECT_EQ(uuids(*store().failed_captures()), std::vector<std::string>{"failed"});
}

TEST_F(CaptureStoreTest, MarkingFailedKeepsTheFirstFailureTime) {
    ASSERT_TRUE(store().store_capture("cap-1", "a"));
    ASSERT_TRUE(store().mark_capture_failed("cap-1"));
    auto first = column("cap-1", "failed_at");
    // Without the hour in between, a second mark that overwrote the time would write the same
    // value and go unnoticed.
    h.clock.advance(1h);
    ASSERT_TRUE(store().mark_capture_failed("cap-1"));
    EXPECT_EQ(column("cap-1", "failed_at"), first);
    // Marking a uuid that has no row counts as success.
    EXPECT_TRUE(store().mark_capture_failed("unknown"));
    EXPECT_TRUE(store().pending_captures()->empty());
}

TEST_F(CaptureStoreTest, ListsInTheirOrder) {
    // Stored out of alphabetical order, one millisecond apart, so that only sorting by creation
    // time gives b, a, c.
    for (std::string uuid : {"b", "a", "c"}) {
        ASSERT_TRUE(store().store_capture(uuid, "payload " + uuid));
        h.clock.advance(1ms);
    }
    auto pending = store().pending_captures();
    ASSERT_TRUE(pending);
    EXPECT_EQ(uuids(*pending), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ((*pending)[1].payload, "payload a");
    // With b stored at T, a is stored at T+1 and c at T+2, and the clock ends at T+3; a is
    // therefore two milliseconds back.
    EXPECT_EQ((*pending)[1].created_at, h.clock.unix_ms() - 2);

    // Failed ones come oldest failure first, whatever their creation order.
    for (std::string uuid : {"c", "b"}) {
        // c fails before b although b was created first, so the expected c, b can only come from
        // the failure time.
        ASSERT_TRUE(store().mark_capture_failed(uuid));
        h.clock.advance(1ms);
    }
    EXPECT_EQ(uuids(*store().failed_captures()), (std::vector<std::string>{"c", "b"}));
    EXPECT_EQ(uuids(*store().pending_captures()), std::vector<std::string>{"a"});
}

TEST_F(CaptureStoreTest, FailedCapturesLastThirtyDaysToTheMillisecond) {
    // Both calls that prune are put through the same steps: listing the failed captures, and
    // marking another one failed. The unary plus turns each lambda into a plain function pointer,
    // giving the two list elements one type.
    for (auto prune : {+[](CaptureStore& s) { (void)s.failed_captures(); },
                       +[](CaptureStore& s) { ASSERT_TRUE(s.mark_capture_failed("other")); }}) {
        // A new store for each round, so a row pruned by one call cannot pass for the work of the
        // other.
        StoreHarness fresh;
        fresh.use_test_key();
        CaptureStore& s = fresh.open();
        ASSERT_TRUE(s.store_capture("old", "x"));
        ASSERT_TRUE(s.mark_capture_failed("old"));
        // Gives the second kind of pruning a row to mark; it is not the one being aged.
        ASSERT_TRUE(s.store_capture("other", "y"));

        fresh.clock.advance(std::chrono::milliseconds(kFailedCaptureLifetimeMs));
        prune(s);
        RawDatabase raw(fresh.file());
        EXPECT_EQ(raw.value("SELECT COUNT(*) FROM captures WHERE client_capture_uuid = 'old'"), "1")
            << "exactly 30 days old stays";

        // The limit itself is still inside the lifetime: an age equal to kFailedCaptureLifetimeMs
        // stays, and one millisecond more is deleted.
        fresh.clock.advance(1ms);
        prune(s);
        EXPECT_EQ(raw.value("SELECT COUNT(*) FROM captures WHERE client_capture_uuid = 'old'"), "0")
            << "30 days and a millisecond old goes";
    }
}

TEST_F(CaptureStoreTest, DiscardDeletesInAnyState) {
    ASSERT_TRUE(store().store_capture("pending", "a"));
    ASSERT_TRUE(store().store_capture("failed", "b"));
    ASSERT_TRUE(store().mark_capture_failed("failed"));
    EXPECT_TRUE(store().discard_capture("pending"));
    EXPECT_TRUE(store().discard_capture("failed"));
    // Discarding what is not there also succeeds, so a repeated discard does no harm.
    EXPECT_TRUE(store().discard_capture("unknown"));
    RawDatabase raw(h.file());
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM captures"), "0");
    EXPECT_FALSE(*store().load_capture("pending"));
}

// Rows that no longer open: how each is damaged.
struct Damage {
    std::string name;
    // Changes the row through the raw connection, behind the store's back.
    std::function<void(RawDatabase&, const std::string& uuid)> apply;
};

// Each entry makes CaptureSeal::open() refuse the row in a different way: changed bytes, nonce
// length, wrong key, payload that is not text. The flipped byte must stay first, since another
// test picks it by index 0.
std::vector<Damage> damages() {
    // Writes a complete, well-formed seal over the row, so the key or the payload is the only
    // thing wrong with it. The bytes are spelled in hex for SQLite's x'' blob literal.
    auto reseal = [](RawDatabase& raw, const std::string& uuid, std::string_view key_hex,
                     std::string_view payload) {
        auto key = parse_device_key(key_hex);
        auto sealed = CaptureSeal(*key).seal(payload);
        std::string nonce, ciphertext;
        for (auto b : sealed->nonce)
            nonce += fmt::format("{:02x}", b);
        for (auto b : sealed->ciphertext)
            ciphertext += fmt::format("{:02x}", b);
        raw.exec("UPDATE captures SET nonce = x'" + nonce + "', ciphertext = x'" + ciphertext +
                 "' WHERE client_capture_uuid = '" + uuid + "'");
    };
    return {
        {"flipped byte",  // the first byte changed, whatever it was
         [](RawDatabase& raw, const std::string& uuid) {
             // A first byte of 00 becomes 01 and any other becomes 00, so the value is certain to
             // change. Writing one fixed byte would leave the row intact whenever that byte was
             // already there.
             raw.exec(
                 "UPDATE captures SET ciphertext = CASE WHEN substr(ciphertext, 1, 1) = x'00' "
                 "THEN x'01' ELSE x'00' END || substr(ciphertext, 2) WHERE client_capture_uuid = '" +
                 uuid + "'");
         }},
        {"short nonce",
         [](RawDatabase& raw, const std::string& uuid) {
             // Eleven bytes fail the length check before any decryption starts.
             raw.exec(
                 "UPDATE captures SET nonce = substr(nonce, 1, 11) WHERE client_capture_uuid = '" +
                 uuid + "'");
         }},
        {"another key",
         [reseal](RawDatabase& raw, const std::string& uuid) {
             // Sealed under a key of 64 hex digits f, so the store's own key cannot verify the
             // tag.
             reseal(raw, uuid, std::string(64, 'f'), "sealed elsewhere");
         }},
        {"not UTF-8",
         [reseal](RawDatabase& raw, const std::string& uuid) {
             // Sealed under the store's own key, so the tag verifies and only the UTF-8 check can
             // refuse it; the byte ff never occurs in UTF-8.
             reseal(raw, uuid, testing::kTestKeyHex, "\xff\xfe bytes");
         }},
    };
}

TEST_F(CaptureStoreTest, ListingSetsUnreadableRowsAsideAndNeverDeletesThem) {
    for (const auto& damage : damages()) {
        SCOPED_TRACE(damage.name);
        StoreHarness fresh;
        fresh.use_test_key();
        CaptureStore& s = fresh.open();
        ASSERT_TRUE(s.store_capture("good", "fine"));
        ASSERT_TRUE(s.store_capture("bad", "secret words"));
        ASSERT_TRUE(s.store_capture("bad-failed", "more words"));
        ASSERT_TRUE(s.mark_capture_failed("bad-failed"));
        {
            // This connection lives in its own block, so it is closed before the store reads the
            // damaged rows.
            RawDatabase raw(fresh.file());
            damage.apply(raw, "bad");
            damage.apply(raw, "bad-failed");
        }
        // One damaged row is pending and the other failed, so both listings are run. Each must
        // leave out the row that does not open and still succeed.
        EXPECT_EQ(uuids(*s.pending_captures()), std::vector<std::string>{"good"});
        EXPECT_TRUE(s.failed_captures()->empty());

        RawDatabase raw(fresh.file());
        EXPECT_EQ(raw.column("SELECT client_capture_uuid FROM captures"),
                  std::vector<std::string>{"good"});
        EXPECT_EQ(raw.column("SELECT client_capture_uuid FROM captures_quarantine ORDER BY rowid"),
                  (std::vector<std::string>{"bad", "bad-failed"}));
        // The failure time moves into the quarantine along with the row.
        EXPECT_NE(raw.value("SELECT failed_at FROM captures_quarantine WHERE client_capture_uuid = "
                            "'bad-failed'"),
                  "NULL");
        ASSERT_EQ(fresh.log.size(), 2u);
        EXPECT_TRUE(fresh.log[0].starts_with("[kivo] capture store set aside capture bad "))
            << fresh.log[0];
        // The log line may name the capture but must not carry its payload.
        EXPECT_EQ(fresh.log[0].find("secret words"), std::string::npos);

        // A set-aside capture is told apart from one that is gone, so it is never taken for
        // delivered.
        auto load = s.load_capture("bad");
        ASSERT_FALSE(load);
        EXPECT_EQ(load.error(), kCaptureUnreadable);

        // Nothing that prunes or discards reaches the set-aside rows.
        fresh.clock.advance(std::chrono::milliseconds(kFailedCaptureLifetimeMs * 2));
        (void)s.failed_captures();
        ASSERT_TRUE(s.mark_capture_failed("good"));
        // Succeeds although the uuid is now only in the quarantine, and the count below shows that
        // its row was left there.
        ASSERT_TRUE(s.discard_capture("bad"));
        s.mark_capture_uploaded("good");
        EXPECT_EQ(raw.value("SELECT COUNT(*) FROM captures_quarantine"), "2");
    }
}

TEST_F(CaptureStoreTest, LoadingAnUnreadableRowIsAnErrorNotGone) {
    ASSERT_TRUE(store().store_capture("bad", "words"));
    {
        RawDatabase raw(h.file());
        damages()[0].apply(raw, "bad");
    }
    auto load = store().load_capture("bad");
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error(), kCaptureUnreadable);
    RawDatabase raw(h.file());
    // The load alone is enough to move the row aside; no listing has run.
    EXPECT_EQ(
        raw.value("SELECT COUNT(*) FROM captures_quarantine WHERE client_capture_uuid = 'bad'"),
        "1");
    // The same answer again, now from the quarantine.
    EXPECT_EQ(store().load_capture("bad").error(), kCaptureUnreadable);

    // Storing it anew makes a readable pending capture again.
    ASSERT_TRUE(store().store_capture("bad", "words again"));
    // The new row must answer the load, whatever was set aside earlier under the same uuid.
    EXPECT_EQ(**store().load_capture("bad"), "words again");
}

// A default-constructed store has no database behind it. Storing and loading report failure, while
// the lists come back empty and discarding or marking failed counts as done.
TEST(CaptureStoreWithoutFile, AnswersAsUnavailable) {
    CaptureStore store;
    EXPECT_FALSE(store.available());
    EXPECT_FALSE(store.store_capture("cap-1", "x"));
    auto load = store.load_capture("cap-1");
    // An error and not an empty result, because empty would mean that the capture is gone.
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error(), kCaptureStoreUnavailable);
    EXPECT_TRUE(store.pending_captures()->empty());
    EXPECT_TRUE(store.failed_captures()->empty());
    EXPECT_TRUE(store.discard_capture("cap-1"));
    EXPECT_TRUE(store.mark_capture_failed("cap-1"));
    store.mark_capture_uploaded("cap-1");
}

TEST_F(CaptureStoreTest, SqlFailuresAnswerSqliteText) {
    ASSERT_TRUE(store().store_capture("cap-1", "x"));
    {
        RawDatabase raw(h.file());
        // Dropping the table under the open store makes its next statements fail inside SQLite.
        // The message names the missing table, which is what the search for "captures" below
        // relies on.
        raw.exec("DROP TABLE captures");
    }
    EXPECT_FALSE(store().store_capture("cap-2", "y"));
    auto load = store().load_capture("cap-1");
    ASSERT_FALSE(load);
    EXPECT_NE(load.error().find("captures"), std::string::npos) << load.error();
    EXPECT_FALSE(store().pending_captures());
    EXPECT_FALSE(store().discard_capture("cap-1"));
    EXPECT_FALSE(store().mark_capture_failed("cap-1"));
    store().mark_capture_uploaded("cap-1");  // ignored
}

}  // namespace
}  // namespace kivo::transcription
