/*
 * Turns the word list's JSON into the context that redaction looks phrases up in. The text is
 * parsed strictly, its members are checked and copied into a TermsResponse, and from that the
 * index of digests is built; the last function runs the whole path. Errors travel as text in
 * std::expected, and the first one ends the reading, except that an entry with an unusable hash is
 * skipped.
 */
#include "desktop/processing/terms.h"

#include <algorithm>
#include <set>
#include <span>

#include <nlohmann/json.hpp>

#include "base/strict_json.h"
#include "desktop/commands/command.h"
#include "desktop/processing/redact_unicode.h"
#include "desktop/processing/redact_words.h"

namespace kivo::work_notes {

namespace {

using nlohmann::json;

constexpr std::uint32_t kMaxNgram = 4;

std::string invalid_type(const json& value, std::string_view expected) {
    return commands::invalid_type_reason(value, expected);
}

// The record and its entries may not repeat a key; keys inside values the reader ignores are not
// its business. `path` holds the member names from the root to an object.
bool is_record(std::span<const std::string> path) {
    // An object in the "terms" array has the path {"terms"}, as array positions add no name. An
    // object under an entry's own member has a path of two names and may repeat keys.
    return path.empty() || (path.size() == 1 && path[0] == "terms");
}

// The pointer leads into `object`, which must outlive it. A member that is null counts as present
// and is left to the caller's type check.
std::expected<const json*, std::string> field(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end())
        return std::unexpected(std::string("missing field `") + name + "`");
    return &*it;
}

std::expected<std::string, std::string> text_field(const json& object, const char* name) {
    auto value = field(object, name);
    if (!value)
        return std::unexpected(value.error());
    if (!(*value)->is_string())
        return std::unexpected(invalid_type(**value, "a string"));
    return (*value)->get<std::string>();
}

// The action is taken as any string; its meaning is decided only when the index is built.
std::expected<TermEntry, std::string> read_entry(const json& value) {
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "struct TermEntry"));
    TermEntry entry;
    auto hash = text_field(value, "hash");
    if (!hash)
        return std::unexpected(hash.error());
    entry.hash = std::move(*hash);
    auto action = text_field(value, "action");
    if (!action)
        return std::unexpected(action.error());
    entry.action = std::move(*action);
    auto replacement = value.find("replacement");
    // A replacement that is missing and one that is null both leave the field unset; any other
    // non-string is an error.
    if (replacement != value.end() && !replacement->is_null()) {
        if (!replacement->is_string())
            return std::unexpected(invalid_type(*replacement, "a string"));
        entry.replacement = replacement->get<std::string>();
    }
    return entry;
}

}  // namespace

std::expected<TermsResponse, std::string> read_terms_response(std::string_view text) {
    const auto value = base::read_strict_json(
        text, {.may_repeat_members = [](std::span<const std::string> path) { return !is_record(path); }});
    // A repeated member also arrives as a parse error, so it is picked out before the general
    // message to keep its name.
    if (!value && value.error().repeated_member)
        return std::unexpected("duplicate field `" + *value.error().repeated_member + "`");
    if (!value)
        return std::unexpected(std::string("the word list is not valid JSON"));
    return read_terms_value(*value);
}

// The order of the checks decides which error is reported when several members are wrong. Members
// not asked for here are ignored.
std::expected<TermsResponse, std::string> read_terms_value(const nlohmann::json& value) {
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "struct TermsResponse"));

    TermsResponse terms;
    auto version = text_field(value, "version");
    if (!version)
        return std::unexpected(version.error());
    terms.version = std::move(*version);
    auto salt = text_field(value, "salt");
    if (!salt)
        return std::unexpected(salt.error());
    terms.salt = std::move(*salt);

    auto max_ngram = field(value, "max_ngram");
    if (!max_ngram)
        return std::unexpected(max_ngram.error());
    // is_number_integer also holds for unsigned values, so the second half singles out the signed
    // ones: -1 is reported as an invalid value, while 2.5 or "3" gets the type error below.
    if ((*max_ngram)->is_number_integer() && !(*max_ngram)->is_number_unsigned())
        return std::unexpected("invalid value: " + commands::describe_json_value(**max_ngram) + ", expected u64");
    if (!(*max_ngram)->is_number_unsigned())
        return std::unexpected(invalid_type(**max_ngram, "u64"));
    terms.max_ngram = (*max_ngram)->get<std::uint64_t>();

    auto list = field(value, "terms");
    if (!list)
        return std::unexpected(list.error());
    if (!(*list)->is_array())
        return std::unexpected(invalid_type(**list, "a sequence"));
    for (const json& item : **list) {
        auto entry = read_entry(item);
        if (!entry)
            return std::unexpected(entry.error());
        terms.terms.push_back(std::move(*entry));
    }

    auto keep = field(value, "keep_code_paths");
    if (!keep)
        return std::unexpected(keep.error());
    if (!(*keep)->is_boolean())
        return std::unexpected(invalid_type(**keep, "a boolean"));
    terms.keep_code_paths = (*keep)->get<bool>();
    return terms;
}

std::expected<RedactionContext, std::string> redaction_context_from_terms(
    const TermsResponse& terms, std::optional<std::string> home) {
    if (terms.version != "v1")
        return std::unexpected(std::string(kTermsVersionRefusal));
    RedactionContext context;
    context.salt = terms.salt;
    context.home = std::move(home);
    // 0 becomes 1 and 9 becomes 4. Clamping in 64 bits before the cast matters: 4294967296 would
    // otherwise wrap to 0.
    context.max_ngram =
        static_cast<std::uint32_t>(std::clamp<std::uint64_t>(terms.max_ngram, 1, kMaxNgram));
    context.keep_code_paths = terms.keep_code_paths;
    for (const TermEntry& entry : terms.terms) {
        auto key = word_list_digest_from_hex(entry.hash);
        if (!key)
            continue;  // not a SHA-256: no phrase can match it
        std::optional<std::string> value;
        // Only "replace" with a replacement that isn't blank sets a value. Everything else, an
        // unknown action included, leaves it empty, which means block.
        if (entry.action == "replace" && entry.replacement &&
            !trim_white_space(*entry.replacement).empty())
            value = entry.replacement;
        // The pointer is null for a digest not seen yet; an empty value behind it is a block. With
        // one digest listed as replace A, replace B, the index ends with B; a block anywhere among
        // them wins.
        const WordListIndex::Value* existing = context.index.find(*key);
        if (existing && !*existing)
            continue;  // a block is never undone
        context.index[*key] = std::move(value);
    }
    return context;
}

std::expected<RedactionContext, std::string> story_sources_terms_context(
    std::string_view terms_json, std::optional<std::string> home) {
    // Both steps can refuse, the first over the JSON's form, the second over its version, and the
    // caller gets either text unchanged.
    auto terms = read_terms_response(terms_json);
    if (!terms)
        return std::unexpected(terms.error());
    return redaction_context_from_terms(*terms, std::move(home));
}

}  // namespace kivo::work_notes
