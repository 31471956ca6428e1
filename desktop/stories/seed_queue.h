#pragma once
// The seed queue: one JSON file per waiting seed in <data>/story-seeds/<tenant>/<member>, named by a
// ULID seed id and ".json". Both programs save through save_seed under the sources lock; the desktop
// program lists the queue and the companion's Stop hook reads it.

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "base/files.h"
#include "base/io_error.h"
#include "base/owner_ids.h"
#include "desktop/stories/story_seeds.h"

namespace kivo::stories {

inline constexpr std::size_t kQueueCapacity = 50;
inline constexpr int kSeedIdTries = 8;

struct SeedSaved {
    std::string id;
};
struct SeedsOff {};
struct QueueFull {};

// saved, a refused seed, off (Story sources is not on for this account), full, or an I/O error.
using SaveSeedResult = std::variant<SeedSaved, SeedError, SeedsOff, QueueFull, base::IoError>;

struct QueuedSeed {
    std::string id;
    Seed seed;
};

SaveSeedResult save_seed(const base::Path& data_folder, const base::OwnerIds& ids, const Seed& seed);

// Seed files (by name, regular and not links) in a queue folder; a missing folder counts 0.
std::expected<std::size_t, base::IoError> count_queued_seeds(const base::Path& queue_folder);

// 26 uppercase Crockford digits: 48 bits of Unix milliseconds, then 80 random bits.
std::string new_seed_id();
// The same from a given time and randomness, for tests.
std::string seed_id_from_parts(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& random);

// Exactly 31 bytes: a ULID text (either case) and ".json".
bool is_seed_file_name(std::string_view name);
std::string seed_id_from_file_name(std::string_view name);

// The valid seeds of a queue folder, oldest (lowest id) first. Never fails.
std::vector<QueuedSeed> list_seed_queue(const base::Path& queue_folder);

// One queue entry, when its name, size, type and content make a valid seed.
std::optional<QueuedSeed> read_queued_seed(const base::Path& entry);

}  // namespace kivo::stories
