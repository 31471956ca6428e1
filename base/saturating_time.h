#pragma once
// Sums and differences of times and durations (seconds, milliseconds) that clamp at the ends of
// their integer type instead of overflowing, so a far-off clock or a hostile value read from a file
// never wraps around into the past or the future.

#include <concepts>
#include <limits>
#include <type_traits>

namespace kivo::base {

// Both operands signed or both unsigned; the result has their common type.
template <typename A, typename B>
concept SameSignedness =
    std::integral<A> && std::integral<B> && std::is_signed_v<A> == std::is_signed_v<B>;

template <typename A, typename B>
    requires SameSignedness<A, B>
constexpr std::common_type_t<A, B> saturating_add(A a, B b) {
    using T = std::common_type_t<A, B>;
    T out{};
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    return out;
}

template <typename A, typename B>
    requires SameSignedness<A, B>
constexpr std::common_type_t<A, B> saturating_sub(A a, B b) {
    using T = std::common_type_t<A, B>;
    T out{};
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    return out;
}

}  // namespace kivo::base
