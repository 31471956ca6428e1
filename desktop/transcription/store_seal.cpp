/*
 * Seals a text payload with AES-256-GCM and opens it again through OpenSSL's EVP interface, and
 * hands out random bytes. Both directions take the same path: a new cipher context is given the
 * algorithm, the nonce length, then key and nonce; the text runs through in pieces; the final call
 * settles the tag. The only thing kept between calls is the key. Failures come back as text in the
 * expected's error.
 */
#include "desktop/transcription/store_seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace kivo::transcription {
namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// OpenSSL's update calls take an int length; a payload is fed in pieces below that limit.
constexpr std::size_t kChunk = 1 << 30;

}  // namespace

std::expected<std::vector<unsigned char>, std::string> secure_random_bytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        return std::unexpected(std::string("the secure random source failed"));
    return bytes;
}

std::expected<SealedPayload, std::string> CaptureSeal::seal(std::string_view payload) const {
    SealedPayload sealed;
    if (RAND_bytes(sealed.nonce.data(), static_cast<int>(sealed.nonce.size())) != 1)
        return std::unexpected(std::string("the secure random source failed"));

    CipherContext ctx(EVP_CIPHER_CTX_new());
    // The cipher is chosen first with no key or nonce, because the nonce length can only be set on
    // a context that knows its cipher, and must be set before the nonce is read.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.bytes().data(), sealed.nonce.data()) !=
            1)
        return std::unexpected(std::string("encrypt failed"));

    // GCM output is as long as its input, so one resize fits text and tag: a 5-byte payload gives
    // 21 bytes with the tag at offset 5. Resizing later would leave `out` dangling.
    sealed.ciphertext.resize(payload.size() + kTagSize);
    auto* in = reinterpret_cast<const unsigned char*>(payload.data());
    unsigned char* out = sealed.ciphertext.data();
    std::size_t done = 0;
    // An empty payload skips the loop, and its sealed form is the tag alone.
    while (done < payload.size()) {
        std::size_t piece = std::min(kChunk, payload.size() - done);
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), out + done, &written, in + done,
                              static_cast<int>(piece)) != 1)
            return std::unexpected(std::string("encrypt failed"));
        done += static_cast<std::size_t>(written);
    }
    int tail = 0;
    // GCM has no padding to flush, so the final call must write nothing. The tag exists only after
    // that call, so the order of these two matters.
    if (EVP_EncryptFinal_ex(ctx.get(), out + done, &tail) != 1 || tail != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + payload.size()) != 1)
        return std::unexpected(std::string("encrypt failed"));
    return sealed;
}

std::expected<std::string, std::string> CaptureSeal::open(
    std::span<const unsigned char> nonce, std::span<const unsigned char> ciphertext) const {
    // OpenSSL gets a bare pointer and reads kNonceSize bytes from it, so a shorter span would be
    // read past its end.
    if (nonce.size() != kNonceSize)
        return std::unexpected(std::string("the nonce is not 12 bytes long"));
    // Keeps the subtraction below from wrapping around. Exactly 16 bytes passes, as the seal of an
    // empty payload.
    if (ciphertext.size() < kTagSize)
        return std::unexpected(std::string("the seal does not open"));

    std::size_t size = ciphertext.size() - kTagSize;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.bytes().data(), nonce.data()) != 1)
        return std::unexpected(std::string("decrypt failed"));

    std::string plain(size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    std::size_t done = 0;
    while (done < size) {
        std::size_t piece = std::min(kChunk, size - done);
        int written = 0;
        if (EVP_DecryptUpdate(ctx.get(), out + done, &written, ciphertext.data() + done,
                              static_cast<int>(piece)) != 1)
            return std::unexpected(std::string("decrypt failed"));
        done += static_cast<std::size_t>(written);
    }
    // The tag is checked by the final call; the plaintext is not used unless it verifies.
    std::array<unsigned char, kTagSize> tag{};
    std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(size), ciphertext.end(),
              tag.begin());
    int tail = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + done, &tail) != 1) {
        // The decrypted bytes are already in the buffer when the tag is found wrong, so they are
        // wiped before the string's memory is released.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected(std::string("the seal does not open"));
    }
    // seal() takes any bytes, so a verified tag does not yet prove that the payload is text.
    if (!is_valid_utf8(plain)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected(std::string("the payload is not UTF-8"));
    }
    return plain;
}

}  // namespace kivo::transcription
