/*
 * Creates, counts, saves and lists seed files, with the file name as the only record of a seed's
 * id. Saving checks the seed first, then takes the sources lock and keeps it while it reads the
 * flag, prepares the folders, counts the queue and writes. Reading takes no lock and trusts
 * nothing it finds: name, size and content are checked again for each entry. Counting looks only
 * at name and file type, so a file with bad content takes up a place in the queue yet is missing
 * from the list.
 */
#include "desktop/stories/seed_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <openssl/rand.h>

#include "desktop/stories/story_switches.h"

namespace kivo::stories {
namespace {

// The digits stand in ascending byte order, so comparing two ids as strings compares their values.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Uses lstat so that a link whose target is missing still counts as a taken name.
bool exists_no_follow(const base::Path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::array<std::uint8_t, 10> random_bytes() {
    std::array<std::uint8_t, 10> bytes{};
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::size_t filled = 0;
        while (filled < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
            // A signal may interrupt the read before any byte arrives; that is retried. End of
            // file or another error leaves the loop, and OpenSSL is then asked for all ten bytes.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            filled += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (filled == bytes.size()) return bytes;
    }
    RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

}  // namespace

std::string seed_id_from_parts(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& random) {
    // V = t·2^80 + R as a 128-bit number; character k holds bits 125-5k .. 121-5k.
    unsigned __int128 value = static_cast<unsigned __int128>(unix_ms & 0xFFFF'FFFF'FFFFULL) << 80;
    // Big-endian: random[0] is shifted by 72 bits and random[9] by 0.
    for (std::size_t i = 0; i < random.size(); ++i)
        value |= static_cast<unsigned __int128>(random[i]) << (8 * (random.size() - 1 - i));
    std::string id(26, '0');
    // 26 digits of 5 bits make 130, two more than the value has, so the first digit carries only
    // the top 3 bits and is at most "7". Digit 9 is shifted by 80, so digits 0 to 9 hold exactly
    // the time and the other 16 the randomness.
    for (int k = 0; k < 26; ++k) id[static_cast<std::size_t>(k)] = kCrockford[(value >> (125 - 5 * k)) & 31];
    return id;
}

std::string new_seed_id() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which is taken as 0 rather than wrapped to a
    // huge time.
    return seed_id_from_parts(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), random_bytes());
}

bool is_seed_file_name(std::string_view name) {
    return name.size() == 31 && name.ends_with(".json") && base::is_ulid_text(name.substr(0, 26));
}

// Does not check the name: without the ".json" ending it comes back whole.
std::string seed_id_from_file_name(std::string_view name) {
    if (name.ends_with(".json")) name.remove_suffix(5);
    return std::string(name);
}

std::expected<std::size_t, base::IoError> count_queued_seeds(const base::Path& queue_folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(queue_folder, ec);
    if (ec == std::errc::no_such_file_or_directory) return 0;
    if (ec) return std::unexpected(base::io_error_from_errno(ec.value()));
    std::size_t count = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(base::io_error_from_errno(ec.value()));
        if (!is_seed_file_name(it->path().filename().native())) continue;
        // The listing's own type, links not followed.
        const auto status = it->symlink_status(ec);
        if (ec) return std::unexpected(base::io_error_from_errno(ec.value()));
        if (std::filesystem::is_regular_file(status)) ++count;
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and its error
    // is seen only here. Without this check a partial count would pass for a full one.
    if (ec) return std::unexpected(base::io_error_from_errno(ec.value()));
    return count;
}

SaveSeedResult save_seed(const base::Path& data_folder, const base::OwnerIds& ids, const Seed& seed) {
    if (auto valid = validate_seed(seed); !valid) return valid.error();
    const std::string text = seed_json_text(seed);
    if (text.size() > kSeedJsonLimit) return SeedError{SeedError::Kind::TooLarge, {}, 0};

    auto lock = lock_story_sources(data_folder);
    if (!lock) return lock.error();
    // Read under the lock and before any folder is made, so a refused account leaves nothing on
    // disk. The ids must match exactly, letter case included.
    const auto flag = read_sources_flag(data_folder);
    if (!flag || *flag != ids) return SeedsOff{};

    const base::Path seeds_root = data_folder / "story-seeds";
    // Goes from the top down, since each folder needs its parent, and checks every level, because
    // a link higher up would lead the whole queue elsewhere.
    for (const base::Path& level : {seeds_root, seeds_root / ids.tenant_id, seeds_root / ids.tenant_id / ids.member_id})
        if (auto plain = base::ensure_plain_dir(level); !plain) return plain.error();
    const base::Path queue = base::story_seeds_dir(ids, data_folder);

    auto count = count_queued_seeds(queue);
    if (!count) return count.error();
    // Count and write share one hold of the lock, so two savers cannot both take the last place.
    // With 49 waiting the save goes on; with 50 it stops here.
    if (*count >= kQueueCapacity) return QueueFull{};

    for (int attempt = 0; attempt < kSeedIdTries; ++attempt) {
        const std::string id = new_seed_id();
        const base::Path candidate = queue / (id + ".json");
        // A taken name costs one try, and the next round draws fresh time and randomness.
        if (exists_no_follow(candidate)) continue;
        if (auto written = base::write_atomic(candidate, text); !written) return written.error();
        return SeedSaved{id};
    }
    return base::IoError{base::IoKind::AlreadyExists, "could not pick a free seed id"};
}

std::optional<QueuedSeed> read_queued_seed(const base::Path& entry) {
    const std::string name = entry.filename().native();
    // Linux names are bytes; one that is not UTF-8 cannot be a seed-file name anyway.
    if (!is_seed_file_name(name)) return std::nullopt;
    auto bytes = base::read_small_file(entry, kSeedJsonLimit);
    if (!bytes) return std::nullopt;
    auto seed = read_seed_json(*bytes);
    if (!seed || !validate_seed(*seed)) return std::nullopt;
    // The id comes from the file name, not from the JSON.
    return QueuedSeed{seed_id_from_file_name(name), std::move(*seed)};
}

std::vector<QueuedSeed> list_seed_queue(const base::Path& queue_folder) {
    std::vector<QueuedSeed> seeds;
    std::error_code ec;
    std::filesystem::directory_iterator it(queue_folder, ec);
    if (ec) return seeds;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // An error partway keeps the seeds read so far.
        if (ec) break;
        if (auto seed = read_queued_seed(it->path())) seeds.push_back(std::move(*seed));
    }
    // Directory order is unspecified. Ids have equal length and begin with the time, so for
    // uppercase ids plain string order is age order.
    std::stable_sort(seeds.begin(), seeds.end(),
                     [](const QueuedSeed& a, const QueuedSeed& b) { return a.id < b.id; });
    return seeds;
}

}  // namespace kivo::stories
