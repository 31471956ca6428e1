#pragma once
// SHA-256 of "salt:phrase" for many phrases under one salt: the word-list pass hashes up to four
// phrases for every word of a text, so the salt is absorbed once and each phrase is padded and
// compressed in place, without allocating. Uses the processor's SHA instructions when it has them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "desktop/processing/word_list_index.h"

namespace kivo::work_notes {

class PhraseHasher {
  public:
    enum class Engine {
        fastest,   // the SHA instructions when the processor has them, else plain code
        portable,  // plain code on every processor
    };
    explicit PhraseHasher(std::string_view salt, Engine engine = Engine::fastest);

    // The digest of "salt:" and the words joined by one space.
    WordListDigest digest(std::span<const std::string_view> words) const;

    // Many phrases at once, each given as its words: `out[i]` is `digest(phrases[i])`. The
    // processor works on `kBatch` phrases side by side, which is faster than one after another.
    static constexpr std::size_t kBatch = 4;
    void digests(std::span<const std::span<const std::string_view>> phrases,
                 std::span<WordListDigest> out) const;

    // Whether this processor has the SHA instructions.
    static bool processor_has_sha();

  private:
    using State = std::array<std::uint32_t, 8>;
    // Compresses one 64-byte block into each of `lanes` states.
    using Compress = void (*)(State* const* states, const std::uint8_t* const* blocks,
                              std::size_t lanes);
    // The phrase's message after the absorbed prefix, padded, into `buffer`: its block count, or 0
    // when it needs more than `blocks` blocks.
    std::size_t pad(std::span<const std::string_view> words, std::uint8_t* buffer,
                    std::size_t blocks) const;
    // Up to `kBatch` phrases, one lane each.
    void digests_in_lanes(std::span<const std::span<const std::string_view>> phrases,
                          std::span<WordListDigest> out) const;

    State prefix_state_{};                 // after the whole 64-byte blocks of "salt:"
    std::uint64_t prefix_bytes_ = 0;       // the bytes those blocks hold
    std::array<std::uint8_t, 64> tail_{};  // the rest of "salt:", then zeros
    std::size_t tail_size_ = 0;            // its length: bytes not yet compressed
    Compress compress_;
};

}  // namespace kivo::work_notes
