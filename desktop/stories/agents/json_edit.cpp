/*
 * Edits JSON as text: it finds the byte range of a value, cuts or inserts there, and makes the
 * same change on a parsed copy. Scanners return offsets, locate_path follows a path to a value's
 * position, and cut_item and insert_first build the new text. An offset belongs to the string it
 * was computed from, so positions are looked up again after a splice. A changed text passes
 * through check_edit, which reads it back and compares it with the parsed copy before it is
 * returned.
 */
#include "desktop/stories/agents/json_edit.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/strict_json.h"

namespace kivo::stories {
namespace {

using nlohmann::json;

// Half-open byte range: `end` is one past the item's last byte, and white space around the item
// lies outside.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
};

struct MemberSpan {
    std::string name;
    std::size_t name_start = 0;  // the name's opening quote
    std::size_t value_start = 0;
    std::size_t value_end = 0;
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_space(text[pos]))
        ++pos;
    return pos;
}

// Non-ASCII text stays as UTF-8. Invalid UTF-8 becomes U+FFFD instead of throwing; the text then
// no longer matches what the caller passed, and the edit ends in a failure.
std::string json_string(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// `pos` is at an opening quote; the position after the closing one.
std::optional<std::size_t> string_end(std::string_view text, std::size_t pos) {
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::nullopt;
}

// The end of the value at `pos`. Trusts that the text is valid JSON, which every operation has
// established before it scans.
std::optional<std::size_t> skip_json_value(std::string_view text, std::size_t pos) {
    if (pos >= text.size())
        return std::nullopt;
    const char first = text[pos];
    if (first == '"')
        return string_end(text, pos);
    if (first == '[' || first == '{') {
        // One counter serves both bracket kinds, since brackets match in valid JSON. For
        // [1,{"a":[]}] it goes 1, 2, 3, 2, 1, 0. Strings are jumped whole, so a bracket inside one
        // isn't counted.
        std::size_t depth = 0;
        std::size_t i = pos;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                auto end = string_end(text, i);
                if (!end)
                    return std::nullopt;
                i = *end;
                continue;
            }
            if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                --depth;
                if (depth == 0)
                    return i + 1;
            }
            ++i;
        }
        return std::nullopt;
    }
    std::size_t i = pos;
    while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != ']' &&
           text[i] != '}')
        ++i;
    if (i == pos)
        return std::nullopt;
    return i;
}

// An empty array gives an empty vector, not nullopt. In [1, "b"] at position 0 the spans are 1 to
// 2 and 4 to 7.
std::optional<std::vector<Span>> array_item_spans(std::string_view text, std::size_t pos) {
    if (pos >= text.size() || text[pos] != '[')
        return std::nullopt;
    std::vector<Span> items;
    std::size_t at = skip_space(text, pos + 1);
    if (at < text.size() && text[at] == ']')
        return items;
    for (;;) {
        auto end = skip_json_value(text, at);
        if (!end)
            return std::nullopt;
        items.push_back({at, *end});
        if (*end >= text.size())
            return std::nullopt;
        at = skip_space(text, *end);
        if (at >= text.size())
            return std::nullopt;
        if (text[at] == ',') {
            at = skip_space(text, at + 1);
            continue;
        }
        if (text[at] == ']')
            return items;
        return std::nullopt;
    }
}

// Members come in document order with repeated names included. A search from the front finds the
// first of two equal names, while the parsed tree holds the last value.
std::optional<std::vector<MemberSpan>> object_members(std::string_view text, std::size_t pos) {
    if (pos >= text.size() || text[pos] != '{')
        return std::nullopt;
    std::vector<MemberSpan> members;
    std::size_t at = skip_space(text, pos + 1);
    if (at < text.size() && text[at] == '}')
        return members;
    for (;;) {
        if (at >= text.size() || text[at] != '"')
            return std::nullopt;
        auto name_end = string_end(text, at);
        if (!name_end)
            return std::nullopt;
        // Parsing the quoted token decodes its escapes, so names compare by meaning and not by
        // spelling.
        auto name = base::parse_strict_json(text.substr(at, *name_end - at));
        if (!name || !name->is_string())
            return std::nullopt;
        if (*name_end >= text.size())
            return std::nullopt;
        std::size_t colon = skip_space(text, *name_end);
        if (colon >= text.size() || text[colon] != ':')
            return std::nullopt;
        std::size_t value = skip_space(text, colon + 1);
        auto value_end = skip_json_value(text, value);
        if (!value_end)
            return std::nullopt;
        members.push_back({name->get<std::string>(), at, value, *value_end});
        at = skip_space(text, *value_end);
        if (at >= text.size())
            return std::nullopt;
        if (text[at] == ',') {
            at = skip_space(text, at + 1);
            continue;
        }
        if (text[at] == '}')
            return members;
        return std::nullopt;
    }
}

// An array index: digits with one optional leading "+", within 64 bits.
std::optional<std::uint64_t> array_index(std::string_view segment) {
    // std::from_chars takes no leading plus sign, so it is dropped by hand; a lone "+" ends up
    // empty.
    if (!segment.empty() && segment.front() == '+')
        segment.remove_prefix(1);
    if (segment.empty())
        return std::nullopt;
    for (char c : segment)
        if (c < '0' || c > '9')
            return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(segment.data(), segment.data() + segment.size(), value);
    if (error != std::errc() || end != segment.data() + segment.size())
        return std::nullopt;
    return value;
}

// Position of the value reached by the first `count` segments; 0 gives the top-level value. The
// character at `pos` decides how a segment is read: "1" is an index in an array and a name in an
// object. A missing member, an index out of range and a scalar in mid-path all give nullopt.
std::optional<std::size_t> locate_path(std::string_view text, const JsonPath& path,
                                       std::size_t count) {
    std::size_t pos = skip_space(text, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& segment = path[i];
        if (pos < text.size() && text[pos] == '[') {
            auto index = array_index(segment);
            if (!index)
                return std::nullopt;
            auto items = array_item_spans(text, pos);
            if (!items || *index >= items->size())
                return std::nullopt;
            pos = (*items)[*index].start;
            continue;
        }
        auto members = object_members(text, pos);
        if (!members || members->empty())
            return std::nullopt;
        bool found = false;
        for (const MemberSpan& member : *members) {
            if (member.name == segment) {
                pos = member.value_start;
                found = true;
                break;
            }
        }
        if (!found)
            return std::nullopt;
    }
    return pos;
}

std::optional<std::size_t> locate_path(std::string_view text, const JsonPath& path) {
    return locate_path(text, path, path.size());
}

// The spans of the container at `pos`: array items, or members from the name's quote to the end
// of the value.
std::optional<std::vector<Span>> container_spans(std::string_view text, std::size_t pos) {
    if (pos >= text.size())
        return std::nullopt;
    if (text[pos] == '[')
        return array_item_spans(text, pos);
    if (text[pos] != '{')
        return std::nullopt;
    auto members = object_members(text, pos);
    if (!members)
        return std::nullopt;
    std::vector<Span> spans;
    for (const MemberSpan& member : *members)
        spans.push_back({member.name_start, member.value_end});
    return spans;
}

// Removes one item together with one neighbouring comma, so the rest stays valid. An item with a
// successor goes up to the successor's start, the last one goes from its predecessor's end, and a
// sole item goes alone, leaving the white space around it. In [1, 2, 3], index 1 takes "2, " and
// index 2 takes ", 3".
std::optional<std::string> cut_item(std::string_view text, std::size_t pos, std::size_t index) {
    auto spans = container_spans(text, pos);
    if (!spans || index >= spans->size())
        return std::nullopt;
    std::size_t from = 0;
    std::size_t to = 0;
    if (index + 1 < spans->size()) {
        from = (*spans)[index].start;
        to = (*spans)[index + 1].start;
    } else if (index > 0) {
        from = (*spans)[index - 1].end;
        to = (*spans)[index].end;
    } else {
        from = (*spans)[index].start;
        to = (*spans)[index].end;
    }
    std::string out(text.substr(0, from));
    out.append(text.substr(to));
    return out;
}

// Puts `piece` where the first item began and repeats the white space that led up to it, so the
// old first item gets the same line break and indentation again. `piece` must be a complete item:
// a value for an array, a name with its value for an object.
std::optional<std::string> insert_first(std::string_view text, std::size_t pos,
                                        std::string_view piece) {
    auto spans = container_spans(text, pos);
    if (!spans)
        return std::nullopt;
    std::string out;
    // There is no leading white space to copy here; what stands between the brackets ends up after
    // the piece.
    if (spans->empty()) {
        out.append(text.substr(0, pos + 1));
        out.append(piece);
        out.append(text.substr(pos + 1));
        return out;
    }
    const std::size_t first = spans->front().start;
    out.append(text.substr(0, first));
    out.append(piece);
    out.push_back(',');
    out.append(text.substr(pos + 1, first - pos - 1));
    out.append(text.substr(first));
    return out;
}

// Returns the text, with missing objects added, and the position of the object at `path`. The
// first missing level goes in as one nested piece: for path a, b in {} the {} is wrapped into
// {"b": {}}, and "a": {"b": {}} is inserted.
std::optional<std::pair<std::string, std::size_t>> ensure_object_path(std::string text,
                                                                      const JsonPath& path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (locate_path(text, path, i + 1))
            continue;
        auto parent = locate_path(text, path, i);
        if (!parent)
            return std::nullopt;
        std::string inner = "{}";
        for (std::size_t j = path.size() - 1; j > i; --j)
            inner = "{" + json_string(path[j]) + ": " + inner + "}";
        const std::string piece = json_string(path[i]) + ": " + inner;
        auto inserted = insert_first(text, *parent, piece);
        if (!inserted)
            return std::nullopt;
        text = std::move(*inserted);
        break;
    }
    // An insertion moves offsets, so the path is looked up afresh; a path that ends in an array or
    // scalar is turned away here.
    auto pos = locate_path(text, path);
    if (!pos || *pos >= text.size() || text[*pos] != '{')
        return std::nullopt;
    return std::pair{std::move(text), *pos};
}

// White space between the brackets still counts as empty, because cut_item leaves a sole item's
// indentation behind.
bool is_empty_container(std::string_view text, std::size_t pos) {
    if (pos >= text.size())
        return false;
    const char open = text[pos];
    if (open != '[' && open != '{')
        return false;
    const std::size_t close = skip_space(text, pos + 1);
    return close < text.size() && text[close] == (open == '[' ? ']' : '}');
}

// Goes from the full path towards the top and stops at the first container that isn't empty. With
// path p, allow, {"p": {"allow": []}, "z": 1} becomes {"p": {}, "z": 1} and then {"z": 1}. The
// loop ends at n = 1, which keeps the top-level object. An empty container that is an array item
// stays, because object_members fails on an array parent.
std::string prune_empty(std::string text, const JsonPath& path) {
    for (std::size_t n = path.size(); n >= 1; --n) {
        auto pos = locate_path(text, path, n);
        if (!pos)
            continue;
        if (!is_empty_container(text, *pos))
            break;
        auto parent = locate_path(text, path, n - 1);
        if (!parent)
            break;
        auto members = object_members(text, *parent);
        if (!members)
            break;
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < members->size(); ++i) {
            if ((*members)[i].name == path[n - 1]) {
                index = i;
                break;
            }
        }
        if (!index)
            break;
        auto cut = cut_item(text, *parent, *index);
        if (!cut)
            break;
        text = std::move(*cut);
    }
    return text;
}

// The value at the first `count` segments of the parsed tree, or nullptr.
json* walk(json& root, const JsonPath& path, std::size_t count) {
    json* at = &root;
    for (std::size_t i = 0; i < count; ++i) {
        if (at->is_array()) {
            auto index = array_index(path[i]);
            if (!index || *index >= at->size())
                return nullptr;
            at = &(*at)[static_cast<std::size_t>(*index)];
        } else if (at->is_object()) {
            auto found = at->find(path[i]);
            if (found == at->end())
                return nullptr;
            at = &*found;
        } else {
            return nullptr;
        }
    }
    return at;
}

bool is_empty_tree_container(const json& value) {
    return (value.is_array() || value.is_object()) && value.empty();
}

// The tree's counterpart of prune_empty.
void prune_tree(json& root, const JsonPath& path) {
    // The stops must match those of prune_empty: a container pruned on one side and kept on the
    // other would make check_edit refuse the edit.
    for (std::size_t n = path.size(); n >= 1; --n) {
        json* value = walk(root, path, n);
        if (!value)
            continue;
        if (!is_empty_tree_container(*value))
            break;
        json* parent = walk(root, path, n - 1);
        if (!parent || !parent->is_object())
            break;
        parent->erase(path[n - 1]);
    }
}

// Reading the text again catches a splice that broke the syntax, and one that hit another place
// than the tree edit did, such as the first of two equal names. The comparison is by value, so
// layout and member order play no part.
JsonEditResult check_edit(std::string text, const json& expected) {
    auto read = read_json_document(text);
    if (!read || *read != expected)
        return std::unexpected(EditFailure::Unsafe);
    return text;
}

// The library's compact dump puts no space after a colon, so containers are written here and dump
// serves the scalars.
void write_compact(const json& value, std::string& out) {
    if (value.is_object()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (!first)
                out.push_back(',');
            first = false;
            out += json_string(name);
            out += ": ";
            write_compact(member, out);
        }
        out.push_back('}');
    } else if (value.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const json& item : value) {
            if (!first)
                out.push_back(',');
            first = false;
            write_compact(item, out);
        }
        out.push_back(']');
    } else {
        out += value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

}  // namespace

std::optional<json> read_json_document(std::string_view text) {
    // The reader underneath would skip a byte-order mark silently; the splice positions count it.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    // Repeated names are let through, so one away from the edit doesn't block it. An edit made on
    // the first copy of a repeated name differs from the tree and fails in check_edit.
    return base::parse_strict_json(text, {.refuse_duplicate_members = false});
}

std::string write_compact_json(const json& value) {
    std::string out;
    write_compact(value, out);
    return out;
}

std::string edit_failure_text(EditFailure kind, std::string_view document) {
    if (kind == EditFailure::Shape)
        return fmt::format(
            "Your {} isn't in a shape Kivo can safely change, so it was left as it is.", document);
    return fmt::format("Kivo couldn't change your {} safely, so it was left as it is.", document);
}

// A path or name that can't be found is no failure: the input comes back as it was, with nothing
// pruned. A path that leads to an array or scalar is a Shape failure.
JsonEditResult remove_member(std::string_view text, const JsonPath& path, std::string_view name,
                             bool prune) {
    auto document = read_json_document(text);
    if (!document || !document->is_object())
        return std::unexpected(EditFailure::Shape);
    auto pos = locate_path(text, path);
    if (!pos)
        return std::string(text);
    auto members = object_members(text, *pos);
    if (!members)
        return std::unexpected(EditFailure::Shape);
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < members->size(); ++i) {
        if ((*members)[i].name == name) {
            index = i;
            break;
        }
    }
    if (!index)
        return std::string(text);
    auto cut = cut_item(text, *pos, *index);
    if (!cut)
        return std::unexpected(EditFailure::Shape);

    // The expected tree comes from the document as read before the cut; built from the edited
    // text, it would prove nothing.
    json expected = std::move(*document);
    if (json* object = walk(expected, path, path.size()); object && object->is_object())
        object->erase(std::string(name));
    std::string edited = std::move(*cut);
    if (prune) {
        edited = prune_empty(std::move(edited), path);
        prune_tree(expected, path);
    }
    return check_edit(std::move(edited), expected);
}

// Replaces by removing the old member and inserting the new one in front: with k set to 3, {"a":
// 1, "k": 2} becomes {"a": 1}, then {"k": 3,"a": 1}.
JsonEditResult set_member(std::string_view text, const JsonPath& path, std::string_view name,
                          const json& value) {
    auto document = read_json_document(text);
    if (!document || !document->is_object())
        return std::unexpected(EditFailure::Shape);
    // An equal value keeps its place and spelling. Numbers compare by value, so 2.0 in the
    // document equals 2.
    if (json* object = walk(*document, path, path.size()); object && object->is_object()) {
        auto found = object->find(std::string(name));
        if (found != object->end() && *found == value)
            return std::string(text);
    }

    // Pruning is off so that an object losing its only member stays in place to be filled again;
    // pruned, it would be created anew at the front of its parent.
    auto removed = remove_member(text, path, name, false);
    if (!removed)
        return removed;
    auto reread = read_json_document(*removed);
    if (!reread || !reread->is_object())
        return std::unexpected(EditFailure::Shape);
    auto ensured = ensure_object_path(*removed, path);
    if (!ensured)
        return std::unexpected(EditFailure::Shape);
    const std::string piece = json_string(name) + ": " + write_compact_json(value);
    auto inserted = insert_first(ensured->first, ensured->second, piece);
    if (!inserted)
        return std::unexpected(EditFailure::Shape);

    // Starts from the reading taken between removal and insertion, and adds the same missing
    // objects that ensure_object_path wrote. Each segment must name an object member here, so a
    // path through an array is a Shape failure.
    json expected = std::move(*reread);
    json* at = &expected;
    for (const std::string& segment : path) {
        if (!at->is_object())
            return std::unexpected(EditFailure::Shape);
        auto found = at->find(segment);
        if (found == at->end())
            found = at->emplace(segment, json::object()).first;
        at = &*found;
    }
    if (!at->is_object())
        return std::unexpected(EditFailure::Shape);
    (*at)[std::string(name)] = value;
    return check_edit(std::move(*inserted), expected);
}

// `test` can run several times on the same item: to see whether there is work, in the rounds of
// the text loop and when the tree is filtered. It must answer the same each time.
JsonEditResult remove_array_items(std::string_view text, const JsonPath& path,
                                  const std::function<bool(const json&)>& test) {
    auto document = read_json_document(text);
    if (!document || !document->is_object())
        return std::unexpected(EditFailure::Shape);
    auto pos = locate_path(text, path);
    if (!pos)
        return std::string(text);
    json* array = walk(*document, path, path.size());
    if (!array)
        return std::string(text);
    if (!array->is_array())
        return std::unexpected(EditFailure::Shape);
    bool any = false;
    for (const json& item : *array)
        any = any || test(item);
    if (!any)
        return std::string(text);

    // One item goes per round, and the spans are computed again because a cut moves what follows.
    // With A and M matching in ["A", "M", "B"], the rounds leave ["M", "B"], then ["B"], and the
    // third finds nothing.
    std::string edited(text);
    for (;;) {
        auto items = array_item_spans(edited, *pos);
        if (!items)
            return std::unexpected(EditFailure::Shape);
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < items->size(); ++i) {
            const Span& span = (*items)[i];
            auto item = read_json_document(
                std::string_view(edited).substr(span.start, span.end - span.start));
            if (item && test(*item)) {
                index = i;
                break;
            }
        }
        if (!index)
            break;
        auto cut = cut_item(edited, *pos, *index);
        if (!cut)
            return std::unexpected(EditFailure::Shape);
        edited = std::move(*cut);
        pos = locate_path(edited, path);
        if (!pos)
            return std::unexpected(EditFailure::Shape);
    }
    edited = prune_empty(std::move(edited), path);

    // The tree drops its matches in one pass and must arrive at the same array as the repeated
    // cuts.
    json kept = json::array();
    for (const json& item : *array)
        if (!test(item))
            kept.push_back(item);
    *array = std::move(kept);
    prune_tree(*document, path);
    return check_edit(std::move(edited), *document);
}

}  // namespace kivo::stories
