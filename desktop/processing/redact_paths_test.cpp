/*
 * Checks the link and path passes in two ways: tables of inputs run through the whole of
 * `redact_text`, and direct calls to the range finders and boundary tests beneath it. The table
 * tests share one helper that builds the context and one that runs the rows and compares both the
 * text and the counts. Two tests hold a directly coded finder to a plainer reference computed on
 * the same text, so a faster finder may not change which ranges come out. Ranges and positions are
 * byte offsets into UTF-8 text.
 */
#include "desktop/processing/redact_paths.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kivo::work_notes {
namespace {

using Counts = std::map<std::string, std::uint32_t>;

// `std::nullopt` stands for an unknown home, which is a different case from an empty or "/" home;
// the tests below use all three.
RedactionContext with_home(std::optional<std::string> home, bool keep_code_paths = false) {
    RedactionContext context;
    context.home = std::move(home);
    context.keep_code_paths = keep_code_paths;
    return context;
}

struct PathCase {
    const char* what;
    std::string in;
    std::string out;
    // Replacements by label; an empty map means that nothing may be replaced. The label also shows
    // which pass took a path, since "home_path" and "code_path" both leave "[path]" in the text.
    Counts counts;
};

void check_all(const std::vector<PathCase>& cases, const RedactionContext& context,
               std::optional<std::string_view> project_root = std::nullopt) {
    for (const PathCase& c : cases) {
        RedactionResult r = redact_text(c.in, context, project_root, false);
        EXPECT_EQ(r.text, c.out) << c.what;
        // Whole maps are compared, so an extra label fails a row just as a missing one does.
        EXPECT_EQ(r.counts, c.counts) << c.what;
    }
}

TEST(LinkPass, Cases) {
    check_all(
        {
            {"full stop after a URL stays",
             "Read https://example.com/a.",
             "Read [link].",
             {{"link", 1}}},
            {"asterisk after a URL stays",
             "**https://example.com/a**",
             "**[link]**",
             {{"link", 1}}},
            {"URL in parentheses", "(see https://example.com/a)", "(see [link])", {{"link", 1}}},
            {"bare host without a path is no link",
             "ship it to example.com today",
             "ship it to example.com today",
             {}},
            {"host with a path is a link", "example.com/docs/x", "[link]", {{"link", 1}}},
            {"unlisted top-level domain is no link", "example.zzz/a", "example.zzz/a", {}},
            {"www host without a path", "www.example.zzz", "[link]", {{"link", 1}}},
            {"www host with a path", "go to www.example.zzz/x", "go to [link]", {{"link", 1}}},
            {"host after a hyphen or dot is not a domain link",
             "-example.com/a .example.com/a",
             "-example.com/a .example.com/a",
             {}},
            {"schemes ssh and git", "ssh://host/r git://host/r", "[link] [link]", {{"link", 2}}},
        },
        with_home(std::nullopt));
}

TEST(HomePathPass, Cases) {
    // The labels pin the order of the passes. "root=/root/work/x" loses only its path and counts
    // as "code_path", so the code-path pass must come before the home-token pass, which would have
    // taken "root=" as well. "x=/tmp" has a single segment, too few for an absolute path, and so
    // falls to the home-token pass as a whole.
    check_all(
        {
            {"comma after a home path stays",
             "in /home/bob/src, then",
             "in [path], then",
             {{"home_path", 1}}},
            {"tilde path", "open ~/notes/today.md now", "open [path] now", {{"home_path", 1}}},
            {"macOS Users path", "/Users/bob", "[path]", {{"home_path", 1}}},
            {"Windows profile path with spaces in names",
             "at C:\\Users\\Bob Smith\\My Documents\\Q3 report final.docx today",
             "at [path] today",
             {{"home_path", 1}}},
            {"quoted profile path runs to the closing quote",
             "\"C:\\Users\\bob\\a b c d e f\\x.txt\" ok",
             "\"[path]\" ok",
             {{"home_path", 1}}},
            {"doubled backslashes", "C:\\\\Users\\\\bob\\\\x.txt", "[path]", {{"home_path", 1}}},
            {"token with /tmp/", "cd /tmp/", "cd [path]", {{"home_path", 1}}},
            {"token ending in a temporary folder", "x=/tmp", "[path]", {{"home_path", 1}}},
            {"absolute path with a temporary folder",
             "cache:/var/folders/ab/cd",
             "cache:[path]",
             {{"code_path", 1}}},
            {"dash-joined Users folder name", "-Users-bob-src-app", "[path]", {{"home_path", 1}}},
            {"network share into Users", "\\\\fs01\\Users\\bob\\x", "[path]", {{"home_path", 1}}},
            {"WSL drive path into Users", "/mnt/c/Users/bob/x", "[path]", {{"code_path", 1}}},
            {"absolute path under the home text",
             "root=/root/work/x",
             "root=[path]",
             {{"code_path", 1}}},
        },
        with_home("/root"));
}

TEST(HomeTokenPass, CatchesHomeTextWhenCodePathsAreKept) {
    // With code paths kept, the home-token pass is what still hides the home in
    // "root=/root/work/x;". It replaces the whole token, "root=" included, but leaves the closing
    // ";". "-root-work-" is caught through the home written with "-" for "/".
    check_all(
        {
            {"home text inside a token", "root=/root/work/x;", "[path];", {{"home_path", 1}}},
            {"temporary folder", "out=/tmp/build/out", "[path]", {{"home_path", 1}}},
            {"dash-joined home text", "-root-work-", "[path]", {{"home_path", 1}}},
            {"plain code path stays",
             "src/main/app.rs and /opt/tool/bin",
             "src/main/app.rs and /opt/tool/bin",
             {}},
        },
        with_home("/root", /*keep_code_paths=*/true));
}

TEST(HomePathPass, ProjectRelativeWhenCodePathsAreKept) {
    RedactionContext keep = with_home("/home/alice", true);
    // A path shortened to its project-relative form still counts as "home_path". Starting with the
    // project root is not enough to be shortened: "proj/../secret/x" leaves the project again, and
    // "copy/home/alice/x" would still show the home after the root is cut off.
    check_all(
        {
            {"path inside the project",
             "edit /home/alice/proj/src/main.rs, then",
             "edit src/main.rs, then",
             {{"home_path", 1}}},
            {"tilde path inside the project", "~/proj/README.md", "README.md", {{"home_path", 1}}},
            {"dot-dot segment", "/home/alice/proj/../secret/x", "[path]", {{"home_path", 1}}},
            {"still shows the home text",
             "/home/alice/proj/copy/home/alice/x",
             "[path]",
             {{"home_path", 1}}},
            {"still shows a dash-joined Users folder",
             "/home/alice/proj/c/-Users-bob-app/x",
             "[path]",
             {{"home_path", 1}}},
            {"outside the project", "/home/alice/other/x", "[path]", {{"home_path", 1}}},
        },
        keep, "/home/alice/proj/");
    check_all({{"no project root", "/home/alice/proj/x.rs", "[path]", {{"home_path", 1}}}}, keep);
    // If the home itself could be the project root, each path below it would keep its relative
    // part, here "x.rs".
    check_all(
        {{"project root is the home folder", "/home/alice/x.rs", "[path]", {{"home_path", 1}}}},
        keep, "/home/alice");
    // The root matches here, so the flag alone decides. This root also has no trailing slash,
    // unlike the one in the table above.
    check_all({{"code paths are replaced when not kept",
                "/home/alice/proj/x.rs",
                "[path]",
                {{"home_path", 1}}}},
              with_home("/home/alice"), "/home/alice/proj");
}

TEST(HomePathPass, FileSystemRootIsNoProject) {
    // Without a home text every absolute path would lie "inside" "/", and the user name in a
    // home path would survive as part of the relative path.
    RedactionResult r = redact_text("/home/alice/x.rs", with_home(std::nullopt, true), "/", false);
    EXPECT_EQ(r.text, "[path]");
}

TEST(PathTests, PathTokensAreThePatternsMatches) {
    const UnicodeRegex& pattern = link_path_patterns().path_token;
    // The last text has white space of two and three bytes: "café" ends at byte 5 and the next
    // token starts at byte 7, after U+00A0. A finder that split only at ASCII spaces would join
    // the two.
    for (std::string text : {"", "a", " a b ", "x(y)z [q] {r} <s> 'u' \"v\" `w`",
                             "caf\u00e9\u00a0na\u00efve\u3000\U0001F600\tq\n"})
        EXPECT_EQ(path_token_spans(text), pattern.find_all(text)) << text;
}

// The home-token pass rejects most tokens by the bytes they hold before the full test; what it
// keeps must be what the full test keeps, for every kind of home.
TEST(PathTests, HomeTokensAreTheTokensThatLookLikeHomePaths) {
    // Near misses for a quick byte test: changed case, dashes for slashes, "tmp" without a slash.
    // U+2003, U+2028 and U+0085 are white space and end a token, while the soft hyphen U+00AD is
    // not and stays inside one. U+212A lower-cases to an ASCII "k", so lower-casing can change a
    // token's length.
    const std::string text =
        "warm-up re-run -Users-bob- x-home-alice-y X-HOME-ALICE-Z -home-alice -HoMe-AlIcE "
        "a/b c\\d /home/alice/x tmp /tmp/x -srv-bob- SRV-BOB e\u0301-x \u212a-home-alice "
        "alice bob q-Users-r C:\\Users\\bob /mnt/c/Users/x -- - / \\ a/TMP/b /Var/Tmp/x "
        "/MNT/c/home/x c:/USERS/bob \\\\srv\\home\\x x/HOME/ALICE/y q/users/r /srv/bob/z "
        "/private/var/folders/x notes/a (x/home/alice/y) [q-Users-r]{/tmp/z}\u3000a/home\u00a0"
        "\u2003\u00e9/home/alice/\u00e9\u2028-home-alice\u0085c\u00ad/tmp\u00ad-x <a/b>'c-d'";
    // The shape of the home changes what a token must hold: "/" is empty once its trailing slash
    // is trimmed, "alice" has no slash at all, and the drive path has only backslashes, so
    // swapping "/" for "-" leaves it as it is.
    for (const std::optional<std::string>& home :
         {std::optional<std::string>(), std::optional<std::string>("/home/alice"),
          std::optional<std::string>("/home/alice/"), std::optional<std::string>("/srv/bob"),
          std::optional<std::string>("/HOME/Alice"), std::optional<std::string>("/"),
          std::optional<std::string>("alice"), std::optional<std::string>("C:\\Users\\bob")}) {
        const RedactionContext context = with_home(home);
        std::vector<ByteRange> expected;
        for (const ByteRange& r : path_token_spans(text))
            if (looks_like_home_path(text.substr(r.start, r.end - r.start), context))
                expected.push_back(r);
        // Trimmed only after the test, which has to see the whole token. The marks are ASCII, so
        // stepping back one byte cannot split a character.
        for (ByteRange& r : expected)
            while (r.end > r.start &&
                   std::string_view(".,;:!?").find(text[r.end - 1]) != std::string_view::npos)
                --r.end;
        EXPECT_EQ(find_home_token_spans(text, context), expected) << home.value_or("no home");
    }
}

TEST(PathTests, Boundaries) {
    EXPECT_TRUE(starts_at_boundary("abc", 0));
    EXPECT_TRUE(starts_at_boundary("a /x", 2));
    EXPECT_FALSE(starts_at_boundary("a.x", 2));
    EXPECT_FALSE(starts_at_boundary("_x", 1));
    // The letter before position 2 takes bytes 0 and 1, so the test must decode the whole
    // character rather than look at the single byte before.
    EXPECT_FALSE(starts_at_boundary("\u00e9x", 2));

    // The result is the position of the closing quote, 8, so the quote itself stays outside the
    // range. It needs an opening quote just before `start`, and a line break ends the search;
    // otherwise `end` comes back unchanged.
    EXPECT_EQ(extend_to_closing_quote("'abc def' x", 1, 4), 8u);
    EXPECT_EQ(extend_to_closing_quote("'abc\ndef' x", 1, 4), 4u);
    EXPECT_EQ(extend_to_closing_quote("abc def' x", 0, 3), 3u);
    // The search has a limit: a closing quote at 263, 261 bytes past `end`, is too far, while one
    // at 262, 260 bytes past it, is still found.
    std::string far = "\"a" + std::string(261, 'b') + "\"";
    EXPECT_EQ(extend_to_closing_quote(far, 1, 2), 2u);
    std::string near = "\"a" + std::string(260, 'b') + "\"";
    EXPECT_EQ(extend_to_closing_quote(near, 1, 2), 262u);

    // Both sides of the match count: "/rooted" fails on the letter after it, "xbob-x" on the
    // letter before.
    EXPECT_TRUE(contains_at_path_boundary("x=/root/a", "/root"));
    EXPECT_FALSE(contains_at_path_boundary("/rooted", "/root"));
    EXPECT_TRUE(contains_at_path_boundary("bob-x", "bob"));
    EXPECT_FALSE(contains_at_path_boundary("xbob-x", "bob"));

    // Homes this short are ignored, since "/" or "a" would turn up in almost any path.
    EXPECT_FALSE(mentions_home("/x/a", with_home("/")));
    EXPECT_FALSE(mentions_home("/x/a", with_home("")));
    EXPECT_FALSE(mentions_home("a/x", with_home("a")));
    EXPECT_TRUE(mentions_home("/HOME/ALICE/x", with_home("/home/alice")));
}

}  // namespace
}  // namespace kivo::work_notes
