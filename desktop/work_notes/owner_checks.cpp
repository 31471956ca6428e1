/*
 * Reads the account and record arguments of a command and decides whether it may use the session
 * in the shared state. The session checks build on one another: signed_in, then session_of, then
 * session_with_words, each passing on the first refusal it meets. The snapshot functions then turn
 * the same state into the reply.
 */
#include "desktop/work_notes/owner_checks.h"

#include <mutex>

#include "desktop/work_notes/snapshot.h"

namespace kivo::work_notes {

std::expected<OwnerIds, std::string> AccountArgs::ids() const {
    auto ids = base::parse_owner_ids(tenant_id, member_id);
    if (!ids)
        return std::unexpected(std::string(kBadAccount));
    return *ids;
}

// The tenant is read first, so when both arguments are bad the refusal is about tenantId.
std::expected<AccountArgs, std::string> read_account_args(const commands::CommandArgs& args) {
    auto tenant = args.text("tenantId");
    if (!tenant)
        return std::unexpected(tenant.error());
    auto member = args.text("memberId");
    if (!member)
        return std::unexpected(member.error());
    return AccountArgs{std::move(*tenant), std::move(*member)};
}

std::expected<OwnerIds, std::string> read_owner_args(const commands::CommandArgs& args) {
    auto account = read_account_args(args);
    if (!account)
        return std::unexpected(account.error());
    return account->ids();
}

// With the fields id and hash, both {"hash":"h","id":"a","x":1} and ["a","h"] come back as "a",
// "h". One bad item discards the records already read, and an empty list gives an empty result.
std::expected<std::vector<std::vector<std::string>>, std::string> read_text_records(
    const nlohmann::json& value, std::string_view record,
    std::span<const std::string_view> fields) {
    if (!value.is_array())
        return std::unexpected(commands::invalid_type_reason(value, "a sequence"));
    const std::string expected = "struct " + std::string(record);
    std::vector<std::vector<std::string>> records;
    for (const nlohmann::json& item : value) {
        // Has to come before item[i] below, since indexing a const JSON array past its end is
        // undefined. An array that is too long is refused as well.
        if (item.is_array() && item.size() != fields.size())
            return std::unexpected("invalid length " + std::to_string(item.size()) + ", expected " +
                                   expected + " with " + std::to_string(fields.size()) +
                                   " elements");
        if (!item.is_array() && !item.is_object())
            return std::unexpected(commands::invalid_type_reason(item, expected));
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const nlohmann::json* field = nullptr;
            if (item.is_array()) {
                field = &item[i];
            } else if (auto found = item.find(fields[i]); found != item.end()) {
                field = &*found;
            } else {
                return std::unexpected("missing field `" + std::string(fields[i]) + "`");
            }
            if (!field->is_string())
                return std::unexpected(commands::invalid_type_reason(*field, "a string"));
            texts.push_back(field->get<std::string>());
        }
        records.push_back(std::move(texts));
    }
    return records;
}

// The pointer leads to the session inside state, not to a copy. Do not keep it after releasing the
// lock; ask again once the lock is back, as another member may have signed in.
std::expected<StorySourcesSession*, std::string> signed_in(StorySourcesState& state) {
    if (!state.session)
        return std::unexpected(std::string(kSignInFirst));
    return &*state.session;
}

std::expected<StorySourcesSession*, std::string> session_of(StorySourcesState& state,
                                                            const OwnerIds& owner) {
    auto session = signed_in(state);
    // The check on session passes an earlier refusal through untouched and keeps the owner
    // comparison from dereferencing an error.
    if (session && !owner_ids_equal((*session)->owner, owner))
        return std::unexpected(std::string(kOtherAccount));
    return session;
}

// The account is settled first, so a caller naming another member gets that refusal even when the
// word list is missing too.
std::expected<StorySourcesSession*, std::string> session_with_words(StorySourcesState& state,
                                                                    const OwnerIds& owner) {
    auto session = session_of(state, owner);
    if (session && !(*session)->word_list)
        return std::unexpected(std::string(kNoWordList));
    return session;
}

bool signed_in_as(const StorySourcesState& state, const OwnerIds& owner) {
    return state.session && owner_ids_equal(state.session->owner, owner);
}

// Having nobody signed in is no refusal here: the snapshot is built from a null store with the
// word list reported as not loaded. The host is asked for its agents while the caller's lock is
// held.
commands::Reply snapshot_locked(const StorySourcesState& state, StorySourcesHost& host) {
    const StorySourcesSession* session = state.session ? &*state.session : nullptr;
    return written_reply(
        snapshot_json(build_snapshot(session ? &session->store : nullptr,
                                     session && session->word_list.has_value(), host.agents())));
}

// The guard lives until the reply is complete, so it shows one consistent state. Code already
// holding the mutex must call snapshot_locked instead.
commands::Reply snapshot_reply(StorySourcesState& state, StorySourcesHost& host) {
    std::lock_guard lock(state.mutex);
    return snapshot_locked(state, host);
}

}  // namespace kivo::work_notes
