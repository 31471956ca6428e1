/*
 * Checks how a device key is parsed, created, kept in a file and moved into a keyring, using an
 * in-memory credential store whose reads and writes can be made to fail. The DeviceKey tests use
 * that store alone, while the DeviceKeyFile tests add a key file in a temporary folder. Several
 * tests load repeatedly from the same store and file, as successive starts of the program would,
 * so each step depends on the state the one before it left.
 */
#include "desktop/transcription/store_key.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "desktop/transcription/store_test_support.h"
#include "platform/fake/memory_credential_store.h"

namespace kivo::transcription {
namespace {

using testing::kTestKeyHex;

TEST(DeviceKey, ParsesStoredText) {
    std::string hex(kTestKeyHex);
    std::string upper = hex;
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string text;
        std::string error;  // empty: parses to the test key
    };
    // 63 and 65 digits stop at the length check. The last two cases have 64 characters and so
    // reach the decoding; "+1" is there because a general number parser would accept the sign.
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
            // Each byte checked equals its index, which covers the first and last pairs and one
            // between: byte 10 comes from digits 20 and 21.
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
    // The refusal is tried while the store is still empty, and it must leave no entry behind.
    auto refused = load_device_key(credentials, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kDeviceKeyMissing);
    EXPECT_FALSE(credentials.contains(kDeviceKeyEntry));

    auto created = load_device_key(credentials, true);
    ASSERT_TRUE(created) << created.error();
    auto stored = credentials.read(kDeviceKeyEntry);
    ASSERT_TRUE(stored && *stored);
    const std::string& text = **stored;
    // The keyring entry is the bare digits; the newline is added only in the key file.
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
    // Creation is allowed here, yet a failed read must not lead to a new key: the entry may exist
    // and just be out of reach.
    auto unread = load_device_key(credentials, true);
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error(), "the credential store is not available");

    credentials.fail_reads(false);
    credentials.fail_writes(true);
    // Reads work again and find no entry, so this load gets as far as writing a new key and
    // reports that failure.
    auto unwritten = load_device_key(credentials, true);
    ASSERT_FALSE(unwritten);
    EXPECT_EQ(unwritten.error(), "the credential store is not available");
}

// The whole file as text; empty when the file cannot be opened.
std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DeviceKeyFile, WithoutAKeyringTheKeyIsKeptInAPrivateFile) {
    testing::TempDir dir;
    const auto file = dir.path() / std::string(kDeviceKeyFileName);
    platform::MemoryCredentialStore credentials;
    credentials.fail_reads(true);

    // With no file and an unreadable keyring, the answer is kDeviceKeyMissing and not the
    // keyring's own error text.
    auto refused = load_device_key(credentials, file, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kDeviceKeyMissing);

    auto created = load_device_key(credentials, file, true);
    ASSERT_TRUE(created) << created.error();
    EXPECT_TRUE(created->in_file);
    EXPECT_TRUE(created->file_created);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // 64 digits and the closing newline.
    EXPECT_EQ(file_text(file).size(), 65u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
        << "no temporary file is left";

    // The next start reads the same key; the file was made only once.
    auto again = load_device_key(credentials, file, false);
    // Creation is not allowed this time, so success proves the key came from the file.
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->key.bytes(), created->key.bytes());
    EXPECT_TRUE(again->in_file);
    EXPECT_FALSE(again->file_created);

    // A keyring that reads but cannot keep a new key also leaves the key in the file.
    testing::TempDir other;
    platform::MemoryCredentialStore read_only;
    read_only.fail_writes(true);
    // The read succeeds with no entry, the write of the new key fails, and the load falls through
    // to making the file.
    auto kept = load_device_key(read_only, other.path() / "k", true);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_TRUE(kept->in_file);
}

// A key made while the keyring cannot be read; the keyring answers again afterwards.
DeviceKey key_made_without_keyring(platform::MemoryCredentialStore& credentials,
                                   const std::filesystem::path& file) {
    credentials.fail_reads(true);
    auto created = load_device_key(credentials, file, true);
    // Reads are restored so that the caller starts with a key file beside a working keyring that
    // has no entry.
    credentials.fail_reads(false);
    EXPECT_TRUE(created && created->in_file);
    // EXPECT does not end the function, so a failed load must still return something; an empty key
    // avoids dereferencing the error.
    return created ? created->key : DeviceKey{};
}

TEST(DeviceKeyFile, MovesIntoAKeyringThatAnswersAgain) {
    testing::TempDir dir;
    const auto file = dir.path() / std::string(kDeviceKeyFileName);
    platform::MemoryCredentialStore credentials;
    const DeviceKey created = key_made_without_keyring(credentials, file);

    // Still unwritable: the file stays.
    credentials.fail_writes(true);
    // The move gives up at the refused write, before it touches the file, and the load still
    // succeeds with the file's key.
    auto unmoved = load_device_key(credentials, file, false);
    ASSERT_TRUE(unmoved) << unmoved.error();
    EXPECT_TRUE(unmoved->in_file);
    EXPECT_TRUE(std::filesystem::exists(file));

    credentials.fail_writes(false);
    auto moved = load_device_key(credentials, file, false);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_FALSE(moved->in_file);
    EXPECT_EQ(moved->key.bytes(), created.bytes());
    EXPECT_FALSE(std::filesystem::exists(file));
    // This load looks at the credential store alone, so it shows that the key really arrived
    // there.
    auto stored = load_device_key(credentials, false);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->bytes(), created.bytes());
}

TEST(DeviceKeyFile, AKeyringHoldingAnotherKeyLeavesTheFileInUse) {
    testing::TempDir dir;
    const auto file = dir.path() / std::string(kDeviceKeyFileName);
    platform::MemoryCredentialStore credentials;
    const DeviceKey created = key_made_without_keyring(credentials, file);
    credentials.fail_reads(false);
    // The file's key is random, so the keyring now holds a different one.
    ASSERT_TRUE(credentials.write(kDeviceKeyEntry, kTestKeyHex));

    auto loaded = load_device_key(credentials, file, false);
    ASSERT_TRUE(loaded) << loaded.error();
    // The file's key wins and neither copy is changed: the file stays, and the keyring entry is
    // not overwritten.
    EXPECT_EQ(loaded->key.bytes(), created.bytes());
    EXPECT_TRUE(loaded->in_file);
    EXPECT_EQ(**credentials.read(kDeviceKeyEntry), kTestKeyHex);
}

TEST(DeviceKeyFile, AnythingButAPlainKeyFileIsRefusedAtOnce) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
    };
    // The cases fail at different points. The link is refused at open; the FIFO and the folder
    // open but are not regular files; the bad text is a plain file whose 9 characters fail the
    // length check. An open that waited for a writer would hang on the FIFO.
    for (const Case& c : {
             Case{"fifo", [](const auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
             Case{"folder", [](const auto& f) { std::filesystem::create_directory(f); }},
             Case{"link", [](const auto& f) { std::filesystem::create_symlink("/etc/hostname", f); }},
             Case{"bad text",
                  [](const auto& f) { std::ofstream(f) << "not a key"; }},
         }) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto file = dir.path() / std::string(kDeviceKeyFileName);
        c.make(file);
        platform::MemoryCredentialStore credentials;
        // Creation is allowed and the keyring works, so only the refused file stands in the way of
        // a new key.
        auto key = load_device_key(credentials, file, true);
        ASSERT_FALSE(key);
        // The error names the file, so that the log shows which one to look at.
        EXPECT_NE(key.error().find(file.string()), std::string::npos) << key.error();
        EXPECT_FALSE(credentials.contains(kDeviceKeyEntry)) << "no new key replaces an unreadable one";
    }
}

TEST(DeviceKeyFile, AKeyFileOpenToOthersIsMadePrivate) {
    testing::TempDir dir;
    const auto file = dir.path() / std::string(kDeviceKeyFileName);
    // The mode of a file made by a stream depends on the umask, so 0644 is set explicitly
    // afterwards.
    std::ofstream(file) << kTestKeyHex << "\n";
    ::chmod(file.c_str(), 0644);
    platform::MemoryCredentialStore credentials;
    // With a readable keyring the key would move there and the file would be gone before its mode
    // is checked.
    credentials.fail_reads(true);
    auto key = load_device_key(credentials, file, false);
    ASSERT_TRUE(key) << key.error();
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions. Loading saw 0644 & 077 = 044,
    // not zero, and set 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kivo::transcription
