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
        "<password>", "<token>v</token>", "\"secret\": ", "pass=x,y=z", "mysql ", " -p",
        "-phunter2", "-p'", "-p=", "- "};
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

// A text and the values the scan must take from it.
struct ValuesCase {
    std::string_view text;
    std::vector<std::string> values;
};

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
          "secret:",       "SECRET:",        "Auth=",         "\"Token\":",
          "  passphrase:"})
        EXPECT_EQ(values_in(std::string(name) + " " + passphrase),
                  std::vector<std::string>{passphrase})
            << name;
    for (std::string_view name :
         {"Auth:", "Secret:", "Token:", "Pass:", "Credentials:", "Authorization:", "Password:",
          "Passphrase:", "Auth =", "Token =", "Access token =", "The Password =", "auth:", "token:",
          "pass:", "The password:"})
        EXPECT_EQ(values_in(std::string(name) + " " + passphrase), std::vector<std::string>{})
            << name;
}

// How far a value after a name as code writes it runs, and where it stops.
TEST(SecretAssignments, AValueAfterANameAsCodeRunsToTheEndOfItsLine) {
    for (const ValuesCase& c : {
             ValuesCase{"PASSWORD=the quick brown fox\nnext line", {"the quick brown fox"}},
             ValuesCase{"PASSWORD=the quick brown fox\r\n", {"the quick brown fox"}},
             ValuesCase{"pwd = i love you # said nobody", {"i love you"}},
             ValuesCase{"pwd = i love you // said nobody", {"i love you"}},
             ValuesCase{"pwd = i love you ; said nobody", {"i love you"}},
             ValuesCase{"pwd = i#love#you", {"i#love#you"}},
             ValuesCase{"pwd = one; two", {"one; two"}},
             ValuesCase{"const pwd = the quick brown fox;", {"the quick brown fox"}},
             ValuesCase{"echo 'PASSWORD=my dog has fleas' > .env", {"my dog has fleas"}},
             ValuesCase{"It's here: pwd=don't tell anyone", {"don't tell anyone"}},
             ValuesCase{"{password: my dog, user: alice}", {"my dog"}},
             ValuesCase{"Password=my dog;Database=shop", {"my dog"}},
             ValuesCase{"env PASSWORD=my dog --verbose", {"my dog"}},
             ValuesCase{"<td>pwd: my dog</td>", {"my dog"}},
             ValuesCase{"call(pwd=my dog (the old one))", {"my dog (the old one)"}},
         })
        EXPECT_EQ(values_in(c.text), c.values) << c.text;
}

// Where an ordinary word stands decides whether it is a key or a word of a sentence. Inside a
// sentence a secret-like word and a colon are prose; a line that a bare word opens in lower case,
// as a commit message's or changelog's scope does, keeps its sentence, except after the words
// that name the secret itself (password, passphrase, secret), which open a line of a YAML or INI
// block. What reads as a value rather than as a sentence is still taken.
TEST(SecretAssignments, WhereAnOrdinaryNameStandsDecidesWhetherItOpensAValue) {
    for (const ValuesCase& c : {
             ValuesCase{"The auth: header was missing on retries", {}},
             ValuesCase{"Fixed the token: refresh now retries", {}},
             ValuesCase{"What was built: auth: fix redirect loop; Add export button.", {}},
             ValuesCase{"The type is `token: string` now", {}},
             ValuesCase{"What I asked for: \u201cfix auth: token refresh loops forever\u201d", {}},
             ValuesCase{"auth: fix token refresh race", {}},
             ValuesCase{"token: rename the expiry field", {}},
             ValuesCase{"pass: skip flaky test on CI", {}},
             ValuesCase{"- auth: fix token refresh race\n- token: rename the expiry field", {}},
             ValuesCase{"The password: hunter2", {"hunter2"}},
             ValuesCase{"The password: Tr0ub4dor&3 (rotated on Friday)", {"Tr0ub4dor&3"}},
             ValuesCase{"auth: letmein", {"letmein"}},
             ValuesCase{"token: x7Kq9 rotated", {"x7Kq9"}},
             ValuesCase{"password: fix the login form", {"fix the login form"}},
             ValuesCase{"secret: we are the champions", {"we are the champions"}},
             ValuesCase{"db:\n  password: my dog has fleas\n  user: app", {"my dog has fleas"}},
             ValuesCase{"{user: alice, token: my dog}", {"my dog"}},
             ValuesCase{"The api_key: it is in the vault now", {"it is in the vault now"}},
         }) {
        EXPECT_EQ(values_in(c.text), c.values) << c.text;
        if (c.values.empty()) {
            EXPECT_EQ(redact_text(c.text, {}, std::nullopt, true).text, c.text);
        }
    }
}

// After a name as code writes it on a line of its own, the value runs whole to the line's end, a
// comment or the closing quote: a word that looks like a flag, a `name=` pair or a `key:` is part
// of a passphrase there. They end the value only where the assignment is one part of a longer
// line (a command, a list of pairs, a flow mapping).
TEST(SecretAssignments, AValueOnALineOfItsOwnDoesNotStopAtWordsThatLookLikeParts) {
    for (const ValuesCase& c : {
             ValuesCase{"PASSWORD=the quick -brown fox", {"the quick -brown fox"}},
             ValuesCase{"DB_PASSWORD=correct horse x=1 battery", {"correct horse x=1 battery"}},
             ValuesCase{"password: one two, three: four", {"one two, three: four"}},
             ValuesCase{"  - api_key: one two, three: four # why", {"one two, three: four"}},
             ValuesCase{"export DB_PASSWORD=correct horse x=1 battery",
                        {"correct horse x=1 battery"}},
             ValuesCase{"docker run -e PASSWORD=the quick -d postgres", {"the quick"}},
             ValuesCase{"host=db password=correct horse dbname=shop", {"correct horse"}},
             ValuesCase{"{password: one two, user: alice}", {"one two"}},
         })
        EXPECT_EQ(values_in(c.text), c.values) << c.text;
}

// A password glued to -p on a MySQL client's command line; a bare -p asks for it, and -p on other
// commands is some other flag.
TEST(SecretAssignments, APasswordGluedToTheMysqlPasswordFlag) {
    for (const ValuesCase& c : {
             ValuesCase{"mysql -uroot -phunter2 shop", {"hunter2"}},
             ValuesCase{"mysqldump -u root -p'my pass' shop > dump.sql", {"my pass"}},
             ValuesCase{"/usr/bin/mysqladmin -u root -pS3cr3t!x status", {"S3cr3t!x"}},
             ValuesCase{"docker exec db mysql -u root -p\"x y\" -e 'select 1'", {"x y"}},
             ValuesCase{"$(mysql -uapp -pletmein)", {"letmein"}},
             ValuesCase{"mysql -uroot -p'my pass shop", {"my pass shop"}},
             ValuesCase{"mysql -u root -p shop", {}},
             ValuesCase{"mysql -h db -P3306 -u app", {}},
             ValuesCase{"tar -pcf out.tar shop", {}},
             ValuesCase{"mysql -u root shop\ntar -pcf out.tar shop", {}},
         }) {
        EXPECT_EQ(values_in(c.text), c.values) << c.text;
        for (const std::string& value : c.values)
            EXPECT_EQ(redact_text(c.text, {}, std::nullopt, true).text.find(value),
                      std::string::npos)
                << c.text;
    }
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
