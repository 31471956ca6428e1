/*
 * Supplies the small services that the server and the hook both use: diagnostic lines, folder
 * lookups and time. The folder functions pass straight on to the shared base and stories code, so
 * the paths agree with the desktop program's. Time flows one way, from the clock through
 * now_unix_secs to utc_timestamp_of, and both clamp times before 1970 to 0.
 */
#include "companion/context.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "desktop/stories/story_switches.h"

namespace kivo::companion {

// The line is put together first, newline included, so that it normally goes out in one write; the
// loop covers partial writes and signals.
void StderrLog::log_line(std::string_view message) {
    std::string line = fmt::format("{}: {}\n", kProgramName, message);
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<Path> companion_data_folder() { return base::shared_data_folder(); }

std::optional<Path> current_working_folder() {
    std::error_code ec;
    // The error_code form reports a deleted or unreadable folder without throwing.
    Path folder = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return folder;
}

std::optional<OwnerIds> read_sources_gate(const Path& data_folder) {
    return stories::read_sources_flag(data_folder);
}

Path work_notes_folder(const Path& data_folder, const OwnerIds& ids) {
    return base::work_notes_dir(ids, data_folder);
}

Path seed_queue_dir(const Path& data_folder, const OwnerIds& ids) {
    return base::story_seeds_dir(ids, data_folder);
}

std::string utc_timestamp_of(std::int64_t unix_seconds) {
    if (unix_seconds < 0) unix_seconds = 0;
    const std::int64_t days = unix_seconds / 86'400;
    const std::int64_t second_of_day = unix_seconds % 86'400;
    // Days to a proleptic Gregorian date (days-from-civil inverted, with 400-year eras).
    const std::int64_t z = days + 719'468;
    // Adding 719,468 moves day 0 to 1 March of year 0, and an era is 400 years or 146,097 days.
    // For 1,709,164,800 seconds: days 19,782, z 739,250, era 5, day_of_era 8,765.
    const std::int64_t era = z / 146'097;
    const std::int64_t day_of_era = z - era * 146'097;
    // The corrections take out leap days before dividing by 365. In the example (8,765 - 6) / 365
    // gives 23, and day_of_year is 8,765 - 8,400 = 365.
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March as 0, which puts the leap day at the very end of the year. Here mp
    // is 11, so the day is 29 and the month 2; January and February belong to the next calendar
    // year, giving 23 + 2,000 + 1 = 2024.
    const std::int64_t mp = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, second_of_day / 3600,
                       second_of_day / 60 % 60, second_of_day % 60);
}

std::string utc_timestamp(const platform::Clock& clock) {
    return utc_timestamp_of(static_cast<std::int64_t>(now_unix_secs(clock)));
}

std::uint64_t now_unix_secs(const platform::Clock& clock) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    // The clamp must come before the cast, or a negative time would turn into a huge unsigned one.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace kivo::companion
