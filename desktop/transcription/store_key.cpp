/*
 * Finds, creates and moves the key that seals the capture store, kept as hexadecimal text in the
 * credential store or in a private file. The load that takes a file path looks at the file first,
 * and a key found there wins over one in the keyring. Without a file it turns to the load that
 * knows the credential store alone, and makes a key file when the keyring cannot be read or
 * refuses a new key. A malformed key is answered with an error and is not replaced, since a new
 * key could not open rows sealed under the old one.
 */
#include "desktop/transcription/store_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/io_error.h"

namespace kivo::transcription {
namespace {

// Gives 0 to 15, or -1 for any other character, which parse_device_key turns into an error. 'c'
// gives 2 + 10 = 12.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A fixed set of characters, so the answer does not change with the locale as that of std::isspace
// can.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Wipes a secret held in a string when it goes out of scope.
struct SecretText {
    std::string text;
    ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::expected<DeviceKey, std::string> random_key() {
    std::array<unsigned char, DeviceKey::kSize> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return std::unexpected(std::string("the secure random source failed"));
    DeviceKey key(bytes);
    // This array is a second copy of the key that DeviceKey's destructor does not reach, so it is
    // wiped by hand.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

void key_text(const DeviceKey& key, SecretText& text) {
    // Room for all 64 digits first, so the appends below do not reallocate and leave part of the
    // key in freed memory.
    text.text.reserve(DeviceKey::kSize * 2);
    for (unsigned char b : key.bytes())
        fmt::format_to(std::back_inserter(text.text), "{:02x}", b);
}

// A name made or removed is recorded in its folder, which syncing the file does not cover: after a
// power cut a link or unlink could be undone. Best effort, so failures are ignored.
void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

// The key file's key; nullopt when there is no file. Anything but a small regular file of this
// user (a link, a FIFO, a folder) is refused without waiting on it.
std::expected<std::optional<DeviceKey>, std::string> read_key_file(const std::filesystem::path& file) {
    // O_NOFOLLOW makes the open fail on a link; O_NONBLOCK lets it return at once on a FIFO that
    // has no writer.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file means "no key here". Any other error must reach the caller, which
        // would otherwise go on as if no key had been kept.
        if (errno == ENOENT)
            return std::optional<DeviceKey>{};
        return std::unexpected("the key file " + file.string() +
                               " cannot be read: " + base::system_error_text(errno));
    }
    struct stat info {};
    SecretText text;
    std::string problem;
    // The checks use the open descriptor, so they describe the very file that is read even if the
    // name changes meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid() ||
        info.st_size > 4096) {
        problem = "the key file " + file.string() + " is not a plain file of this user";
    } else {
        if ((info.st_mode & 077) != 0)
            (void)::fchmod(fd, 0600);  // never leave the key readable by others
        char buffer[4096];
        while (true) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            // A read error leaves through the same break as the end of the file; the problem text
            // then stops the partial key from being parsed.
            if (got < 0)
                problem = "the key file " + file.string() +
                          " cannot be read: " + base::system_error_text(errno);
            if (got <= 0)
                break;
            text.text.append(buffer, static_cast<std::size_t>(got));
        }
        OPENSSL_cleanse(buffer, sizeof buffer);
    }
    ::close(fd);
    if (!problem.empty())
        return std::unexpected(problem);
    auto key = parse_device_key(text.text);
    if (!key)
        return std::unexpected("the key file " + file.string() + ": " + key.error());
    return std::optional<DeviceKey>(*key);
}

// Writes a new key file whole or not at all: a private temporary file, flushed, then linked under
// the final name, which never replaces a file already there.
std::expected<void, std::string> write_key_file(const std::filesystem::path& file,
                                                const DeviceKey& key) {
    SecretText text;
    key_text(key, text);
    text.text += '\n';
    // The temporary file sits beside the final one because a hard link cannot cross file systems.
    // mkostemp writes the real name over the X's in place.
    std::string temporary = file.string() + ".new-XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected("the key file cannot be made: " + base::system_error_text(errno));
    bool written = ::fchmod(fd, 0600) == 0 &&
                   ::write(fd, text.text.data(), text.text.size()) ==
                       static_cast<ssize_t>(text.text.size()) &&
                   ::fsync(fd) == 0;
    // Saved now, because close and unlink may change errno.
    int error = errno;
    ::close(fd);
    // After the link the file has two names, so the unlink below removes only the temporary one.
    // If the link failed, that unlink removes the file itself.
    if (written && ::link(temporary.c_str(), file.c_str()) != 0) {
        written = false;
        error = errno;
    }
    ::unlink(temporary.c_str());
    if (!written)
        return std::unexpected("the key file cannot be written: " + base::system_error_text(error));
    sync_folder(file.parent_path());
    return {};
}

// Puts the file's key into the credential store and removes the file once the store reads it back.
void move_key_into(platform::CredentialStore& credentials, const std::filesystem::path& file,
                   const DeviceKey& key) {
    SecretText text;
    key_text(key, text);
    if (!credentials.write(kDeviceKeyEntry, text.text))
        return;
    // A write reported as successful is not enough: unless the same bytes come back, the file
    // stays and remains the key's home.
    auto back = credentials.read(kDeviceKeyEntry);
    if (!back || !*back)
        return;
    SecretText stored{std::move(**back)};
    auto parsed = parse_device_key(stored.text);
    // Removing the file comes last, so an interruption leaves the key in at least one place. If
    // both are left, the next load drops the file.
    if (parsed && parsed->bytes() == key.bytes() && ::unlink(file.c_str()) == 0)
        sync_folder(file.parent_path());
}

}  // namespace

DeviceKey::~DeviceKey() {
    // OPENSSL_cleanse rather than memset, which a compiler may drop for memory that is about to
    // go.
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::expected<DeviceKey, std::string> parse_device_key(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back()))
        text.remove_suffix(1);
    // Checked before the loop, which reads up to text[63].
    if (text.size() != DeviceKey::kSize * 2)
        return std::unexpected(std::string("stored key has the wrong length"));
    std::array<unsigned char, DeviceKey::kSize> bytes{};
    for (std::size_t i = 0; i < DeviceKey::kSize; ++i) {
        int high = hex_value(text[2 * i]);
        int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
            return std::unexpected(std::string("bad key encoding"));
        }
        // The pair "1f" gives 1 * 16 + 15 = 31.
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    DeviceKey key(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

std::expected<DeviceKey, std::string> load_device_key(platform::CredentialStore& credentials,
                                                      bool allow_create) {
    // Two levels: the outer result says whether the store could be read, the inner optional
    // whether it has an entry.
    auto stored = credentials.read(kDeviceKeyEntry);
    if (!stored)
        return std::unexpected(stored.error());
    if (*stored) {
        SecretText text{std::move(**stored)};
        return parse_device_key(text.text);
    }
    if (!allow_create)
        return std::unexpected(std::string(kDeviceKeyMissing));

    auto key = random_key();
    if (!key)
        return key;
    SecretText text;
    key_text(*key, text);
    auto written = credentials.write(kDeviceKeyEntry, text.text);
    // A key that could not be kept is not handed out: rows sealed with it would be unreadable at
    // the next start.
    if (!written)
        return std::unexpected(written.error());
    return key;
}

std::expected<LoadedDeviceKey, std::string> load_device_key(
    platform::CredentialStore& credentials, const std::filesystem::path& key_file,
    bool allow_create) {
    auto from_file = read_key_file(key_file);
    if (!from_file)
        return std::unexpected(from_file.error());
    auto stored = credentials.read(kDeviceKeyEntry);
    if (*from_file) {
        const DeviceKey& key = **from_file;
        // An empty entry takes the file's key. When the keyring cannot be read, neither branch
        // runs and the file is left alone.
        if (stored && !*stored) {
            move_key_into(credentials, key_file, key);
        } else if (stored) {
            SecretText text{std::move(**stored)};
            auto parsed = parse_device_key(text.text);
            // The same key in both places: the file is a leftover of an interrupted move.
            if (parsed && parsed->bytes() == key.bytes() && ::unlink(key_file.c_str()) == 0)
                sync_folder(key_file.parent_path());
        }
        std::error_code ec;
        // Asked of the disk because the move may have stopped at several points; whatever happened
        // above, the key returned is the file's.
        bool still_in_file = std::filesystem::exists(std::filesystem::symlink_status(key_file, ec));
        return LoadedDeviceKey{key, still_in_file, false};
    }
    if (stored) {
        auto from_keyring = load_device_key(credentials, allow_create);
        if (from_keyring)
            return LoadedDeviceKey{*from_keyring};
        // Returned when creation is not allowed or an existing entry does not parse. What remains
        // is an empty entry for which creation failed.
        if (from_keyring.error() == kDeviceKeyMissing || *stored)
            return std::unexpected(from_keyring.error());
        // The keyring reads but refuses to keep a new key: fall through to the file.
    }
    // An unreadable keyring without a key file also ends here, so the caller sees
    // kDeviceKeyMissing and not the keyring's own error.
    if (!allow_create)
        return std::unexpected(std::string(kDeviceKeyMissing));
    auto key = random_key();
    if (!key)
        return std::unexpected(key.error());
    if (auto written = write_key_file(key_file, *key); !written)
        return std::unexpected(written.error());
    return LoadedDeviceKey{*key, true, true};
}

}  // namespace kivo::transcription
