// Counter arithmetic of the backpressure side: counters stop at their bounds instead of wrapping,
// so a long-running gateway never reports a small number after an overflow.
#pragma once

#include <concepts>
#include <limits>

namespace brenvo::backpressure {

template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  T out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<T>::max() : out;
}

template <std::unsigned_integral T>
constexpr T saturating_sub(T a, T b) {
  return a > b ? static_cast<T>(a - b) : T{0};
}

}  // namespace brenvo::backpressure
