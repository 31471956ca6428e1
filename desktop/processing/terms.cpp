#include "desktop/processing/terms.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "desktop/shell/command.h"
#include "desktop/processing/redact_unicode.h"

namespace kivo::work_notes {

namespace {

using nlohmann::json;

constexpr std::uint32_t kMaxNgram = 4;

std::string invalid_type(const json& value, std::string_view expected) {
    return shell::invalid_type_reason(value, expected);
}

// Parses the text, refusing a key that appears twice in the record or in one of its entries.
// Keys inside values the reader ignores are not its business.
class DuplicateKeyGuard {
  public:
    bool operator()(int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: {
                Frame frame;
                if (frames_.empty())
                    frame.record = "TermsResponse";
                else if (frames_.back().terms_array)
                    frame.record = "TermEntry";
                frames_.push_back(frame);
                break;
            }
            case json::parse_event_t::array_start: {
                Frame frame;
                frame.terms_array = !frames_.empty() && frames_.back().record == "TermsResponse" &&
                                    frames_.back().last_key == "terms";
                frames_.push_back(frame);
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!frames_.empty())
                    frames_.pop_back();
                break;
            case json::parse_event_t::key: {
                Frame& frame = frames_.back();
                frame.last_key = parsed.get<std::string>();
                if (!frame.record.empty() && !frame.keys.insert(frame.last_key).second && !error_)
                    error_ = "duplicate field `" + frame.last_key + "`";
                break;
            }
            case json::parse_event_t::value:
                break;
        }
        return true;
    }
    const std::optional<std::string>& error() const { return error_; }

  private:
    struct Frame {
        std::string record;  // "TermsResponse", "TermEntry" or empty for other values
        bool terms_array = false;
        std::set<std::string> keys;
        std::string last_key;
    };
    std::vector<Frame> frames_;
    std::optional<std::string> error_;
};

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
    if (replacement != value.end() && !replacement->is_null()) {
        if (!replacement->is_string())
            return std::unexpected(invalid_type(*replacement, "a string"));
        entry.replacement = replacement->get<std::string>();
    }
    return entry;
}

}  // namespace

std::expected<TermsResponse, std::string> read_terms_response(std::string_view text) {
    DuplicateKeyGuard guard;
    json value;
    try {
        value = json::parse(text, std::ref(guard));
    } catch (const json::exception&) {
        return std::unexpected(std::string("the word list is not valid JSON"));
    }
    if (guard.error())
        return std::unexpected(*guard.error());
    return read_terms_value(value);
}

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
    if ((*max_ngram)->is_number_integer() && !(*max_ngram)->is_number_unsigned())
        return std::unexpected("invalid value: " + shell::describe_json_value(**max_ngram) + ", expected u64");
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
    context.max_ngram =
        static_cast<std::uint32_t>(std::clamp<std::uint64_t>(terms.max_ngram, 1, kMaxNgram));
    context.keep_code_paths = terms.keep_code_paths;
    for (const TermEntry& entry : terms.terms) {
        std::string key = entry.hash;
        for (char& ch : key)
            if (ch >= 'A' && ch <= 'Z')
                ch = static_cast<char>(ch - 'A' + 'a');
        std::optional<std::string> value;
        if (entry.action == "replace" && entry.replacement &&
            !trim_white_space(*entry.replacement).empty())
            value = entry.replacement;
        auto existing = context.index.find(key);
        if (existing != context.index.end() && !existing->second)
            continue;  // a block is never undone
        context.index[key] = std::move(value);
    }
    return context;
}

std::expected<RedactionContext, std::string> story_sources_terms_context(
    std::string_view terms_json, std::optional<std::string> home) {
    auto terms = read_terms_response(terms_json);
    if (!terms)
        return std::unexpected(terms.error());
    return redaction_context_from_terms(*terms, std::move(home));
}

}  // namespace kivo::work_notes
