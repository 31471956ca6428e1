/*
 * Repairs and reads the JSON texts a page posts. Both readers first pass the text through
 * replace_lone_surrogates, then parse without exceptions, so a bad text becomes a value that is
 * not an object. When that happens, read_bridge_message goes back to the raw text and tries to
 * recover the id from its fixed start and end, so that the caller can still answer.
 */
#include "platform/bridge_message.h"

#include <charconv>

namespace kivo::platform {

namespace {

// The code unit of the escape `\uXXXX` at `at` (pointing at the backslash), if it is one.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
    // The length test comes first, so an offset past the end is harmless; the pair check relies on
    // this when it looks at i + 6.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return std::nullopt;
    unsigned unit = 0;
    auto hex = text.substr(at + 2, 4);
    auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), unit, 16);
    // All four digits must be used up: for "12G4" parsing stops at G and the escape is rejected.
    if (error != std::errc() || end != hex.data() + hex.size())
        return std::nullopt;
    return unit;
}

bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string replace_lone_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // A backslash that is the last character has nothing to pair with and is copied as it is.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        auto unit = escaped_unit(text, i);
        if (!unit) {
            // Any other escape, taken whole so that "\\u" is never read as an escape.
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        if (is_high(*unit)) {
            auto next = escaped_unit(text, i + 6);
            if (next && is_low(*next)) {
                out.append(text.substr(i, 12));
                i += 12;
                continue;
            }
        }
        if (is_high(*unit) || is_low(*unit))
            out += "\\uFFFD";
        else
            out.append(text.substr(i, 6));
        i += 6;
    }
    return out;
}

std::variant<std::monostate, nlohmann::json, UnreadableMessage> read_bridge_message(
    std::string_view text, std::string_view token) {
    auto message = nlohmann::json::parse(replace_lone_surrogates(text), nullptr, false);
    if (message.is_object()) {
        auto id = message.find("id");
        if (id != message.end() && id->is_number_unsigned())
            return message;
        // A readable object with a missing, negative or fractional id gets no answer and does not
        // reach the recovery below.
        return std::monostate{};
    }
    constexpr std::string_view head = "{\"id\":";
    std::string tail = "\"token\":\"" + std::string(token) + "\"}";
    if (token.empty() || !text.starts_with(head) || !text.ends_with(tail))
        return std::monostate{};
    std::uint64_t id = 0;
    auto digits = text.substr(head.size());
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // Reading *end stays inside the text, since the tail check guarantees a closing brace after
    // the digits. An id too large for 64 bits is an error here, and the comma rules out a number
    // cut short, such as 12.5.
    if (error != std::errc() || end == digits.data() || *end != ',')
        return std::monostate{};
    return UnreadableMessage{id};
}

nlohmann::ordered_json read_emit_payload(std::string_view text) {
    auto message = nlohmann::ordered_json::parse(replace_lone_surrogates(text), nullptr, false);
    if (!message.is_object())
        return nullptr;
    auto payload = message.find("payload");
    return payload == message.end() ? nullptr : *payload;
}

}  // namespace kivo::platform
