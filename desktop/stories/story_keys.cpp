/*
 * Turns a text into a story key with OpenSSL's HMAC, recognises the finished form, and loads the
 * salt that keys it. The text is hashed byte for byte, so callers must build it the same way each
 * time to get the same key.
 */
#include "desktop/stories/story_keys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kivo::stories {

std::string derive_story_key(const Salt& salt, std::string_view key_text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()),
         reinterpret_cast<const unsigned char*>(key_text.data()), key_text.size(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key = "k-";
    // Half of the 32-byte digest: 16 bytes give 32 digits, 34 characters with "k-".
    for (int i = 0; i < 16; ++i) {
        key.push_back(kHex[digest[i] >> 4]);
        key.push_back(kHex[digest[i] & 0x0F]);
    }
    return key;
}

bool is_story_key(std::string_view text) {
    if (text.size() != 34 || !text.starts_with("k-")) return false;
    for (const char c : text.substr(2))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<Salt> read_salt(const base::Path& work_notes_folder) {
    // Follows links, unlike the default read.
    auto bytes = base::read_small_file(work_notes_folder / "salt", 32, /*follow_links=*/true);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Salt salt{};
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>((*bytes)[i]);
    return salt;
}

}  // namespace kivo::stories
