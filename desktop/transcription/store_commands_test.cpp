/*
 * Calls the capture store's commands by name through a dispatcher and checks the JSON or error
 * text that comes back. The fixture opens a store with a test key, registers the bodies on it and
 * covers storing, listing, marking, discarding, bad arguments and saving a transcript. Further
 * tests build their own tables: two pass hooks for held copies, with a working store and with one
 * whose table was dropped, and the last uses a store that was never opened.
 */
#include "desktop/transcription/store_commands.h"

#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "desktop/shell/dispatcher.h"
#include "desktop/transcription/store_test_support.h"
#include "platform/fake/recording_url_opener.h"

namespace kivo::transcription {
namespace {

using json = nlohmann::json;

// Runs the work on the calling thread before post returns. DispatchedTable::call depends on this:
// it reads the answer right after invoking.
class InlineRunner final : public shell::TaskRunner {
  public:
    void post(std::function<void()> work) override { work(); }
};

// The real dispatcher, with its task runners inline so every answer is in when a call returns.
class DispatchedTable {
  public:
    DispatchedTable() : dispatcher_(runner_, runner_) {
        dispatcher_.set_managed(commands::ManagedState::capture_store);
    }
    shell::Dispatcher& dispatcher() { return dispatcher_; }

    // Gives the command's own result, or one of two errors made up here: one when the dispatcher
    // does not accept the name, the other when it accepted the call but nothing had answered by
    // the time it returned. The responder writes to a local variable by reference, which works
    // because the answer arrives before this method returns.
    commands::CommandResult call(const std::string& name, const json& args = json::object()) {
        std::optional<commands::CommandResult> answer;
        platform::InvokeCall invoke{
            "main", "kivo://app", name, args,
            platform::Responder([&](commands::CommandResult a) { answer = std::move(a); })};
        if (!dispatcher_.invoke(std::move(invoke)))
            return std::unexpected("Command " + name + " not found");
        return answer ? *answer : std::unexpected(std::string("<no answer>"));
    }
    bool has_body(std::string_view name) const { return dispatcher_.has_body(name); }

  private:
    // Declared before the dispatcher, which is constructed with it, so that it is built first and
    // destroyed last.
    InlineRunner runner_;
    shell::Dispatcher dispatcher_;
};

class StoreCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        h.use_test_key();
        ASSERT_TRUE(h.open().available());
        // Comes after open(), because the registered bodies keep a reference to the store that
        // h.store points to.
        register_capture_store_commands(table.dispatcher(), *h.store, opener, [this] {
            return std::optional(h.dir.path() / "Downloads");
        });
    }
    // Members are destroyed in reverse order, so the table with its bodies goes before the opener
    // and the store they refer to.
    testing::StoreHarness h;
    platform::RecordingUrlOpener opener;
    DispatchedTable table;
};

TEST_F(StoreCommandsTest, RegistersEveryCommand) {
    for (const char* name :
         {"discard_capture", "failed_captures", "load_capture", "mark_capture_failed",
          "mark_capture_uploaded", "pending_captures", "save_transcript", "store_capture"})
        EXPECT_TRUE(table.has_body(name)) << name;
}

// Follows one capture through its normal life: stored, loaded, listed, marked uploaded, gone. The
// payload is itself JSON text, and the comparisons show that it comes back as a string and is not
// parsed.
TEST_F(StoreCommandsTest, ACaptureFromStoreToUpload) {
    EXPECT_EQ(*table.call("store_capture", {{"uuid", "cap-1"}, {"payload", "{\"a\":1}"}}),
              json(true));
    EXPECT_EQ(*table.call("load_capture", {{"uuid", "cap-1"}}), json("{\"a\":1}"));

    auto pending = table.call("pending_captures");
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    const json& row = (*pending)[0];
    EXPECT_EQ(row["client_capture_uuid"], "cap-1");
    EXPECT_EQ(row["payload"], "{\"a\":1}");
    // Holds because the harness clock still reads the same as when the capture was stored.
    EXPECT_EQ(row["created_at"], h.clock.unix_ms());
    EXPECT_EQ(row["id"].get<std::string>().size(), 32u);

    EXPECT_EQ(*table.call("mark_capture_uploaded", {{"uuid", "cap-1"}}), json(nullptr));
    // Marking deleted the row, so loading answers null, just as for an id that was never stored.
    EXPECT_EQ(*table.call("load_capture", {{"uuid", "cap-1"}}), json(nullptr));
    EXPECT_EQ(*table.call("pending_captures"), json::array());
}

TEST_F(StoreCommandsTest, FailedCapturesAndDiscard) {
    ASSERT_TRUE(table.call("store_capture", {{"uuid", "cap-1"}, {"payload", "p"}}));
    EXPECT_EQ(*table.call("mark_capture_failed", {{"uuid", "cap-1"}}), json(nullptr));
    auto failed = table.call("failed_captures");
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->size(), 1u);
    EXPECT_EQ((*failed)[0]["payload"], "p");
    EXPECT_EQ(*table.call("discard_capture", {{"uuid", "cap-1"}}), json(nullptr));
    EXPECT_EQ(*table.call("failed_captures"), json::array());
}

// Covers a missing second argument, a missing uuid, a uuid that is null and a text that is a
// number.
TEST_F(StoreCommandsTest, RefusesBadArgumentsBeforeTouchingTheStore) {
    struct Case {
        std::string command;
        json args;
        std::string refusal;
    };
    for (const Case& c : {
             Case{"store_capture",
                  {{"uuid", "cap-1"}},
                  "invalid args `payload` for command `store_capture`: command store_capture "
                  "missing "
                  "required key payload"},
             Case{"load_capture", json::object(),
                  "invalid args `uuid` for command `load_capture`: command load_capture missing "
                  "required key uuid"},
             Case{"mark_capture_failed",
                  {{"uuid", nullptr}},
                  "invalid args `uuid` for command `mark_capture_failed`: "},
             Case{"save_transcript",
                  {{"filename", "t"}, {"text", 5}},
                  "invalid args `text` for command `save_transcript`: "},
         }) {
        auto result = table.call(c.command, c.args);
        ASSERT_FALSE(result) << c.command;
        // Compares the beginning alone, since the last two cases leave the rest of the message
        // open.
        EXPECT_TRUE(result.error().starts_with(c.refusal)) << result.error();
    }
    // None of the refused calls may have left a trace: no row was stored and the Downloads folder
    // was not created.
    EXPECT_EQ(*table.call("pending_captures"), json::array());
    EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "Downloads"));
}

// The space in the name becomes a hyphen, and the answer is the path actually written, not the
// name asked for. The one revealed entry shows that the file was also passed to the opener.
TEST_F(StoreCommandsTest, SaveTranscriptAnswersThePath) {
    auto path = table.call("save_transcript", {{"filename", "Team sync.txt"}, {"text", "hello"}});
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, json((h.dir.path() / "Downloads" / "Team-sync.txt").string()));
    EXPECT_EQ(testing::read_file(h.dir.path() / "Downloads" / "Team-sync.txt"), "hello");
    EXPECT_EQ(opener.revealed().size(), 1u);
}

// Four ids cover the combinations: cap-1 is stored and not held, cap-2 is both, cap-3 is held and
// not stored, and cap-4 is stored while its held copy was already delivered.
TEST(StoreCommandsWithHeldCaptures, AHeldCopyIsListedAndSentInPlaceOfAnyOlderRow) {
    testing::StoreHarness h;
    h.use_test_key();
    ASSERT_TRUE(h.open().available());
    platform::RecordingUrlOpener opener;
    DispatchedTable table;
    // cap-4's held copy reached the service; the store would not let go of its older row yet.
    std::map<std::string, std::string> held = {
        {"cap-2", "newer of cap-2"}, {"cap-3", "only held"}, {"cap-4", ""}};
    std::vector<std::string> handed;
    std::vector<std::string> discarded;
    int store_tries = 0;
    register_capture_store_commands(
        table.dispatcher(), *h.store, opener, [] { return std::nullopt; },
        {.try_store = [&] { ++store_tries; },
         .list =
             [&] {
                 std::vector<HeldCapture> copies;
                 // The time lies far beyond the stored rows' creation times, so cap-3, which has
                 // no row, sorts last. For cap-2 it has no effect, since the row's own time is
                 // kept.
                 for (const auto& [uuid, payload] : held)
                     copies.push_back({uuid, payload, 9'000'000'000'000, uuid == "cap-4"});
                 return copies;
             },
         .hand_over = [&](std::string_view uuid) -> std::optional<HeldCapture> {
             auto it = held.find(std::string(uuid));
             if (it == held.end())
                 return std::nullopt;
             // Records an id after a held copy was found for it, so a load that falls through to
             // the store leaves no entry.
             handed.emplace_back(uuid);
             return HeldCapture{it->first, it->second, 0, it->first == "cap-4"};
         },
         .discard = [&](std::string_view uuid) { discarded.emplace_back(uuid); }});
    // The store has an older checkpoint of cap-2, stored before the store began to refuse.
    for (const char* uuid : {"cap-1", "cap-2", "cap-4"})
        ASSERT_TRUE(h.store->store_capture(uuid, std::string("stored ") + uuid));

    auto pending = table.call("pending_captures");
    ASSERT_TRUE(pending);
    EXPECT_EQ(store_tries, 1);
    // Three stored rows, less the delivered cap-4, plus the held cap-3.
    ASSERT_EQ(pending->size(), 3u);
    EXPECT_EQ((*pending)[0]["client_capture_uuid"], "cap-1");
    EXPECT_EQ((*pending)[0]["payload"], "stored cap-1");
    EXPECT_EQ((*pending)[1]["client_capture_uuid"], "cap-2");
    EXPECT_EQ((*pending)[1]["payload"], "newer of cap-2");
    EXPECT_EQ((*pending)[2]["client_capture_uuid"], "cap-3");
    EXPECT_EQ((*pending)[2]["payload"], "only held");
    // The store gave cap-3 no id, so this one was derived from its uuid and must have the same
    // length as a store id.
    EXPECT_EQ((*pending)[2]["id"].get<std::string>().size(), 32u);

    // A stub queued before the copy was held sends the held version.
    EXPECT_EQ(*table.call("load_capture", {{"uuid", "cap-2"}}), json("newer of cap-2"));
    EXPECT_EQ(*table.call("load_capture", {{"uuid", "cap-1"}}), json("stored cap-1"));
    EXPECT_EQ(*table.call("load_capture", {{"uuid", "cap-4"}}), json(nullptr));
    // cap-1 was asked for as well but had no held copy. cap-4 was handed over, yet answered null
    // because it was delivered.
    EXPECT_EQ(handed, (std::vector<std::string>{"cap-2", "cap-4"}));

    // Thrown away, a held copy goes with the row.
    ASSERT_TRUE(table.call("discard_capture", {{"uuid", "cap-3"}}));
    EXPECT_EQ(discarded, std::vector<std::string>{"cap-3"});

    // Once the store holds the newer version, it is listed from the store.
    held.clear();
    // The earlier listing replaced cap-2's payload in its answer and not in the store, so the
    // stored text shows again.
    EXPECT_EQ((*table.call("pending_captures"))[1]["payload"], "stored cap-2");
    // Still three: cap-3 is gone with the held copies, while cap-4's row is no longer suppressed
    // by a delivered copy.
    EXPECT_EQ(table.call("pending_captures")->size(), 3u);
}

// A damaged store answers its listing with an error; a held copy is still offered, so that the
// page's recovery sends it. The error stays the answer when nothing held is left to send.
TEST(StoreCommandsWithHeldCaptures, HeldCopiesAreListedWhileTheStoreCannotList) {
    struct Case {
        std::vector<HeldCapture> held;
        std::vector<std::string> listed;  // empty: the store's error is the answer
    };
    // In the first case the delivered cap-d adds nothing and cap-h is listed alone. In the second
    // the delivered copy is all there is, and in the third nothing is held, so both answer with
    // the store's error.
    const Case cases[] = {
        {{{"cap-h", "held only", 7, false}, {"cap-d", "", 5, true}}, {"cap-h"}},
        {{{"cap-d", "", 5, true}}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        testing::StoreHarness h;
        h.use_test_key();
        ASSERT_TRUE(h.open().available());
        ASSERT_TRUE(h.store->store_capture("cap-s", "stored"));
        // Removes the table through a second connection while the store is open, so that its next
        // listing fails. The assertion below confirms this before the command is tried.
        testing::RawDatabase(h.file()).exec("DROP TABLE captures");
        ASSERT_FALSE(h.store->pending_captures());
        platform::RecordingUrlOpener opener;
        DispatchedTable table;
        HeldCaptures held;
        // The other hooks stay empty, so this also checks that a listing works without try_store.
        held.list = [&] { return c.held; };
        register_capture_store_commands(
            table.dispatcher(), *h.store, opener, [] { return std::nullopt; }, held);
        auto pending = table.call("pending_captures");
        if (c.listed.empty()) {
            // The number printed on failure tells the two error cases apart: 1 for the delivered
            // copy, 0 for none.
            EXPECT_FALSE(pending) << c.held.size();
            continue;
        }
        ASSERT_TRUE(pending) << pending.error();
        std::vector<std::string> listed;
        for (const auto& row : *pending)
            listed.push_back(row["client_capture_uuid"]);
        EXPECT_EQ(listed, c.listed);
        EXPECT_EQ((*pending)[0]["payload"], "held only");
        // With no row to take a creation time from, the listing uses the time the copy was held.
        EXPECT_EQ((*pending)[0]["created_at"], 7);
    }
}

// A default-constructed store stands for one that could not be opened at start-up. Storing answers
// false, loading is an error, listings are empty arrays, and discarding or marking answers null
// although nothing was done.
TEST(StoreCommandsWithoutStore, AnswerAsUnavailable) {
    CaptureStore store;
    platform::RecordingUrlOpener opener;
    DispatchedTable table;
    register_capture_store_commands(table.dispatcher(), store, opener, [] { return std::nullopt; });
    EXPECT_EQ(*table.call("store_capture", {{"uuid", "c"}, {"payload", "p"}}), json(false));
    EXPECT_EQ(table.call("load_capture", {{"uuid", "c"}}).error(), "capture store unavailable");
    EXPECT_EQ(*table.call("pending_captures"), json::array());
    EXPECT_EQ(*table.call("failed_captures"), json::array());
    EXPECT_EQ(*table.call("discard_capture", {{"uuid", "c"}}), json(nullptr));
    EXPECT_EQ(*table.call("mark_capture_uploaded", {{"uuid", "c"}}), json(nullptr));
    EXPECT_EQ(*table.call("mark_capture_failed", {{"uuid", "c"}}), json(nullptr));
    // This error has nothing to do with the store: the folder callback returned nullopt, so there
    // was nowhere to write.
    EXPECT_EQ(table.call("save_transcript", {{"filename", "t"}, {"text", "x"}}).error(),
              "Couldn’t find your home folder.");
}

}  // namespace
}  // namespace kivo::transcription
