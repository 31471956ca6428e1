/*
 * Turns a seed between its in-memory form and JSON text, and holds the rules and user-facing
 * sentences for a seed that breaks them. build_seed cleans typed input, fills in the origin fields
 * and ends in validate_seed; seed_json_text writes the result and read_seed_json reads it back.
 * The reader checks only shape and types, so a caller that needs the limits must run validate_seed
 * on what it returns. The enum words are shared by the writer and the reader through the same
 * tables.
 */
#include "desktop/stories/story_seeds.h"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/stories/story_keys.h"
#include "base/strict_json.h"
#include "base/unicode_text.h"

namespace kivo::stories {
namespace {

using nlohmann::json;

// The three tables are indexed by the enum's numeric value, so their order must match the
// enumerators in the header: SeedAgent::Member is 3 and finds "member" here. A new agent goes at
// the end of both; inserting or reordering in only one would change what stored words mean.
constexpr std::array<std::string_view, 5> kAgentTexts = {"claude-code", "codex", "unknown", "member",
                                                         "claude-desktop"};
constexpr std::array<std::string_view, 3> kViaTexts = {"hook", "ask", "manual"};
constexpr std::array<std::string_view, 2> kWrittenByTexts = {"agent", "member"};

// The position of the matching word becomes the enumerator, the reverse of the table lookups
// below. Matching is exact, so "Codex" gives none while "codex" gives index 1, SeedAgent::Codex.
template <typename Enum, std::size_t N>
std::optional<Enum> parse_enum(const std::array<std::string_view, N>& texts, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (texts[i] == text) return static_cast<Enum>(i);
    return std::nullopt;
}

SeedError missing(std::string field) { return {SeedError::Kind::Missing, std::move(field), 0}; }
SeedError too_long(std::string field, std::size_t limit) {
    return {SeedError::Kind::TooLong, std::move(field), limit};
}
SeedError invalid(std::string field) { return {SeedError::Kind::Invalid, std::move(field), 0}; }

}  // namespace

std::string_view seed_agent_text(SeedAgent agent) { return kAgentTexts[static_cast<std::size_t>(agent)]; }
std::optional<SeedAgent> parse_seed_agent(std::string_view text) {
    return parse_enum<SeedAgent>(kAgentTexts, text);
}
std::string_view seed_via_text(SeedVia via) { return kViaTexts[static_cast<std::size_t>(via)]; }
std::optional<SeedVia> parse_seed_via(std::string_view text) { return parse_enum<SeedVia>(kViaTexts, text); }
std::string_view seed_written_by_text(SeedWrittenBy written_by) {
    return kWrittenByTexts[static_cast<std::size_t>(written_by)];
}
std::optional<SeedWrittenBy> parse_seed_written_by(std::string_view text) {
    return parse_enum<SeedWrittenBy>(kWrittenByTexts, text);
}

std::string_view seed_error_reason(SeedError::Kind kind) {
    switch (kind) {
        case SeedError::Kind::Missing: return "missing";
        case SeedError::Kind::TooLong: return "too_long";
        case SeedError::Kind::TooManyQuestions: return "too_many_questions";
        case SeedError::Kind::TooLarge: return "too_large";
        case SeedError::Kind::Invalid: return "invalid";
    }
    // Reached only for a value outside the enumerators; leaving `default` out of the switch lets a
    // compiler warn when a new kind isn't handled.
    return "invalid";
}

// Returns the first failure in a fixed order, so a seed with several problems reports one. Moving
// a check changes which message the user sees. The byte limit on the JSON text isn't checked here,
// so TooLarge is not among its results.
std::expected<void, SeedError> validate_seed(const Seed& seed) {
    // Version 1 allows only the fields from title to agent. A version 1 seed with `via` set is
    // refused as an invalid version, not as an invalid `via`; version 2 may carry the later fields
    // or leave them out.
    const bool only_first_fields = seed.decision.empty() && seed.reuse.empty() && !seed.story_key &&
                                   !seed.pr_number && !seed.via && !seed.written_by;
    if (!(seed.version == 2 || (seed.version == 1 && only_first_fields)))
        return std::unexpected(invalid("version"));
    // Blankness is tested before length, so a title of 300 spaces is reported as missing and not
    // as longer than 120 characters.
    if (base::is_blank(seed.title)) return std::unexpected(missing("title"));
    if (base::is_blank(seed.what_happened)) return std::unexpected(missing("what_happened"));
    // Lengths count characters, not bytes: 120 two-byte letters take 240 bytes and still pass.
    // Nothing is trimmed here, so 120 letters and a trailing space count as 121 and fail.
    if (base::char_count(seed.title) > kTitleLimit) return std::unexpected(too_long("title", kTitleLimit));
    if (base::char_count(seed.what_happened) > kWhatHappenedLimit)
        return std::unexpected(too_long("what_happened", kWhatHappenedLimit));
    if (base::char_count(seed.why_it_mattered) > kWhyItMatteredLimit)
        return std::unexpected(too_long("why_it_mattered", kWhyItMatteredLimit));
    // The count is checked before the texts, so six questions give TooManyQuestions even if one is
    // also too long. Blank questions count too, since only build_seed drops them.
    if (seed.open_questions.size() > kQuestionCountLimit)
        return std::unexpected(SeedError{SeedError::Kind::TooManyQuestions, {}, kQuestionCountLimit});
    for (const std::string& question : seed.open_questions)
        if (base::char_count(question) > kQuestionLimit) return std::unexpected(too_long("open_questions", kQuestionLimit));
    if (base::char_count(seed.decision) > kDecisionLimit) return std::unexpected(too_long("decision", kDecisionLimit));
    if (base::char_count(seed.reuse) > kReuseLimit) return std::unexpected(too_long("reuse", kReuseLimit));
    if (seed.story_key && !is_story_key(*seed.story_key)) return std::unexpected(invalid("story_key"));
    // Both ends are allowed: 1 and 1,000,000,000 pass, 0 and 1,000,000,001 don't.
    if (seed.pr_number && (*seed.pr_number < 1 || *seed.pr_number > kPrNumberLimit))
        return std::unexpected(invalid("pr_number"));
    // When present, `written_by` must agree with `agent` in both directions: Member goes only with
    // the Member agent, and Agent only with the others. An absent value passes, which version 1
    // seeds depend on.
    if (seed.written_by) {
        const bool by_member = *seed.written_by == SeedWrittenBy::Member;
        if (by_member != (seed.agent == SeedAgent::Member)) return std::unexpected(invalid("written_by"));
    }
    return {};
}

std::string seed_error_message(const SeedError& error) {
    switch (error.kind) {
        case SeedError::Kind::Missing: return fmt::format("`{}` is required and can't be blank.", error.field);
        case SeedError::Kind::TooLong:
            return fmt::format(
                "`{}` is longer than {} characters. Shorten it and save again \u2014 nothing was cut or saved.",
                error.field, error.limit);
        // The error's `field` is empty for this kind, so the name is written into the sentence and
        // `limit` fills both numbers.
        case SeedError::Kind::TooManyQuestions:
            return fmt::format("`open_questions` has more than {} items. Keep the {} that matter most and save again.",
                               error.limit, error.limit);
        case SeedError::Kind::TooLarge:
            return "This seed is too large to store. Shorten `what_happened` or `why_it_mattered` and save again.";
        case SeedError::Kind::Invalid:
            return fmt::format("`{}` isn't in the form kivo expects. Leave it out, or pass the value kivo gave you.",
                               error.field);
    }
    return {};
}

// Trimming comes before validation, so spaces around the text don't count towards the limits and a
// title of only spaces becomes empty and is refused as missing. `created_at` is taken as given.
std::expected<Seed, SeedError> build_seed(std::string_view title, std::string_view what_happened,
                                          std::optional<std::string_view> why_it_mattered,
                                          const std::vector<std::string>& open_questions, SeedAgent agent,
                                          std::string created_at) {
    Seed seed;
    seed.version = 2;
    seed.title = base::trim_white_space(title);
    seed.what_happened = base::trim_white_space(what_happened);
    // An absent text and a blank one both end up as the empty string, because this field is
    // optional for the user but always written to the JSON.
    seed.why_it_mattered = why_it_mattered ? std::string(base::trim_white_space(*why_it_mattered)) : std::string();
    for (const std::string& question : open_questions) {
        const std::string_view trimmed = base::trim_white_space(question);
        // Blank entries go before the count is checked, so five real questions and two blank ones
        // pass the limit of five.
        if (!trimmed.empty()) seed.open_questions.emplace_back(trimmed);
    }
    seed.created_at = std::move(created_at);
    seed.agent = agent;
    const bool by_member = agent == SeedAgent::Member;
    // Only a member's seed gets `via` here; for an agent's seed it stays absent, and a caller that
    // knows it must set it afterwards.
    if (by_member) seed.via = SeedVia::Manual;
    // Derived from `agent`, so the agreement that validate_seed requires between the two holds for
    // every seed built here.
    seed.written_by = by_member ? SeedWrittenBy::Member : SeedWrittenBy::Agent;
    if (auto valid = validate_seed(seed); !valid) return std::unexpected(valid.error());
    return seed;
}

std::string seed_json_text(const Seed& seed) {
    // ordered_json keeps members in the order they are assigned; the plain json type would sort
    // them by name. The order of the statements below is therefore the order in the text.
    nlohmann::ordered_json out;
    out["version"] = seed.version;
    out["title"] = seed.title;
    out["what_happened"] = seed.what_happened;
    out["why_it_mattered"] = seed.why_it_mattered;
    out["open_questions"] = seed.open_questions;
    out["created_at"] = seed.created_at;
    out["agent"] = seed_agent_text(seed.agent);
    // From here on a member is written only when it has a value. Leaving out an empty `decision`
    // or `reuse` loses nothing, because the reader leaves a missing one empty.
    if (!seed.decision.empty()) out["decision"] = seed.decision;
    if (!seed.reuse.empty()) out["reuse"] = seed.reuse;
    if (seed.story_key) out["story_key"] = *seed.story_key;
    if (seed.pr_number) out["pr_number"] = *seed.pr_number;
    if (seed.via) out["via"] = seed_via_text(*seed.via);
    if (seed.written_by) out["written_by"] = seed_written_by_text(*seed.written_by);
    // An indent of -1 gives one line without spaces, `false` keeps non-ASCII letters as UTF-8, and
    // `replace` puts U+FFFD in place of invalid bytes where the default handler would throw.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Seed> read_seed_json(std::string_view text) {
    auto parsed = base::parse_strict_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& in = *parsed;
    Seed seed;
    // False means missing or not a string. `into` is changed only on success.
    const auto text_member = [&](const char* name, std::string& into) {
        auto it = in.find(name);
        if (it == in.end() || !it->is_string()) return false;
        into = it->get<std::string>();
        return true;
    };

    auto version = in.find("version");
    // A negative or fractional number fails the unsigned test. The range is checked before the
    // cast because 4294967296 would otherwise wrap to 0. Unknown versions such as 3 pass here and
    // are left to validate_seed.
    if (version == in.end() || !version->is_number_unsigned() ||
        version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    seed.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
    if (!text_member("title", seed.title) || !text_member("what_happened", seed.what_happened) ||
        !text_member("why_it_mattered", seed.why_it_mattered) || !text_member("created_at", seed.created_at))
        return std::nullopt;
    auto questions = in.find("open_questions");
    if (questions == in.end() || !questions->is_array()) return std::nullopt;
    for (const json& question : *questions) {
        if (!question.is_string()) return std::nullopt;
        seed.open_questions.push_back(question.get<std::string>());
    }
    auto agent = in.find("agent");
    if (agent == in.end() || !agent->is_string()) return std::nullopt;
    auto agent_value = parse_seed_agent(agent->get_ref<const std::string&>());
    if (!agent_value) return std::nullopt;
    seed.agent = *agent_value;

    // These two may be missing, but a null is refused: once the name is present, text_member
    // demands a string. The optional members further down do accept null.
    for (const auto& [name, into] : {std::pair{"decision", &seed.decision}, std::pair{"reuse", &seed.reuse}}) {
        if (in.contains(name) && !text_member(name, *into)) return std::nullopt;
    }
    // A null here means the same as a missing member. The form of the key isn't checked at this
    // point.
    if (auto it = in.find("story_key"); it != in.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        seed.story_key = it->get<std::string>();
    }
    // Takes unsigned integers only, so -3 and 1.5 refuse the seed, while 0 is read and left for
    // validate_seed to reject.
    if (auto it = in.find("pr_number"); it != in.end() && !it->is_null()) {
        if (!it->is_number_unsigned()) return std::nullopt;
        seed.pr_number = it->get<std::uint64_t>();
    }
    if (auto it = in.find("via"); it != in.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        seed.via = parse_seed_via(it->get_ref<const std::string&>());
        // An unknown word must refuse the seed; otherwise the empty optional would pass for an
        // absent `via`.
        if (!seed.via) return std::nullopt;
    }
    if (auto it = in.find("written_by"); it != in.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        seed.written_by = parse_seed_written_by(it->get_ref<const std::string&>());
        if (!seed.written_by) return std::nullopt;
    }
    return seed;
}

}  // namespace kivo::stories
