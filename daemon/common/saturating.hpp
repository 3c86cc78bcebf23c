// Counters and sizes that stop at their bounds instead of wrapping, so a long-running gateway
// never reports a small number after an overflow; and their conversion to SQLite's signed integers.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>

namespace brenvo {

template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  T out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<T>::max() : out;
}

template <std::unsigned_integral T>
constexpr T saturating_sub(T a, T b) {
  return a > b ? static_cast<T>(a - b) : T{0};
}

// Above the largest signed 64-bit value, that value.
constexpr std::int64_t clamp_to_i64(std::uint64_t v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > max ? max : v);
}

}  // namespace brenvo
