#include "desktop/processing/redact_secrets.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::work_notes {
namespace {

const std::string kMark(kRedactedMark);

TEST(EntropyOk, Thresholds) {
    EXPECT_TRUE(entropy_ok("abcdefghij12", 12));   // 12 different characters: log2 12 > 3.5
    EXPECT_FALSE(entropy_ok("abcdefghij11", 12));  // one repeat: about 3.42
    EXPECT_FALSE(entropy_ok("abcdefghi12", 12));   // too short
    EXPECT_FALSE(entropy_ok("abcdefghijklmnopqrstu", 12));  // no digit
    EXPECT_FALSE(entropy_ok("123456789012345678901", 12));  // no letter
    // 16 characters, each of 8 twice... 3 bits: fails; 12 distinct, a little uneven: passes.
    EXPECT_FALSE(entropy_ok("aabbccdd11223344", 12));
}

TEST(LooksLikeSecretToken, Cases) {
    struct Case {
        const char* word;
        bool expected;
    };
    const Case cases[] = {
        {"abcdefghijklmnopqrstuvwxyzabcdefghij", false},  // letters only
        {"1234567890123456789012345678", false},          // digits only
        {"x7Kq9Lm2Vb4N", true},                           // a 12-character run, all different
        {"x7Kq9Lm2Vb4x", false},                          // one repeat
        {"x7Kq9Lm2Vb4", false},                           // 11 characters
        {"(\"x7Kq9Lm2Vb4N\"),", true},                    // surrounding punctuation ignored
        {"aB3+dE5/fG7=hI9+jK1/lM2", true},                // base64 in short runs, whole token
        {"q8w-e7r-t6y-u5i-o4p", false},                   // 19 characters, short runs
        {"hello-world-again", false},
        {"config.production.yaml", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(looks_like_secret_token(c.word), c.expected) << c.word;
}

TEST(HighEntropySpans, LeavesDomainPathsToTheLinkPass) {
    const std::string text =
        "api.example.com/v1/x7Kq9Lm2Vb4NzR8 api.example.com/v1?k=x7Kq9Lm2Vb4NzR8";
    std::vector<ByteRange> candidates{{0, 34}, {35, text.size()}};
    EXPECT_EQ(high_entropy_spans(candidates, text, true),
              (std::vector<ByteRange>{{35, text.size()}}));
    EXPECT_EQ(high_entropy_spans(candidates, text, false), candidates);
    EXPECT_TRUE(looks_like_domain_path("(api.example.com/v1/x)."));
    EXPECT_FALSE(looks_like_domain_path("api.example.com/v1?x"));
    EXPECT_FALSE(looks_like_domain_path("api.example.zzz/v1"));
}

TEST(RedactTextSecrets, EngineCases) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
        const char* kind;
        std::uint32_t count;
    };
    const std::string key_block =
        "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\nq8w\n-----END RSA PRIVATE KEY-----";
    const Case cases[] = {
        {"private key block over many lines", "k: " + key_block + " end", "k: " + kMark + " end",
         "private_key", 1},
        {"two private key blocks", key_block + "\n" + key_block, kMark + "\n" + kMark,
         "private_key", 2},
        {"encrypted private key",
         "-----BEGIN ENCRYPTED PRIVATE KEY-----\nabc\n-----END ENCRYPTED PRIVATE KEY-----", kMark,
         "private_key", 1},
        {"URL with user and password", "db https://bob:hunter2@example.com/x?y=1 ok",
         "db " + kMark + " ok", "url_credentials", 1},
        {"URL with a password only", "redis://:hunter2@cache.internal:6379", kMark,
         "url_credentials", 1},
        {"commit id", "fixed in 0123456789abcdef0123456789abcdef01234567.",
         "fixed in " + kMark + ".", "long_hex", 1},
        {"JWT", "token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc_DEF-123", "token " + kMark, "jwt",
         1},
        {"credential inside a hyphenated identifier", "my-sk-abcdefghijklmnop1234-name",
         "my-" + kMark, "provider_token", 1},
        {"bearer credential", "Authorization: bearer abc.def_ghi-jkl", "Authorization: " + kMark,
         "provider_token", 1},
        {"AWS key id takes exactly 16 characters", "AKIAABCDEFGHIJKLMNOPQ", kMark + "Q",
         "provider_token", 1},
    };
    for (const Case& c : cases) {
        RedactionResult r = redact_text(c.in, RedactionContext{}, std::nullopt, false);
        EXPECT_EQ(r.text, c.out) << c.what;
        EXPECT_EQ(r.counts, (std::map<std::string, std::uint32_t>{{c.kind, c.count}})) << c.what;
    }
}

TEST(ScrubSecrets, Cases) {
    // E-mail runs first here: the password-to-host part goes, the scheme and the user stay.
    EXPECT_EQ(scrub_secrets("see https://bob:hunter2@example.com/x"),
              "see https://bob:" + kMark + "/x");
    EXPECT_EQ(scrub_secrets("  a  x7Kq9Lm2Vb4N  b  "), "a  " + kMark + "  b");
    std::string long_text(240, 'x');
    EXPECT_EQ(scrub_secrets(long_text), long_text);
    EXPECT_EQ(scrub_secrets(long_text + "bc"), long_text + "\u2026");
}

// Realistic secrets of the kinds that leak most, with fresh random bodies on every run of the
// generator (fixed seed, so a failure is reproducible).
std::vector<std::string> secret_corpus() {
    std::mt19937 random(7);
    auto pick = [&](std::string_view alphabet, std::size_t n) {
        std::uniform_int_distribution<std::size_t> d(0, alphabet.size() - 1);
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s += alphabet[d(random)];
        // The token test wants a digit and a letter, by design (long words and long numbers are
        // no tokens). A random body of 20 or more characters lacks one only rarely; such a key
        // is knowingly let through, so the corpus gives every body both.
        if (n >= 8 && alphabet.find('7') != std::string_view::npos) {
            if (s.find_first_of("0123456789") == std::string::npos)
                s[n / 2] = '7';
            if (s.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
                std::string::npos)
                s[n / 3] = 'k';
        }
        return s;
    };
    const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    const std::string b64 = alnum + "+/";
    const std::string b64url = alnum + "-_";
    const std::string hex = "0123456789abcdef";
    std::vector<std::string> corpus;
    for (int round = 0; round < 20; ++round) {
        corpus.push_back("AKIA" + pick(upper, 16));
        corpus.push_back(pick(b64, 40));  // AWS secret access key
        for (std::string prefix : {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"})
            corpus.push_back(prefix + pick(alnum, 36));
        corpus.push_back("github_pat_" + pick(alnum, 22) + "_" + pick(alnum, 59));
        corpus.push_back("glpat-" + pick(b64url, 20));
        corpus.push_back("xoxb-" + pick("0123456789", 12) + "-" + pick("0123456789", 13) + "-" +
                         pick(alnum, 24));
        corpus.push_back("xoxp-" + pick("0123456789", 12) + "-" + pick(alnum, 32));
        corpus.push_back("https://hooks.slack.com/services/T" + pick(upper, 8) + "/B" +
                         pick(upper, 8) + "/" + pick(alnum, 24));
        corpus.push_back("sk-proj-" + pick(b64url, 48));
        corpus.push_back("sk-" + pick(alnum, 48));
        corpus.push_back("sk_live_" + pick(alnum, 24));
        corpus.push_back("AIza" + pick(b64url, 35));
        corpus.push_back("npm_" + pick(alnum, 36));
        corpus.push_back("eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOi" + pick(b64url, 30) +
                         "." + pick(b64url, 43));
        corpus.push_back("Bearer " + pick(b64url, 32));
        corpus.push_back("-----BEGIN OPENSSH PRIVATE KEY-----\n" + pick(b64, 70) + "\n" +
                         pick(b64, 70) + "\n-----END OPENSSH PRIVATE KEY-----");
        corpus.push_back("-----BEGIN EC PRIVATE KEY-----\r\n" + pick(b64, 64) +
                         "\r\n-----END EC PRIVATE KEY-----");
        corpus.push_back("postgres://app:" + pick(alnum, 10) + "@db.internal:5432/prod");
        corpus.push_back("mongodb+srv://admin:" + pick(alnum, 12) +
                         "@cluster0.ab12c.mongodb.net/app");
        corpus.push_back("amqp://guest:" + pick(alnum, 8) + "@mq:5672/");
        corpus.push_back("redis://:" + pick(alnum, 8) + "@cache:6379/0");
        corpus.push_back("https://oauth2:" + pick(alnum, 20) + "@gitlab.com/group/repo.git");
        corpus.push_back("DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=" +
                         pick(b64, 86) + "==;EndpointSuffix=core.windows.net");
        corpus.push_back("Server=tcp:db.example.net,1433;User ID=sa;Password=" + pick(alnum, 20) +
                         ";");
        corpus.push_back("api_key=" + pick(hex, 32));
        corpus.push_back("SECRET_KEY=\"" + pick(b64url, 50) + "\"");
    }
    return corpus;
}

// The secret part of each corpus entry that must not appear in the output.
std::string secret_part(const std::string& entry) {
    for (std::string_view key : {"Password=", "AccountKey=", "SECRET_KEY=\"", "api_key="}) {
        std::size_t at = entry.find(key);
        if (at != std::string::npos)
            return entry.substr(at + key.size(), 12);
    }
    std::size_t colon = entry.find("://");
    std::size_t at_sign = entry.find('@');
    if (colon != std::string::npos && at_sign != std::string::npos) {
        std::size_t pw = entry.rfind(':', at_sign);
        return entry.substr(pw + 1, at_sign - pw - 1);
    }
    std::size_t newline = entry.find('\n');
    if (newline != std::string::npos)
        return entry.substr(newline + 1, 20);
    return entry.substr(entry.size() - 12);
}

TEST(RedactText, RealisticSecretsNeverSurvive) {
    RedactionContext context;
    context.home = "/home/alice";
    for (const std::string& secret : secret_corpus()) {
        const std::string part = secret_part(secret);
        for (const std::string& text : {secret, "Deploy with " + secret + ", then retry.",
                                        "(\"" + secret + "\")", "export TOKEN=" + secret}) {
            RedactionResult r = redact_text(text, context, std::nullopt, false);
            EXPECT_EQ(r.text.find(part), std::string::npos)
                << "leaked " << part << " from " << text << " as " << r.text;
            EXPECT_FALSE(r.counts.empty()) << text;
        }
    }
}

}  // namespace
}  // namespace kivo::work_notes
