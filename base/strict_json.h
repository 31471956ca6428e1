#pragma once
// The one JSON reader for files and messages from other programs. Strict: exactly one value with
// only white space around it, valid UTF-8 in every string, escapes that stand for characters, no
// byte outside the grammar (a NUL included), nesting bounded. Integers stay integers (64 bits,
// signed or unsigned) and are told from numbers written with a fraction or an exponent; an integer
// too large for 64 bits reads as a floating-point number. Whether an object may repeat a member
// (the last value wins) or is refused for it is chosen per object.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo::base {

struct StrictJsonOptions {
    // For every object, unless `may_repeat_members` answers.
    bool refuse_duplicate_members = true;
    // Containers nested deeper than this are refused rather than recursed into.
    std::size_t max_depth = 512;
    // Per object: given the member names that lead to it from the root (array items add none),
    // true when it may repeat a member, the last value winning.
    std::function<bool(std::span<const std::string> path)> may_repeat_members = {};
    // Called with every number's text as written and the member names that lead to it, for a
    // reader that must give a number back exactly (one too large for 64 bits reads as a float).
    std::function<void(std::span<const std::string> path, std::string_view text)> on_number = {};
};

// Why a text was refused: what was wrong ("expected ':'") and the byte where it was found; for an
// object that may not repeat a member and does, the member's name.
struct JsonFault {
    std::string reason;
    std::size_t offset = 0;
    std::optional<std::string> repeated_member = std::nullopt;
};

std::expected<nlohmann::json, JsonFault> read_strict_json(std::string_view text,
                                                          const StrictJsonOptions& options = {});

// The same, when the caller only needs to know that the text was refused.
std::optional<nlohmann::json> parse_strict_json(std::string_view text, const StrictJsonOptions& options = {});

// The member `name` of an object, or nullptr when it has none (or is not an object).
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view name);

}  // namespace kivo::base
