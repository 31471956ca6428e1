#pragma once
// AES-256-GCM sealing through OpenSSL, with 12-byte nonces, 16-byte tags and no associated data,
// for the capture engine's sealed files (the spill spool and the speaker-separation file).

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kivo::capture {

inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// A 256-bit key that is wiped from memory when it goes.
class SecretKey {
  public:
    SecretKey() = default;
    explicit SecretKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;
    ~SecretKey();
    std::span<const std::uint8_t, 32> bytes() const { return bytes_; }

  private:
    std::array<std::uint8_t, 32> bytes_{};
};

// Fills `out` from the operating system's cryptographic random source; false when it fails.
bool random_bytes(std::span<std::uint8_t> out);

// A fresh random key, or an error text.
std::expected<SecretKey, std::string> random_key();

// Ciphertext followed by the tag, or "seal failed".
std::expected<std::vector<std::uint8_t>, std::string> aes_gcm_seal(
    const SecretKey& key, std::span<const std::uint8_t, kAesGcmNonceSize> nonce,
    std::span<const std::uint8_t> plaintext);

// The plaintext, or "open failed" when the data is too short or does not authenticate.
std::expected<std::vector<std::uint8_t>, std::string> aes_gcm_open(
    const SecretKey& key, std::span<const std::uint8_t, kAesGcmNonceSize> nonce,
    std::span<const std::uint8_t> sealed);

}  // namespace kivo::capture
