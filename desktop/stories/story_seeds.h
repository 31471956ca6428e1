#pragma once
// The story seed: a short, structured account of one piece of work, written by a coding agent
// through the companion's save tool or by the member in the Story sources pane. Both programs read,
// check and write the same record with the same rules and member-facing texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kivo::stories {

enum class SeedAgent { ClaudeCode, Codex, Unknown, Member, ClaudeDesktop };
enum class SeedVia { Hook, Ask, Manual };
enum class SeedWrittenBy { Agent, Member };

std::string_view seed_agent_text(SeedAgent agent);  // "claude-code", "codex", ...
std::optional<SeedAgent> parse_seed_agent(std::string_view text);
std::string_view seed_via_text(SeedVia via);  // "hook", "ask", "manual"
std::optional<SeedVia> parse_seed_via(std::string_view text);
std::string_view seed_written_by_text(SeedWrittenBy written_by);  // "agent", "member"
std::optional<SeedWrittenBy> parse_seed_written_by(std::string_view text);

struct Seed {
    std::uint32_t version = 2;
    std::string title;
    std::string what_happened;
    std::string why_it_mattered;
    std::vector<std::string> open_questions;
    std::string created_at;  // UTC "%Y-%m-%dT%H:%M:%SZ"; not checked
    SeedAgent agent = SeedAgent::Unknown;
    std::string decision;  // empty: absent
    std::string reuse;     // empty: absent
    std::optional<std::string> story_key;
    std::optional<std::uint64_t> pr_number;
    std::optional<SeedVia> via;
    std::optional<SeedWrittenBy> written_by;
    bool operator==(const Seed&) const = default;
};

// Limits, in characters (Unicode scalar values) unless said otherwise.
inline constexpr std::size_t kTitleLimit = 120;
inline constexpr std::size_t kWhatHappenedLimit = 2000;
inline constexpr std::size_t kWhyItMatteredLimit = 1000;
inline constexpr std::size_t kQuestionLimit = 200;
inline constexpr std::size_t kQuestionCountLimit = 5;
inline constexpr std::size_t kDecisionLimit = 1000;
inline constexpr std::size_t kReuseLimit = 400;
inline constexpr std::uint64_t kPrNumberLimit = 1'000'000'000;
inline constexpr std::size_t kSeedJsonLimit = 16'384;  // bytes of a seed's JSON text

struct SeedError {
    enum class Kind { Missing, TooLong, TooManyQuestions, TooLarge, Invalid };
    Kind kind;
    std::string field;      // Missing, TooLong, Invalid
    std::size_t limit = 0;  // TooLong, TooManyQuestions
    bool operator==(const SeedError&) const = default;
};

// The reason word the companion logs for a kind: "missing", "too_long", ...
std::string_view seed_error_reason(SeedError::Kind kind);

std::expected<void, SeedError> validate_seed(const Seed& seed);

// The member-facing sentence for an error; both programs show exactly this text.
std::string seed_error_message(const SeedError& error);

// A seed made from typed texts: trimmed, blank questions dropped, version 2, then validated.
std::expected<Seed, SeedError> build_seed(std::string_view title, std::string_view what_happened,
                                          std::optional<std::string_view> why_it_mattered,
                                          const std::vector<std::string>& open_questions, SeedAgent agent,
                                          std::string created_at);

// The compact JSON text of a seed, members in their fixed order.
std::string seed_json_text(const Seed& seed);

// Reads a seed's JSON text (any layout). Unknown members are skipped; a repeated member, a missing
// required one or a wrong type refuses the whole seed. Does not validate.
std::optional<Seed> read_seed_json(std::string_view text);

}  // namespace kivo::stories
