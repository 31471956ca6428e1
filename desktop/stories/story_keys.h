#pragma once
// Story keys: a keyed hash that names one piece of a member's work (a pull request, the work on a
// branch, a working folder) without revealing it. "k-" and the first 32 lowercase hex digits of
// HMAC-SHA256 under the member's 32-byte salt.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"

namespace kivo::stories {

using Salt = std::array<std::uint8_t, 32>;

std::string derive_story_key(const Salt& salt, std::string_view key_text);

// Exactly "k-" and 32 of "0"-"9", "a"-"f"; not trimmed.
bool is_story_key(std::string_view text);

// The file "salt" in a member's work-notes folder when it holds exactly 32 bytes; none otherwise.
std::optional<Salt> read_salt(const base::Path& work_notes_folder);

}  // namespace kivo::stories
