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
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.bytes().data(), sealed.nonce.data()) !=
            1)
        return std::unexpected(std::string("encrypt failed"));

    sealed.ciphertext.resize(payload.size() + kTagSize);
    auto* in = reinterpret_cast<const unsigned char*>(payload.data());
    unsigned char* out = sealed.ciphertext.data();
    std::size_t done = 0;
    while (done < payload.size()) {
        std::size_t piece = std::min(kChunk, payload.size() - done);
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), out + done, &written, in + done,
                              static_cast<int>(piece)) != 1)
            return std::unexpected(std::string("encrypt failed"));
        done += static_cast<std::size_t>(written);
    }
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out + done, &tail) != 1 || tail != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + payload.size()) != 1)
        return std::unexpected(std::string("encrypt failed"));
    return sealed;
}

std::expected<std::string, std::string> CaptureSeal::open(
    std::span<const unsigned char> nonce, std::span<const unsigned char> ciphertext) const {
    if (nonce.size() != kNonceSize)
        return std::unexpected(std::string("the nonce is not 12 bytes long"));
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
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected(std::string("the seal does not open"));
    }
    if (!is_valid_utf8(plain)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected(std::string("the payload is not UTF-8"));
    }
    return plain;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        // Payloads are mostly ASCII: skip eight such bytes at a time.
        if (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            if (b == 0xE0)
                low = 0xA0;  // overlong
            if (b == 0xED)
                high = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            if (b == 0xF0)
                low = 0x90;  // overlong
            if (b == 0xF4)
                high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (n - i < length)
            return false;
        auto second = static_cast<unsigned char>(bytes[i + 1]);
        if (second < low || second > high)
            return false;
        for (std::size_t k = 2; k < length; ++k) {
            auto c = static_cast<unsigned char>(bytes[i + k]);
            if (c < 0x80 || c > 0xBF)
                return false;
        }
        i += length;
    }
    return true;
}

}  // namespace kivo::transcription
