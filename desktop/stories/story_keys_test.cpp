/*
 * Checks derived keys against the openssl command as an independent source, then the exact key
 * form and the salt file's size rule. The first test therefore needs openssl on the path.
 */
#include "desktop/stories/story_keys.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/test_support.h"

namespace kivo::stories {
namespace {

using base::testing::TempDir;
using base::testing::write_file;

Salt sample_salt() {
    Salt salt{};
    // Runs from 3 to 220 without overflow, so all 32 bytes differ and many lie above 0x7F, where a
    // sign mistake would show.
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return salt;
}

// HMAC-SHA256 of a file's bytes computed by the openssl command, as lowercase hex.
std::string openssl_hmac(const Salt& salt, const std::filesystem::path& message_file) {
    std::string hex_key;
    for (const auto byte : salt) {
        // Two hex digits and the closing zero byte.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex_key += pair;
    }
    // With -r the digest comes first on the output line, which is why the first 64 characters are
    // enough. The single quotes mean the path itself must not contain one.
    const std::string command =
        "openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex_key + " -r '" + message_file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char buffer[256] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    return std::string(buffer, n).substr(0, 64);
}

TEST(StoryKeys, MatchHmacSha256FromOpenssl) {
    TempDir dir;
    const Salt salt = sample_salt();
    const std::string non_ascii = "branchwork:code-host/owner/r\xC3\xA9po|feature/\xE2\x86\x92";
    // The empty text, a trailing space, another letter case, a newline and UTF-8 each must be
    // hashed as they are, with no trimming or folding.
    for (const std::string& text : {std::string(), std::string("pr:github.com/owner/repo#12"),
                                    std::string("cwd:/home/me/src"), std::string("cwd:/home/me/src "),
                                    std::string("CWD:/home/me/src\n"), non_ascii}) {
        write_file(dir.path() / "message", text);
        const std::string hex = openssl_hmac(salt, dir.path() / "message");
        // If the command fails, the output is too short and the test stops here rather than
        // compare with nothing.
        ASSERT_EQ(hex.size(), 64u) << "openssl did not answer";
        EXPECT_EQ(derive_story_key(salt, text), "k-" + hex.substr(0, 32)) << text;
    }
}

TEST(StoryKeys, DifferForEveryDifferenceInTextOrSalt) {
    const Salt salt = sample_salt();
    Salt other = salt;
    // One bit in the last byte shows that the whole salt takes part.
    other[31] ^= 1;
    const std::string base = derive_story_key(salt, "pr:x/y#1");
    EXPECT_EQ(base, derive_story_key(salt, "pr:x/y#1"));
    EXPECT_NE(base, derive_story_key(other, "pr:x/y#1"));
    for (const char* variant : {"PR:x/y#1", "pr:x/y#1 ", "pr:x/y#1\n"}) EXPECT_NE(base, derive_story_key(salt, variant));
}

TEST(StoryKeys, RecogniseOnlyTheExactForm) {
    const std::string digits(32, 'a');
    EXPECT_TRUE(is_story_key("k-" + digits));
    EXPECT_TRUE(is_story_key(derive_story_key(sample_salt(), "")));
    // Each text breaks one rule: prefix case, digit case, length either way, a space outside or
    // inside, or a letter past "f".
    for (const std::string& text : {"K-" + digits, "k-" + std::string(32, 'A'), "k-" + std::string(31, 'a'),
                                    "k-" + std::string(33, 'a'), " k-" + digits, "k-" + digits.substr(1) + " ",
                                    std::string("k-") + std::string(31, '0') + "g"})
        EXPECT_FALSE(is_story_key(text)) << text;
}

TEST(StoryKeys, ReadSaltOnlyWhenExactly32Bytes) {
    TempDir dir;
    EXPECT_FALSE(read_salt(dir.path()));
    write_file(dir.path() / "salt", std::string(32, '\x01'));
    auto salt = read_salt(dir.path());
    ASSERT_TRUE(salt);
    EXPECT_EQ((*salt)[0], 1);
    // Empty, and one byte to either side of the right size.
    for (std::size_t size : {0u, 31u, 33u}) {
        write_file(dir.path() / "salt", std::string(size, 'x'));
        EXPECT_FALSE(read_salt(dir.path())) << size;
    }
    std::filesystem::remove(dir.path() / "salt");
    // A folder with the right name must give none, too.
    std::filesystem::create_directory(dir.path() / "salt");
    EXPECT_FALSE(read_salt(dir.path()));
}

}  // namespace
}  // namespace kivo::stories
