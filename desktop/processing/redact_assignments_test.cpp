#include "desktop/processing/redact_assignments.h"

#include <cctype>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/processing/redact.h"

namespace kivo::work_notes {
namespace {

constexpr std::string_view kOpen = "\u27e6";   // ⟦
constexpr std::string_view kClose = "\u27e7";  // ⟧

// One corpus line: the text with its brackets taken out, and the ranges that were bracketed.
struct CorpusLine {
    std::string source;
    std::string text;
    std::vector<ByteRange> secrets;
};

std::vector<CorpusLine> read_corpus() {
    std::ifstream in(std::string(KIVO_REDACTION_TESTDATA) + "/secret_assignments.txt");
    std::vector<CorpusLine> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.starts_with('#'))
            continue;
        CorpusLine entry{line, {}, {}};
        std::size_t at = 0;
        while (at < line.size()) {
            std::size_t open = line.find(kOpen, at);
            if (open == std::string::npos) {
                entry.text += line.substr(at);
                break;
            }
            std::size_t close = line.find(kClose, open);
            entry.text += line.substr(at, open - at);
            std::size_t start = entry.text.size();
            entry.text += line.substr(open + kOpen.size(), close - open - kOpen.size());
            entry.secrets.push_back({start, entry.text.size()});
            at = close + kClose.size();
        }
        lines.push_back(std::move(entry));
    }
    return lines;
}

TEST(SecretAssignments, FindsExactlyTheValuesOfTheCorpus) {
    const auto corpus = read_corpus();
    ASSERT_GT(corpus.size(), 50u);
    for (const CorpusLine& line : corpus)
        EXPECT_EQ(secret_assignment_values(line.text), line.secrets) << line.source;
}

// The scan finds names from the signs that can follow or open them. Written plainly, it reads
// every name of the text in turn; on random texts of names, quotes, operators, blanks and values
// both must take the same values, including names a taken value ends inside of.
TEST(SecretAssignments, ScanningFromSignsTakesWhatReadingEveryNameTakes) {
    const std::vector<std::string> fragments{
        "password", "DB_PASSWORD", "token", "dbPass", "pass", "PWD", "x", "user.name", "-",
        "--password", "--token", "--", "apiKey", "_", ".", "a-b", "\"", "'", "`", "=", ":",
        ":=", "=>", "==", "===", "::", ":/", ",", ">", "<", "</password>", "(", "define(", ")", ";",
        " ", "  ", "\t", "\n", "\r", "#", "&", "&x=", "{", "[", "|", "hunter2", "a b", "Bearer",
        "basic", "\u00e9", "''", "\\",
        // Whole forms, which the pieces above rarely spell out by chance.
        "define('DB_PASSWORD', ", "('token'", "password=ab--token x", "token=a\"--pass ",
        "<password>", "<token>v</token>", "\"secret\": ", "pass=x,y=z"};
    std::mt19937 random(77);
    for (int round = 0; round < 50000; ++round) {
        std::string text;
        for (int n = static_cast<int>(random() % 24); n > 0; --n)
            text += fragments[random() % fragments.size()];
        std::vector<ByteRange> plain;
        for (std::size_t i = 0; i < text.size();) {
            const auto is_name = [&](std::size_t at) {
                const char c = text[at];
                return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
                       c == '.';
            };
            if (!is_name(i)) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < text.size() && is_name(end))
                ++end;
            const NameValue found = value_of_name(text, i, end);
            if (found.value)
                plain.push_back(*found.value);
            i = found.resume;
        }
        ASSERT_EQ(secret_assignment_values(text), plain) << text;
    }
}

TEST(SecretAssignments, RedactTextRemovesEveryValueAndLeavesTheRestAlone) {
    const RedactionContext context;
    for (const CorpusLine& line : read_corpus()) {
        RedactionResult r = redact_text(line.text, context, std::nullopt, true);
        if (line.secrets.empty()) {
            EXPECT_EQ(r.text, line.text) << line.source;
            continue;
        }
        for (const ByteRange& secret : line.secrets) {
            std::string value = line.text.substr(secret.start, secret.end - secret.start);
            EXPECT_EQ(r.text.find(value), std::string::npos) << line.source << " -> " << r.text;
        }
        EXPECT_NE(r.text.find(kRedactedMark), std::string::npos) << line.source;
    }
}

TEST(SecretAssignments, NamesThatSayTheyHoldASecret) {
    for (std::string_view name :
         {"password", "PASSWORD", "db_password", "PGPASSWORD", "dbPassword", "--password", "passwd",
          "MYSQL_PWD", "Pwd", "DB_PASS", "dbPass", "pass", "passphrase", "client_secret",
          "clientSecret", "SECRET", "GITHUB_TOKEN", "_authToken", "api_key", "apiKey", "X-Api-Key",
          "AWS_SECRET_ACCESS_KEY", "secret_key", "private_key", "credentials", "auth",
          "Authorization", "spring.datasource.password"})
        EXPECT_TRUE(is_secret_name(name)) << name;
    for (std::string_view name : {"author", "tokens", "max_tokens", "tokenizer", "bypass", "compass",
                                  "oauth", "PWD", "key", "secretary", "password_hint_shown_at_x", ""})
        EXPECT_FALSE(is_secret_name(name)) << name;
}

// The values a text gives, as texts, so that a failure shows them.
std::vector<std::string> values_in(std::string_view text) {
    std::vector<std::string> values;
    for (const ByteRange& range : secret_assignment_values(text))
        values.emplace_back(text.substr(range.start, range.end - range.start));
    return values;
}

// After a name as code writes it the value is the rest of the line, however common its first word;
// after a heading that merely names a subject, the sentence stays whole.
TEST(SecretAssignments, HowTheNameIsWrittenDecidesWhetherWordsAreAValue) {
    const std::string passphrase = "we are the champions";
    for (std::string_view name :
         {"password:",     "pwd:",           "pwd =",         "PWD_FILE_PASSWORD =",
          "passphrase=",   "Password=",      "Password =",    "Passphrase =",
          "PASSWD:",       "api_key:",       "apikey:",       "APIKEY:",
          "Api-Key:",      "apiKey:",        "secret_key =",  "client_secret:",
          "clientSecret:", "CLIENT-SECRET:", "access_token:", "accessToken =",
          "access-token:", "private_key:",   "PRIVATE_KEY=",  "db_pass:",
          "authToken:",    "basic_auth:",    "X-Api-Key:",    "AWS_SECRET_ACCESS_KEY=",
          "auth:",         "token:",         "secret:",       "SECRET:",
          "Auth=",         "\"Token\":",     "  passphrase:"})
        EXPECT_EQ(values_in(std::string(name) + " " + passphrase),
                  std::vector<std::string>{passphrase})
            << name;
    for (std::string_view name :
         {"Auth:", "Secret:", "Token:", "Pass:", "Credentials:", "Authorization:", "Password:",
          "Passphrase:", "Auth =", "Token =", "Access token =", "The Password ="})
        EXPECT_EQ(values_in(std::string(name) + " " + passphrase), std::vector<std::string>{})
            << name;
}

// How far a value after a name as code writes it runs, and where it stops.
TEST(SecretAssignments, AValueAfterANameAsCodeRunsToTheEndOfItsLine) {
    struct Case {
        std::string_view text;
        std::vector<std::string> values;
    };
    for (const Case& c : {
             Case{"PASSWORD=the quick brown fox\nnext line", {"the quick brown fox"}},
             Case{"PASSWORD=the quick brown fox\r\n", {"the quick brown fox"}},
             Case{"pwd = i love you # said nobody", {"i love you"}},
             Case{"pwd = i love you // said nobody", {"i love you"}},
             Case{"pwd = i love you ; said nobody", {"i love you"}},
             Case{"pwd = i#love#you", {"i#love#you"}},
             Case{"pwd = one; two", {"one; two"}},
             Case{"const pwd = the quick brown fox;", {"the quick brown fox"}},
             Case{"echo 'PASSWORD=my dog has fleas' > .env", {"my dog has fleas"}},
             Case{"It's here: pwd=don't tell anyone", {"don't tell anyone"}},
             Case{"{password: my dog, user: alice}", {"my dog"}},
             Case{"Password=my dog;Database=shop", {"my dog"}},
             Case{"env PASSWORD=my dog --verbose", {"my dog"}},
             Case{"<td>pwd: my dog</td>", {"my dog"}},
             Case{"call(pwd=my dog (the old one))", {"my dog (the old one)"}},
         })
        EXPECT_EQ(values_in(c.text), c.values) << c.text;
}

TEST(SecretAssignments, AValueAlreadyReplacedStaysOneMark) {
    RedactionResult r =
        redact_text("GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123", {}, std::nullopt, true);
    EXPECT_EQ(r.text, "GITHUB_TOKEN=\u2039redacted\u203a");
    EXPECT_EQ(r.counts, (std::map<std::string, std::uint32_t>{{"provider_token", 1}}));
    RedactionResult plain = redact_text("export PGPASSWORD=hunter", {}, std::nullopt, true);
    EXPECT_EQ(plain.text, "export PGPASSWORD=\u2039redacted\u203a");
    EXPECT_EQ(plain.counts, (std::map<std::string, std::uint32_t>{{"high_entropy", 1}}));
}

}  // namespace
}  // namespace kivo::work_notes
