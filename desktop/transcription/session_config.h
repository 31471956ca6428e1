#pragma once
// The configuration of one live transcription session: the short-lived credential, model and
// websocket address the Kivo service issued, plus the member's and operator's switches. The front
// end hands it in as the `session` argument of start_capture and refresh_capture_session.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kivo::transcription {

enum class CaptureSources { MicAndSystem, MicOnly };
enum class ChannelMode { Mixed, Split };

struct SessionConfig {
    std::string value;  // the credential; sent only in the websocket handshake
    std::string model;
    std::string ws_url;
    CaptureSources sources = CaptureSources::MicAndSystem;
    ChannelMode channel_mode = ChannelMode::Mixed;
    bool split_on_speakers = false;
    bool speaker_names = false;
    bool speaker_names_teams = false;
    bool speaker_names_on = false;
    bool speaker_separation = false;
    bool separate_speakers_on = false;
    bool shared_screens = false;
    bool shared_screens_on = false;
    bool shared_screens_zoom_call = false;
    std::string language;
    std::string noise_reduction;
    bool merge_short_segments = false;
    bool speaker_turn_cuts = false;
    bool outage_spool = false;
    bool meeting_link = false;
    bool tap_recovery = false;
    bool mic_recovery = false;
    bool mic_auto_select = false;
    // True exactly when the member keeps the system's default input (the JSON text "system").
    bool mic_preference = false;

    bool operator==(const SessionConfig&) const = default;
};

// Decodes the JSON object the front end sends (or the positional array form of the same 24
// fields). The error names what was wrong in the JSON reader's usual words, with the key:
// "missing field `model`", "invalid type: null, expected a boolean at key `speaker_names`",
// "unknown variant `mic`, expected `mic_and_system` or `mic_only` at key `sources`".
std::expected<SessionConfig, std::string> decode_session_config(const nlohmann::json& value);

// What the session uses from its next connect on after a refresh: the fresh credential, model and
// address; every switch as the recording started.
SessionConfig merge_refreshed_session(const SessionConfig& current, const SessionConfig& fresh);

const char* sources_text(CaptureSources sources);
const char* channel_mode_text(ChannelMode mode);

}  // namespace kivo::transcription
