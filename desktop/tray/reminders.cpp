/*
 * Keeps the map from reminder id to the time it fired, so a restart inside the due window does not
 * notify again, and tests whether a reminder is due. Loading and pruning drop entries older than
 * kFiredKeepMs; writing replaces the whole file through a temporary one. Saturating arithmetic
 * keeps times near the ends of the 64-bit range from overflowing.
 */
#include "desktop/tray/reminders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/durable_file.h"
#include "base/files.h"
#include "desktop/tray/text_limits.h"

namespace kivo::tray {

namespace {
// The fired-reminders file holds one entry per reminder of the last day: far below this.
constexpr std::size_t kFiredFileCap = 16 * 1024 * 1024;
}  // namespace

// An unreadable file, bad JSON or a single unusable entry yields an empty map; the caller is not
// told which.
FiredMap load_fired(const std::filesystem::path& path, std::int64_t now_ms) {
    // Read without waiting on a FIFO or device in the file's place.
    auto text = base::read_small_file(path, kFiredFileCap, /*follow_links=*/true);
    if (!text)
        return {};
    auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    // Failed parsing gives a discarded value, which is no object, so this test covers it too.
    if (!parsed.is_object())
        return {};
    FiredMap fired;
    for (const auto& [id, at] : parsed.items()) {
        // Asked first because is_number_integer is also true for unsigned values; 2^63 would turn
        // negative in the cast below.
        if (at.is_number_unsigned()) {
            auto n = at.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return {};
            fired[id] = static_cast<std::int64_t>(n);
        } else if (at.is_number_integer()) {
            fired[id] = at.get<std::int64_t>();
        } else {
            return {};
        }
    }
    prune_fired(fired, now_ms);
    return fired;
}

std::expected<void, std::string> write_fired(const std::filesystem::path& path,
                                             const FiredMap& fired) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [id, at] : fired)
        object[id] = at;
    const std::string text = object.dump();

    std::filesystem::path temporary = path;
    // Next to the target, so the rename stays in one folder; O_TRUNC below clears what an earlier
    // run left.
    temporary += ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(std::string("Couldn't write the fired reminders: ") +
                               std::strerror(errno));
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved because close and unlink may change errno.
            int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return std::unexpected(std::string("Couldn't write the fired reminders: ") +
                                   std::strerror(error));
        }
        written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so the final name does not point at data still unwritten; close
    // runs even after a failed fsync, and the first error is reported.
    int error = ::fsync(fd) != 0 ? errno : 0;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return std::unexpected(std::string("Couldn't write the fired reminders: ") +
                               std::strerror(error));
    }
    if (auto renamed = base::rename_durably(temporary, path); !renamed) {
        ::unlink(temporary.c_str());
        return std::unexpected("Couldn't write the fired reminders: " + renamed.error().message);
    }
    return {};
}

void prune_fired(FiredMap& fired, std::int64_t now_ms) {
    const std::int64_t oldest = saturating_sub(now_ms, kFiredKeepMs);
    // An entry exactly kFiredKeepMs old stays.
    std::erase_if(fired, [oldest](const auto& entry) { return entry.second < oldest; });
}

// Both ends count: with a 60,000 ms window, a start at 300,000 is due from 240,000 to 360,000.
bool is_due(const MeetingReminder& reminder, std::int64_t now_ms) {
    return saturating_sub(reminder.starts_at_ms, kDueWindowMs) <= now_ms &&
           now_ms <= saturating_add(reminder.starts_at_ms, kDueWindowMs);
}

}  // namespace kivo::tray
