#pragma once
// Sealing one capture row: AES-256-GCM under the device key with a fresh 12-byte nonce per seal and
// no associated data. The sealed form is the encrypted bytes followed by the 16-byte tag; the nonce
// is kept beside it in its own column.

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode_text.h"
#include "desktop/transcription/store_key.h"

namespace kivo::transcription {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

struct SealedPayload {
    std::array<unsigned char, kNonceSize> nonce{};
    std::vector<unsigned char> ciphertext;  // encrypted bytes, then the tag
};

class CaptureSeal {
  public:
    explicit CaptureSeal(const DeviceKey& key) : key_(key) {}

    // Fails only when the random source or the cipher fails.
    std::expected<SealedPayload, std::string> seal(std::string_view payload) const;
    // The payload, or why the row does not open: a nonce that is not 12 bytes, a tag that does
    // not verify (damage, or a row sealed under another key), or a payload that is not UTF-8.
    std::expected<std::string, std::string> open(std::span<const unsigned char> nonce,
                                                 std::span<const unsigned char> ciphertext) const;

  private:
    DeviceKey key_;
};

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF): the shared check.
using base::is_valid_utf8;

// `count` bytes from the secure random source.
std::expected<std::vector<unsigned char>, std::string> secure_random_bytes(std::size_t count);

}  // namespace kivo::transcription
