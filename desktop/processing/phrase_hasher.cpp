#include "desktop/processing/phrase_hasher.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace kivo::work_notes {

namespace {

constexpr std::array<std::uint32_t, 64> kRoundConstants{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<std::uint32_t, 8> kInitialState{
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

std::uint32_t load_big_endian(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}

using State = std::array<std::uint32_t, 8>;

void compress_one(State& state, const std::uint8_t* block) {
    std::array<std::uint32_t, 64> w;
    for (std::size_t i = 0; i < 16; ++i)
        w[i] = load_big_endian(block + 4 * i);
    for (std::size_t i = 16; i < 64; ++i) {
        std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    auto [a, b, c, d, e, f, g, h] = state;
    for (std::size_t i = 0; i < 64; ++i) {
        std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                           kRoundConstants[i] + w[i];
        std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    const std::array<std::uint32_t, 8> rounds{a, b, c, d, e, f, g, h};
    for (std::size_t i = 0; i < 8; ++i)
        state[i] += rounds[i];
}

void compress_portable(State* const* states, const std::uint8_t* const* blocks, std::size_t lanes) {
    for (std::size_t lane = 0; lane < lanes; ++lane)
        compress_one(*states[lane], blocks[lane]);
}

#if defined(__x86_64__)

// One block for each of `kLanes` states with the SHA extensions, the lanes interleaved so that one
// lane's rounds run while another's wait on their result. The instructions keep a state as two
// halves, ABEF and CDGH; four message words go through each pair of two-round steps.
template <std::size_t kLanes>
__attribute__((target("sha,sse4.1"), always_inline)) inline void compress_sha_lanes(
    State* const* states, const std::uint8_t* const* blocks) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i abef[kLanes], cdgh[kLanes], abef_before[kLanes], cdgh_before[kLanes];
    __m128i words[kLanes][4];  // the last four groups of message words
    for (std::size_t l = 0; l < kLanes; ++l) {
        __m128i cdab = _mm_shuffle_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(&(*states[l])[0])), 0xB1);
        __m128i efgh = _mm_shuffle_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(&(*states[l])[4])), 0x1B);
        abef[l] = abef_before[l] = _mm_alignr_epi8(cdab, efgh, 8);
        cdgh[l] = cdgh_before[l] = _mm_blend_epi16(efgh, cdab, 0xF0);
    }
#pragma GCC unroll 16
    for (std::size_t g = 0; g < 16; ++g) {
        const __m128i constants =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * g]));
#pragma GCC unroll 4
        for (std::size_t l = 0; l < kLanes; ++l) {
            __m128i* w = words[l];
            if (g < 4) {
                w[g] = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[l] + 16 * g)),
                    byte_swap);
            } else {
                __m128i sum = _mm_add_epi32(_mm_sha256msg1_epu32(w[g % 4], w[(g + 1) % 4]),
                                            _mm_alignr_epi8(w[(g + 3) % 4], w[(g + 2) % 4], 4));
                w[g % 4] = _mm_sha256msg2_epu32(sum, w[(g + 3) % 4]);
            }
            __m128i with_constants = _mm_add_epi32(w[g % 4], constants);
            cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], with_constants);
            abef[l] =
                _mm_sha256rnds2_epu32(abef[l], cdgh[l], _mm_shuffle_epi32(with_constants, 0x0E));
        }
    }
    for (std::size_t l = 0; l < kLanes; ++l) {
        __m128i feba = _mm_shuffle_epi32(_mm_add_epi32(abef[l], abef_before[l]), 0x1B);
        __m128i dchg = _mm_shuffle_epi32(_mm_add_epi32(cdgh[l], cdgh_before[l]), 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&(*states[l])[0]),
                         _mm_blend_epi16(feba, dchg, 0xF0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&(*states[l])[4]),
                         _mm_alignr_epi8(dchg, feba, 8));
    }
}

__attribute__((target("sha,sse4.1"))) void compress_sha_instructions(
    State* const* states, const std::uint8_t* const* blocks, std::size_t lanes) {
    switch (lanes) {
        case 4:
            compress_sha_lanes<4>(states, blocks);
            break;
        case 3:
            compress_sha_lanes<3>(states, blocks);
            break;
        case 2:
            compress_sha_lanes<2>(states, blocks);
            break;
        default:
            for (; lanes > 0; --lanes, ++states, ++blocks)
                compress_sha_lanes<1>(states, blocks);
    }
}

#endif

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
    using Compress = void (*)(State* const*, const std::uint8_t* const*, std::size_t);
    Blocks(Compress compress, std::array<std::uint32_t, 8> state, std::uint64_t bytes,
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
    std::array<std::uint32_t, 8> state_;
    std::uint64_t bytes_;
    std::array<std::uint8_t, 64> block_;
    std::size_t used_ = 0;
};

}  // namespace

bool PhraseHasher::processor_has_sha() {
    // Asked once: under a hypervisor every CPUID traps, and a hasher is made for every text.
    static const bool has_sha = [] {
#if defined(__x86_64__)
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1))
            return false;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA) != 0;
#else
        return false;
#endif
    }();
    return has_sha;
}

PhraseHasher::PhraseHasher(std::string_view salt, [[maybe_unused]] Engine engine)
    : prefix_state_(kInitialState), compress_(compress_portable) {
#if defined(__x86_64__)
    if (engine == Engine::fastest && processor_has_sha())
        compress_ = compress_sha_instructions;
#endif
    Blocks prefix(compress_, kInitialState, 0, {});
    prefix.append(salt.data(), salt.size());
    prefix.append(":", 1);
    prefix_state_ = prefix.state();
    tail_size_ = prefix.pending(tail_.data());
    prefix_bytes_ = prefix.bytes() - tail_size_;
}

WordListDigest PhraseHasher::digest(std::span<const std::string_view> words) const {
    Blocks blocks(compress_, prefix_state_, prefix_bytes_,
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
    for (std::size_t next = 0; next < phrases.size(); next += kBatch) {
        const std::size_t count = std::min(kBatch, phrases.size() - next);
        digests_in_lanes(phrases.subspan(next, count), out.subspan(next, count));
    }
}

void PhraseHasher::digests_in_lanes(std::span<const std::span<const std::string_view>> phrases,
                                    std::span<WordListDigest> out) const {
    // Most phrases fit one or two blocks after the salt; longer ones go one at a time.
    constexpr std::size_t kMaxBlocks = 4;
    std::array<std::array<std::uint8_t, 64 * kMaxBlocks>, kBatch> messages;
    std::array<std::size_t, kBatch> block_counts{};
    std::array<State, kBatch> states;
    std::size_t most_blocks = 0;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        block_counts[i] = pad(phrases[i], messages[i].data(), kMaxBlocks);
        if (block_counts[i] == 0)
            out[i] = digest(phrases[i]);
        states[i] = prefix_state_;
        most_blocks = std::max(most_blocks, block_counts[i]);
    }
    for (std::size_t b = 0; b < most_blocks; ++b) {
        std::array<State*, kBatch> lane_states;
        std::array<const std::uint8_t*, kBatch> lane_blocks;
        std::size_t lanes = 0;
        for (std::size_t i = 0; i < phrases.size(); ++i) {
            if (b < block_counts[i]) {
                lane_states[lanes] = &states[i];
                lane_blocks[lanes] = messages[i].data() + 64 * b;
                ++lanes;
            }
        }
        compress_(lane_states.data(), lane_blocks.data(), lanes);
    }
    for (std::size_t i = 0; i < phrases.size(); ++i)
        if (block_counts[i] > 0)
            store_digest(states[i], out[i]);
}

}  // namespace kivo::work_notes
