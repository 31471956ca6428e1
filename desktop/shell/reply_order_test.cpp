// The replies and events whose keys have a fixed order reach the page in that order. Each row
// makes one answer the way the page gets it: a command through the real dispatcher and its real
// body, its answer written by the bridge's own writer; or an event through the shell, as the
// shell records the text it hands the page. The text is read back with a reader that keeps its
// key order, and every object the row names must list exactly its keys, in order.

#include <unistd.h>

#include <ctime>
#include <functional>

#include <gtest/gtest.h>

#include "desktop/ingestion/chat_export_fixtures.h"
#include "desktop/shell/app_fixture.h"
#include "desktop/shell/dispatcher.h"
#include "desktop/shell/shell_updater_host.h"
#include "desktop/stories/agents/story_sidecar.h"
#include "desktop/updater/update_status.h"
#include "desktop/work_notes/agent_job_commands.h"
#include "desktop/work_notes/command_test_support.h"
#include "desktop/work_notes/import_commands.h"
#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/store_test_support.h"
#include "desktop/work_notes/story_sources_commands.h"
#include "platform/fake/recording_file_dialog.h"
#include "platform/fake/recording_notifications.h"
#include "platform/fake/recording_shell.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Keys = std::vector<std::string>;
using base::testing::ScopedEnv;
using work_notes::WorkNote;
using work_notes::testing::kMember;

// The keys of the object at `pointer` in `text`, in the order the text writes them.
Keys keys_in_text(const std::string& text, const std::string& pointer) {
    const auto value = nlohmann::ordered_json::parse(text);
    const auto at = nlohmann::ordered_json::json_pointer(pointer);
    if (!value.contains(at) || !value[at].is_object())
        return {"<no object at " + pointer + ">"};
    Keys keys;
    for (const auto& [key, member] : value[at].items())
        keys.push_back(key);
    return keys;
}

// clang-format off
const Keys kSnapshot{"signed_in", "terms_loaded", "badge",    "notes",           "skipped",
                     "room",      "capacity",     "restored", "claude_available", "codex_available"};
// A note with every field set: the record's keys, then the view's own two.
const Keys kFullNoteView{"id",          "source",         "title",        "text",
                         "summary",     "eye",            "ticked",       "ticked_at",
                         "created_at",  "occurred_at",    "seed_file",    "previewed_at",
                         "previewed_hash", "merged",      "skipped_at",   "keys",
                         "project",     "source_label",   "reference",    "imported",
                         "other_repo",  "work_keys",      "written_by",   "sections",
                         "skip_reason", "session_keys",   "tool",         "written_by_agent",
                         "needs_eye",   "text_hash"};
// clang-format on
const Keys kSections{"what", "why", "decision", "reuse"};

// claude: --version answers; a run prints claude.out.
constexpr const char* kFakeClaude = R"sh(#!/bin/sh
d="$(dirname "$0")"
if [ "$1" = "--version" ]; then echo "2.0.1 (Claude Code)"; exit 0; fi
cat > /dev/null
cat "$d/claude.out"
)sh";

std::string claude_answer(json structured_output) {
    return json{{"type", "result"},
                {"subtype", "success"},
                {"is_error", false},
                {"result", ""},
                {"structured_output", std::move(structured_output)}}
        .dump();
}

class ReplyOrderTest : public ::testing::Test {
  protected:
    ReplyOrderTest()
        : state(data(), work_notes::StoreEnv{[](std::string_view) {}, &clock}),
          dispatcher(runner, runner) {
        fs::create_directories(home());
        fs::create_directories(bin());
        base::testing::write_file(bin() / "claude", kFakeClaude);
        fs::permissions(bin() / "claude", fs::perms::owner_all);
        base::testing::write_file(companion, "#!/bin/sh\n");

        dispatcher.set_managed(commands::ManagedState::story_sources_state);
        work_notes::register_story_sources_commands(dispatcher, state, host, clock);
        work_notes::register_import_commands(
            dispatcher, state, host, clock,
            {dialog,
             [this](std::string_view name, const nlohmann::ordered_json& payload) {
                 events.emit(name, payload);
             },
             [] { return std::optional<std::string>(); }});
        work_notes::register_agent_job_commands(
            dispatcher, state, host,
            work_notes::AgentJobServices{caches,
                                         [this] {
                                             ingestion::AgentSearch search;
                                             search.fixed_dirs = {bin().string()};
                                             search.home = home().string();
                                             search.path = "/usr/bin:/bin";
                                             search.temp_dir = dir.path().string();
                                             return search;
                                         },
                                         processes, clock, notifications, 20});
        work_notes::register_fluency_commands(dispatcher, [this] {
            ingestion::FluencyScanEnv env;
            env.home = home();
            env.config_root = home() / ".config";
            env.now_unix = static_cast<std::int64_t>(std::time(nullptr));
            return env;
        });
        stories::register_story_sidecar_commands(dispatcher, [this] { return companion; });
    }

    fs::path data() const { return dir.path() / "data"; }
    fs::path home() const { return dir.path() / "home"; }
    fs::path bin() const { return dir.path() / "bin"; }
    json account() const {
        return {{"tenantId", kMember.tenant_id}, {"memberId", kMember.member_id}};
    }
    json with_account(json args) const {
        args.update(account());
        return args;
    }

    // The answer to `command` as the bridge writes it into the page's script.
    std::string wire(std::string_view command, json args = json::object()) {
        std::string text = "<no answer>";
        platform::InvokeCall call{
            "main", "kivo://app", std::string(command), std::move(args),
            platform::Responder([&](std::expected<platform::BridgeValue, std::string> answer) {
                text = answer ? platform::bridge_text(*answer) : "refused: " + answer.error();
            })};
        EXPECT_TRUE(dispatcher.invoke(std::move(call))) << command;
        return text;
    }
    std::string event_text(std::string_view name, std::size_t index) {
        const auto emitted = events.emitted_named(name);
        return index < emitted.size() ? emitted[index].text : "<no event>";
    }

    // Before sign-in: a plain note and one of every field on the Skipped shelf, so that every key
    // of a note view is written.
    void seed_store() {
        const std::int64_t now = clock.unix_seconds();
        WorkNote plain = work_notes::testing::make_note("plain", now);
        plain.text = "We made the builds fast. It took a week.";
        plain.written_by = work_notes::WrittenBy::member;
        plain.sections = stories::NoteSections{"We made the builds fast.", "It took a week.",
                                               "We made the builds fast.", "It took a week."};
        WorkNote other = work_notes::testing::make_note("other", now);
        other.title = "Another card";
        WorkNote full = work_notes::testing::make_note("full", now);
        full.text = "A note for [client] with every field.";
        full.summary = {{"email", 1}};
        full.eye = {{11, 19}};
        full.ticked_at = "2023-11-14T22:00:00Z";
        full.seed_file = "seed.json";
        full.previewed_at = "2023-11-14T22:00:00Z";
        full.previewed_hash = "0123";
        full.merged = work_notes::Merged{"main", "2023-11-14T21:00:00Z"};
        full.skipped_at = now;
        full.keys = {"k-1"};
        full.project = "kivo";
        full.source_label = "PR";
        full.reference = "PR #7";
        full.work_keys = {"k-2"};
        full.written_by = work_notes::WrittenBy::agent;
        full.sections = stories::NoteSections{"w", "y", "d", "r"};
        full.skip_reason = "upkeep";
        full.session_keys = {"s-1"};
        full.tool = "Codex";
        full.written_by_agent = work_notes::AgentKind::codex;
        work_notes::WorkNotesStore store =
            work_notes::open_store(data(), kMember, work_notes::StoreEnv{});
        store.file.notes = {plain, other};
        store.file.skipped = {full};
        store.file.setup_text_swept = true;
        ASSERT_TRUE(work_notes::save_store(store));
    }

    base::testing::TempDir dir;
    ScopedEnv home_env{"HOME", (dir.path() / "home").string()};
    ScopedEnv profile_env{"USERPROFILE", std::nullopt};
    ScopedEnv config_env{"XDG_CONFIG_HOME", (dir.path() / "home" / ".config").string()};
    ScopedEnv codex_env{"CODEX_HOME", (dir.path() / "home" / ".codex").string()};
    fs::path companion = dir.path() / "bin" / "kivo-desktop-mcp";
    platform::FakeClock clock;
    work_notes::StorySourcesState state;
    work_notes::testing::QuietHost host;
    platform::RecordingFileDialog dialog;
    platform::RecordingShell events;
    ingestion::AgentCaches caches;
    platform::PosixProcessRunner processes;
    platform::RecordingNotifications notifications;
    work_notes::testing::InlineRunner runner;
    Dispatcher dispatcher;
};

TEST_F(ReplyOrderTest, RepliesAndEventsKeepTheirKeyOrderOnTheWire) {
    seed_store();
    const std::string hash =
        work_notes::story_text_hash("A title", "We made the builds fast. It took a week.");

    // A Claude export of two chats, one padded so that reading it reports progress.
    const fs::path export_file = dir.path() / "claude export.zip";
    json chats =
        json::array({ingestion::testing::claude_chat("c1", "2023-10-01T10:00:00Z", 5, "p1"),
                     ingestion::testing::claude_chat("c2", "2023-10-02T10:00:00Z", 5)});
    chats[0]["padding"] = ingestion::testing::noise(5 * 1024 * 1024);
    ingestion::testing::write_claude_export(export_file, chats,
                                            json::array({{{"uuid", "p1"}, {"name", "Billing"}}}));

    // One recent prompt for the AI-fluency scan, with a time, a session and a short text.
    const std::time_t hour_ago = std::time(nullptr) - 3600;
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&hour_ago));
    base::testing::write_file(
        home() / ".claude" / "projects" / "kivo" / "s.jsonl",
        json{{"type", "user"},
             {"timestamp", stamp},
             {"sessionId", "S1"},
             {"message", {{"role", "user"}, {"content", "fix the login bug"}}}}
                .dump() +
            "\n");

    struct Row {
        std::string reply;
        std::function<std::string()> wire_text;
        std::vector<std::pair<std::string, Keys>> objects;  // JSON pointer, keys in order
    };
    const std::vector<Row> rows = {
        {"bare snapshot (sign-in)",
         [&] {
             return wire("story_sources_sign_in",
                         with_account({{"ready", true}, {"generation", 1}}));
         },
         {{"", kSnapshot},
          {"/skipped/0", kFullNoteView},
          {"/skipped/0/sections", kSections},
          {"/skipped/0/merged", {"into", "at"}},
          {"/skipped/0/eye/0", {"start", "end"}}}},
        {"bare snapshot (word list)",
         [&] {
             json terms = {{"version", "v1"},
                           {"salt", "s"},
                           {"max_ngram", 1},
                           {"terms", json::array()},
                           {"keep_code_paths", false}};
             return wire("story_sources_set_terms", with_account({{"terms", terms}}));
         },
         {{"", kSnapshot}}},
        {"read and snapshot",
         [&] {
             (void)wire("story_sources_mark_seen", {{"ids", {"plain"}}});
             return wire("story_sources_mark_read",
                         {{"items", json::array({{{"id", "plain"}, {"hash", hash}}})}});
         },
         {{"", {"read", "snapshot"}}, {"/snapshot", kSnapshot}}},
        {"ConfirmOutcome and snapshot",
         [&] {
             return wire("story_sources_confirm", with_account({{"ids", {"plain", "gone"}}}));
         },
         {{"", {"outcome", "snapshot"}},
          {"/outcome", {"confirmed", "refused"}},
          {"/outcome/refused/0", {"id", "reason", "hits"}},
          {"/snapshot", kSnapshot}}},
        {"UploadPayload",
         [&] {
             return wire("story_sources_upload_payload", with_account({{"ids", {"plain"}}}));
         },
         {{"", {"notes", "refused"}},
          {"/notes/0",
           {"hash", "source", "title", "body", "occurred_at", "redaction_summary", "previewed_at",
            "written_by", "sections"}},
          {"/notes/0/sections", kSections}}},
        {"TickOutcome and snapshot",
         [&] {
             return wire("story_sources_tick", {{"id", "other"}});
         },
         {{"", {"outcome", "snapshot"}},
          {"/outcome", {"ticked", "hits", "needs_eye", "clipped"}},
          {"/snapshot", kSnapshot}}},
        {"cleared and snapshot",
         [&] {
             return wire("story_sources_unskip", {{"ids", {"full", "gone"}}});
         },
         {{"", {"cleared", "snapshot"}}, {"/snapshot", kSnapshot}}},
        {"ImportEstimate",
         [&] {
             return wire("story_sources_import_estimate",
                         {{"days", 7}, {"sessions", true}, {"prs", true}, {"otherRepos", false}});
         },
         {{"", {"sessions", "prs", "other_repo_prs", "total", "room", "gh"}}}},
        {"ImportSummary and snapshot",
         [&] {
             return wire(
                 "story_sources_import",
                 with_account(
                     {{"days", 7}, {"sessions", true}, {"prs", true}, {"otherRepos", false}}));
         },
         {{"", {"outcome", "snapshot"}},
          {"/outcome",
           {"added", "prs", "sessions", "full", "more", "gh", "covered_back_to", "room",
            "other_repo_prs", "total", "prs_left", "cut_short"}},
          {"/snapshot", kSnapshot}}},
        {"the pick reply",
         [&] {
             dialog.script(std::optional<fs::path>(export_file));
             return wire("story_sources_export_pick");
         },
         {{"", {"name", "info", "error", "keep", "room"}},
          {"/info", {"vendor", "format", "projects", "projects_linked"}},
          {"/info/projects/0", {"id", "name"}}}},
        {"story-export-progress of the pick",
         [&] { return event_text("story-export-progress", 0); },
         {{"", {"read", "total", "step"}}}},
        {"ChatImportOutcome, export error and snapshot",
         [&] {
             return wire("story_sources_export_import", with_account({{"from", 0},
                                                                      {"to", 4'000'000'000},
                                                                      {"projects", nullptr},
                                                                      {"includeUnfiled", true}}));
         },
         {{"", {"outcome", "export_error", "snapshot"}},
          {"/outcome",
           {"vendor", "added", "full", "more", "conversations", "short", "unreadable", "room"}},
          {"/snapshot", kSnapshot}}},
        {"story-export-progress of the import",
         [&] {
             const auto emitted = events.emitted_named("story-export-progress");
             return emitted.empty() ? "<no event>" : emitted.back().text;
         },
         {{"", {"read", "total"}}}},
        {"themes",
         [&] {
             base::testing::write_file(
                 bin() / "claude.out",
                 claude_answer({{"themes", json::array({{{"name", "Fast builds"},
                                                         {"value", "Builds take minutes."},
                                                         {"ids", {"plain", "other"}}}})}}));
             return wire("story_sources_group_themes", with_account({{"ids", {"plain", "other"}}}));
         },
         {{"/0", {"name", "value", "ids"}}}},
        {"DraftedStory",
         [&] {
             base::testing::write_file(bin() / "claude.out",
                                       claude_answer({{"title", "Fast builds"},
                                                      {"body", "We made the builds fast."},
                                                      {"claims", {"We made the builds fast."}}}));
             return wire("story_sources_draft_story", with_account({{"ids", {"plain", "other"}}}));
         },
         {{"", {"title", "body", "claims"}}}},
        {"FluencyScan",
         [&] {
             return wire("ai_fluency_scan", {{"days", 30}});
         },
         {{"", {"aggregate", "withheld", "insights", "available_tools"}},
          {"/aggregate",
           {"period_start", "period_end", "tools", "sessions_count", "active_days", "profile"}},
          {"/aggregate/profile",
           {"avg_prompt_words", "prompts_per_session", "steering_pct", "peak_hour", "night_owl",
            "commit_count", "archetype", "archetype_blurb", "working_style", "muscle"}},
          {"/withheld", {"raw_messages", "source_files", "code_diffs"}},
          {"/insights",
           {"archetype", "archetype_blurb", "working_style", "muscle", "prompt_count",
            "avg_prompt_words", "prompts_per_session", "steering_pct", "cryptic_prompt",
            "peak_hour", "night_owl", "commit_count"}}}},
        {"SidecarStatus",
         [&] { return wire("story_sidecar_status"); },
         {{"",
           {"path", "server_name", "claude", "codex", "claude_command", "codex_command", "hook",
            "codex_instructions", "claude_app_present", "claude_app"}}}},
        {"update-status",
         [&] {
             testing::AppFixture app;
             if (!app.start())
                 return std::string("<the app did not start>");
             ShellUpdaterHost updater_host(*app.app);
             updater_host.emit(
                 "update-status",
                 updater::update_status_payload(
                     updater::UpdateState{updater::UpdateStateKind::ready, "1.47.0"}, "1.46.0",
                     true, std::string("No room left."), std::string("What changed.")));
             const auto emitted = app.shell.emitted_named("update-status");
             return emitted.empty() ? std::string("<no event>") : emitted.back().text;
         },
         {{"", {"state", "version", "current_version", "manual", "error", "notes"}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply);
        const std::string text = row.wire_text();
        ASSERT_TRUE(nlohmann::ordered_json::accept(text)) << text;
        for (const auto& [pointer, keys] : row.objects)
            EXPECT_EQ(keys_in_text(text, pointer), keys) << "at \"" << pointer << "\" of " << text;
    }
}

}  // namespace
}  // namespace kivo::shell
