#pragma once
// SHA-256 block compression of many independent messages at once. The word-list pass needs a
// digest for every short phrase of a text, each one or two blocks long: one message at a time,
// the processor mostly waits on the previous round's result, while several messages side by side
// keep it busy. Which way is fastest depends on the processor, so the kernel is chosen when the
// program runs: the SHA instructions with up to four messages interleaved, sixteen messages in
// 512-bit vectors, eight in 256-bit vectors, or plain code on any processor.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kivo::work_notes {

// The eight working words of one message between blocks.
using Sha256State = std::array<std::uint32_t, 8>;

inline constexpr Sha256State kSha256Initial{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

enum class Sha256Kernel : std::uint8_t {
    portable,        // plain code, one message after another
    sha_extensions,  // the SHA instructions, up to four messages interleaved
    avx2,            // eight messages side by side in 256-bit vectors
    avx512,          // sixteen messages side by side in 512-bit vectors
};

// Compresses the 64-byte block `blocks[i]` into `*states[i]`, for every i below `count`. The
// states are distinct; any count works, in steps of the kernel's width.
using Sha256Compress = void (*)(Sha256State* const* states, const std::uint8_t* const* blocks,
                                std::size_t count);

struct Sha256Batch {
    Sha256Kernel kernel;
    // How many messages it works on at once: fewer cost as much as that many.
    std::size_t width;
    Sha256Compress compress;
};

// The kernels this processor runs, the portable one first.
const std::vector<Sha256Kernel>& sha256_kernels_here();
// The fastest of them for batches of short messages.
Sha256Kernel sha256_fastest_kernel();
// The kernel's entry points; it must be one this processor runs.
Sha256Batch sha256_batch(Sha256Kernel kernel);
// For messages that come one at a time beside the kernel: the SHA instructions when the
// processor has them, plain code for the portable kernel or when it has not.
Sha256Compress sha256_single_stream(Sha256Kernel kernel);
std::string_view sha256_kernel_name(Sha256Kernel kernel);

}  // namespace kivo::work_notes
