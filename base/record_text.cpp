/*
 * Converts between Unix seconds and UTC date texts, and shortens texts by characters instead of
 * bytes. Both time directions rest on a pair of inverse day-count functions that use years
 * starting in March, so the leap day comes last in its year. clip_words folds white space first
 * and then leaves the cutting to clip_chars.
 */
#include "base/record_text.h"

#include <cstdio>
#include <limits>

#include "base/unicode_text.h"

namespace kivo::base {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// Days since 1970-01-01 to a civil date (proleptic Gregorian), for any 64-bit day count that a
// second count can give.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 from 1970-01-01 to 0000-03-01, the start of a 400-year era of 146097 days.
    z += 719468;
    // Division truncates towards zero, so negative counts are shifted first to round down: -1
    // gives era -1, not 0.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Day 306 of such a year gives mp 10, which becomes month 1, day
    // 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so the civil year is one higher.
    y += m <= 2;
}

// The inverse of civil_from_days. 1970-01-01 becomes year 1969 of the March count, era 4, day
// 135080 of the era, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::string format_utc_timestamp(std::int64_t secs) {
    std::int64_t days = secs / 86400;
    std::int64_t rest = secs % 86400;
    // Keeps the time of day in 0 to 86399 before 1970: -1 becomes day -1 and second 86399, so
    // 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<long long>(year), month, day, static_cast<int>(rest / 3600),
                  static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return buffer;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
    auto digits = [&](std::size_t pos, std::size_t count) -> std::optional<unsigned> {
        if (pos + count > t.size())
            return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = pos; i < pos + count; ++i) {
            if (t[i] < '0' || t[i] > '9')
                return std::nullopt;
            value = value * 10 + static_cast<unsigned>(t[i] - '0');
        }
        return value;
    };
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
         minute = digits(14, 2), second = digits(17, 2);
    // The digit checks come first: once the seconds at 17 and 18 were read, the text has at least
    // 19 characters and the separators can be indexed.
    if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' ||
        (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    // February allows 29 here; the leap year test below narrows it.
    static constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Second 60 is accepted for leap seconds and counted as 59 in the result.
    if (*month < 1 || *month > 12 || *day < 1 || *day > kMonthDays[*month - 1] || *hour > 23 ||
        *minute > 59 || *second > 60)
        return std::nullopt;
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*month == 2 && *day == 29 && !leap)
        return std::nullopt;
    std::size_t pos = 19;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        // The fraction is checked for digits but dropped, so 30.9 seconds count as 30.
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9')
            ++pos;
        if (pos == start)
            return std::nullopt;
    }
    std::int64_t offset = 0;
    if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
        ++pos;
    } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
        auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
        if (!oh || !om || pos + 3 >= t.size() || t[pos + 3] != ':' || *oh > 23 || *om > 59)
            return std::nullopt;
        offset = (t[pos] == '+' ? 1 : -1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != t.size())
        return std::nullopt;
    const std::int64_t days = days_from_civil(*year, *month, *day);
    // The offset is subtracted to reach UTC: 09:30 at +02:00 is 07:30Z.
    return days * 86400 + *hour * 3600 + *minute * 60 + std::min(*second, 59u) - offset;
}

std::string clip_chars(std::string_view text, std::size_t limit) {
    if (char_count(text) <= limit)
        return std::string(text);
    // The ellipsis takes one place of the limit: "abcdefg" at 5 becomes "abcd…". The test for 0
    // keeps limit - 1 from wrapping.
    return std::string(first_chars(text, limit == 0 ? 0 : limit - 1)) +
           std::string(kEllipsis);
}

std::string clip_words(std::string_view text, std::size_t limit) {
    std::string folded;
    folded.reserve(text.size());
    bool pending_blank = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, len] = decode_at(text, i);
        if (is_unicode_white_space(cp)) {
            // A blank is only remembered here and written before the next visible character, so
            // leading and trailing white space never reaches the result.
            pending_blank = !folded.empty();
        } else {
            if (pending_blank)
                folded.push_back(' ');
            pending_blank = false;
            folded.append(text.substr(i, len));
        }
        i += len;
    }
    return clip_chars(folded, limit);
}

}  // namespace kivo::base
