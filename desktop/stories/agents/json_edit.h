#pragma once
// Edits of JSON documents that belong to the member (an agent's settings file), made by splicing
// text so that every byte outside the edit stays as the member wrote it: indentation, line endings,
// key order, number spelling, escapes and the final newline. Each edit is proved before it is
// handed back: the edited text must read as exactly the document that the same edit makes on the
// parsed tree, else the edit is refused.
//
// Pure: text in, text out; no file is touched. An operation that has nothing to change returns the
// text exactly as it came, so callers can tell that there is nothing to write.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo::stories {

enum class EditFailure {
    Shape,   // not strict JSON, top level not an object, or the wrong kind of value on the path
    Unsafe,  // the edit was made but the result did not read back as the expected document
};

// Segments name object members, or index arrays in decimal ("0", "+1"). Empty: the top level.
using JsonPath = std::vector<std::string>;

using JsonEditResult = std::expected<std::string, EditFailure>;

// Makes the object at `path` hold `name` with `value`, creating missing objects on the way. The
// member is placed first in its object and written compactly.
JsonEditResult set_member(std::string_view text, const JsonPath& path, std::string_view name,
                          const nlohmann::json& value);

// Removes `name` from the object at `path`; with `prune`, containers left empty go too, upwards
// (never the top-level object).
JsonEditResult remove_member(std::string_view text, const JsonPath& path, std::string_view name,
                             bool prune);

// Removes every item of the array at `path` for which `test` holds, then prunes upwards.
JsonEditResult remove_array_items(std::string_view text, const JsonPath& path,
                                  const std::function<bool(const nlohmann::json&)>& test);

// The member-facing sentence for a refused edit of the document called `document` ("Claude Code
// settings", "Claude app settings").
std::string edit_failure_text(EditFailure kind, std::string_view document);

// How the editor writes an inserted value: no white space except ": " after each member name,
// object members in ascending byte order of their names.
std::string write_compact_json(const nlohmann::json& value);

// The strict reader every operation starts from: exactly one JSON value, no comments, no
// byte-order mark; a repeated member name keeps its last value.
std::optional<nlohmann::json> read_json_document(std::string_view text);

}  // namespace kivo::stories
