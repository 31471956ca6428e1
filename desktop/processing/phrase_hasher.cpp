#include "desktop/processing/phrase_hasher.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kivo::work_notes {

namespace {

using State = Sha256State;

// SHA-256 reads and writes its words big-endian.
template <typename Word>
Word big_endian(Word word) {
    if constexpr (std::endian::native == std::endian::little)
        return std::byteswap(word);
    return word;
}

void store_digest(const State& state, WordListDigest& out) {
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint32_t word = big_endian(state[i]);
        std::memcpy(out.data() + 4 * i, &word, sizeof word);
    }
}

// The message length in bits, big-endian, into the last eight bytes of a padded message.
void store_bit_length(std::uint8_t* last_eight, std::uint64_t bytes) {
    const std::uint64_t bits = big_endian(bytes * 8);
    std::memcpy(last_eight, &bits, sizeof bits);
}

// Collects bytes into 64-byte blocks and compresses each one as it fills.
class Blocks {
  public:
    using Compress = Sha256Compress;
    Blocks(Compress compress, State state, std::uint64_t bytes,
           std::span<const std::uint8_t> tail)
        : compress_(compress), state_(state), bytes_(bytes) {
        append(tail.data(), tail.size());
    }

    void append(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        bytes_ += size;
        while (size > 0) {
            std::size_t take = std::min(size, block_.size() - used_);
            std::memcpy(block_.data() + used_, bytes, take);
            used_ += take;
            bytes += take;
            size -= take;
            if (used_ == block_.size()) {
                compress_block();
                used_ = 0;
            }
        }
    }

    // What the whole blocks so far left, and the bytes appended in all.
    const State& state() const { return state_; }
    std::uint64_t bytes() const { return bytes_; }
    // Copies the bytes not yet compressed into `out` (64 bytes); returns their count.
    std::size_t pending(std::uint8_t* out) const {
        std::memcpy(out, block_.data(), used_);
        return used_;
    }

    WordListDigest finish() {
        block_[used_++] = 0x80;
        if (used_ > 56) {
            std::memset(block_.data() + used_, 0, block_.size() - used_);
            compress_block();
            used_ = 0;
        }
        std::memset(block_.data() + used_, 0, 56 - used_);
        store_bit_length(block_.data() + 56, bytes_);
        compress_block();
        WordListDigest out;
        store_digest(state_, out);
        return out;
    }

  private:
    void compress_block() {
        State* state = &state_;
        const std::uint8_t* block = block_.data();
        compress_(&state, &block, 1);
    }

    Compress compress_;
    State state_;
    std::uint64_t bytes_;
    std::array<std::uint8_t, 64> block_;
    std::size_t used_ = 0;
};

}  // namespace

PhraseHasher::PhraseHasher(std::string_view salt, Engine engine)
    : PhraseHasher(salt, engine == Engine::portable ? Sha256Kernel::portable
                                                    : sha256_fastest_kernel()) {}

PhraseHasher::PhraseHasher(std::string_view salt, Sha256Kernel kernel)
    : prefix_state_(kSha256Initial),
      batch_(sha256_batch(kernel)),
      single_(sha256_single_stream(kernel)) {
    Blocks prefix(single_, kSha256Initial, 0, {});
    prefix.append(salt.data(), salt.size());
    prefix.append(":", 1);
    prefix_state_ = prefix.state();
    tail_size_ = prefix.pending(tail_.data());
    prefix_bytes_ = prefix.bytes() - tail_size_;
}

WordListDigest PhraseHasher::digest(std::span<const std::string_view> words) const {
    Blocks blocks(single_, prefix_state_, prefix_bytes_,
                  std::span<const std::uint8_t>(tail_.data(), tail_size_));
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (k > 0)
            blocks.append(" ", 1);
        blocks.append(words[k].data(), words[k].size());
    }
    return blocks.finish();
}

}  // namespace kivo::work_notes

namespace kivo::work_notes {

namespace {

// Copies a short word with a few fixed-size moves, read and written only inside its bytes: a call
// to the library's copy for a word of a few letters costs more than the copy.
void copy_word(std::uint8_t* out, std::string_view word) {
    const char* in = word.data();
    const std::size_t n = word.size();
    if (n >= 8 && n <= 16) {
        std::memcpy(out, in, 8);
        std::memcpy(out + n - 8, in + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(out, in, 4);
        std::memcpy(out + n - 4, in + n - 4, 4);
    } else if (n > 0 && n < 4) {
        out[0] = static_cast<std::uint8_t>(in[0]);
        out[n / 2] = static_cast<std::uint8_t>(in[n / 2]);
        out[n - 1] = static_cast<std::uint8_t>(in[n - 1]);
    } else if (n > 16) {
        std::memcpy(out, in, n);
    }
}

}  // namespace

std::size_t PhraseHasher::pad(std::span<const std::string_view> words, std::uint8_t* buffer,
                              std::size_t blocks) const {
    std::size_t size = tail_size_;
    for (std::size_t k = 0; k < words.size(); ++k)
        size += words[k].size() + (k > 0 ? 1 : 0);
    const std::size_t needed = (size + 9 + 63) / 64;
    if (needed > blocks)
        return 0;
    // The rest of "salt:" with zeros after it, then the words over the zeros.
    std::memcpy(buffer, tail_.data(), 64);
    if (needed > 1)
        std::memset(buffer + 64, 0, (needed - 1) * 64);
    std::uint8_t* out = buffer + tail_size_;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (k > 0)
            *out++ = ' ';
        copy_word(out, words[k]);
        out += words[k].size();
    }
    *out = 0x80;
    store_bit_length(buffer + needed * 64 - 8, prefix_bytes_ + size);
    return needed;
}

void PhraseHasher::digests(std::span<const std::span<const std::string_view>> phrases,
                           std::span<WordListDigest> out) const {
    // Most phrases fit one or two blocks after the salt; longer ones go one at a time.
    constexpr std::size_t kMaxBlocks = 4;
    std::array<std::array<std::uint8_t, 64 * kMaxBlocks>, kBatch> messages;
    std::array<State, kBatch> states;
    std::array<std::size_t, kBatch> block_counts;
    std::array<State*, kBatch> lane_states;
    std::array<const std::uint8_t*, kBatch> lane_blocks;
    for (std::size_t first = 0; first < phrases.size(); first += kBatch) {
        const std::size_t count = std::min(kBatch, phrases.size() - first);
        // The first blocks of all, side by side; then the further blocks of the longer ones.
        std::size_t lanes = 0;
        std::size_t most_blocks = 0;
        for (std::size_t i = 0; i < count; ++i) {
            block_counts[i] = pad(phrases[first + i], messages[i].data(), kMaxBlocks);
            if (block_counts[i] == 0) {
                out[first + i] = digest(phrases[first + i]);
                continue;
            }
            states[i] = prefix_state_;
            lane_states[lanes] = &states[i];
            lane_blocks[lanes] = messages[i].data();
            ++lanes;
            most_blocks = std::max(most_blocks, block_counts[i]);
        }
        batch_.compress(lane_states.data(), lane_blocks.data(), lanes);
        for (std::size_t b = 1; b < most_blocks; ++b) {
            lanes = 0;
            for (std::size_t i = 0; i < count; ++i) {
                if (b < block_counts[i]) {
                    lane_states[lanes] = &states[i];
                    lane_blocks[lanes] = messages[i].data() + 64 * b;
                    ++lanes;
                }
            }
            batch_.compress(lane_states.data(), lane_blocks.data(), lanes);
        }
        for (std::size_t i = 0; i < count; ++i)
            if (block_counts[i] > 0)
                store_digest(states[i], out[first + i]);
    }
}

}  // namespace kivo::work_notes
