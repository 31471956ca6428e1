#pragma once
// SHA-256 of "salt:phrase" for many phrases under one salt: the word-list pass hashes up to four
// phrases for every word of a text, so the salt is absorbed once and each phrase is padded and
// compressed in place, without allocating. Many phrases at once go through the fastest
// multi-message kernel the processor offers (sha256_batch.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "desktop/processing/sha256_batch.h"
#include "desktop/processing/word_list_index.h"

namespace kivo::work_notes {

class PhraseHasher {
  public:
    enum class Engine {
        fastest,   // the fastest kernel this processor runs
        portable,  // plain code on every processor
    };
    explicit PhraseHasher(std::string_view salt, Engine engine = Engine::fastest);
    // With a given kernel, which must be one this processor runs.
    PhraseHasher(std::string_view salt, Sha256Kernel kernel);

    // The digest of "salt:" and the words joined by one space.
    WordListDigest digest(std::span<const std::string_view> words) const;

    // Many phrases at once, each given as its words: `out[i]` is `digest(phrases[i])`. They go
    // through the kernel `kBatch` at a time, each in a lane of its own: first the first blocks of
    // all, then the further blocks of those that have more.
    static constexpr std::size_t kBatch = 16;
    void digests(std::span<const std::span<const std::string_view>> phrases,
                 std::span<WordListDigest> out) const;

    Sha256Kernel kernel() const { return batch_.kernel; }

  private:
    using State = Sha256State;
    // The phrase's message after the absorbed prefix, padded, into `buffer`: its block count, or 0
    // when it needs more than `blocks` blocks.
    std::size_t pad(std::span<const std::string_view> words, std::uint8_t* buffer,
                    std::size_t blocks) const;

    State prefix_state_{};                 // after the whole 64-byte blocks of "salt:"
    std::uint64_t prefix_bytes_ = 0;       // the bytes those blocks hold
    std::array<std::uint8_t, 64> tail_{};  // the rest of "salt:", then zeros
    std::size_t tail_size_ = 0;            // its length: bytes not yet compressed
    Sha256Batch batch_;       // many messages at once
    Sha256Compress single_;   // one message at a time
};

}  // namespace kivo::work_notes
