/*
 * Turns signals gathered from AI tools into a usage profile and its JSON form. run_fluency_scan
 * collects the signals, notes which tools occur, drops the unselected ones and hands the rest to
 * fluency_profile. That sorts them newest first, takes totals in one pass and prompt figures in a
 * second, then derives averages, peak hour and archetype from those counts. fluency_scan_json only
 * arranges the finished result. Timestamps stay text throughout, and are parsed only to find an
 * hour.
 */
#include "desktop/processing/fluency_profile.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <set>

#include "base/unicode_text.h"
#include "desktop/processing/redact_secrets.h"
#include "desktop/processing/redact_unicode.h"

namespace kivo::processing {

namespace {

// The views refer to string literals, so they stay valid for the whole run and archetype_of can
// return a reference to one of the constants below.
struct Archetype {
    std::string_view name;
    std::string_view blurb;
    std::string_view muscle;
};

constexpr Archetype kJustStarted{
    "Just getting started",
    "Not enough sessions yet to see your pattern \u2014 keep working with AI and this fills in.",
    "leverage"};
constexpr Archetype kFrameSetter{
    "The Frame-Setter",
    "You bring the agent a clear picture before it writes a line \u2014 turning fuzzy goals into "
    "intent it can run with. That's Synthesis.",
    "synthesis"};
constexpr Archetype kCourseCorrector{
    "The Course-Corrector",
    "You stay at the wheel \u2014 reading what the agent does and redirecting in the moment rather "
    "than letting it run off. That's Judgment, kept in the loop.",
    "judgment"};
constexpr Archetype kAllRounder{
    "The All-Rounder",
    "No single pattern dominates \u2014 you shift how you work with AI to fit the task in front of "
    "you.",
    "leverage"};
constexpr Archetype kDelegator{
    "The Delegator",
    "Short, trusting prompts \u2014 you hand the agent room and let it carry the load. That's "
    "Leverage.",
    "leverage"};

// Searched for anywhere in the lowercased prompt, so entries here must be lowercase too.
constexpr std::string_view kSteeringPhrases[] = {"not that",  "do not",      "instead of",
                                                 "undo that", "revert that", "that's wrong"};
// Compared with the first run of letters only. "don" is listed because the run ends at the
// apostrophe of "don't"; "dont" covers the spelling without one.
constexpr std::string_view kSteeringFirstWords[] = {
    "no", "don", "nope", "dont", "stop", "undo", "wait", "revert", "instead", "actually"};

constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// Holds large counts at the 32-bit maximum, where a plain cast would wrap round to a small number.
std::uint32_t clamp_count(std::uint64_t n) {
    return n > kMaxCount ? kMaxCount : static_cast<std::uint32_t>(n);
}

// Without a "T" or space the search gives npos, and substr then returns the whole text.
std::string_view date_part(std::string_view time_text) {
    return time_text.substr(0, time_text.find_first_of("T "));
}

// The words of a text split at Unicode White_Space.
std::vector<std::string_view> words_of(std::string_view text) {
    // The words are views into the given text, which must outlive them.
    std::vector<std::string_view> words;
    // npos means no word is open; otherwise this is the byte where the current word began.
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        const work_notes::Decoded d = work_notes::decode_at(text, i);
        const bool space = work_notes::is_white_space(d.c);
        if (space && start != std::string_view::npos) {
            words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        // Steps by the decoded length, so a multi-byte character is never cut in two.
        i += d.length;
    }
    // A word that runs to the end of the text has no space after it to close it.
    if (start != std::string_view::npos)
        words.push_back(text.substr(start));
    return words;
}

// Skips anything before the first letter and stops at the next non-letter, so "- no, keep it"
// gives "no". A text without letters gives an empty string.
std::string first_alphabetic_run(std::string_view text) {
    std::string run;
    for (std::size_t i = 0; i < text.size();) {
        const work_notes::Decoded d = work_notes::decode_at(text, i);
        if (u_hasBinaryProperty(static_cast<UChar32>(d.c), UCHAR_ALPHABETIC)) {
            run.append(text.substr(i, d.length));
        } else if (!run.empty()) {
            break;
        }
        i += d.length;
    }
    return run;
}

// A phrase counts anywhere, a single word only at the start: "wait, use the old one" is steering,
// "please wait" is not.
bool is_steering(std::string_view trimmed) {
    const std::string lowered = work_notes::to_lower(trimmed);
    for (std::string_view phrase : kSteeringPhrases)
        if (lowered.find(phrase) != std::string::npos)
            return true;
    const std::string first = first_alphabetic_run(lowered);
    return std::find(std::begin(kSteeringFirstWords), std::end(kSteeringFirstWords), first) !=
           std::end(kSteeringFirstWords);
}

// Succeeds only if all the digits are there. On failure the value may be unset or half read, so
// callers use it only after true.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
    if (pos + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 in the Gregorian calendar, negative before it. Years are counted from
// March, which puts the leap day last. For 1970-01-01 the year becomes 1969, era 4, year of era
// 369, day of year 306 and day of era 135080; 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted by 399 to round down: year -1
    // belongs to era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, the fraction gives the days before each month: 0 for March, 31 for
    // April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

// RFC 3339 "YYYY-MM-DD(T|t| )HH:MM:SS[.frac](Z|z|+HH:MM|-HH:MM)" as Unix seconds.
std::optional<std::int64_t> parse_rfc3339_instant(std::string_view text) {
    int year, month, day, hour, minute, second;
    // The length test comes before the first direct index; the fixed part ends at byte 18, so 19
    // bytes cover every position read here.
    if (!read_digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
        !read_digits(text, 5, 2, month) || text[7] != '-' || !read_digits(text, 8, 2, day) ||
        (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
        !read_digits(text, 11, 2, hour) || text[13] != ':' || !read_digits(text, 14, 2, minute) ||
        text[16] != ':' || !read_digits(text, 17, 2, second))
        return std::nullopt;
    // Second 60 is let through for leap seconds and counted as 59 in the final sum.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::size_t pos = 19;
    // A fraction needs at least one digit after the point; its value is dropped because the result
    // is in whole seconds.
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t digits_start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
            ++pos;
        if (pos == digits_start)
            return std::nullopt;
    }
    if (pos >= text.size())
        return std::nullopt;
    int offset = 0;
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        int oh, om;
        // read_digits checks its own range, but the colon is indexed directly and needs the length
        // test before it.
        if (!read_digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !read_digits(text, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // Signed seconds east of UTC, subtracted at the end: "10:00:00+02:00" has offset 7200 and
        // becomes 08:00 UTC.
        offset = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Text left over after the zone makes the whole timestamp invalid.
    if (pos != text.size())
        return std::nullopt;
    const std::int64_t days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return days * 86'400 + hour * 3600 + minute * 60 + std::min(second, 59) - offset;
}

// The first matching test wins, so the order matters: an average of 45 words with 50 percent
// steering is a Frame-Setter, not a Course-Corrector. Under three prompts the other figures are
// ignored.
const Archetype& archetype_of(std::uint32_t prompts, std::uint32_t avg_words,
                              std::uint32_t steering) {
    if (prompts < 3)
        return kJustStarted;
    if (avg_words >= 40)
        return kFrameSetter;
    if (steering >= 30)
        return kCourseCorrector;
    if (avg_words >= 13)
        return kAllRounder;
    return kDelegator;
}

// The lower limit here is 11 words, while archetype_of uses 13, so an average of 12 with little
// steering is "Balanced" and still a Delegator.
std::string_view working_style_of(std::uint32_t prompts, std::uint32_t avg_words) {
    if (prompts < 3)
        return "Finding your rhythm";
    if (avg_words < 11)
        return "Quick and trusting";
    if (avg_words < 40)
        return "Balanced";
    return "A thinking partner";
}

}  // namespace

// A complete timestamp is converted to the machine's local hour. Anything else falls back to the
// two characters after the first "T", taken as written with no zone applied: "2025-03-04T10:00"
// gives 10.
std::optional<std::uint32_t> hour_of(std::string_view time_text) {
    if (const auto instant = parse_rfc3339_instant(time_text)) {
        const std::time_t t = static_cast<std::time_t>(*instant);
        std::tm local{};
        // Fills the caller's own struct, not a shared static one, and returns null when the time
        // cannot be represented.
        if (localtime_r(&t, &local))
            return static_cast<std::uint32_t>(local.tm_hour);
        return std::nullopt;
    }
    const auto t = time_text.find('T');
    // The subtraction cannot wrap, because a found "T" lies inside the text.
    if (t == std::string_view::npos || time_text.size() - t - 1 < 2)
        return std::nullopt;
    const char a = time_text[t + 1];
    const char b = time_text[t + 2];
    int value;
    // A plus sign may stand in for the first digit: "T+7" gives 7, whereas "T7:" gives nothing.
    if (a == '+' && b >= '0' && b <= '9')
        value = b - '0';
    else if (a >= '0' && a <= '9' && b >= '0' && b <= '9')
        value = (a - '0') * 10 + (b - '0');
    else
        return std::nullopt;
    // Keeps the result below 24, which fluency_profile relies on when it indexes its 24 hour
    // counters.
    if (value >= 24)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// The set removes repeats and leaves the names in byte order.
std::vector<std::string> distinct_tools(const std::vector<ingestion::FluencySignal>& signals) {
    std::set<std::string> tools;
    for (const ingestion::FluencySignal& s : signals)
        if (!s.tool_name.empty())
            tools.insert(s.tool_name);
    return {tools.begin(), tools.end()};
}

std::vector<ingestion::FluencySignal> keep_selected_tools(
    std::vector<ingestion::FluencySignal> signals, const std::optional<std::vector<std::string>>& tools) {
    // No list and an empty list both mean no filter, so an empty selection keeps everything.
    if (!tools || tools->empty())
        return signals;
    std::erase_if(signals, [&](const ingestion::FluencySignal& s) {
        return std::find(tools->begin(), tools->end(), s.tool_name) == tools->end();
    });
    return signals;
}

// Takes the records by value because it reorders them. The averages and percentages must be ready
// before the archetype and working style are chosen from them.
FluencyScan fluency_profile(std::vector<ingestion::FluencySignal> records) {
    // Newest first by comparing the timestamp text, with undated records last and ties left in
    // input order. The second pass needs this order to settle equally short prompts.
    std::stable_sort(records.begin(), records.end(),
                     [](const ingestion::FluencySignal& a, const ingestion::FluencySignal& b) {
                         if (!a.time_text || !b.time_text)
                             return a.time_text.has_value() && !b.time_text.has_value();
                         return *a.time_text > *b.time_text;
                     });
    FluencyScan scan;
    std::set<std::string> tools, sessions, dates, paths;
    // "diffs" counts commit records and "raw" all other kinds, including prompts whose text turns
    // out to be missing or blank.
    std::uint64_t raw = 0, diffs = 0;
    std::array<std::uint64_t, 24> hours{};
    for (const ingestion::FluencySignal& r : records) {
        if (!r.tool_name.empty())
            tools.insert(r.tool_name);
        if (r.session_label)
            sessions.insert(*r.session_label);
        if (r.time_text) {
            std::string date(date_part(*r.time_text));
            // Dates are compared as text, which matches calendar order for the year-month-day
            // form.
            if (!scan.period_start || date < *scan.period_start)
                scan.period_start = date;
            if (!scan.period_end || date > *scan.period_end)
                scan.period_end = date;
            // Moves the date away, so it must stay after both period comparisons.
            dates.insert(std::move(date));
            if (const auto hour = hour_of(*r.time_text))
                ++hours[*hour];
        }
        if (r.touched_path)
            paths.insert(*r.touched_path);
        (r.signal_kind == ingestion::SignalKind::commit ? diffs : raw) += 1;
    }

    // The second pass counts commits and looks at prompt text; prompts that are blank after
    // trimming are left out of the averages.
    std::uint64_t prompts = 0, words = 0, steering = 0, commits = 0;
    std::size_t cryptic_chars = 0;
    for (const ingestion::FluencySignal& r : records) {
        if (r.signal_kind == ingestion::SignalKind::commit) {
            ++commits;
            continue;
        }
        if (r.signal_kind != ingestion::SignalKind::prompt || !r.excerpt)
            continue;
        const std::string_view trimmed = base::trim_white_space(*r.excerpt);
        if (trimmed.empty())
            continue;
        ++prompts;
        const auto prompt_words = words_of(trimmed);
        const std::uint64_t n = prompt_words.size();
        // Tests for overflow before adding and stays at the maximum if the sum would not fit.
        words = words > std::numeric_limits<std::uint64_t>::max() - n
                    ? std::numeric_limits<std::uint64_t>::max()
                    : words + n;
        if (is_steering(trimmed))
            ++steering;
        const std::size_t chars = base::char_count(trimmed);
        // Picks the shortest prompt of 3 to 40 characters, measured after trimming but before
        // inner white space is folded. The strict comparison keeps the earlier of two equal
        // lengths, which is the newer one after the sort.
        if (chars >= 3 && chars <= 40 && (!scan.cryptic_prompt || chars < cryptic_chars)) {
            std::string collapsed;
            for (std::string_view w : prompt_words) {
                if (!collapsed.empty())
                    collapsed += ' ';
                collapsed += w;
            }
            // This text is quoted in the result, so it goes through the scrubber first. If nothing
            // remains, the current choice and its length stand and a later, longer prompt can
            // still be picked.
            std::string scrubbed = work_notes::scrub_secrets(collapsed);
            if (!scrubbed.empty()) {
                scan.cryptic_prompt = std::move(scrubbed);
                cryptic_chars = chars;
            }
        }
    }

    FluencyProfile& profile = scan.profile;
    const std::uint64_t session_count = sessions.size();
    // Whole-number division rounds down: 25 words over 2 prompts give 12.
    profile.avg_prompt_words = prompts == 0 ? 0 : clamp_count(words / prompts);
    // Sessions are the distinct labels seen, so records without a label can leave this at zero,
    // and the ratio is then 0.
    profile.prompts_per_session =
        prompts == 0 || session_count == 0
            ? 0.0
            : static_cast<double>(prompts) / static_cast<double>(session_count);
    // Rounds to the nearest percent, halves upwards, without floating point: 1 of 8 gives 208 / 16
    // = 13, and 2 of 3 gives 403 / 6 = 67.
    profile.steering_pct =
        prompts == 0 ? 0 : clamp_count((200 * steering + prompts) / (2 * prompts));
    // Ties go to the later hour: with equal counts at 9 and 14 the peak is 14.
    std::size_t peak = 0;
    for (std::size_t h = 1; h < hours.size(); ++h)
        if (hours[h] >= hours[peak])
            peak = h;
    // When no record had a usable hour the loop ends on 23 with a count of zero; this test keeps
    // that from being reported as a peak.
    if (hours[peak] > 0) {
        profile.peak_hour = static_cast<std::uint32_t>(peak);
        // The night wraps past midnight, so 22, 23 and 0 to 4 qualify.
        profile.night_owl = peak >= 22 || peak <= 4;
    }
    profile.commit_count = clamp_count(commits);
    const std::uint32_t prompt_count = clamp_count(prompts);
    // Works on the rounded figures: 59 steering prompts of 200 are 29.5 percent, become 30 and
    // reach the Course-Corrector limit.
    const Archetype& archetype =
        archetype_of(prompt_count, profile.avg_prompt_words, profile.steering_pct);
    profile.archetype = archetype.name;
    profile.archetype_blurb = archetype.blurb;
    profile.muscle = archetype.muscle;
    profile.working_style = working_style_of(prompt_count, profile.avg_prompt_words);

    scan.tools.assign(tools.begin(), tools.end());
    scan.sessions_count = clamp_count(session_count);
    scan.active_days = clamp_count(dates.size());
    scan.prompt_count = prompt_count;
    scan.raw_messages = clamp_count(raw);
    scan.source_files = clamp_count(paths.size());
    scan.code_diffs = clamp_count(diffs);
    return scan;
}

// The ordered JSON type writes keys in the order they are added, so moving a statement changes the
// output.
nlohmann::ordered_json fluency_scan_json(const FluencyScan& scan) {
    using json = nlohmann::ordered_json;
    const FluencyProfile& p = scan.profile;
    // Keys that are left out when absent go in their places as the value is built.
    json profile = {{"avg_prompt_words", p.avg_prompt_words},
                    {"prompts_per_session", p.prompts_per_session},
                    {"steering_pct", p.steering_pct}};
    if (p.peak_hour)
        profile["peak_hour"] = *p.peak_hour;
    profile["night_owl"] = p.night_owl;
    profile["commit_count"] = p.commit_count;
    profile["archetype"] = p.archetype;
    profile["archetype_blurb"] = p.archetype_blurb;
    profile["working_style"] = p.working_style;
    profile["muscle"] = p.muscle;

    // Has no quoted prompt: that text goes into the insights only, which keeps it out of the
    // uploaded part.
    json aggregate = json::object();
    if (scan.period_start)
        aggregate["period_start"] = *scan.period_start;
    if (scan.period_end)
        aggregate["period_end"] = *scan.period_end;
    aggregate["tools"] = scan.tools;
    aggregate["sessions_count"] = scan.sessions_count;
    aggregate["active_days"] = scan.active_days;
    aggregate["profile"] = profile;

    json insights = {{"archetype", p.archetype},
                     {"archetype_blurb", p.archetype_blurb},
                     {"working_style", p.working_style},
                     {"muscle", p.muscle},
                     {"prompt_count", scan.prompt_count},
                     {"avg_prompt_words", p.avg_prompt_words},
                     {"prompts_per_session", p.prompts_per_session},
                     {"steering_pct", p.steering_pct}};
    if (scan.cryptic_prompt)
        insights["cryptic_prompt"] = *scan.cryptic_prompt;
    if (p.peak_hour)
        insights["peak_hour"] = *p.peak_hour;
    insights["night_owl"] = p.night_owl;
    insights["commit_count"] = p.commit_count;

    // The aggregate and insights are moved in here, so they must be complete by this point and not
    // be used afterwards.
    json answer = {{"aggregate", std::move(aggregate)},
                   {"withheld",
                    {{"raw_messages", scan.raw_messages},
                     {"source_files", scan.source_files},
                     {"code_diffs", scan.code_diffs}}},
                   {"insights", std::move(insights)},
                   {"available_tools", scan.available_tools}};
    // Beside the aggregate, never in it: only the aggregate is uploaded.
    if (scan.cut_short)
        answer["cut_short"] = true;
    // The key appears only when a source was skipped; readers must treat its absence as none.
    if (!scan.skipped.empty()) {
        json skipped = json::array();
        for (const ingestion::SkippedSource& source : scan.skipped)
            skipped.push_back({{"tool", source.tool_name}, {"reason", source.reason}});
        answer["skipped"] = std::move(skipped);
    }
    return answer;
}

FluencyScan run_fluency_scan(std::optional<std::int64_t> days,
                             const std::optional<std::vector<std::string>>& tools,
                             const ingestion::FluencyScanEnv& env) {
    // Defaults to 30 days and forces the rest into range: 0 becomes 1, and 1000 becomes 365.
    const std::int64_t period = std::clamp<std::int64_t>(days.value_or(30), 1, 365);
    ingestion::ScanReport report;
    std::vector<ingestion::FluencySignal> signals = ingestion::scan_ai_signals(period, env, &report);
    // Must run before the signals are moved and filtered below, so that the list also names tools
    // the selection leaves out.
    std::vector<std::string> available = distinct_tools(signals);
    FluencyScan scan = fluency_profile(keep_selected_tools(std::move(signals), tools));
    scan.available_tools = std::move(available);
    // fluency_profile sees only the signals, so what the collector reported is added to its result
    // here.
    scan.cut_short = report.cut_short;
    scan.skipped = std::move(report.skipped);
    return scan;
}

}  // namespace kivo::processing
