#pragma once
// Large pages for buffers of tens of megabytes that are filled once and dropped soon after (the
// redaction engine's copies and pieces of a long text). The kernel maps fresh memory a 4 KiB page
// at a time, one fault each, and on a virtual machine a fault costs several microseconds: for such
// a buffer that is more than the work done in it. Asked for large pages, it maps 2 MiB at a fault
// instead. Smaller buffers come from the ordinary heap, which reuses its memory anyway.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include <sys/mman.h>

namespace kivo::base {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Buffers from this size on are worth large pages.
inline constexpr std::size_t kHugePageWorthy = std::size_t{4} << 20;

// Asks for large pages under a buffer that is about to be filled, when it is large enough: the
// whole 2 MiB pages inside [data, data + size). Only advice: where large pages are off, the buffer
// works as any other. A buffer the program does not allocate itself (a string it returns) gets
// them this way.
inline void advise_huge_pages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
    if (size < kHugePageWorthy)
        return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
    const std::uintptr_t last = (start + size) / kHugePage * kHugePage;
    if (last > first)
        (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

template <typename T>
class HugePageAllocator {
  public:
    using value_type = T;

    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugePageWorthy)
            return std::allocator<T>().allocate(n);
        const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        void* p = std::aligned_alloc(kHugePage, rounded);
        if (p == nullptr)
            throw std::bad_alloc();
        advise_huge_pages(p, rounded);
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kHugePageWorthy)
            std::allocator<T>().deallocate(p, n);
        else
            std::free(p);
    }

    template <typename U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace kivo::base
