/*
 * Encrypts and decrypts whole buffers with OpenSSL's AES-256-GCM and makes random keys for it.
 * Seal and open mirror each other: each builds its own cipher context, feeds the data in one
 * update and settles the tag at the end. Calls share no state, so the caller must give open the
 * same key and nonce that seal used.
 */
#include "desktop/signal/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace kivo::capture {

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() {
    return {EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
}

}  // namespace

// Copying an array leaves the source intact, so the moved-from key is wiped by hand and only the
// new owner keeps the bytes.
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
    // Without this check a self-move would wipe the key it was meant to keep.
    if (this != &other) {
        bytes_ = other.bytes_;
        OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
    }
    return *this;
}

SecretKey::~SecretKey() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

bool random_bytes(std::span<std::uint8_t> out) {
    if (out.empty())
        return true;
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::expected<SecretKey, std::string> random_key() {
    std::array<std::uint8_t, 32> bytes{};
    if (!random_bytes(bytes))
        return std::unexpected("the random source failed");
    SecretKey key(bytes);
    // The key holds its own copy, and a plain array has no wiping destructor, so this one is
    // cleared separately.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

// The output is the plaintext's length plus the tag, so 5 bytes seal to 21. The nonce is not
// stored in it; the caller must keep it for opening and must not use it twice with one key.
std::expected<std::vector<std::uint8_t>, std::string> aes_gcm_seal(
    const SecretKey& key, std::span<const std::uint8_t, kAesGcmNonceSize> nonce,
    std::span<const std::uint8_t> plaintext) {
    const std::string failed = "seal failed";
    CipherContext ctx = new_context();
    if (!ctx || plaintext.size() > static_cast<std::size_t>(INT32_MAX) - kAesGcmTagSize)
        return std::unexpected(failed);
    // The order matters: cipher first, then the nonce length, and the key and nonce last, once
    // that length is set.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce.data()) != 1)
        return std::unexpected(failed);
    std::vector<std::uint8_t> sealed(plaintext.size() + kAesGcmTagSize);
    int written = 0;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), sealed.data(), &written, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1)
        return std::unexpected(failed);
    int final_bytes = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), sealed.data() + written, &final_bytes) != 1)
        return std::unexpected(failed);
    // The tag can be read only after the final step, and it goes right behind the ciphertext.
    if (static_cast<std::size_t>(written + final_bytes) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize,
                            sealed.data() + plaintext.size()) != 1)
        return std::unexpected(failed);
    return sealed;
}

std::expected<std::vector<std::uint8_t>, std::string> aes_gcm_open(
    const SecretKey& key, std::span<const std::uint8_t, kAesGcmNonceSize> nonce,
    std::span<const std::uint8_t> sealed) {
    const std::string failed = "open failed";
    // The lower bound keeps the subtraction below from wrapping. Exactly 16 bytes is accepted and
    // stands for an empty plaintext.
    if (sealed.size() < kAesGcmTagSize || sealed.size() > static_cast<std::size_t>(INT32_MAX))
        return std::unexpected(failed);
    std::size_t length = sealed.size() - kAesGcmTagSize;
    CipherContext ctx = new_context();
    if (!ctx)
        return std::unexpected(failed);
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce.data()) != 1)
        return std::unexpected(failed);
    std::vector<std::uint8_t> plaintext(length);
    int written = 0;
    if (length > 0 && EVP_DecryptUpdate(ctx.get(), plaintext.data(), &written, sealed.data(),
                                        static_cast<int>(length)) != 1)
        return std::unexpected(failed);
    // OpenSSL's interface takes a non-const tag pointer but only reads it.
    std::array<std::uint8_t, kAesGcmTagSize> tag{};
    std::copy(sealed.end() - kAesGcmTagSize, sealed.end(), tag.begin());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag.data()) != 1)
        return std::unexpected(failed);
    int final_bytes = 0;
    // This step checks the tag. Until it succeeds the decrypted bytes are unauthenticated, so a
    // failure returns the error and drops the buffer.
    if (EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + written, &final_bytes) != 1)
        return std::unexpected(failed);
    return plaintext;
}

}  // namespace kivo::capture
