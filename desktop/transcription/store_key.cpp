#include "desktop/transcription/store_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

namespace kivo::transcription {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Wipes a secret held in a string when it goes out of scope.
struct SecretText {
    std::string text;
    ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

DeviceKey::~DeviceKey() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::expected<DeviceKey, std::string> parse_device_key(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back()))
        text.remove_suffix(1);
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
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    DeviceKey key(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

std::expected<DeviceKey, std::string> load_device_key(platform::CredentialStore& credentials,
                                                      bool allow_create) {
    auto stored = credentials.read(kDeviceKeyEntry);
    if (!stored)
        return std::unexpected(stored.error());
    if (*stored) {
        SecretText text{std::move(**stored)};
        return parse_device_key(text.text);
    }
    if (!allow_create)
        return std::unexpected(std::string(kDeviceKeyMissing));

    std::array<unsigned char, DeviceKey::kSize> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return std::unexpected(std::string("the secure random source failed"));
    DeviceKey key(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    SecretText text;
    text.text.reserve(DeviceKey::kSize * 2);
    for (unsigned char b : key.bytes())
        fmt::format_to(std::back_inserter(text.text), "{:02x}", b);
    auto written = credentials.write(kDeviceKeyEntry, text.text);
    if (!written)
        return std::unexpected(written.error());
    return key;
}

}  // namespace kivo::transcription
