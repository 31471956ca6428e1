/*
 * Turns an already parsed JSON value into a SessionConfig, or into an error text that names the
 * first thing found wrong. The object and array forms share one field table: the decoder finds a
 * row by key or by position, and read_field stores the value through the row's target. An error
 * from a lower step is passed straight up, so a half-filled config is not returned. Merging a
 * refresh and writing the enum texts work on decoded configs and touch no JSON.
 */
#include "desktop/transcription/session_config.h"

#include <array>
#include <optional>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kivo::transcription {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kStructName = "struct SessionConfig";
constexpr std::size_t kFieldCount = 24;
// Counts rows from the top of the field table, so value, model and ws_url are required because
// they stand first. Moving a row across this boundary changes what both JSON forms demand.
constexpr std::size_t kRequiredCount = 3;

// How the JSON reader describes a value it did not expect.
std::string unexpected(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::string:
            // dump() keeps the quotes and escapes, so the text true is reported as string "true"
            // and can't be mistaken for the boolean.
            return fmt::format("string {}", value.dump());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const Json& value, std::string_view expected, std::string_view key) {
    return fmt::format("invalid type: {}, expected {} at key `{}`", unexpected(value), expected,
                       key);
}

using TextField = std::string SessionConfig::*;
using FlagField = bool SessionConfig::*;
struct SourcesField {};
struct ChannelField {};
struct PreferenceField {};
using FieldTarget = std::variant<TextField, FlagField, SourcesField, ChannelField, PreferenceField>;

struct Field {
    std::string_view key;
    FieldTarget target;
};

// Declaration order, which is also the order of the array form.
const std::array<Field, kFieldCount>& fields() {
    // A row's position is its index in the array form, so inserting or swapping rows changes how
    // arrays are read. kFieldCount must move with the table: too many rows fail to compile, while
    // too few leave rows with an empty key and a null member pointer.
    static const std::array<Field, kFieldCount> table{{
        {"value", &SessionConfig::value},
        {"model", &SessionConfig::model},
        {"ws_url", &SessionConfig::ws_url},
        {"sources", SourcesField{}},
        {"channel_mode", ChannelField{}},
        {"split_on_speakers", &SessionConfig::split_on_speakers},
        {"speaker_names", &SessionConfig::speaker_names},
        {"speaker_names_teams", &SessionConfig::speaker_names_teams},
        {"speaker_names_on", &SessionConfig::speaker_names_on},
        {"speaker_separation", &SessionConfig::speaker_separation},
        {"separate_speakers_on", &SessionConfig::separate_speakers_on},
        {"shared_screens", &SessionConfig::shared_screens},
        {"shared_screens_on", &SessionConfig::shared_screens_on},
        {"shared_screens_zoom_call", &SessionConfig::shared_screens_zoom_call},
        {"language", &SessionConfig::language},
        {"noise_reduction", &SessionConfig::noise_reduction},
        {"merge_short_segments", &SessionConfig::merge_short_segments},
        {"speaker_turn_cuts", &SessionConfig::speaker_turn_cuts},
        {"outage_spool", &SessionConfig::outage_spool},
        {"meeting_link", &SessionConfig::meeting_link},
        {"tap_recovery", &SessionConfig::tap_recovery},
        {"mic_recovery", &SessionConfig::mic_recovery},
        {"mic_auto_select", &SessionConfig::mic_auto_select},
        {"mic_preference", PreferenceField{}},
    }};
    return table;
}

// A unit variant: its text, or a one-key object {text: null}. Gives the index of the variant.
std::expected<std::size_t, std::string> read_variant(const Json& value, std::string_view key,
                                                     std::string_view first,
                                                     std::string_view second) {
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_object()) {
        // {"mic_only": null} gives the text mic_only, the same as the plain string. begin() below
        // relies on this check, as an empty object has no first entry.
        if (value.size() != 1)
            return std::unexpected(
                fmt::format("invalid value: map, expected map with a single key at key `{}`", key));
        auto only = value.begin();
        if (!only.value().is_null())
            return std::unexpected(invalid_type(only.value(), "unit variant", key));
        text = only.key();
    } else {
        return std::unexpected(invalid_type(value, "string or map", key));
    }
    if (text == first)
        return 0;
    if (text == second)
        return 1;
    return std::unexpected(fmt::format("unknown variant `{}`, expected `{}` or `{}` at key `{}`",
                                       text, first, second, key));
}

std::expected<void, std::string> read_field(SessionConfig& config, const Field& field,
                                            const Json& value) {
    // std::visit picks the overload from the type held in field.target and needs one for each
    // alternative of FieldTarget; adding an alternative without a reader here fails to compile.
    struct Reader {
        SessionConfig& config;
        const Field& field;
        const Json& value;

        std::expected<void, std::string> operator()(TextField member) const {
            if (!value.is_string())
                return std::unexpected(invalid_type(value, "a string", field.key));
            config.*member = value.get<std::string>();
            return {};
        }
        std::expected<void, std::string> operator()(FlagField member) const {
            if (!value.is_boolean())
                return std::unexpected(invalid_type(value, "a boolean", field.key));
            config.*member = value.get<bool>();
            return {};
        }
        std::expected<void, std::string> operator()(SourcesField) const {
            auto index = read_variant(value, field.key, "mic_and_system", "mic_only");
            if (!index)
                return std::unexpected(index.error());
            // The index follows the order of the two texts passed to read_variant, so 0 stands for
            // mic_and_system and 1 for mic_only. Swapping the texts alone would swap the meaning.
            config.sources = *index == 0 ? CaptureSources::MicAndSystem : CaptureSources::MicOnly;
            return {};
        }
        std::expected<void, std::string> operator()(ChannelField) const {
            auto index = read_variant(value, field.key, "mixed", "split");
            if (!index)
                return std::unexpected(index.error());
            config.channel_mode = *index == 0 ? ChannelMode::Mixed : ChannelMode::Split;
            return {};
        }
        std::expected<void, std::string> operator()(PreferenceField) const {
            // Takes JSON of any type without an error: "system" gives true, while "System", 3,
            // null and an array give false.
            config.mic_preference =
                value.is_string() && value.get_ref<const std::string&>() == "system";
            return {};
        }
    };
    return std::visit(Reader{config, field, value}, field.target);
}

std::expected<SessionConfig, std::string> decode_object(const Json& object) {
    SessionConfig config;
    std::array<bool, kRequiredCount> seen{};
    // nlohmann keeps object keys sorted byte for byte, which is the order they are read in.
    for (auto it = object.begin(); it != object.end(); ++it) {
        const auto& table = fields();
        // A key with no row in the table falls out of this loop unread, so extra keys cause no
        // error. The sorted order also fixes which error wins: with language and tap_recovery both
        // wrong, language is reported.
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (table[i].key != it.key())
                continue;
            if (auto read = read_field(config, table[i], it.value()); !read)
                return std::unexpected(read.error());
            // Notes presence, not content: an empty string counts as seen.
            if (i < kRequiredCount)
                seen[i] = true;
            break;
        }
    }
    // Checked after the loop, so a wrongly typed known field is reported ahead of a missing one:
    // {"language": 5} complains about the integer, not about value.
    for (std::size_t i = 0; i < kRequiredCount; ++i) {
        if (!seen[i])
            return std::unexpected(fmt::format("missing field `{}`", fields()[i].key));
    }
    return config;
}

std::expected<SessionConfig, std::string> decode_array(const Json& array) {
    if (array.size() < kRequiredCount)
        return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements",
                                           array.size(), kStructName, kFieldCount));
    if (array.size() > kFieldCount)
        return std::unexpected(
            fmt::format("invalid length {}, expected fewer elements in array", array.size()));
    SessionConfig config;
    // Rows past the end of the array keep their defaults. Five elements set value through
    // channel_mode and leave split_on_speakers false.
    for (std::size_t i = 0; i < array.size(); ++i) {
        if (auto read = read_field(config, fields()[i], array[i]); !read)
            return std::unexpected(read.error());
    }
    return config;
}

}  // namespace

std::expected<SessionConfig, std::string> decode_session_config(const nlohmann::json& value) {
    if (value.is_object())
        return decode_object(value);
    if (value.is_array())
        return decode_array(value);
    return std::unexpected(
        fmt::format("invalid type: {}, expected {}", unexpected(value), kStructName));
}

SessionConfig merge_refreshed_session(const SessionConfig& current, const SessionConfig& fresh) {
    // Starts from the running session, so a member added to SessionConfig later keeps its current
    // value through a refresh unless it is copied here too.
    SessionConfig merged = current;
    merged.value = fresh.value;
    merged.model = fresh.model;
    merged.ws_url = fresh.ws_url;
    return merged;
}

const char* sources_text(CaptureSources sources) {
    // Gives the same texts that read_variant accepts for sources, so the result can be decoded
    // again.
    return sources == CaptureSources::MicOnly ? "mic_only" : "mic_and_system";
}

const char* channel_mode_text(ChannelMode mode) {
    return mode == ChannelMode::Split ? "split" : "mixed";
}

}  // namespace kivo::transcription
