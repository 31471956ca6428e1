/*
 * Turns the hook's records into JSON text and back, and keeps a small text log. Loading runs from
 * the size-capped file bytes through the strict parser into an Asked value; saving runs from an
 * Asked value through its compact text into an atomic write. Loading, pruning and saving take no
 * lock themselves, so a caller that changes the records has to hold asked.lock from load to save,
 * or a concurrent run's change is lost. The two lock functions use the same file and differ only
 * in whether they wait. The log stands apart from that lock and is appended to directly.
 */
#include "companion/hook_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strict_json.h"

namespace kivo::companion {
namespace {

using nlohmann::json;

constexpr std::int64_t kEntryLife = 31'536'000;   // 365 days after asked_at
constexpr std::int64_t kCheckLife = 86'400;       // a day after a gh check alone
constexpr std::int64_t kTicketLife = 7'200;       // two hours
constexpr std::size_t kMaxEntries = 4'000;
constexpr std::size_t kMaxTickets = 64;

// Takes only JSON integers that fit a signed 64-bit value. 9223372036854775808 is one past the
// maximum and is refused here instead of wrapping to a negative time; 1.0 is a float and is
// refused too.
bool read_i64(const json& value, std::int64_t& into) {
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        into = static_cast<std::int64_t>(value.get<std::uint64_t>());
        return true;
    }
    // is_number_integer() is also true for unsigned values, so the range test above has to come
    // first.
    if (value.is_number_integer()) {
        into = value.get<std::int64_t>();
        return true;
    }
    return false;
}

// Absent and null both succeed and leave the field unset. A present value of another type fails,
// which makes parse_asked refuse the whole text.
bool read_optional_i64(const json& object, const char* name, std::optional<std::int64_t>& into) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return true;
    std::int64_t value = 0;
    if (!read_i64(*it, value)) return false;
    into = value;
    return true;
}

// `required` governs absence only: an optional member that is present but not a string, null
// included, still fails.
bool read_text(const json& object, const char* name, std::string& into, bool required) {
    auto it = object.find(name);
    if (it == object.end()) return !required;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
}

}  // namespace

std::string cwd_key_text(std::string_view folder) {
    while (folder.ends_with('/')) folder.remove_suffix(1);
    // The root folder "/" loses its only slash and gives just "cwd:".
    return "cwd:" + std::string(folder);
}

std::string asked_json_text(const Asked& asked) {
    // Made an explicit object, since a default-constructed value would print as null when there
    // are no keys.
    nlohmann::ordered_json keys = nlohmann::ordered_json::object();
    for (const auto& [key, entry] : asked.keys) {
        nlohmann::ordered_json value = nlohmann::ordered_json::object();
        // Unset times are left out rather than written as null, so an entry with neither becomes
        // {}.
        if (entry.asked_at) value["asked_at"] = *entry.asked_at;
        if (entry.last_pr_check_at) value["last_pr_check_at"] = *entry.last_pr_check_at;
        keys[key] = std::move(value);
    }
    nlohmann::ordered_json tickets = nlohmann::ordered_json::array();
    for (const Ticket& ticket : asked.tickets) {
        nlohmann::ordered_json value;
        value["cwd"] = ticket.cwd;
        value["work"] = ticket.work;
        value["story_key"] = ticket.story_key;
        value["pr_number"] = ticket.pr_number;
        value["asked_at"] = ticket.asked_at;
        tickets.push_back(std::move(value));
    }
    nlohmann::ordered_json out;
    out["keys"] = std::move(keys);
    out["tickets"] = std::move(tickets);
    // The replace handler turns invalid UTF-8 into U+FFFD; with the default handler dump() would
    // throw.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// All or nothing: one bad entry or ticket rejects the whole text. Unknown members are ignored, and
// a missing "keys" or "tickets" leaves that part empty.
std::optional<Asked> parse_asked(std::string_view text) {
    auto parsed = base::parse_strict_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Asked asked;
    if (auto keys = parsed->find("keys"); keys != parsed->end()) {
        if (!keys->is_object()) return std::nullopt;
        for (const auto& [key, value] : keys->items()) {
            if (!value.is_object()) return std::nullopt;
            AskedEntry entry;
            if (!read_optional_i64(value, "asked_at", entry.asked_at) ||
                !read_optional_i64(value, "last_pr_check_at", entry.last_pr_check_at))
                return std::nullopt;
            asked.keys.emplace(key, entry);
        }
    }
    if (auto tickets = parsed->find("tickets"); tickets != parsed->end()) {
        if (!tickets->is_array()) return std::nullopt;
        for (const json& value : *tickets) {
            if (!value.is_object()) return std::nullopt;
            Ticket ticket;
            auto number = value.find("pr_number");
            auto asked_at = value.find("asked_at");
            // The end() tests must stay ahead of the dereferences in this condition. Only "work"
            // may be missing and then stays empty, while a "pr_number" of -1 is refused because it
            // is not unsigned.
            if (!read_text(value, "cwd", ticket.cwd, true) || !read_text(value, "work", ticket.work, false) ||
                !read_text(value, "story_key", ticket.story_key, true) || number == value.end() ||
                !number->is_number_unsigned() || asked_at == value.end() || !read_i64(*asked_at, ticket.asked_at))
                return std::nullopt;
            ticket.pr_number = number->get<std::uint64_t>();
            asked.tickets.push_back(std::move(ticket));
        }
    }
    return asked;
}

// A caller cannot tell damage from a first run, and its next successful save replaces the damaged
// content.
Asked load_asked(const base::Path& work_notes_folder) {
    auto bytes = base::read_small_file(work_notes_folder / "asked.json", kAskedFileCap);
    if (!bytes) return {};
    return parse_asked(*bytes).value_or(Asked{});
}

std::expected<void, base::IoError> save_asked(const base::Path& work_notes_folder, const Asked& asked) {
    return base::write_atomic(work_notes_folder / "asked.json", asked_json_text(asked));
}

std::expected<base::FileLock, base::IoError> lock_asked(const base::Path& work_notes_folder) {
    return base::FileLock::try_acquire(work_notes_folder / "asked.lock");
}

std::expected<base::FileLock, base::IoError> lock_asked_waiting(const base::Path& work_notes_folder) {
    return base::FileLock::acquire(work_notes_folder / "asked.lock");
}

void prune_asked(Asked& asked, std::int64_t now) {
    // An entry with asked_at is judged by that time alone, whatever its last check says. One with
    // only a check lives a day, and one with neither goes at once. The comparisons are strict, so
    // an age of exactly 86,400 seconds stays, as does a time in the future, whose age is negative.
    std::erase_if(asked.keys, [now](const auto& item) {
        const AskedEntry& entry = item.second;
        if (entry.asked_at) return now - *entry.asked_at > kEntryLife;
        return !entry.last_pr_check_at || now - *entry.last_pr_check_at > kCheckLife;
    });
    if (asked.keys.size() > kMaxEntries) {
        // Dropping the oldest one at a time (ties: first in key order) drops exactly these.
        std::vector<std::pair<std::int64_t, std::string>> ages;
        for (const auto& [key, entry] : asked.keys)
            ages.emplace_back(entry.asked_at.value_or(entry.last_pr_check_at.value_or(0)), key);
        std::sort(ages.begin(), ages.end());
        const std::size_t excess = asked.keys.size() - kMaxEntries;
        for (std::size_t i = 0; i < excess; ++i) asked.keys.erase(ages[i].second);
    }
    std::erase_if(asked.tickets, [now](const Ticket& ticket) { return now - ticket.asked_at > kTicketLife; });
    // Relies on new tickets being added at the end: with 70 tickets the first 6 go and the newest
    // 64 stay.
    if (asked.tickets.size() > kMaxTickets)
        asked.tickets.erase(asked.tickets.begin(),
                            asked.tickets.begin() + static_cast<std::ptrdiff_t>(asked.tickets.size() - kMaxTickets));
}

void append_hook_log(const base::Path& data_folder, std::string_view timestamp, std::string_view message) {
    const base::Path path = data_folder / "stories-hook.log";
    struct stat info {};
    // lstat looks at a link itself, so a linked log is removed and its target is left alone. A log
    // of exactly 65,536 bytes is not yet over the cap and still takes one more line.
    if (::lstat(path.c_str(), &info) == 0 &&
        (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode) || static_cast<std::size_t>(info.st_size) > kHookLogCap))
        ::unlink(path.c_str());  // one file or link, never recursive; a folder simply stays
    const auto opened = base::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT);
    if (!opened) return;  // a FIFO or device in its place is never waited on
    const int fd = *opened;
    std::string line;
    line.reserve(timestamp.size() + message.size() + 2);
    line.append(timestamp).append(" ").append(message).append("\n");
    std::string_view rest = line;
    // write may take only part of the line, so the loop goes on with the rest. An interrupted call
    // is repeated; another error or a zero result ends the loop and can leave a cut line.
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

}  // namespace kivo::companion
