#pragma once
// A JSON reader for files and messages from other programs: exactly one value (only white space
// after it), a bound on nesting depth, and optionally a refusal of objects that repeat a member
// (nlohmann's own parser silently keeps the last one).

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo::stories {

struct StrictJsonOptions {
    bool refuse_duplicate_members = true;
    std::size_t max_depth = 512;
};

std::optional<nlohmann::json> parse_strict_json(std::string_view text, StrictJsonOptions options = {});

}  // namespace kivo::stories
