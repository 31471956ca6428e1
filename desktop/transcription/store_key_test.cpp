#include "desktop/transcription/store_key.h"

#include <gtest/gtest.h>

#include "desktop/transcription/store_test_support.h"
#include "platform/fake/memory_credential_store.h"

namespace kivo::transcription {
namespace {

using testing::kTestKeyHex;

TEST(DeviceKey, ParsesStoredText) {
    std::string hex(kTestKeyHex);
    std::string upper = hex;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string text;
        std::string error;  // empty: parses to the test key
    };
    for (const Case& c : {
             Case{hex, ""},
             Case{hex + "\n", ""},
             Case{"  \t" + hex + "\r\n", ""},
             Case{upper, ""},
             Case{hex.substr(0, 63), "stored key has the wrong length"},
             Case{hex + "0", "stored key has the wrong length"},
             Case{"", "stored key has the wrong length"},
             Case{hex.substr(0, 63) + "g", "bad key encoding"},
             Case{"+1" + hex.substr(2), "bad key encoding"},
         }) {
        auto key = parse_device_key(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(key) << c.text << ": " << key.error();
            EXPECT_EQ(key->bytes()[0], 0x00);
            EXPECT_EQ(key->bytes()[10], 0x0a);
            EXPECT_EQ(key->bytes()[31], 0x1f);
        } else {
            ASSERT_FALSE(key) << c.text;
            EXPECT_EQ(key.error(), c.error) << c.text;
        }
    }
}

TEST(DeviceKey, CreatedOnlyWhenAllowed) {
    platform::MemoryCredentialStore credentials;
    auto refused = load_device_key(credentials, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kDeviceKeyMissing);
    EXPECT_FALSE(credentials.contains(kDeviceKeyEntry));

    auto created = load_device_key(credentials, true);
    ASSERT_TRUE(created) << created.error();
    auto stored = credentials.read(kDeviceKeyEntry);
    ASSERT_TRUE(stored && *stored);
    const std::string& text = **stored;
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;

    // The next load reads the same key back instead of making another.
    auto again = load_device_key(credentials, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes(), created->bytes());
}

TEST(DeviceKey, CredentialStoreFailuresPassThrough) {
    platform::MemoryCredentialStore credentials;
    credentials.fail_reads(true);
    auto unread = load_device_key(credentials, true);
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error(), "the credential store is not available");

    credentials.fail_reads(false);
    credentials.fail_writes(true);
    auto unwritten = load_device_key(credentials, true);
    ASSERT_FALSE(unwritten);
    EXPECT_EQ(unwritten.error(), "the credential store is not available");
}

}  // namespace
}  // namespace kivo::transcription
