/*
 * Drives the import against a fixture store and checks the summary, the notes made and the cursors
 * left behind, then tests the steps that come before it: listing sessions, choosing windows,
 * picking candidates and asking gh under a deadline. Plan holds matching windows, candidates and
 * fetched work, so a test adds pull requests and sessions to it and hands the three parts to
 * run_import. Times hang off one fixed moment or a fake clock, and gh is replaced by lambdas, so
 * the tests neither wait nor reach the network.
 */
#include "desktop/work_notes/import_run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "desktop/stories/git_refs.h"
#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/shelves.h"
#include "desktop/work_notes/store_test_support.h"
#include "platform/fake/fake_clock.h"

namespace kivo::work_notes {
namespace {

using work_notes::testing::blocking_terms;
using work_notes::testing::StoreFixture;

// 2024-07-03 09:46:40 UTC. The session timestamps written as text further down must stay within
// the import window counted back from this moment.
constexpr std::int64_t kNow = 1'720'000'000;
constexpr std::int64_t kDay = 86'400;

std::string pr_url(int n) {
    return "https://github.com/acme/app/pull/" + std::to_string(n);
}

// An import over the last `days` with no cursor yet: both kinds come from their older window.
struct Plan {
    // Thirty days back, asking for both sessions and pull requests. With empty cursors there is no
    // covered stretch to continue from, so no newer window is involved.
    ImportWindows windows = import_windows({}, 30, true, true, false, kNow);
    ImportCandidates candidates;
    FetchedWork fetched;

    Plan() {
        candidates.gh = GhStatus::ok;
        candidates.own_repos = {"github.com/acme/app"};
        // Says that the pull-request search reached the start of the window. run_import relies on
        // it to move the cursor that far back; the deadline test at the end shows that the window
        // stays open when it is unset.
        candidates.prs_older_from = windows.from;
    }
    // Pull requests closed newest first, one an hour apart.
    void add_prs(int count, bool fetch = true) {
        for (int i = 0; i < count; ++i) {
            // Numbering continues from what is already listed, so separate calls build one list:
            // add_prs(1), add_prs(1, false), add_prs(1) gives #1, #2 and #3, each an hour older
            // than the one before.
            const int n = static_cast<int>(candidates.prs.size()) + 1;
            candidates.prs.push_back({pr_url(n), "github.com/acme/app", static_cast<std::uint64_t>(n),
                                      kNow - 3600 * n, true});
            // Leaves a candidate without details. The test must also put its URL into failed_prs
            // if it is to count as a failed read.
            if (!fetch)
                continue;
            FetchedPr pr;
            pr.pr.title = "Add retries to the billing export " + std::to_string(n);
            pr.pr.body = "Exports now retry.";
            pr.pr.base_ref = "main";
            pr.pr.merged_at = base::format_utc_timestamp(kNow - 3600 * n);
            pr.pr.repo = "github.com/acme/app";
            pr.pr.repo_tag = ingestion::repo_tag(pr.pr.repo);
            pr.pr.url = pr_url(n);
            pr.pr.number = static_cast<std::uint64_t>(n);
            pr.head_ref = "feature-" + std::to_string(n);
            // The key is safe to read from the record being moved: std::move is only a cast, and
            // the move itself happens in the assignment, after the map slot has been found.
            fetched.prs[pr.pr.url] = std::move(pr);
        }
    }
    void add_session(std::uint32_t prompts) {
        // fetched.sessions is keyed by the candidate's position in the list, not by its key, so
        // sessions may only be appended; inserting or removing one would tie scans to the wrong
        // candidates.
        const std::size_t position = candidates.sessions.size();
        const std::string key = "s-" + std::to_string(1000 + position) + "-10";
        candidates.sessions.push_back({"Claude Code", "/nowhere", key, kNow - 2 * kDay, true});
        ingestion::ScannedSession session;
        session.scan.tool = "Claude Code";
        session.scan.key = key;
        // Decides whether the session becomes a note: in the first test six prompts are enough and
        // four are not.
        session.scan.prompts = prompts;
        session.scan.title = "Tidy the billing export";
        session.scan.asks = {{std::nullopt, "Please tidy the billing export code for me"}};
        session.scan.last_ts = "2024-07-01T10:00:00Z";
        fetched.sessions[position] = std::move(session);
    }
};

TEST(ImportRun, MakesNotesFromPullRequestsThenSessions) {
    StoreFixture fixture;
    auto store = fixture.open();
    Plan plan;
    plan.add_prs(2);
    plan.add_session(6);
    plan.add_session(4);  // too short: remembered, no note
    // Gives the session the same repository as the pull requests, which the comparison of project
    // labels below depends on.
    plan.fetched.sessions[0].scan.repo = "github.com/acme/app";
    auto summary = run_import(store, plan.windows, plan.candidates, plan.fetched, blocking_terms(), kNow);
    ASSERT_TRUE(summary) << summary.error();
    // Two pull requests plus the six-prompt session; the four-prompt one is counted nowhere in the
    // summary.
    EXPECT_EQ(summary->added, 3u);
    EXPECT_EQ(summary->prs, 2u);
    EXPECT_EQ(summary->sessions, 1u);
    EXPECT_FALSE(summary->more);
    EXPECT_EQ(summary->covered_back_to, utc_date_text(plan.windows.from));
    EXPECT_EQ(store.file.import.prs.from, plan.windows.from);
    EXPECT_EQ(store.file.import.prs.to, kNow);
    EXPECT_EQ(store.file.import.sessions.from, plan.windows.from);
    // The session window ends 1200 seconds before now, while the pull-request cursor above goes
    // right up to now.
    EXPECT_EQ(store.file.import.sessions.to, kNow - 1200);
    const work_notes::WorkNote& pr = store.file.notes[0];
    EXPECT_EQ(pr.source_label, "PR");
    EXPECT_EQ(pr.reference, "PR #1");
    // One repository, one label: the pull request's note names it as a session's note and a
    // refreshed note of the same repository do, so the project filter keeps them together.
    EXPECT_EQ(pr.project, "app");
    // Index 2 is the session's note, because the two pull requests are filed before it.
    EXPECT_EQ(store.file.notes[2].project, pr.project);
    EXPECT_TRUE(pr.imported);
    EXPECT_TRUE(work_notes::is_known_key(store, plan.candidates.sessions[1].key));
    EXPECT_EQ(fixture.log.back(), "[stories] import prs=2 sessions=1");

    // A second run over the same candidates adds nothing.
    auto again = run_import(store, plan.windows, plan.candidates, plan.fetched, blocking_terms(), kNow);
    ASSERT_TRUE(again);
    // The candidates are unchanged, so only the keys remembered by the first run, including that
    // of the session without a note, keep them from being filed twice.
    EXPECT_EQ(again->added, 0u);
}

TEST(ImportRun, StopsAtOneHundredFiftyNotes) {
    StoreFixture fixture;
    auto store = fixture.open();
    Plan plan;
    // Ten more than the cap of 150. The inbox starts empty, so the run stops on its own cap with
    // 200 - 150 = 50 places free: `more` is set but `full` is not.
    plan.add_prs(160);
    auto summary = run_import(store, plan.windows, plan.candidates, plan.fetched, blocking_terms(), kNow);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->added, 150u);
    EXPECT_FALSE(summary->full);
    EXPECT_TRUE(summary->more);
    EXPECT_EQ(summary->room, 50u);
    // The cursor reaches back only to the last pull request passed.
    EXPECT_EQ(store.file.import.prs.from, plan.candidates.prs[149].closed_at);
}

TEST(ImportRun, KeepsAPullRequestGhCouldNotReadForARetry) {
    StoreFixture fixture;
    auto store = fixture.open();
    Plan plan;
    // Builds the order #1 read, #2 failed, #3 read. The failure sits in the middle to show that #3
    // still becomes a note although the cursor may not pass #2.
    plan.add_prs(1);
    plan.add_prs(1, false);  // gh pr view failed for #2
    plan.fetched.failed_prs.insert(pr_url(2));
    plan.add_prs(1);
    plan.add_session(6);
    auto summary = run_import(store, plan.windows, plan.candidates, plan.fetched, blocking_terms(), kNow);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->prs, 2u);
    EXPECT_EQ(summary->sessions, 1u);  // the sessions are still looked at
    EXPECT_EQ(summary->prs_left, 1u);
    EXPECT_TRUE(summary->more);
    // Not remembered, and the cursor stops right before it.
    EXPECT_TRUE(pr_not_known(store, plan.candidates.prs[1]));
    // The cursor stays at #1 even though #3, which is older, was filed. A later run will therefore
    // cover the stretch of #3 again, and the remembered key is what prevents a second note.
    EXPECT_EQ(store.file.import.prs.from, plan.candidates.prs[0].closed_at);
    EXPECT_EQ(store.file.import.prs.to, kNow);
}

TEST(ImportRun, FullInboxStopsTheRun) {
    StoreFixture fixture;
    auto store = fixture.open();
    // Leaves one place below the limit of 200, so the first of the three pull requests fills the
    // inbox and the other two have to wait.
    for (int i = 0; i < 199; ++i)
        store.file.notes.push_back(work_notes::testing::make_note("n" + std::to_string(i), kNow));
    Plan plan;
    plan.add_prs(3);
    auto summary = run_import(store, plan.windows, plan.candidates, plan.fetched, blocking_terms(), kNow);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->added, 1u);
    EXPECT_TRUE(summary->full);
    EXPECT_TRUE(summary->more);
    EXPECT_EQ(summary->room, 0u);
}

// The session listing walks the transcript roots as the refresh and the AI-fluency scan do:
// folders of levels 0 to 4 (the root is level 0), not the one of level 5.
TEST(SessionListing, ListsLevelsZeroToFour) {
    base::testing::TempDir home;
    // The second root is the Codex one, as the tool name checked below confirms; the files are
    // created only there, so the first root adds nothing to the listing.
    const auto roots = agent_transcript_roots(home.path().string());
    ASSERT_EQ(roots.size(), 2u);
    std::vector<std::string> expected;
    for (int level = 0; level <= 5; ++level) {
        std::filesystem::path folder = roots[1].folder;
        for (int i = 1; i <= level; ++i)
            folder /= "d" + std::to_string(i);
        const auto file = folder / ("s" + std::to_string(level) + ".jsonl");
        base::testing::write_file(file, "{}\n");
        // Each deeper file is one second older, so the expected order is shallowest first and
        // newest first at once. The second entry is the modification time; both are set alike.
        const struct timespec times[2] = {{kNow - kDay - level, 0}, {kNow - kDay - level, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        if (level <= 4)
            expected.push_back(file.string());
    }
    // Every file is a little over one day old and the window goes back two days, so the level 5
    // file can be missing only because of its depth.
    const SessionListing listing = session_dirs_in_window(roots, kNow - 2 * kDay, kNow, true);
    std::vector<std::string> listed;
    for (const SessionFile& file : listing.files) {
        listed.push_back(file.path);
        EXPECT_EQ(file.tool, "Codex");
        EXPECT_EQ(file.key, ingestion::session_key(file.path, 3));
    }
    EXPECT_EQ(listed, expected);
    EXPECT_FALSE(listing.cut);
}

TEST(ImportWindows, FollowTheCursors) {
    struct Case {
        work_notes::Cursor sessions;
        std::uint32_t days;
        bool newer_present;
        std::int64_t older_from, older_to;
        bool older_present;
    };
    const std::int64_t until = kNow - 1200;
    // Zero days is raised to 1 and 365 lowered to 90. A cursor with only its first end set counts
    // as no coverage, so the whole 30 days are asked for. With a stretch from 5 days to 1 day ago,
    // a newer window follows it and an older one runs from 30 to 5 days ago. A stretch reaching
    // from 40 days ago to `until` leaves nothing to read.
    for (const Case& c : {
             Case{{}, 0, false, kNow - kDay, until, true},
             Case{{}, 365, false, kNow - 90 * kDay, until, true},
             Case{{kNow - 5 * kDay, std::nullopt}, 30, false, kNow - 30 * kDay, until, true},
             Case{{kNow - 5 * kDay, kNow - kDay}, 30, true, kNow - 30 * kDay, kNow - 5 * kDay, true},
             Case{{kNow - 40 * kDay, until}, 30, false, 0, 0, false},
         }) {
        work_notes::ImportCursors cursors;
        cursors.sessions = c.sessions;
        const ImportWindows w = import_windows(cursors, c.days, true, false, false, kNow);
        EXPECT_EQ(w.sessions_newer.present, c.newer_present) << c.days;
        EXPECT_EQ(w.sessions_older.present, c.older_present) << c.days;
        if (c.older_present) {
            EXPECT_EQ(w.sessions_older.from, c.older_from);
            EXPECT_EQ(w.sessions_older.to, c.older_to);
        }
    }
}

TEST(ImportChoice, BudgetsAndCaps) {
    StoreFixture fixture;
    auto store = fixture.open();
    Plan plan;
    plan.add_prs(3);
    // The newest candidate belongs to a repository outside own_repos, so it takes no share of the
    // budget until other_repos is switched on: the counts go from 3 to 4 with the same budget of
    // 10.
    plan.candidates.prs.push_back({"https://github.com/other/lib/pull/9", "github.com/other/lib", 9,
                                   kNow - 10, true});
    EXPECT_EQ(import_pr_keys(store, plan.windows, plan.candidates, 2).size(), 2u);
    EXPECT_EQ(import_pr_keys(store, plan.windows, plan.candidates, 10).size(), 3u);
    plan.windows.other_repos = true;
    EXPECT_EQ(import_pr_keys(store, plan.windows, plan.candidates, 10).size(), 4u);

    std::vector<SessionFile> files(700);
    for (std::size_t i = 0; i < files.size(); ++i)
        files[i].key = "s-" + std::to_string(i) + "-1";
    work_notes::remember_seen_key(store, files[0].key);
    // One of the 700 keys is already seen, which leaves 699, and the cap cuts these to 600. The
    // result holds positions in `files`, so it starts at 1 and not at 0.
    auto positions = drop_seen_items(files, store, kSessionScanCap);
    ASSERT_EQ(positions.size(), 600u);
    EXPECT_EQ(positions.front(), 1u);

    // With no own repositories, all four pull requests count as belonging to others, and with
    // other_repos off none of them is estimated for import.
    plan.candidates.own_repos.clear();
    plan.windows.other_repos = false;
    const ImportEstimate estimate = estimate_import(store, plan.windows, plan.candidates);
    EXPECT_EQ(estimate.other_repo_prs, 4u);
    EXPECT_EQ(estimate.prs, 0u);
    EXPECT_EQ(import_estimate_json(estimate)["gh"], "ok");
}

// A hung gh costs each run its whole 15 s: the fake runner moves the import's clock by that much
// on every call instead of waiting.
TEST(ImportDeadline, AHungGhSpendsOnlyTheImportsDeadlineAndTheRestWaits) {
    platform::FakeClock clock;
    const auto started = clock.steady_now();
    int views = 0;
    const GhRunner hung = [&](const std::vector<std::string>&) -> std::optional<std::string> {
        ++views;
        clock.advance(std::chrono::seconds(ingestion::kGhTimeoutSecs));
        return std::nullopt;
    };
    std::vector<std::string> urls;
    for (int n = 1; n <= 150; ++n)
        urls.push_back(pr_url(n));
    const ingestion::JobDeadline job(clock, ingestion::kImportJobLimit);
    // The deadline is passed by pointer and is optional. The runner advances the same clock that
    // the deadline reads, so the time used is exactly the number of calls times the timeout.
    const FetchedWork fetched = fetch_pr_by_url(urls, {}, ImportCandidates{}, hung, &job);
    EXPECT_EQ(views, 20);  // 300 s of 15 s runs, not 150 of them
    EXPECT_LE(clock.steady_now() - started, ingestion::kImportJobLimit);
    EXPECT_TRUE(job.rest_left());
    // Every pull request not viewed is kept for the next import, as a failed one is.
    EXPECT_EQ(fetched.failed_prs.size(), 150u);
    EXPECT_TRUE(fetched.prs.empty());

    // The same without a deadline: every view is asked for.
    views = 0;
    fetch_pr_by_url(urls, {}, ImportCandidates{}, hung);
    EXPECT_EQ(views, 150);
}

TEST(ImportDeadline, TheSearchStopsHalvingAtTheDeadlineAndMovesNoCursor) {
    StoreFixture fixture;
    auto store = fixture.open();
    platform::FakeClock clock;
    // Every window answers gh's limit, so the search would halve 24 times, 15 s each.
    nlohmann::json full = nlohmann::json::array();
    for (int n = 1; n <= 150; ++n)
        full.push_back({{"number", n}, {"title", "t"}, {"url", pr_url(n)},
                        {"closedAt", base::format_utc_timestamp(kNow - 60 * n)},
                        {"repository", {{"nameWithOwner", "acme/app"}}}});
    int searches = 0;
    const GhRunner slow = [&](const std::vector<std::string>&) -> std::optional<std::string> {
        ++searches;
        clock.advance(std::chrono::seconds(ingestion::kGhTimeoutSecs));
        return full.dump();
    };
    const ImportWindows windows = import_windows({}, 30, false, true, false, kNow);
    // Room for 60 / 15 = 4 searches.
    const ingestion::JobDeadline job(clock, std::chrono::seconds(60));
    const ImportCandidates found = search_merged_prs(windows, {}, slow, &job);
    EXPECT_EQ(searches, 4);
    EXPECT_TRUE(job.rest_left());
    // An answer that reaches the limit may be missing entries, so its 150 items are not taken as
    // candidates.
    EXPECT_TRUE(found.prs.empty());
    EXPECT_EQ(found.gh, GhStatus::ok);  // gh answered: no notice that it failed
    EXPECT_FALSE(found.prs_older_from);

    // Nothing is filed and the window stays to be searched by the next import.
    auto summary = run_import(store, windows, found, FetchedWork{}, blocking_terms(), kNow);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->added, 0u);
    EXPECT_TRUE(summary->more);
    // Rebuilding the windows from the saved cursors gives the same older window, which proves that
    // the run did not mark the unfinished stretch as covered.
    const ImportWindows next = import_windows(store.file.import, 30, false, true, false, kNow);
    EXPECT_TRUE(next.prs_older.present);
    EXPECT_EQ(next.prs_older.from, windows.prs_older.from);
    EXPECT_EQ(next.prs_older.to, windows.prs_older.to);
}

}  // namespace
}  // namespace kivo::work_notes
