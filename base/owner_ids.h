#pragma once
// The account pair that names a member's folders: the tenant id and the member id, each 26
// characters of Crockford base32 (either letter case) beginning with "0" to "7". Only checked
// pairs ever become folder names.

#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"

namespace kivo::base {

struct OwnerIds {
    std::string tenant_id;
    std::string member_id;
    bool operator==(const OwnerIds&) const = default;
};

// True for a Crockford base32 digit in either case (I, L, O and U refused).
bool is_crockford_digit(char c);

// True for 26 Crockford digits whose first is "0" to "7" (a ULID text).
bool is_ulid_text(std::string_view text);

// Both texts, unchanged, when each is a ULID text; otherwise none. No trimming, no case change.
std::optional<OwnerIds> parse_owner_ids(std::string_view tenant_id, std::string_view member_id);

// <data>/work-notes/<tenant>/<member>: the folder that holds the member's salt and notes.
Path work_notes_dir(const OwnerIds& ids, const Path& data_folder);

// <data>/story-seeds/<tenant>/<member>: the member's seed queue.
Path story_seeds_dir(const OwnerIds& ids, const Path& data_folder);

}  // namespace kivo::base
