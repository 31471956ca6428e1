// The Story-sources commands through the real dispatcher, against a temporary data folder.

#include "desktop/work_notes/command_test_support.h"
#include "desktop/work_notes/story_sources_commands.h"

#include <gtest/gtest.h>

#include "desktop/shell/dispatcher.h"
#include "desktop/stories/seed_queue.h"
#include "desktop/stories/story_switches.h"
#include "desktop/work_notes/journal.h"
#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/store_test_support.h"

namespace kivo::work_notes {
namespace {

using nlohmann::json;
using testing::kMember;
using testing::kOtherMember;
using testing::make_note;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;
using Answer = std::expected<json, std::string>;
using testing::InlineRunner;

class RecordingHost final : public StorySourcesHost {
  public:
    explicit RecordingHost(StorySourcesState& state) : state_(state) {}
    void set_tray_story_seed(bool shown) override {
        // The tray must never be rebuilt while the Story-sources lock is held.
        if (state_.mutex.try_lock())
            state_.mutex.unlock();
        else
            ++calls_under_lock;
        tray.push_back(shown);
    }
    void start_agent_probe() override { ++probes; }
    std::expected<void, std::string> remove_stop_hook() override {
        ++hook_removals;
        if (fail_hook_removal)
            return std::unexpected(std::string("no settings"));
        return {};
    }
    AgentAvailability agents() override { return {true, false}; }

    std::vector<bool> tray;
    int calls_under_lock = 0;
    int probes = 0;
    int hook_removals = 0;
    bool fail_hook_removal = false;

  private:
    StorySourcesState& state_;
};

json terms_json() {
    return json{
        {"version", "v1"},
        {"salt", "s"},
        {"max_ngram", 1},
        {"terms", json::array({{{"hash", word_list_key("s", "acme")}, {"action", "block"}}})},
        {"keep_code_paths", false}};
}

class CommandsTest : public ::testing::Test {
  protected:
    CommandsTest()
        : state(data(),
                StoreEnv{[this](std::string_view line) { log.emplace_back(line); }, &clock}),
          host(state),
          dispatcher(runner, runner) {
        dispatcher.set_managed(commands::ManagedState::story_sources_state);
        register_story_sources_commands(dispatcher, state, host, clock);
    }

    Path data() const { return dir.path() / "data"; }
    Path folder(const OwnerIds& ids = kMember) const {
        return base::work_notes_dir(ids, data());
    }
    Path queue(const OwnerIds& ids = kMember) const {
        return base::story_seeds_dir(ids, data());
    }

    Answer call(std::string_view command, json args = json::object()) {
        std::optional<Answer> answer;
        platform::InvokeCall invoke{"main", "kivo://app", std::string(command), std::move(args),
                                    platform::Responder([&](Answer a) { answer = std::move(a); })};
        EXPECT_TRUE(dispatcher.invoke(std::move(invoke))) << command;
        return answer ? *answer : Answer(std::unexpected(std::string("<no answer>")));
    }
    json account(const OwnerIds& ids = kMember) {
        return {{"tenantId", ids.tenant_id}, {"memberId", ids.member_id}};
    }
    Answer sign_in(const OwnerIds& ids, bool ready, std::uint64_t generation, json hook = nullptr) {
        json args = account(ids);
        args["ready"] = ready;
        args["generation"] = generation;
        if (!hook.is_null())
            args["hook"] = hook;
        return call("story_sources_sign_in", args);
    }
    json with(json args, const char* key, json value) {
        args[key] = std::move(value);
        return args;
    }
    // Writes a store with these notes before the member signs in.
    void seed_store(std::vector<WorkNote> notes) {
        WorkNotesStore store = open_store(data(), kMember, StoreEnv{});
        store.file.notes = std::move(notes);
        store.file.setup_text_swept = true;
        ASSERT_TRUE(save_store(store));
    }
    std::int64_t now() const { return clock.unix_seconds(); }

    testing::TempDir dir;
    platform::FakeClock clock;
    std::vector<std::string> log;
    StorySourcesState state;
    RecordingHost host;
    InlineRunner runner;
    shell::Dispatcher dispatcher;
};

TEST_F(CommandsTest, SignInWritesBothSwitchFilesAndAnotherMembersSignInRemovesThemFirst) {
    EXPECT_EQ(sign_in({"bad", "ids"}, true, 1), Answer(std::unexpected(std::string(kBadAccount))));
    auto first = sign_in(kMember, true, 1);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE((*first)["signed_in"]);
    EXPECT_EQ((*first)["capacity"], 200);
    EXPECT_EQ((*first)["room"], 200);
    EXPECT_TRUE((*first)["claude_available"]);
    EXPECT_EQ(stories::read_sources_flag(data()), kMember);
    EXPECT_EQ(stories::read_switch_file(data() / "stories-hook.enabled"), kMember);

    // Another member, not ready: both files go and stay gone.
    ASSERT_TRUE(sign_in(kOtherMember, false, 2));
    EXPECT_FALSE(fs::exists(data() / "stories-sources.enabled"));
    EXPECT_FALSE(fs::exists(data() / "stories-hook.enabled"));
    // Ready again without the hook: only the sources switch names the member, the Stop hook goes.
    ASSERT_TRUE(sign_in(kOtherMember, true, 3, false));
    EXPECT_EQ(stories::read_sources_flag(data()), kOtherMember);
    EXPECT_FALSE(fs::exists(data() / "stories-hook.enabled"));
    EXPECT_EQ(host.hook_removals, 1);

    EXPECT_EQ(sign_in(kMember, true, 2),
              Answer(std::unexpected(std::string("A newer sign-in is already in place."))));
    EXPECT_EQ(call("story_sources_sign_out", {{"generation", 2}}), Answer(nullptr));
    EXPECT_TRUE(state.session.has_value());
    EXPECT_EQ(call("story_sources_sign_out", {{"generation", 4}}), Answer(nullptr));
    EXPECT_FALSE(fs::exists(data() / "stories-sources.enabled"));
    EXPECT_EQ(host.tray, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(host.probes, 3);
    EXPECT_EQ(host.calls_under_lock, 0);
    auto listed = call("story_sources_list");
    ASSERT_TRUE(listed);
    EXPECT_FALSE((*listed)["signed_in"]);
    EXPECT_EQ((*listed)["room"], 0);
    EXPECT_EQ((*listed)["capacity"], 200);
}

TEST_F(CommandsTest, EveryNoteCommandWantsASignedInMember) {
    const std::pair<const char*, json> calls[] = {
        {"story_sources_edit", {{"id", "a"}, {"title", "t"}, {"text", "x"}}},
        {"story_sources_tick", {{"id", "a"}}},
        {"story_sources_untick", {{"id", "a"}}},
        {"story_sources_skip", {{"ids", json::array()}}},
        {"story_sources_unskip", {{"ids", json::array()}}},
        {"story_sources_delete_now", {{"id", "a"}}},
        {"story_sources_mark_seen", {{"ids", json::array()}}},
        {"story_sources_mark_read", {{"items", json::array()}}},
        {"story_sources_ack_restored", json::object()},
        {"story_sources_confirm", with(account(), "ids", json::array())},
        {"story_sources_upload_payload", with(account(), "ids", json::array())},
        {"story_sources_mark_uploaded", with(account(), "ids", json::array())},
        {"story_sources_save_seed", {{"title", "t"}, {"whatHappened", "w"}}},
        {"story_sources_withdraw", account()},
        {"story_sources_set_terms", with(account(), "terms", terms_json())},
    };
    for (const auto& [command, args] : calls)
        EXPECT_EQ(call(command, args), Answer(std::unexpected(std::string(kSignInFirst))))
            << command;
    EXPECT_FALSE(fs::exists(data()));
    EXPECT_EQ(call("story_sources_edit", {{"id", "a"}}),
              Answer(std::unexpected(
                  std::string("invalid args `title` for command `story_sources_edit`: command "
                              "story_sources_edit missing required key title"))));
    EXPECT_EQ(call("story_text_hash", {{"title", ""}, {"body", ""}}),
              Answer(story_text_hash("", "")));
}

TEST_F(CommandsTest, ReviewConfirmUploadAndMarkUploaded) {
    WorkNote clean = make_note("clean", now());
    WorkNote secret = make_note("secret", now());
    secret.text = "We shipped it for acme today.";
    seed_store({clean, secret});
    ASSERT_TRUE(sign_in(kMember, true, 1));

    // Ticking and confirming wait for the word list.
    EXPECT_EQ(call("story_sources_tick", {{"id", "clean"}}),
              Answer(std::unexpected(std::string(kNoWordList))));
    EXPECT_EQ(call("story_sources_set_terms", with(account(kOtherMember), "terms", terms_json())),
              Answer(std::unexpected(std::string(kOtherAccount))));
    json bad_version = terms_json();
    bad_version["version"] = "V1";
    EXPECT_EQ(call("story_sources_set_terms", with(account(kOtherMember), "terms", bad_version)),
              Answer(std::unexpected(std::string(kTermsVersionRefusal))));
    auto loaded = call("story_sources_set_terms", with(account(), "terms", terms_json()));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE((*loaded)["terms_loaded"]);

    // A redaction hit refuses the tick and rewrites the note.
    auto tick = call("story_sources_tick", {{"id", "secret"}});
    ASSERT_TRUE(tick) << tick.error();
    EXPECT_FALSE(tick->at("outcome")["ticked"]);
    EXPECT_EQ(tick->at("outcome")["hits"], json({{"glossary_block", 1}}));
    EXPECT_TRUE(tick->at("outcome")["needs_eye"]);
    EXPECT_EQ(std::count(log.begin(), log.end(), "[stories] tick_rescan_hit glossary_block=1"), 1);

    // Confirm wants seen, then read in the current form.
    auto refused = call("story_sources_confirm", with(account(), "ids", {"clean", "nope"}));
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(
        refused->at("outcome"),
        json::parse(
            R"({"confirmed":[],"refused":[{"id":"clean","reason":"unseen","hits":{}},{"id":"nope","reason":"gone","hits":{}}]})"));
    ASSERT_TRUE(call("story_sources_mark_seen", {{"ids", {"clean"}}}));
    const std::string hash =
        *call("story_text_hash", {{"title", clean.title}, {"body", clean.text}});
    auto read = call("story_sources_mark_read",
                     {{"items", json::array({{{"id", "clean"}, {"hash", hash}},
                                             {{"id", "clean"}, {"hash", "old"}}})}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->at("read"), json({"clean"}));
    auto confirmed = call("story_sources_confirm", with(account(), "ids", {"clean"}));
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->at("outcome")["confirmed"], json({"clean"}));

    EXPECT_EQ(call("story_sources_upload_payload", with(account(kOtherMember), "ids", {"clean"})),
              Answer(std::unexpected(std::string(kOtherAccount))));
    auto payload =
        call("story_sources_upload_payload", with(account(), "ids", {"clean", "secret"}));
    ASSERT_TRUE(payload) << payload.error();
    ASSERT_EQ(payload->at("notes").size(), 1u);
    EXPECT_EQ(payload->at("notes")[0]["hash"], "clean");
    EXPECT_EQ(payload->at("notes")[0]["body"], clean.text);
    EXPECT_EQ(payload->at("refused"), json::array());

    auto uploaded = call("story_sources_mark_uploaded", with(account(), "ids", {"clean"}));
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_EQ((*uploaded)["badge"], 1);
    const std::string journal = read_file(folder() / "deleted_keys.journal");
    EXPECT_NE(journal.find(" gone "), std::string::npos);
    EXPECT_EQ(read_file(folder() / "notes.json.bak").find("\"clean\""), std::string::npos);

    // An edit makes the note unread again.
    ASSERT_TRUE(call("story_sources_edit",
                     {{"id", "secret"}, {"title", "  New  "}, {"text", "Rewritten."}}));
    EXPECT_EQ(call("story_sources_edit",
                   {{"id", "secret"}, {"title", std::string(161, 'x')}, {"text", "x"}}),
              Answer(std::unexpected(std::string(
                  "A note needs a title of up to 160 characters and text of up to 2000."))));
    EXPECT_EQ(call("story_sources_untick", {{"id", "gone"}}),
              Answer(std::unexpected(std::string("That note is gone."))));
    EXPECT_EQ(host.calls_under_lock, 0);
}

// The page may send a read item as an object by key or as a pair in field order; any other
// shape refuses the whole list with the reason, and nothing is recorded.
TEST_F(CommandsTest, ReadItemsComeAsObjectsOrPairs) {
    const WorkNote a = make_note("a", now());
    const WorkNote b = make_note("b", now());
    seed_store({a, b});
    ASSERT_TRUE(sign_in(kMember, true, 1));
    ASSERT_TRUE(call("story_sources_mark_seen", {{"ids", {"a", "b"}}}));
    const std::string hash_a = story_text_hash(a.title, a.text);
    const std::string hash_b = story_text_hash(b.title, b.text);

    const auto refusal = [](std::string_view reason) {
        return Answer(std::unexpected(
            "invalid args `items` for command `story_sources_mark_read`: " + std::string(reason)));
    };
    struct Case {
        json items;
        std::string reason;
    };
    for (const Case& c : {
             Case{json::array({json::array({"a", hash_a}), json::array({"b"})}),
                  "invalid length 1, expected struct StoryReadItem with 2 elements"},
             Case{json::array({json::array({"a", hash_a, "extra"})}),
                  "invalid length 3, expected struct StoryReadItem with 2 elements"},
             Case{json::array({json::array({"a", 7})}),
                  "invalid type: integer `7`, expected a string"},
             Case{json::array({{{"id", "a"}}}), "missing field `hash`"},
             Case{json::array({"a"}), "invalid type: string \"a\", expected struct StoryReadItem"},
             Case{json{{"id", "a"}, {"hash", hash_a}}, "invalid type: map, expected a sequence"},
         })
        EXPECT_EQ(call("story_sources_mark_read", {{"items", c.items}}), refusal(c.reason))
            << c.items.dump();

    auto read = call("story_sources_mark_read",
                     {{"items", json::array({json::array({"a", hash_a}),
                                             {{"hash", hash_b}, {"id", "b"}, {"more", 1}}})}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->at("read"), json({"a", "b"}));
}

TEST_F(CommandsTest, SkipUnskipDeleteNowAndWithdraw) {
    WorkNote seeded = make_note("seed-01HZX3K4M5N6P7Q8R9S0T1V2W3", now());
    seeded.seed_file = "01HZX3K4M5N6P7Q8R9S0T1V2W3.json";
    seed_store({make_note("a", now()), seeded});
    write_file(queue() / "01HZX3K4M5N6P7Q8R9S0T1V2W3.json", "{}");
    ASSERT_TRUE(sign_in(kMember, true, 1));

    auto skipped = call("story_sources_skip", {{"ids", {"a", seeded.id, "missing"}}});
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ((*skipped)["badge"], 0);
    EXPECT_EQ((*skipped)["skipped"].size(), 2u);
    EXPECT_FALSE(fs::exists(queue() / "01HZX3K4M5N6P7Q8R9S0T1V2W3.json"));
    EXPECT_TRUE((*skipped)["skipped"][0]["seed_file"].is_null());

    auto unskipped = call("story_sources_unskip", {{"ids", {"a", "never"}}});
    ASSERT_TRUE(unskipped) << unskipped.error();
    EXPECT_EQ(unskipped->at("cleared"), json({"never"}));
    EXPECT_EQ(unskipped->at("snapshot")["badge"], 1);

    ASSERT_TRUE(call("story_sources_delete_now", {{"id", seeded.id}}));
    EXPECT_EQ(call("story_sources_delete_now", {{"id", seeded.id}}),
              Answer(std::unexpected(std::string("This one was already cleared."))));
    const std::string journal = read_file(folder() / "deleted_keys.journal");
    EXPECT_NE(journal.find(" skip "), std::string::npos);
    EXPECT_NE(journal.find(" unskip "), std::string::npos);
    EXPECT_NE(journal.find(" purge "), std::string::npos);

    EXPECT_EQ(call("story_sources_withdraw", account(kOtherMember)),
              Answer(std::unexpected(std::string(kOtherAccount))));
    EXPECT_TRUE(fs::exists(folder()));
    auto withdrawn = call("story_sources_withdraw", account());
    ASSERT_TRUE(withdrawn) << withdrawn.error();
    EXPECT_TRUE((*withdrawn)["signed_in"]);
    EXPECT_EQ((*withdrawn)["badge"], 0);
    EXPECT_FALSE((*withdrawn)["terms_loaded"]);
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_FALSE(fs::exists(queue()));
    EXPECT_FALSE(fs::exists(data() / "stories-sources.enabled"));
    EXPECT_EQ(host.tray.back(), false);
    EXPECT_EQ(host.calls_under_lock, 0);
}

TEST_F(CommandsTest, NotesExpireOnTheVirtualClock) {
    WorkNote old_note = make_note("old", now());
    WorkNote ticked = make_note("ticked", now());
    ticked.ticked = true;
    ticked.ticked_at = "2023-11-14T22:13:20Z";
    seed_store({old_note, ticked, make_note("new", now() + 1)});
    clock.advance(std::chrono::seconds(1'209'601));
    auto signed_in = sign_in(kMember, false, 1);
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_EQ((*signed_in)["badge"], 2);
    const auto& notes = state.session->store.file;
    EXPECT_EQ(std::count(notes.seen.begin(), notes.seen.end(),
                         stories::derive_story_key(state.session->store.salt, "old")),
              1);
    EXPECT_NE(read_file(folder() / "deleted_keys.journal").find(" gone "), std::string::npos);
}

TEST_F(CommandsTest, SaveSeedQueuesTheSeedAndMakesItsNoteAtOnce) {
    ASSERT_TRUE(sign_in(kMember, false, 1));
    EXPECT_EQ(
        call("story_sources_save_seed", {{"title", "Cache"}, {"whatHappened", "Added a cache"}}),
        Answer(
            std::unexpected(std::string("Switch on notes from your Mac in Story sources first."))));
    ASSERT_TRUE(sign_in(kMember, true, 2));
    EXPECT_EQ(
        call("story_sources_save_seed", {{"title", "Cache"}, {"whatHappened", "Added a cache"}}),
        Answer(std::unexpected(std::string(kNoWordList))));
    ASSERT_TRUE(call("story_sources_set_terms", with(account(), "terms", terms_json())));
    auto saved =
        call("story_sources_save_seed",
             {{"title", "Cache"}, {"whatHappened", "Added a cache"}, {"whyItMattered", "   "}});
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ((*saved)["notes"].size(), 1u);
    const json& note = (*saved)["notes"][0];
    EXPECT_EQ(note["source"], "desktop_note");
    EXPECT_EQ(note["source_label"], "You");
    EXPECT_EQ(note["written_by"], "member");
    EXPECT_EQ(note["text"], "What happened: Added a cache");
    EXPECT_EQ(note["sections"], json({{"what", "Added a cache"}}));
    EXPECT_FALSE(note.contains("tool"));
    const auto queued = stories::list_seed_queue(queue());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(note["id"], "seed-" + queued[0].id);
    EXPECT_EQ(note["seed_file"], queued[0].id + ".json");
    EXPECT_EQ(queued[0].seed.why_it_mattered, "");
}

TEST_F(CommandsTest, AFailedStopHookRemovalIsLoggedAndTheSignInStands) {
    host.fail_hook_removal = true;
    auto signed_in = sign_in(kMember, true, 1, false);
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_TRUE((*signed_in)["signed_in"]);
    EXPECT_EQ(std::count(log.begin(), log.end(), "[stories] hook_removal failed"), 1);
}

TEST_F(CommandsTest, AckRestoredClearsTheFlagInMemoryOnly) {
    write_file(folder() / "notes.json", "{damaged");
    auto signed_in = sign_in(kMember, false, 1);
    ASSERT_TRUE(signed_in);
    EXPECT_TRUE((*signed_in)["restored"]);
    auto acked = call("story_sources_ack_restored");
    ASSERT_TRUE(acked);
    EXPECT_FALSE((*acked)["restored"]);
}

}  // namespace
}  // namespace kivo::work_notes
