#include "base/strict_json.h"

#include <string>
#include <vector>

namespace kivo::stories {
namespace {

using nlohmann::json;

// Builds the DOM like nlohmann's own parser, with the two extra refusals.
class Builder : public nlohmann::json_sax<json> {
public:
    explicit Builder(StrictJsonOptions options) : options_(options) {}

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool value) override { return put(json(value)); }
    bool number_integer(number_integer_t value) override { return put(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return put(json(value)); }
    bool string(string_t& value) override { return put(json(std::move(value))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (options_.refuse_duplicate_members && stack_.back()->contains(name)) return false;
        key_ = std::move(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    json take() { return std::move(root_); }

private:
    json* place(json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool put(json&& value) {
        place(std::move(value));
        return true;
    }
    bool open(json&& container) {
        if (stack_.size() >= options_.max_depth) return false;
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    StrictJsonOptions options_;
    json root_;
    std::vector<json*> stack_;
    std::string key_;
};

}  // namespace

std::optional<json> parse_strict_json(std::string_view text, StrictJsonOptions options) {
    Builder builder(options);
    // strict=true: nothing but white space may follow the value.
    const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    if (!ok) return std::nullopt;
    return builder.take();
}

}  // namespace kivo::stories
