#pragma once
// The capture store's device key: 32 random bytes kept in the member's credential store as 64
// lowercase hexadecimal digits. The same key seals every row of the store's file, so losing it
// makes the file unreadable; creating a new key is therefore allowed only when there is no file.
// When no keyring answers, the key is kept instead in a file only the member can read (0600) in the
// data folder, as other Linux programs do without a keyring; once a keyring answers again the key
// moves into it and the file goes.

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/credential_store.h"

namespace kivo::transcription {

inline constexpr std::string_view kDeviceKeyEntry = "com.kivo.desktop.capture-store";
inline constexpr std::string_view kDeviceKeyMissing =
    "the keyring has no key for the existing capture store";
inline constexpr std::string_view kDeviceKeyFileName = "capture-store.key";

// Key bytes that are wiped from memory when they go.
class DeviceKey {
  public:
    static constexpr std::size_t kSize = 32;
    DeviceKey() = default;
    explicit DeviceKey(const std::array<unsigned char, kSize>& bytes) : bytes_(bytes) {}
    DeviceKey(const DeviceKey&) = default;
    DeviceKey& operator=(const DeviceKey&) = default;
    ~DeviceKey();

    const std::array<unsigned char, kSize>& bytes() const { return bytes_; }

  private:
    std::array<unsigned char, kSize> bytes_{};
};

// Reads the stored key text: white space at both ends is ignored; the rest must be 64 hexadecimal
// digits of either case. Errors: "stored key has the wrong length", "bad key encoding".
std::expected<DeviceKey, std::string> parse_device_key(std::string_view text);

// The key from the credential store. When the entry is empty and `allow_create` is set, a new
// random key is written there and returned; when it is not set, the error is kDeviceKeyMissing.
// A failure of the credential store is answered with its own text.
std::expected<DeviceKey, std::string> load_device_key(platform::CredentialStore& credentials,
                                                      bool allow_create);

struct LoadedDeviceKey {
    DeviceKey key;
    bool in_file = false;       // kept in the key file: the keyring is out of reach
    bool file_created = false;  // the key file was made by this load
};

// The key from the credential store, or from `key_file` when the credential store cannot be read
// or written. A key found in the file moves into a credential store that answers again (written,
// read back, then the file removed); a keyring that already holds another key leaves the file in
// use. A file that is not a regular file of this user, or holds no valid key, is an error: a new
// key would make the store's rows unreadable. Creation follows `allow_create` as above.
std::expected<LoadedDeviceKey, std::string> load_device_key(
    platform::CredentialStore& credentials, const std::filesystem::path& key_file,
    bool allow_create);

}  // namespace kivo::transcription
