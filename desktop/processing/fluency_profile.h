#pragma once
// The AI-fluency profile: the member's recent work with coding agents reflected back as an
// archetype, a working style and a few numbers, computed on the machine from the collected signals.
// `aggregate` is the only part meant to leave the machine (counts, dates, tool names and derived
// labels, never a text the member wrote); `insights` adds the prompt count and one scrubbed prompt,
// `withheld` says how much raw material stayed behind. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/ingestion/fluency_signals.h"

namespace kivo::processing {

struct FluencyProfile {
    std::uint32_t avg_prompt_words = 0;
    double prompts_per_session = 0;
    std::uint32_t steering_pct = 0;
    std::optional<std::uint32_t> peak_hour;  // local hour 0-23
    bool night_owl = false;
    std::uint32_t commit_count = 0;
    std::string archetype;
    std::string archetype_blurb;
    std::string working_style;
    std::string muscle;
};

struct FluencyScan {
    // aggregate
    std::optional<std::string> period_start;
    std::optional<std::string> period_end;
    std::vector<std::string> tools;
    std::uint32_t sessions_count = 0;
    std::uint32_t active_days = 0;
    FluencyProfile profile;
    // insights beyond the profile
    std::uint32_t prompt_count = 0;
    std::optional<std::string> cryptic_prompt;
    // withheld
    std::uint32_t raw_messages = 0;
    std::uint32_t source_files = 0;
    std::uint32_t code_diffs = 0;
    // every tool found before the tool filter
    std::vector<std::string> available_tools;
    // The scan's deadline passed before every source was read: the profile stands on part of them.
    bool cut_short = false;
    // sources left out or read only in part, each with the reason told to the member
    std::vector<ingestion::SkippedSource> skipped;
};

// The distinct tool names, in ascending byte order.
std::vector<std::string> distinct_tools(const std::vector<ingestion::FluencySignal>& signals);

// Only the records of the named tools (exact names); every record when `tools` is absent or empty.
std::vector<ingestion::FluencySignal> keep_selected_tools(
    std::vector<ingestion::FluencySignal> signals, const std::optional<std::vector<std::string>>& tools);

// Everything but `available_tools`, from the kept records.
FluencyScan fluency_profile(std::vector<ingestion::FluencySignal> records);

// The hour a time text names: an RFC 3339 time converted to the computer's local zone, else the two
// characters after its first "T" as written; none when neither reads.
std::optional<std::uint32_t> hour_of(std::string_view time_text);

// The command's answer, keys in this order: "aggregate", "withheld", "insights",
// "available_tools"; then "cut_short" when the scan's deadline passed, and "skipped"
// ([{"tool", "reason"}]) when a source was left out or cut short.
nlohmann::ordered_json fluency_scan_json(const FluencyScan& scan);

// The whole scan of the command: days clamped to 1-365 (30 when absent), collect, filter, profile.
FluencyScan run_fluency_scan(std::optional<std::int64_t> days,
                             const std::optional<std::vector<std::string>>& tools,
                             const ingestion::FluencyScanEnv& env);

}  // namespace kivo::processing
