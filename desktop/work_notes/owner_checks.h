#pragma once
// What every Story-sources command checks before it touches a member's store: the account the call
// names, that someone is signed in, that it is that member (a command that let go of the lock
// checks again when it takes it back, so work gathered for one member never lands in another
// member's store), and that the word list is loaded; and the snapshot the pane redraws from.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/commands/command.h"
#include "desktop/work_notes/story_sources_state.h"

namespace kivo::work_notes {

// A command's refusal: the one sentence the page shows.
inline commands::CommandResult fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The account a command names, as given (`tenantId`, then `memberId`); `ids` checks it.
struct AccountArgs {
    std::string tenant_id;
    std::string member_id;
    // The ids, or the Story-sources account refusal when they are not a pair of plain ids. The
    // ids are checked before they name a folder.
    std::expected<OwnerIds, std::string> ids() const;
};
std::expected<AccountArgs, std::string> read_account_args(const commands::CommandArgs& args);

// The account a command names, read and checked at once.
std::expected<OwnerIds, std::string> read_owner_args(const commands::CommandArgs& args);

// A list argument whose items are records of text fields (`StoryReadItem` with `id` and `hash`,
// `StoryExtraCard` with `title` and `text`): each item is read from an object by key (other keys
// ignored) or from an array of exactly as many elements, in field order. Each record comes back
// as its texts in field order. A missing field, a value of another type or an array of another
// length refuses the whole list, with the reason naming `record`.
std::expected<std::vector<std::vector<std::string>>, std::string> read_text_records(
    const nlohmann::json& value, std::string_view record, std::span<const std::string_view> fields);

// The checks below are made under the Story-sources lock, which the caller holds.

// The signed-in session, or "sign in first".
std::expected<StorySourcesSession*, std::string> signed_in(StorySourcesState& state);

// The session of `owner`: "sign in first" when nobody is signed in, the other-account refusal
// when another member is.
std::expected<StorySourcesSession*, std::string> session_of(StorySourcesState& state,
                                                            const OwnerIds& owner);

// The session of `owner` with its word list loaded (else the word-list refusal).
std::expected<StorySourcesSession*, std::string> session_with_words(StorySourcesState& state,
                                                                    const OwnerIds& owner);

// Whether `owner` is the member signed in now.
bool signed_in_as(const StorySourcesState& state, const OwnerIds& owner);

// The Story-sources snapshot of the current state, as a reply value in its key order.
commands::Reply snapshot_locked(const StorySourcesState& state, StorySourcesHost& host);

// The same, taking the lock for it.
commands::Reply snapshot_reply(StorySourcesState& state, StorySourcesHost& host);

// A record its writer wrote as JSON text, as a reply value with the keys in the text's order.
inline commands::Reply written_reply(const std::string& text) {
    return commands::Reply::parse(text);
}

}  // namespace kivo::work_notes
