#pragma once
// Reading what the page's bridge script posts: one JSON text per message, as JSON.stringify writes
// it ({"id":N,"kind":...,"origin":...,"token":...}). Every message of the page is answered, so a
// message must not be dropped for how it is written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace kivo::platform {

// `text` with every lone UTF-16 surrogate escape (\uD800 to \uDFFF not in a high-low pair) written
// as \uFFFD. JSON.stringify writes a lone surrogate of a JavaScript string that way, and no UTF-8
// text can hold one, so a strict reader refuses the whole message over it.
std::string replace_lone_surrogates(std::string_view text);

// A message that could not be read at all, from the bridge script (it starts with its id and ends
// with the bridge's token): it is answered with a refusal.
struct UnreadableMessage {
    std::uint64_t id;
};

// The message as an object with an unsigned "id"; an UnreadableMessage; or nothing (not the
// bridge's: not answered).
std::variant<std::monostate, nlohmann::json, UnreadableMessage> read_bridge_message(
    std::string_view text, std::string_view token);

// The "payload" of an emit message, its objects' keys in the order the page wrote them (the message
// as read_bridge_message gives it has them sorted), for the shell to hand on to every page as it
// came; null when the message holds none or does not read.
nlohmann::ordered_json read_emit_payload(std::string_view text);

}  // namespace kivo::platform
