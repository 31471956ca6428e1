/*
 * Runs the SHA-256 compression step for many independent messages at once. Each kernel takes
 * parallel arrays of state and block pointers and folds one 64-byte block into each state in
 * place, so a longer message needs one call per block, in order, and two entries of one call must
 * not share a state. The starting state and the padding are the caller's work. The processor
 * checks decide which kernels sha256_kernels_here lists, sha256_fastest_kernel picks from that
 * list, and sha256_batch and sha256_single_stream turn a choice into a function. The kernels must
 * agree bit for bit and differ only in speed.
 */
#include "desktop/processing/sha256_batch.h"

#include <algorithm>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace kivo::work_notes {

namespace {

// Entry i belongs to round i. The SHA kernel loads four neighbours at a time and the vector
// kernels spread one entry over all lanes, so the order matters to all of them. A wrong value here
// would change the results of every kernel alike, and comparing kernels with each other would not
// show it.
alignas(64) constexpr std::array<std::uint32_t, 64> kRoundConstants{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// ---- Plain code ----------------------------------------------------------------------------

std::uint32_t rotr(std::uint32_t x, int n) {
    // n must lie between 1 and 31: with 0, the left shift would be by 32, which is undefined for a
    // 32-bit value.
    return (x >> n) | (x << (32 - n));
}

// SHA-256 reads message words with the most significant byte first, whatever the machine's own
// order: bytes 61 62 63 80 give 0x61626380. Each byte is widened before its shift, since a plain
// byte would be promoted to a signed int and shifting it by 24 could reach the sign bit.
std::uint32_t load_big_endian(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}

// The reference form of the step: expand the block to 64 words, run 64 rounds on a copy of the
// state, then add the result to the state. The vector kernels do the same arithmetic with one
// message per lane.
void compress_one(Sha256State& state, const std::uint8_t* block) {
    std::array<std::uint32_t, 64> w;
    for (std::size_t i = 0; i < 16; ++i)
        w[i] = load_big_endian(block + 4 * i);
    // Each new word mixes four earlier ones, so the loop must run upwards: word 16 comes from
    // words 0, 1, 9 and 14, and word 18 already needs word 16. Sums wrap modulo 2^32, as the
    // algorithm requires.
    for (std::size_t i = 16; i < 64; ++i) {
        std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // This binding copies the state. The old values must survive the rounds, because they are
    // added back at the end.
    auto [a, b, c, d, e, f, g, h] = state;
    for (std::size_t i = 0; i < 64; ++i) {
        // Where a bit of e is set, the choice term takes the bit of f, otherwise that of g. The
        // majority term in t2 takes the value that at least two of a, b and c share.
        std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                           kRoundConstants[i] + w[i];
        std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The moves run from h down to a so that each variable is read before it is overwritten; e
        // takes the old d plus t1 before d receives c.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    const Sha256State rounds{a, b, c, d, e, f, g, h};
    // Adding the state from before the rounds is what keeps the step from being undone by running
    // the rounds backwards.
    for (std::size_t i = 0; i < 8; ++i)
        state[i] += rounds[i];
}

void compress_portable(Sha256State* const* states, const std::uint8_t* const* blocks,
                       std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        compress_one(*states[i], blocks[i]);
}

#if defined(__x86_64__)

// Runs a vector kernel of `kWidth` lanes over any count: a short last group fills its unused
// lanes with a copy of its first message and throws their results away.
template <std::size_t kWidth, void (*kFull)(Sha256State* const*, const std::uint8_t* const*)>
void in_groups(Sha256State* const* states, const std::uint8_t* const* blocks, std::size_t count) {
    // With a width of 8 and a count of 19, two full groups run here and three messages remain for
    // the padded group below.
    for (; count >= kWidth; count -= kWidth, states += kWidth, blocks += kWidth)
        kFull(states, blocks);
    if (count == 0)
        return;
    // The kernel writes to all of its lanes, so each idle lane gets a state of its own to write to
    // and no caller's state is touched. With three messages left in eight lanes, lanes 3 to 7
    // point into this array and read the first message's block, which is known to be readable.
    std::array<Sha256State, kWidth> spare;
    std::array<Sha256State*, kWidth> lane_states;
    std::array<const std::uint8_t*, kWidth> lane_blocks;
    for (std::size_t l = 0; l < kWidth; ++l) {
        spare[l] = *states[0];
        lane_states[l] = l < count ? states[l] : &spare[l];
        lane_blocks[l] = l < count ? blocks[l] : blocks[0];
    }
    kFull(lane_states.data(), lane_blocks.data());
}

// ---- The SHA instructions --------------------------------------------------------------------

// One block for each of `kLanes` states, the lanes interleaved so that one lane's rounds run
// while another's wait on their result. The instructions keep a state as two halves, ABEF and
// CDGH; four message words go through each pair of two-round steps.
template <std::size_t kLanes>
__attribute__((target("sha,sse4.1"), always_inline)) inline void compress_sha_lanes(
    Sha256State* const* states, const std::uint8_t* const* blocks) {
    // Reverses the bytes inside each 32-bit word, turning the big-endian message into native
    // words.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i abef[kLanes], cdgh[kLanes], abef_before[kLanes], cdgh_before[kLanes];
    __m128i words[kLanes][4];  // the last four groups of message words
    for (std::size_t l = 0; l < kLanes; ++l) {
        // The names list words from the highest lane to the lowest. Loading puts a in the lowest
        // lane, so a, b, c, d becomes cdab by swapping neighbours, and e, f, g, h becomes efgh by
        // full reversal.
        __m128i cdab = _mm_shuffle_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(&(*states[l])[0])), 0xB1);
        __m128i efgh = _mm_shuffle_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(&(*states[l])[4])), 0x1B);
        // The low half of cdab joined to the high half of efgh gives ABEF; the blend takes the two
        // remaining halves for CDGH. Both are kept a second time for the addition after the
        // rounds.
        abef[l] = abef_before[l] = _mm_alignr_epi8(cdab, efgh, 8);
        cdgh[l] = cdgh_before[l] = _mm_blend_epi16(efgh, cdab, 0xF0);
    }
#pragma GCC unroll 16
    // Sixteen groups of four rounds make up the 64 rounds; group g uses message words 4g to 4g +
    // 3.
    for (std::size_t g = 0; g < 16; ++g) {
        const __m128i constants =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * g]));
#pragma GCC unroll 4
        for (std::size_t l = 0; l < kLanes; ++l) {
            __m128i* w = words[l];
            if (g < 4) {
                // The first four groups take their words straight from the block, 16 bytes each.
                w[g] = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[l] + 16 * g)),
                    byte_swap);
            } else {
                // The four vectors form a ring in which slot g % 4 holds the oldest words. For g =
                // 4, msg1 combines words 0 to 3 with the small sigma of words 1 to 4, and the byte
                // shift lines up words 9 to 12.
                __m128i sum = _mm_add_epi32(_mm_sha256msg1_epu32(w[g % 4], w[(g + 1) % 4]),
                                            _mm_alignr_epi8(w[(g + 3) % 4], w[(g + 2) % 4], 4));
                // msg2 adds the terms that depend on the two words before each new one. Words 18
                // and 19 need words 16 and 17, which are made in this same step, and the
                // instruction takes care of that.
                w[g % 4] = _mm_sha256msg2_epu32(sum, w[(g + 3) % 4]);
            }
            __m128i with_constants = _mm_add_epi32(w[g % 4], constants);
            // Each instruction does two rounds with the two low words and returns the new ABEF,
            // while the old ABEF becomes the new CDGH. So after this line the two names have
            // swapped roles, and the next line swaps them back. The 0x0E shuffle there brings the
            // upper two words down for the second pair of rounds.
            cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], with_constants);
            abef[l] =
                _mm_sha256rnds2_epu32(abef[l], cdgh[l], _mm_shuffle_epi32(with_constants, 0x0E));
        }
    }
    for (std::size_t l = 0; l < kLanes; ++l) {
        // Undoes the arrangement made on entry: the reversal and the pair swap, followed by the
        // blend and the byte shift, put a to d and e to h back in memory order.
        __m128i feba = _mm_shuffle_epi32(_mm_add_epi32(abef[l], abef_before[l]), 0x1B);
        __m128i dchg = _mm_shuffle_epi32(_mm_add_epi32(cdgh[l], cdgh_before[l]), 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&(*states[l])[0]),
                         _mm_blend_epi16(feba, dchg, 0xF0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&(*states[l])[4]),
                         _mm_alignr_epi8(dchg, feba, 8));
    }
}

// Unlike the vector kernels, this one never fills idle lanes: a count of 7 runs as a group of four
// and a group of three.
__attribute__((target("sha,sse4.1"))) void compress_sha(Sha256State* const* states,
                                                        const std::uint8_t* const* blocks,
                                                        std::size_t count) {
    for (; count >= 4; count -= 4, states += 4, blocks += 4)
        compress_sha_lanes<4>(states, blocks);
    // The lane count is a template argument and must be known when compiling, so the switch maps
    // each remainder to its own instance. Zero falls to the default and does nothing.
    switch (count) {
        case 3:
            compress_sha_lanes<3>(states, blocks);
            break;
        case 2:
            compress_sha_lanes<2>(states, blocks);
            break;
        case 1:
            compress_sha_lanes<1>(states, blocks);
            break;
        default:
            break;
    }
}

// ---- Sixteen messages in 512-bit vectors -----------------------------------------------------
//
// Lane l of every vector belongs to message l: the blocks are transposed on the way in, so that
// vector t holds word t of all sixteen messages, and each round is the plain round on vectors.

// GCC 12 warns that its own 512-bit intrinsics read an undefined vector (bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define KIVO_AVX512 __attribute__((target("avx512f,avx512bw"), always_inline)) inline

// The distance is a template argument because the instruction carries it as a constant.
template <int kBits>
KIVO_AVX512 __m512i ror512(__m512i x) {
    return _mm512_ror_epi32(x, kBits);
}

// Exclusive or of three vectors.
KIVO_AVX512 __m512i xor3_512(__m512i a, __m512i b, __m512i c) {
    // The constant is a truth table indexed by the bits of a, b and c. Bits 1, 2, 4 and 7 are set,
    // the cases with an odd number of ones, hence 0x96.
    return _mm512_ternarylogic_epi32(a, b, c, 0x96);
}

// Row i of `rows` becomes column i: afterwards rows[j] holds what was word j of every row.
KIVO_AVX512 void transpose_16x16(__m512i* rows) {
    // Three steps: interleave single words of neighbouring rows, then pairs of words, then whole
    // 128-bit lanes. The first two steps work only inside a lane, so words reach other lanes in
    // the last one.
    __m512i pairs[16], quads[16];
    for (int i = 0; i < 16; i += 2) {
        pairs[i] = _mm512_unpacklo_epi32(rows[i], rows[i + 1]);
        pairs[i + 1] = _mm512_unpackhi_epi32(rows[i], rows[i + 1]);
    }
    // quads[4g + k], in each 128-bit lane L: word 4L + k of rows 4g to 4g + 3.
    for (int g = 0; g < 4; ++g) {
        const __m512i* p = pairs + 4 * g;
        quads[4 * g + 0] = _mm512_unpacklo_epi64(p[0], p[2]);
        quads[4 * g + 1] = _mm512_unpackhi_epi64(p[0], p[2]);
        quads[4 * g + 2] = _mm512_unpacklo_epi64(p[1], p[3]);
        quads[4 * g + 3] = _mm512_unpackhi_epi64(p[1], p[3]);
    }
    // Word 4L + k of all rows: lane L of quads[k], quads[4 + k], quads[8 + k], quads[12 + k].
    for (int k = 0; k < 4; ++k) {
        // 0x44 picks lanes 0 and 1 of both inputs and 0xEE lanes 2 and 3. Below, 0x88 keeps lanes
        // 0 and 2 of each input and 0xDD lanes 1 and 3. For k = 1 this yields rows 1, 5, 9 and 13.
        const __m512i low01 = _mm512_shuffle_i32x4(quads[k], quads[4 + k], 0x44);
        const __m512i high01 = _mm512_shuffle_i32x4(quads[k], quads[4 + k], 0xEE);
        const __m512i low23 = _mm512_shuffle_i32x4(quads[8 + k], quads[12 + k], 0x44);
        const __m512i high23 = _mm512_shuffle_i32x4(quads[8 + k], quads[12 + k], 0xEE);
        rows[k] = _mm512_shuffle_i32x4(low01, low23, 0x88);
        rows[4 + k] = _mm512_shuffle_i32x4(low01, low23, 0xDD);
        rows[8 + k] = _mm512_shuffle_i32x4(high01, high23, 0x88);
        rows[12 + k] = _mm512_shuffle_i32x4(high01, high23, 0xDD);
    }
}

// Needs exactly sixteen valid states and blocks; in_groups supplies the spare ones when fewer are
// left.
__attribute__((target("avx512f,avx512bw"))) void compress_avx512_full(
    Sha256State* const* states, const std::uint8_t* const* blocks) {
    // The byte shuffle works within each 128-bit lane, so the same 16-byte pattern is repeated in
    // all four.
    const __m512i byte_swap = _mm512_broadcast_i32x4(
        _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
    __m512i w[16];
    for (int i = 0; i < 16; ++i)
        w[i] = _mm512_shuffle_epi8(_mm512_loadu_si512(blocks[i]), byte_swap);
    transpose_16x16(w);
    // A state has only eight words, so each row is extended with zeros to sixteen. After the
    // transpose, s[0] to s[7] hold a to h for all messages, and s[8] to s[15] are zero.
    __m512i s[16];
    for (int i = 0; i < 16; ++i)
        s[i] = _mm512_zextsi256_si512(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(states[i]->data())));
    transpose_16x16(s);
    // The rounds change these copies, while s keeps the state from before them for the closing
    // addition.
    __m512i a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];

    // One round; the callers rotate the names instead of moving the values.
#define KIVO_ROUND(a, b, c, d, e, f, g, h, word, constant)                                        \
    do {                                                                                           \
        const __m512i t1 = _mm512_add_epi32(                                                       \
            _mm512_add_epi32(h, xor3_512(ror512<6>(e), ror512<11>(e), ror512<25>(e))),             \
            _mm512_add_epi32(                                                                      \
                _mm512_ternarylogic_epi32(e, f, g, 0xCA),                                          \
                _mm512_add_epi32(word, _mm512_set1_epi32(static_cast<int>(constant)))));           \
        const __m512i t2 = _mm512_add_epi32(xor3_512(ror512<2>(a), ror512<13>(a), ror512<22>(a)), \
                                            _mm512_ternarylogic_epi32(a, b, c, 0xE8));             \
        d = _mm512_add_epi32(d, t1);                                                               \
        h = _mm512_add_epi32(t1, t2);                                                              \
    } while (false)
#pragma GCC unroll 8
    // After eight rounds the rotated names are back where they began, so the body can repeat
    // unchanged for each group of eight.
    for (int r = 0; r < 64; r += 8) {
#pragma GCC unroll 8
        for (int i = r; i < r + 8; ++i) {
            if (i >= 16) {
                const __m512i w15 = w[(i - 15) & 15], w2 = w[(i - 2) & 15];
                const __m512i s0 = xor3_512(ror512<7>(w15), ror512<18>(w15),
                                            _mm512_srli_epi32(w15, 3));
                const __m512i s1 =
                    xor3_512(ror512<17>(w2), ror512<19>(w2), _mm512_srli_epi32(w2, 10));
                // Sixteen slots are enough, since slot i & 15 still holds word i - 16 when word i
                // is made. For i = 16, slot 0 is updated from slots 1, 9 and 14. The eight slots
                // overwritten here were last used by rounds that are already done.
                w[i & 15] = _mm512_add_epi32(_mm512_add_epi32(w[i & 15], s0),
                                             _mm512_add_epi32(w[(i - 7) & 15], s1));
            }
        }
        // The eight rounds of this group, each name moving one place along.
        KIVO_ROUND(a, b, c, d, e, f, g, h, w[(r + 0) & 15], kRoundConstants[r + 0]);
        // The round before left the new a in h and the new e in d, so h is now passed in a's place
        // and d in e's.
        KIVO_ROUND(h, a, b, c, d, e, f, g, w[(r + 1) & 15], kRoundConstants[r + 1]);
        KIVO_ROUND(g, h, a, b, c, d, e, f, w[(r + 2) & 15], kRoundConstants[r + 2]);
        KIVO_ROUND(f, g, h, a, b, c, d, e, w[(r + 3) & 15], kRoundConstants[r + 3]);
        KIVO_ROUND(e, f, g, h, a, b, c, d, w[(r + 4) & 15], kRoundConstants[r + 4]);
        KIVO_ROUND(d, e, f, g, h, a, b, c, w[(r + 5) & 15], kRoundConstants[r + 5]);
        KIVO_ROUND(c, d, e, f, g, h, a, b, w[(r + 6) & 15], kRoundConstants[r + 6]);
        KIVO_ROUND(b, c, d, e, f, g, h, a, w[(r + 7) & 15], kRoundConstants[r + 7]);
    }
#undef KIVO_ROUND
    s[0] = _mm512_add_epi32(s[0], a);
    s[1] = _mm512_add_epi32(s[1], b);
    s[2] = _mm512_add_epi32(s[2], c);
    s[3] = _mm512_add_epi32(s[3], d);
    s[4] = _mm512_add_epi32(s[4], e);
    s[5] = _mm512_add_epi32(s[5], f);
    s[6] = _mm512_add_epi32(s[6], g);
    s[7] = _mm512_add_epi32(s[7], h);
    // The transpose works on sixteen rows. These eight end up in the upper half of each result,
    // which the 256-bit store below drops.
    for (int i = 8; i < 16; ++i)
        s[i] = _mm512_setzero_si512();
    transpose_16x16(s);
    for (int i = 0; i < 16; ++i)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(states[i]->data()),
                            _mm512_castsi512_si256(s[i]));
}

#undef KIVO_AVX512
#pragma GCC diagnostic pop

// ---- Eight messages in 256-bit vectors -------------------------------------------------------
//
// The same as above with half the lanes, and without the rotate and three-input instructions.

#define KIVO_AVX2 __attribute__((target("avx2"), always_inline)) inline

template <int kBits>
KIVO_AVX2 __m256i ror256(__m256i x) {
    // The bits that the right shift drops at the low end return at the top through the left shift,
    // so the or loses nothing.
    return _mm256_or_si256(_mm256_srli_epi32(x, kBits), _mm256_slli_epi32(x, 32 - kBits));
}

KIVO_AVX2 __m256i xor3_256(__m256i a, __m256i b, __m256i c) {
    return _mm256_xor_si256(_mm256_xor_si256(a, b), c);
}

// The same three steps as the 16-row form, but with two lanes per vector a single lane exchange is
// enough at the end.
KIVO_AVX2 void transpose_8x8(__m256i* rows) {
    __m256i pairs[8], quads[8];
    for (int i = 0; i < 8; i += 2) {
        pairs[i] = _mm256_unpacklo_epi32(rows[i], rows[i + 1]);
        pairs[i + 1] = _mm256_unpackhi_epi32(rows[i], rows[i + 1]);
    }
    for (int g = 0; g < 2; ++g) {
        const __m256i* p = pairs + 4 * g;
        quads[4 * g + 0] = _mm256_unpacklo_epi64(p[0], p[2]);
        quads[4 * g + 1] = _mm256_unpackhi_epi64(p[0], p[2]);
        quads[4 * g + 2] = _mm256_unpacklo_epi64(p[1], p[3]);
        quads[4 * g + 3] = _mm256_unpackhi_epi64(p[1], p[3]);
    }
    // 0x20 joins the low lanes of the two inputs and 0x31 the high lanes, so k = 1 gives rows 1
    // and 5: words 1 and 5 of all eight inputs.
    for (int k = 0; k < 4; ++k) {
        rows[k] = _mm256_permute2x128_si256(quads[k], quads[4 + k], 0x20);
        rows[4 + k] = _mm256_permute2x128_si256(quads[k], quads[4 + k], 0x31);
    }
}

__attribute__((target("avx2"))) void compress_avx2_full(Sha256State* const* states,
                                                        const std::uint8_t* const* blocks) {
    const __m256i byte_swap = _mm256_broadcastsi128_si256(
        _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
    __m256i w[16];
    // A 64-byte block is two vectors long. The first half of all eight blocks is transposed into
    // words 0 to 7, the second half into words 8 to 15.
    for (int half = 0; half < 2; ++half) {
        for (int i = 0; i < 8; ++i)
            w[8 * half + i] = _mm256_shuffle_epi8(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[i] + 32 * half)),
                byte_swap);
        transpose_8x8(w + 8 * half);
    }
    __m256i s[8];
    // Eight states of eight words fill the square exactly, so no zero rows are needed here.
    for (int i = 0; i < 8; ++i)
        s[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(states[i]->data()));
    transpose_8x8(s);
    __m256i a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];

    // Majority: b where a and b agree, else c.
#define KIVO_ROUND(a, b, c, d, e, f, g, h, word, constant)                                        \
    do {                                                                                           \
        const __m256i choice =                                                                     \
            _mm256_xor_si256(_mm256_and_si256(e, f), _mm256_andnot_si256(e, g));                   \
        const __m256i t1 = _mm256_add_epi32(                                                       \
            _mm256_add_epi32(h, xor3_256(ror256<6>(e), ror256<11>(e), ror256<25>(e))),             \
            _mm256_add_epi32(                                                                      \
                choice, _mm256_add_epi32(word, _mm256_set1_epi32(static_cast<int>(constant)))));   \
        const __m256i majority = _mm256_xor_si256(                                                 \
            b, _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(b, c)));                  \
        const __m256i t2 =                                                                         \
            _mm256_add_epi32(xor3_256(ror256<2>(a), ror256<13>(a), ror256<22>(a)), majority);      \
        d = _mm256_add_epi32(d, t1);                                                               \
        h = _mm256_add_epi32(t1, t2);                                                              \
    } while (false)
#pragma GCC unroll 8
    for (int r = 0; r < 64; r += 8) {
#pragma GCC unroll 8
        for (int i = r; i < r + 8; ++i) {
            if (i >= 16) {
                const __m256i w15 = w[(i - 15) & 15], w2 = w[(i - 2) & 15];
                const __m256i s0 = xor3_256(ror256<7>(w15), ror256<18>(w15),
                                            _mm256_srli_epi32(w15, 3));
                const __m256i s1 =
                    xor3_256(ror256<17>(w2), ror256<19>(w2), _mm256_srli_epi32(w2, 10));
                // The same ring of sixteen slots as in the 512-bit kernel. For i = 24, slot 8
                // still holds word 8 and is updated from slot 9 (word 9), slot 1 (word 17) and
                // slot 6 (word 22).
                w[i & 15] = _mm256_add_epi32(_mm256_add_epi32(w[i & 15], s0),
                                             _mm256_add_epi32(w[(i - 7) & 15], s1));
            }
        }
        KIVO_ROUND(a, b, c, d, e, f, g, h, w[(r + 0) & 15], kRoundConstants[r + 0]);
        KIVO_ROUND(h, a, b, c, d, e, f, g, w[(r + 1) & 15], kRoundConstants[r + 1]);
        KIVO_ROUND(g, h, a, b, c, d, e, f, w[(r + 2) & 15], kRoundConstants[r + 2]);
        KIVO_ROUND(f, g, h, a, b, c, d, e, w[(r + 3) & 15], kRoundConstants[r + 3]);
        KIVO_ROUND(e, f, g, h, a, b, c, d, w[(r + 4) & 15], kRoundConstants[r + 4]);
        KIVO_ROUND(d, e, f, g, h, a, b, c, w[(r + 5) & 15], kRoundConstants[r + 5]);
        KIVO_ROUND(c, d, e, f, g, h, a, b, w[(r + 6) & 15], kRoundConstants[r + 6]);
        KIVO_ROUND(b, c, d, e, f, g, h, a, w[(r + 7) & 15], kRoundConstants[r + 7]);
    }
#undef KIVO_ROUND
    s[0] = _mm256_add_epi32(s[0], a);
    s[1] = _mm256_add_epi32(s[1], b);
    s[2] = _mm256_add_epi32(s[2], c);
    s[3] = _mm256_add_epi32(s[3], d);
    s[4] = _mm256_add_epi32(s[4], e);
    s[5] = _mm256_add_epi32(s[5], f);
    s[6] = _mm256_add_epi32(s[6], g);
    s[7] = _mm256_add_epi32(s[7], h);
    // A transpose is its own inverse, so the same function turns the vectors back into one state
    // per row.
    transpose_8x8(s);
    for (int i = 0; i < 8; ++i)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(states[i]->data()), s[i]);
}

#undef KIVO_AVX2

// Gives the fixed-width kernel the any-count signature that the other kernels have.
void compress_avx512(Sha256State* const* states, const std::uint8_t* const* blocks,
                     std::size_t count) {
    in_groups<16, compress_avx512_full>(states, blocks, count);
}

void compress_avx2(Sha256State* const* states, const std::uint8_t* const* blocks,
                   std::size_t count) {
    in_groups<8, compress_avx2_full>(states, blocks, count);
}

// Asked once: under a hypervisor every CPUID traps. The vector kernels also need the operating
// system to save the wide registers, which the compiler's check includes.
bool processor_has_sha() {
    static const bool has = [] {
        unsigned a, b, c, d;
        // The SHA kernel also uses the SSSE3 byte shuffle and byte alignment and the SSE4.1 blend,
        // so the SHA bit alone would not be enough.
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1))
            return false;
        // The SHA bit is in leaf 7, subleaf 0. The call returns zero when the processor does not
        // offer that leaf, and the answer is then no.
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA) != 0;
    }();
    return has;
}

bool processor_has_avx512() {
    // Both features are needed: the byte shuffle on 512-bit vectors belongs to avx512bw, the rest
    // to avx512f.
    static const bool has =
        __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
    return has;
}

bool processor_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}

#endif

}  // namespace

// The portable kernel is always in the list, so it is never empty. The list is built on the first
// call and lives until the program ends, so the reference stays valid.
const std::vector<Sha256Kernel>& sha256_kernels_here() {
    static const std::vector<Sha256Kernel> kernels = [] {
        std::vector<Sha256Kernel> found{Sha256Kernel::portable};
#if defined(__x86_64__)
        if (processor_has_sha())
            found.push_back(Sha256Kernel::sha_extensions);
        if (processor_has_avx2())
            found.push_back(Sha256Kernel::avx2);
        if (processor_has_avx512())
            found.push_back(Sha256Kernel::avx512);
#endif
        return found;
    }();
    return kernels;
}

Sha256Kernel sha256_fastest_kernel() {
    // Four messages interleaved on the SHA instructions run as fast as sixteen in 512-bit vectors
    // (on an AMD Zen 5, both about 23 ns a block against 30 ns for one message on the SHA
    // instructions), and a batch of four leaves fewer lanes idle than one of sixteen; eight
    // messages in 256-bit vectors take about 60 ns a block (three instructions for each
    // rotation), plain code about 290 ns.
    const auto& here = sha256_kernels_here();
    // The order of this list is the ranking, and the first kernel present wins. A processor with
    // AVX-512 but no SHA instructions gets avx512; one with none of the three falls through to
    // portable.
    for (Sha256Kernel kernel :
         {Sha256Kernel::sha_extensions, Sha256Kernel::avx512, Sha256Kernel::avx2})
        if (std::find(here.begin(), here.end(), kernel) != here.end())
            return kernel;
    return Sha256Kernel::portable;
}

// The number returned is how many messages one full group holds, not a limit: the function takes
// any count. Multiples of it leave no lane idle. The processor is not checked here, so the kernel
// should come from sha256_kernels_here; running one that the processor lacks would stop on an
// illegal instruction.
Sha256Batch sha256_batch(Sha256Kernel kernel) {
    switch (kernel) {
#if defined(__x86_64__)
        case Sha256Kernel::sha_extensions:
            return {kernel, 4, compress_sha};
        case Sha256Kernel::avx2:
            return {kernel, 8, compress_avx2};
        case Sha256Kernel::avx512:
            return {kernel, 16, compress_avx512};
#endif
        // The result names portable, not the kernel asked for, so the caller can see what it will
        // really run. Builds for other processors always end up here.
        default:
            return {Sha256Kernel::portable, 1, compress_portable};
    }
}

// For one message hashed block after block: each block needs the state left by the one before, so
// extra lanes cannot help. Only the SHA instructions speed up this case.
Sha256Compress sha256_single_stream(Sha256Kernel kernel) {
#if defined(__x86_64__)
    // Asking for portable gives plain code even where the SHA instructions exist. Asking for avx2
    // or avx512 gives the SHA code if the processor has it, and plain code otherwise.
    if (kernel != Sha256Kernel::portable && processor_has_sha())
        return compress_sha;
#endif
    (void)kernel;
    return compress_portable;
}

// The names are string literals, so the returned views never dangle.
std::string_view sha256_kernel_name(Sha256Kernel kernel) {
    switch (kernel) {
        case Sha256Kernel::portable:
            return "portable";
        case Sha256Kernel::sha_extensions:
            return "sha_extensions";
        case Sha256Kernel::avx2:
            return "avx2";
        case Sha256Kernel::avx512:
            return "avx512";
    }
    // Reached only by a value outside the enumerators above. Without a default case, the compiler
    // can warn when a new kernel is not given a name.
    return "portable";
}

}  // namespace kivo::work_notes
