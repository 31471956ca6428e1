#pragma once
// An allocator for buffers of tens of megabytes that are filled once and dropped soon after (the
// redaction engine's pieces of a long text). The kernel maps fresh memory a 4 KiB page at a time,
// one fault each, and on a virtual machine a fault costs several microseconds: for such a buffer
// that is more than the work done in it. Asked for large pages, it maps 2 MiB at a fault instead.
// Smaller buffers come from the ordinary heap, which reuses its memory anyway.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#include <sys/mman.h>

namespace kivo::base {

template <typename T>
class HugePageAllocator {
  public:
    using value_type = T;

    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kLarge)
            return std::allocator<T>().allocate(n);
        const std::size_t rounded = (bytes + kPage - 1) / kPage * kPage;
        void* p = std::aligned_alloc(kPage, rounded);
        if (p == nullptr)
            throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        // Only advice: without large pages the buffer works as any other.
        (void)madvise(p, rounded, MADV_HUGEPAGE);
#endif
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kLarge)
            std::allocator<T>().deallocate(p, n);
        else
            std::free(p);
    }

    template <typename U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }

  private:
    static constexpr std::size_t kPage = std::size_t{2} << 20;
    static constexpr std::size_t kLarge = std::size_t{4} << 20;
};

}  // namespace kivo::base
