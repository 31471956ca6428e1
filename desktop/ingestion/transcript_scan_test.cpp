/*
 * Writes transcripts of coding-agent sessions into a temporary folder, scans them and compares the
 * result with what is known of the input. The larger cases aim at the split inside the scanner:
 * the ends of a big file are parsed, while the stretch between them only has its prompts counted,
 * and no prompt may be lost or counted twice where the two meet. scan_session_transcript is tested
 * on whole files, count_middle_prompts on an open descriptor with a byte range, and the text
 * helpers on literals. Tests share no files, since those that need one make their own TempDir.
 */
#include "desktop/ingestion/transcript_scan.h"

#include <algorithm>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/ingestion/transcript_fixtures.h"
#include "desktop/stories/member_prompts.h"
#include "base/test_support.h"

namespace kivo::ingestion {
namespace {

using namespace testing_fixtures;
using base::testing::TempDir;
using base::testing::write_file;

// One session that changes branch after its first prompt. That prompt has only two words: it
// counts in prompts and supplies the branch main and first_ts, but it is too short to be an ask or
// the title, so both come from the second one.
TEST(ScanSessionTranscript, ReadsAClaudeCodeSession) {
    TempDir dir;
    auto path = (dir.path() / "s.jsonl").string();
    // The summary line and the line that is no JSON must be passed over without failing the scan.
    // Their bytes still count in lines.size(), which goes into the key.
    std::string lines = claude_user("/w/app", "main", "2025-03-04T10:00:00Z", "short one") +
                        claude_user("/w/app", "feature/x", "2025-03-04T10:01:00Z",
                                    "please add a dark mode toggle [Image #1] to settings") +
                        claude_assistant("/w/app", "feature/x", "2025-03-04T10:02:00Z",
                                         "Added the toggle.", "/w/app/src/Settings.TSX") +
                        claude_tool_result("/w/app", "feature/x", "2025-03-04T10:03:00Z") +
                        R"({"type":"summary","summary":"x"})" "\n" "not json\n";
    write_file(path, lines);
    auto scan = scan_session_transcript(path, kClaudeCodeLabel);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->tool, "Claude Code");
    EXPECT_EQ(scan->key, session_key(path, lines.size()));
    EXPECT_EQ(scan->cwd, "/w/app");
    // Branches stand in the order they first appear, each once, though several lines name
    // feature/x.
    EXPECT_EQ(scan->branches, (std::vector<std::string>{"main", "feature/x"}));
    EXPECT_EQ(scan->prompts, 2u);
    // Taking out the image marker leaves a space on either side of it; the title has them folded
    // into one.
    EXPECT_EQ(scan->title, "please add a dark mode toggle to settings");
    ASSERT_EQ(scan->asks.size(), 1u);
    EXPECT_EQ(scan->asks[0].branch, "feature/x");
    EXPECT_EQ(scan->last_reply, "Added the toggle.");
    // Kinds are extensions in lower case with a count, so one edit of Settings.TSX gives tsx 1.
    EXPECT_EQ(scan->file_kinds, (std::map<std::string, std::uint32_t>{{"tsx", 1}}));
    EXPECT_EQ(scan->first_ts, "2025-03-04T10:00:00Z");
    // The tool result is no prompt and gives no timestamp.
    EXPECT_EQ(scan->last_ts, "2025-03-04T10:02:00Z");
    EXPECT_FALSE(scan->headless);
}

// The last argument of codex_meta makes the difference: cli gives an interactive session, exec a
// headless one. Both are written to the same path, so the second scan must go by the new content
// alone.
TEST(ScanSessionTranscript, ReadsCodexSessionsAndMarksHeadlessOnes) {
    TempDir dir;
    auto path = (dir.path() / "rollout.jsonl").string();
    write_file(path, codex_meta("/w/tool", "feature/y", "cli") +
                         codex_message("user", "2025-03-04T11:00:00Z",
                                       "make the export write csv files with headers please") +
                         codex_message("assistant", "2025-03-04T11:05:00Z", "Done: CSV export."));
    auto scan = scan_session_transcript(path, kCodexLabel);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->cwd, "/w/tool");
    EXPECT_EQ(scan->branches, std::vector<std::string>{"feature/y"});
    EXPECT_EQ(scan->prompts, 1u);
    EXPECT_EQ(scan->last_reply, "Done: CSV export.");
    EXPECT_FALSE(scan->headless);

    write_file(path, codex_meta("/w/tool", "feature/y", "exec") +
                         codex_message("user", "2025-03-04T11:00:00Z", "write up this card now"));
    auto headless = scan_session_transcript(path, kCodexLabel);
    ASSERT_TRUE(headless);
    EXPECT_TRUE(headless->headless);
    // The session line does name /w/tool, but in a headless run the folder is taken from turn
    // lines, and this file has none.
    EXPECT_FALSE(headless->cwd);
}

// The file is several times kScanEdgeBytes, so much of it is left to the middle count. A prompt
// dropped or counted twice at a seam between the parts makes the total differ from the number
// written.
TEST(ScanSessionTranscript, CountsPromptsInTheMiddleOfLargeFiles) {
    TempDir dir;
    auto path = (dir.path() / "big.jsonl").string();
    // About 1.5 MiB: prompts everywhere, long agent lines in between.
    std::string body;
    int prompts = 0;
    // The size of body ends the loop; i only makes each prompt's text different.
    for (int i = 0; body.size() < 1'500'000; ++i) {
        body += claude_user("/w/app", "feature/x", "2025-03-04T10:00:00Z",
                            "prompt number " + std::to_string(i) + " with enough words here");
        ++prompts;
        body += claude_assistant("/w/app", "feature/x", "2025-03-04T10:00:01Z",
                                 std::string(5000, 'x'), "");
        body += claude_tool_result("/w/app", "feature/x", "2025-03-04T10:00:02Z");
    }
    write_file(path, body);
    auto scan = scan_session_transcript(path, kClaudeCodeLabel);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->prompts, static_cast<std::uint32_t>(prompts));
    // Asks come only from the parsed head and tail, six per branch.
    EXPECT_EQ(scan->asks.size(), 6u);
}

// What the real Codex writes, interactive and in exec mode: its own context messages under the
// member's role are no asks, every turn's ask is. The session line of a headless run is read no
// further, so its branch stays unknown; the folder comes from the turn lines after it.
TEST(ScanSessionTranscript, ReadsRolloutsTheRealCodexWrote) {
    // An empty branches list means the scan must report none, yet such a run's asks have to be
    // found all the same.
    struct Case {
        const char* file;
        bool headless;
        std::vector<std::string> branches;
    };
    for (const Case& c : {Case{"codex_cli_rollout.jsonl", false, {"main"}},
                          Case{"codex_exec_rollout.jsonl", true, {}}}) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        // The rollout is made for this case's folder, which is why the expected cwd below is built
        // from dir.
        const std::string rollout = real_codex_rollout(c.file, dir.path().string());
        ASSERT_FALSE(rollout.empty()) << "KIVO_SOURCE_DIR names the source folder";
        auto path = (dir.path() / "rollout.jsonl").string();
        write_file(path, rollout);
        auto scan = scan_session_transcript(path, kCodexLabel);
        ASSERT_TRUE(scan);
        EXPECT_EQ(scan->headless, c.headless);
        EXPECT_EQ(scan->cwd, (dir.path() / "work/tool").string());
        EXPECT_EQ(scan->branches, c.branches);
        EXPECT_EQ(scan->prompts, 6u);
        EXPECT_EQ(scan->title, std::string(codex_rollout_asks[0]));
        // This must stop the test on a mismatch, because the loop below reads asks by index up to
        // 5.
        ASSERT_EQ(scan->asks.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i)
            EXPECT_EQ(scan->asks[i].text, codex_rollout_asks[i]);
        // The first half keeps an absent reply from being dereferenced, so it shows up as a failed
        // check.
        EXPECT_TRUE(scan->last_reply && scan->last_reply->starts_with("Done with step "));
    }
}

// Tests both sides of the size at which a file is no longer read in one piece: going from 262,144
// to 262,145 bytes must not change the number of prompts.
TEST(ScanSessionTranscript, EdgeSizesAndGrowth) {
    TempDir dir;
    auto path = (dir.path() / "edge.jsonl").string();
    auto line = claude_user("/w", "b", "2025-01-01T00:00:00Z", "one two three four five six");
    // Exactly 256 KiB, the last line without a line feed: read in one piece, the line counts.
    std::string exact;
    // Ends when the room left is more than one line and at most two, so the final line can be
    // stretched to fit and never has to be shortened.
    while (exact.size() + 2 * line.size() < kScanEdgeBytes)
        exact += line;
    // The final line has to fill the room left exactly, and the 1 makes up for the line feed
    // removed below. If line had 150 bytes and 200 were left, pad would be 51: the padded line has
    // 201 bytes, and 200 after pop_back.
    auto pad = kScanEdgeBytes - exact.size() - line.size() + 1;
    exact += claude_user("/w", "b", "2025-01-01T00:00:00Z",
                         "one two three four five six" + std::string(pad, ' '));
    exact.pop_back();  // the last line has no line feed
    ASSERT_EQ(exact.size(), kScanEdgeBytes);
    write_file(path, exact);
    auto whole = scan_session_transcript(path, kClaudeCodeLabel);
    ASSERT_TRUE(whole);
    // One prompt for each line feed, plus the last line, which has none.
    auto expected = static_cast<std::uint32_t>(std::count(exact.begin(), exact.end(), '\n') + 1);
    EXPECT_EQ(whole->prompts, expected);

    // One byte more: the cut line is counted by the middle count instead.
    write_file(path, exact + "\n");
    auto grown = scan_session_transcript(path, kClaudeCodeLabel);
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->prompts, expected);
    // The key ends in the file's size, so growth gives a new key, here from -262144 to -262145.
    // The part before the last hyphen comes from the path and must stay the same.
    EXPECT_NE(grown->key, whole->key);
    EXPECT_EQ(grown->key.substr(0, grown->key.rfind('-')), whole->key.substr(0, whole->key.rfind('-')));

    // An empty file and a missing one both give no scan at all, not a scan with empty fields.
    write_file(path, "");
    EXPECT_FALSE(scan_session_transcript(path, kClaudeCodeLabel));
    EXPECT_FALSE(scan_session_transcript((dir.path() / "missing").string(), kClaudeCodeLabel));
}

// Three of the five lines count: the two short prompts and the huge one. The assistant line and
// the tool result do not.
TEST(CountMiddlePrompts, PrefilterAndLongLines) {
    TempDir dir;
    auto path = dir.path() / "mid.jsonl";
    // With more than 100,000 bytes this line cannot fit in one 64 KiB read, and it must still
    // count once.
    std::string huge_user = R"({"type":"user","message":{"role":"user","content":")" +
                            std::string(100'000, 'a') + " b c d e f\"}}\n";
    std::string text = claude_user("/w", "b", "t", "counted prompt here one two") + huge_user +
                       R"({"type":"assistant","message":{"role":"assistant","content":")" +
                       std::string(70'000, 'z') + "\"}}\n" + claude_tool_result("/w", "b", "t") +
                       claude_user("/w", "b", "t", "last line without a feed");
    text.pop_back();
    write_file(path, text);
    int fd = ::open(path.c_str(), O_RDONLY);
    auto count = count_middle_prompts(fd, 0, text.size());
    ::close(fd);
    EXPECT_EQ(count.prompts, 3u);
    // The last line is consumed too, although no line feed closes it.
    EXPECT_EQ(count.consumed, text.size());
    EXPECT_TRUE(may_be_member_line(R"({"type":"user"})"));
    // A tool result also has the type user, so the role word alone is not enough to let a line
    // pass.
    EXPECT_FALSE(may_be_member_line(R"({"type":"user","content":[{"type":"tool_result"}]})"));
    EXPECT_FALSE(may_be_member_line(R"({"type":"assistant"})"));
}

// The middle count must equal judging each line whole: the prefilter over its first 2048 bytes,
// then a parse and the member-prompt rules. The corpus puts the role words where a skip could go
// wrong: right at and past the 2048-byte mark, across the 64 KiB read boundaries, in lines longer
// than a buffer, and in lines that only look like prompts.
TEST(CountMiddlePrompts, MatchesJudgingEachLineWhole) {
    // Every entry must bring its own line feed, because entries are strung together as they are.
    // No expected result stands beside them: the reference below judges each line, so a new kind
    // needs only to be added here.
    const std::vector<std::string> kinds = {
        claude_user("/w", "b", "t", "please make the export write csv files"),
        claude_assistant("/w", "b", "t", std::string(3000, 'r'), "/w/src/a.rs"),
        claude_tool_result("/w", "b", "t"),
        R"({"type":"human","content":"an ask from an older layout, one two three"})" "\n",
        R"({"role":"user","content":[{"type":"text","text":"the parts form of an ask"}]})" "\n",
        // A role word after the first 2048 bytes: never passes.
        R"({"pad":")" + std::string(2045, 'p') + R"(","type":"user","message":{"role":"user","content":"late"}})" "\n",
        // Just inside the mark.
        R"({"pad":")" + std::string(2030, 'p') + R"(","type":"user","content":"early enough"})" "\n",
        R"({"type":"user","isMeta":true,"message":{"role":"user","content":"meta, not an ask"}})" "\n",
        R"({"type":"user","message":{"role":"user","content":"broken json")" "\n",
        std::string(R"({"type":"assistant","message":{"content":")") + std::string(90'000, 'u') + "\"}}\n",
        std::string(R"({"type":"user","message":{"role":"user","content":")") + std::string(70'000, 'w') + "\"}}\n",
        "\"user\"\"human\" \"use\"\"hum\"\"usr\"\n",
        "\n",
        // Where JSON parsers tend to differ.
        "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"a raw\ttab\"}}\n",
        "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"bad \xff byte\"}}\n",
        R"({"type":"user","message":{"role":"user","content":"lone \ud800 surrogate"}})" "\n",
        R"({"type":"user","message":{"role":"user","content":"pair \ud83d\ude00 escaped"}})" "\n",
        R"({"type":"user","message":{"role":"assistant","content":"x"},"message":{"role":"user","content":"the last repeated key counts"}})" "\n",
        R"({"type":"user","message":{"role":"user","content":"the first repeated key"},"message":{"role":"assistant","content":"x"}})" "\n",
        R"({"type":"user","n":1e400,"message":{"role":"user","content":"a number past a double"}})" "\n",
        R"({"type":"user","n":18446744073709551616,"message":{"role":"user","content":"an integer past 64 bits"}})" "\n",
        R"({"type":"user","message":{"role":"user","content":"a carriage return ends it"}} )" "\r\n",
        R"({"type":"user","message":{"role":"user","content":"trailing words"}} tail)" "\n",
    };
    // Mostly short lines, each role word at a shifting offset; now and then a long one.
    std::mt19937 random(7);
    // The fixed seed gives the same corpus on every run, so a failure can be repeated.
    std::string text;
    // 900,000 bytes span almost 14 reads of 64 KiB, which gives many chances for a line to lie
    // across a boundary.
    while (text.size() < 900'000) {
        const std::size_t kind = random() % kinds.size();
        // Keeps about one in eight of the long draws. Without this, around eleven lines of 70,000
        // or 90,000 bytes would fill the whole text and leave little room for the short kinds.
        if (kinds[kind].size() > 10'000 && random() % 8 != 0)
            continue;
        // Puts a first key of varying length into about half of the objects. The rest of the line
        // moves by 7 to 46 bytes: 7 for the key and its punctuation, plus 0 to 39 for the value.
        if (kinds[kind].starts_with("{") && random() % 2 == 0)
            text += "{\"n\":\"" + std::string(random() % 40, 'n') + "\"," + kinds[kind].substr(1);
        else
            text += kinds[kind];
    }
    text += claude_user("/w", "b", "t", "the last line ends with the region");
    text.pop_back();

    // The slow, plain way to count. It shares may_be_member_line with the code under test, so this
    // test checks reading, skipping and parsing; the filter's own answers are pinned in the test
    // above.
    auto reference = [](std::string_view region) {
        std::uint32_t prompts = 0;
        std::size_t start = 0;
        while (start < region.size()) {
            // Without a further line feed find gives npos, and min turns that into the region's
            // end, so an unclosed last line is judged too.
            std::size_t nl = std::min(region.find('\n', start), region.size());
            std::string_view line = region.substr(start, nl - start);
            if (may_be_member_line(line)) {
                // The false makes a parse error return a discarded value instead of throwing.
                auto parsed = nlohmann::json::parse(line, nullptr, false);
                if (!parsed.is_discarded() && stories::member_prompt_text(parsed))
                    ++prompts;
            }
            start = nl + 1;
        }
        return prompts;
    };

    TempDir dir;
    auto path = dir.path() / "mid.jsonl";
    write_file(path, text);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Regions that start on a line's start at different offsets, so the read boundaries move.
    for (std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{4093}, std::size_t{65'535}}) {
        // Offset 0 is taken as it is, since searching for the next line feed would skip the first
        // line.
        std::size_t start = offset == 0 ? 0 : text.find('\n', offset) + 1;
        auto count = count_middle_prompts(fd, start, text.size());
        EXPECT_EQ(count.prompts, reference(std::string_view(text).substr(start))) << "from " << start;
        // Guards against both counts agreeing only because neither found anything.
        EXPECT_GT(count.prompts, 0u);
    }
    ::close(fd);
}

TEST(TranscriptText, LinesMarkersAndKeys) {
    // Lines are trimmed and blank ones dropped. With both flags false the piece after the last
    // line feed goes; with both true that piece stays and the first line goes instead.
    EXPECT_EQ(transcript_lines("a\n b \r\n\nc", false, false), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(transcript_lines("a\n b \r\n\nc", true, true), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(strip_image_markers("[Image #1] look  at [Image: x]this [image #2]"),
              "look at this [image #2]");
    // Two characters of prefix, 16 of hash, a hyphen and the two digits of the size 12 make 21.
    EXPECT_EQ(session_key("/p", 12).size(), 2u + 16 + 1 + 2);
    EXPECT_TRUE(session_key("/p", 12).ends_with("-12"));
    EXPECT_EQ(pair_key("/w", "b"), "w-" + sha256_hex("/w|b").substr(0, 16));
    EXPECT_EQ(collapse_spaces_format("Label: ", std::string("  a \n b ")), "Label: a b");
    // Text that is blank after trimming gives nothing, never a label on its own.
    EXPECT_EQ(collapse_spaces_format("Label: ", std::string("  ")), std::nullopt);
}

// The kind is what follows the last dot, in lower case. A closing dot gives an empty kind that
// still counts, while a name without a dot, a leading dot, a hyphen in the extension or ten
// letters of it give none.
TEST(TranscriptText, FileKindsFollowTheExtensionRules) {
    struct Case {
        std::string path;
        std::map<std::string, std::uint32_t> kinds;
    };
    for (const Case& c : {Case{"/a/b.", {{"", 1}}}, Case{"/a/Makefile", {}}, Case{"/a/X.RS", {{"rs", 1}}},
                          Case{"/a/t.tar.gz", {{"gz", 1}}}, Case{"/a/f.toolongext", {}},
                          Case{"/a/f.my-ext", {}}, Case{"/a/.bashrc", {}}}) {
        TempDir dir;
        auto path = (dir.path() / "k.jsonl").string();
        write_file(path, claude_assistant("/w", "b", "t", "ok", c.path));
        auto scan = scan_session_transcript(path, kClaudeCodeLabel);
        // A transcript with a reply but no prompt still yields a scan.
        ASSERT_TRUE(scan);
        EXPECT_EQ(scan->file_kinds, c.kinds) << c.path;
    }
}

}  // namespace
}  // namespace kivo::ingestion
