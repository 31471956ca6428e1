/*
 * Checks a tenant id and a member id as ULID texts and joins the accepted pair onto the data
 * folder to name the member's folders.
 */
#include "base/owner_ids.h"

namespace kivo::base {

bool is_crockford_digit(char c) {
    if (c >= '0' && c <= '9') return true;
    // Folds a local copy only; the id itself keeps its letter case.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
}

bool is_ulid_text(std::string_view text) {
    // 26 digits of 5 bits hold 130 bits and a ULID has 128, so the first digit stops at 7. The
    // size test comes first so that empty text is never indexed.
    if (text.size() != 26 || text[0] < '0' || text[0] > '7') return false;
    for (const char c : text)
        if (!is_crockford_digit(c)) return false;
    return true;
}

std::optional<OwnerIds> parse_owner_ids(std::string_view tenant_id, std::string_view member_id) {
    if (!is_ulid_text(tenant_id) || !is_ulid_text(member_id)) return std::nullopt;
    return OwnerIds{std::string(tenant_id), std::string(member_id)};
}

Path work_notes_dir(const OwnerIds& ids, const Path& data_folder) {
    return data_folder / "work-notes" / ids.tenant_id / ids.member_id;
}

Path story_seeds_dir(const OwnerIds& ids, const Path& data_folder) {
    return data_folder / "story-seeds" / ids.tenant_id / ids.member_id;
}

}  // namespace kivo::base
