/*
 * Turns the JSON arguments of one command call into typed C++ values, or into the full refusal
 * text. Each public reader first looks up its key through required or optional, then hands the
 * value to a small reader function that knows only the type and returns a bare reason on a
 * mismatch. The helpers read_required and read_optional join the two steps and wrap that reason
 * with the key and command name. Lookup refusals are already complete and pass through unwrapped.
 * Reading changes nothing, so keys can be read in any order and more than once.
 */
#include "desktop/commands/command.h"

#include <limits>

namespace kivo::commands {

// These words end up inside refusal texts that are compared letter by letter in the tests, so a
// change of wording or quoting here is visible to callers.
std::string describe_json_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            // dump prints integers and floats in JSON form, so 5 reads as `5` and 2.0 keeps its
            // fraction as `2.0`, which shows why it was not accepted as an integer.
            return "integer `" + value.dump() + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case nlohmann::json::value_t::string:
            // dump adds the double quotes and escapes special characters itself, so none are added
            // here.
            return "string " + value.dump();
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        // Neither kind comes from parsing ordinary JSON text. They share the answer after the
        // switch.
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
            break;
    }
    return "byte array";
}

std::string invalid_type_reason(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

namespace {

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return invalid_type_reason(value, expected);
}

// For a value of the right JSON type that does not fit, such as -1 for u32. A value of the wrong
// type, such as "7" for u32, gets the "invalid type" wording instead.
std::string invalid_value(const nlohmann::json& value, std::string_view expected) {
    return "invalid value: " + describe_json_value(value) + ", expected " + std::string(expected);
}

// Integers are read from JSON integers only: a number with a fraction (even ".0") is a float and is
// refused, and so is an integer outside the type's range.
template <typename T>
std::expected<T, std::string> read_integer(const nlohmann::json& value, std::string_view name) {
    // This test must come first, because is_number_integer is also true for unsigned values.
    // Reading those as int64_t would turn numbers above 9223372036854775807 negative.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        // Comparing as uint64_t works for every target type: 4294967296 is refused for u32, and
        // 9223372036854775808 is refused for i64.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::unexpected(invalid_value(value, name));
        return static_cast<T>(n);
    }
    // Reached by negative numbers, and also by non-negative ones that were built from a signed C++
    // integer instead of parsed from text.
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if constexpr (std::numeric_limits<T>::is_signed) {
            // No range check is needed because int64_t is the only signed type read in this code.
            // A narrower signed type would need one.
            return static_cast<T>(n);
        } else {
            // The sign is tested before the cast. Otherwise -1 would become 18446744073709551615,
            // which is not above the u64 maximum and would be accepted.
            if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
                return std::unexpected(invalid_value(value, name));
            return static_cast<T>(n);
        }
    }
    // Besides strings, booleans and null, this catches integers too large for 64 bits, which the
    // JSON parser stores as floating point.
    return std::unexpected(invalid_type(value, name));
}

std::expected<std::string, std::string> read_text(const nlohmann::json& value) {
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

std::expected<bool, std::string> read_boolean(const nlohmann::json& value) {
    if (!value.is_boolean())
        return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

// All or nothing: the first element that is not a string refuses the whole list, with that
// element's reason and without its position. An empty array is a valid, empty list.
std::expected<std::vector<std::string>, std::string> read_texts(const nlohmann::json& value) {
    if (!value.is_array())
        return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const auto& item : value) {
        auto text = read_text(item);
        if (!text)
            return std::unexpected(text.error());
        texts.push_back(std::move(*text));
    }
    return texts;
}

// Returns a reference to an object that lives as long as the program, because CommandArgs keeps
// only a reference to its arguments.
const nlohmann::json& empty_object() {
    static const nlohmann::json empty = nlohmann::json::object();
    return empty;
}

}  // namespace

// Both branches of the conditional are references to existing objects, so args_ binds without a
// copy. Were empty_object to return by value, args_ would refer to a destroyed temporary. The
// command name is copied, so its source need not outlive the reader.
CommandArgs::CommandArgs(std::string_view command, const nlohmann::json& args)
    : command_(command), args_(args.is_null() ? empty_object() : args) {}

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command_;
    text += "`: ";
    text += reason;
    return text;
}

// The answer when the arguments are neither an object nor null, for example an array or a number.
std::string CommandArgs::bytes_payload(std::string_view key) const {
    return invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
}

// The pointer leads into the caller's JSON, so it is usable only while that object lives
// unchanged. A null pointer means absent, which is different from an error.
std::expected<const nlohmann::json*, std::string> CommandArgs::optional(
    std::string_view key) const {
    if (!args_.is_object())
        return std::unexpected(bytes_payload(key));
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null())
        return static_cast<const nlohmann::json*>(nullptr);
    return &*it;
}

// Unlike optional, this returns a null value as found. The type reader then refuses it with
// "invalid type: null, expected a string", and the missing-key text stays reserved for keys that
// are not there.
std::expected<const nlohmann::json*, std::string> CommandArgs::required(
    std::string_view key) const {
    if (!args_.is_object())
        return std::unexpected(bytes_payload(key));
    auto it = args_.find(key);
    if (it == args_.end())
        return std::unexpected(
            invalid(key, "command " + command_ + " missing required key " + std::string(key)));
    return &*it;
}

namespace {

// Reads a required value with `reader`, turning its reason into the whole refusal.
template <typename T, typename Reader>
std::expected<T, std::string> read_required(const CommandArgs& args,
                                            std::expected<const nlohmann::json*, std::string> value,
                                            std::string_view key, Reader reader) {
    // The lookup result is passed in because required is private to CommandArgs and this is a free
    // function. Its error already names key and command, so wrapping it again would double the
    // prefix.
    if (!value)
        return std::unexpected(value.error());
    auto read = reader(**value);
    if (!read)
        return std::unexpected(args.invalid(key, read.error()));
    return std::move(*read);
}

template <typename T, typename Reader>
std::expected<std::optional<T>, std::string> read_optional(
    const CommandArgs& args, std::expected<const nlohmann::json*, std::string> value,
    std::string_view key, Reader reader) {
    if (!value)
        return std::unexpected(value.error());
    // Absent ends here without running the reader, which would refuse null.
    if (*value == nullptr)
        return std::optional<T>{};
    auto read = reader(**value);
    if (!read)
        return std::unexpected(args.invalid(key, read.error()));
    return std::optional<T>{std::move(*read)};
}

// Each lambda fixes the integer type together with the name shown in refusals, leaving a function
// of one argument like read_text. Type and name must be changed together.
auto read_u32 = [](const nlohmann::json& v) { return read_integer<std::uint32_t>(v, "u32"); };
auto read_u64 = [](const nlohmann::json& v) { return read_integer<std::uint64_t>(v, "u64"); };
auto read_i64 = [](const nlohmann::json& v) { return read_integer<std::int64_t>(v, "i64"); };

}  // namespace

// The required readers differ only in result type and reader function. Null is refused by the
// reader, not by the lookup.
std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const {
    return read_required<std::string>(*this, required(key), key, read_text);
}
std::expected<bool, std::string> CommandArgs::boolean(std::string_view key) const {
    return read_required<bool>(*this, required(key), key, read_boolean);
}
std::expected<std::uint32_t, std::string> CommandArgs::u32(std::string_view key) const {
    return read_required<std::uint32_t>(*this, required(key), key, read_u32);
}
std::expected<std::uint64_t, std::string> CommandArgs::u64(std::string_view key) const {
    return read_required<std::uint64_t>(*this, required(key), key, read_u64);
}
std::expected<std::int64_t, std::string> CommandArgs::i64(std::string_view key) const {
    return read_required<std::int64_t>(*this, required(key), key, read_i64);
}
std::expected<std::vector<std::string>, std::string> CommandArgs::texts(
    std::string_view key) const {
    return read_required<std::vector<std::string>>(*this, required(key), key, read_texts);
}

// The optional readers excuse only a missing key or null. A value that is present but of the wrong
// type is refused just as by the required readers.
std::expected<std::optional<std::string>, std::string> CommandArgs::optional_text(
    std::string_view key) const {
    return read_optional<std::string>(*this, optional(key), key, read_text);
}
std::expected<std::optional<bool>, std::string> CommandArgs::optional_boolean(
    std::string_view key) const {
    return read_optional<bool>(*this, optional(key), key, read_boolean);
}
std::expected<std::optional<std::uint32_t>, std::string> CommandArgs::optional_u32(
    std::string_view key) const {
    return read_optional<std::uint32_t>(*this, optional(key), key, read_u32);
}
std::expected<std::optional<std::uint64_t>, std::string> CommandArgs::optional_u64(
    std::string_view key) const {
    return read_optional<std::uint64_t>(*this, optional(key), key, read_u64);
}
std::expected<std::optional<std::int64_t>, std::string> CommandArgs::optional_i64(
    std::string_view key) const {
    return read_optional<std::int64_t>(*this, optional(key), key, read_i64);
}
std::expected<std::optional<std::vector<std::string>>, std::string> CommandArgs::optional_texts(
    std::string_view key) const {
    return read_optional<std::vector<std::string>>(*this, optional(key), key, read_texts);
}

}  // namespace kivo::commands
