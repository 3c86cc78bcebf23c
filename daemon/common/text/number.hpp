// Number text: integer and floating-point parsing with exact error kinds, and the plain decimal
// form of a 64-bit float.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace brenvo::text {

enum class IntError {
  Empty,         // "cannot parse integer from empty string"
  InvalidDigit,  // "invalid digit found in string"
  PosOverflow,   // "number too large to fit in target type"
  NegOverflow,   // "number too small to fit in target type"
};

// The fixed texts above, as messages quote them.
std::string_view int_error_text(IntError e);

namespace detail {
constexpr unsigned digit_value(char ch) {
  if (ch >= '0' && ch <= '9') return static_cast<unsigned>(ch - '0');
  if (ch >= 'a' && ch <= 'z') return static_cast<unsigned>(ch - 'a' + 10);
  if (ch >= 'A' && ch <= 'Z') return static_cast<unsigned>(ch - 'A' + 10);
  return 99;
}
}  // namespace detail

// Integer text in the given radix (2..36; letters in either case): an optional "+" (or "-" for a
// signed T) followed by one or more digits, nothing else (no white space: trim first where a rule
// says so). "" is Empty; a lone "+" or "-", "-5" for an unsigned T, or any other character is
// InvalidDigit; digits are read left to right and the first digit that leaves the range gives
// PosOverflow or NegOverflow, even when an invalid character follows it.
template <std::integral T>
requires(!std::same_as<T, bool>) constexpr std::expected<T, IntError> parse_int(
    std::string_view s, unsigned radix = 10) {
  using U = std::make_unsigned_t<T>;
  if (s.empty()) return std::unexpected(IntError::Empty);
  if (s.size() == 1 && (s[0] == '+' || s[0] == '-')) return std::unexpected(IntError::InvalidDigit);
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (std::is_signed_v<T> && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const U limit = negative ? static_cast<U>(static_cast<U>(std::numeric_limits<T>::max()) + 1U)
                           : static_cast<U>(std::numeric_limits<T>::max());
  U value = 0;
  for (const char ch : s) {
    const unsigned d = detail::digit_value(ch);
    if (d >= radix) return std::unexpected(IntError::InvalidDigit);
    U next;
    if (__builtin_mul_overflow(value, static_cast<U>(radix), &next) ||
        __builtin_add_overflow(next, static_cast<U>(d), &next) || next > limit) {
      return std::unexpected(negative ? IntError::NegOverflow : IntError::PosOverflow);
    }
    value = next;
  }
  return negative ? static_cast<T>(static_cast<U>(U{0} - value)) : static_cast<T>(value);
}

enum class FloatError {
  Empty,    // "cannot parse float from empty string"
  Invalid,  // "invalid float literal"
};

std::string_view float_error_text(FloatError e);

// Decimal floating-point text (ASCII; no white space: trim first): an optional "+" or "-", then
// one of inf, infinity and nan in any letter case, or a mantissa (digits, digits ".", digits "."
// digits, or "." digits) with an optional exponent ("e" or "E", an optional sign, digits).
// Rounds to nearest; a value too large reads as infinite ("1e400"), one too small as zero.
std::expected<double, FloatError> parse_f64(std::string_view s);

// The plain decimal form of a 64-bit float: the shortest digits that read back to the same value,
// never an exponent (1e21 is "1000000000000000000000", 1e-7 is "0.0000001"), no ".0" on whole
// numbers ("12", "-3", "-0"), and "inf", "-inf", "NaN" for the special values.
std::string format_f64_plain(double v);
void append_f64_plain(std::string& out, double v);

}  // namespace brenvo::text
