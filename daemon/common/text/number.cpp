// Number text: the float grammar is checked here; std::from_chars does the correctly rounded
// conversion and std::to_chars finds the shortest digits.
#include "daemon/common/text/number.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "daemon/common/text/ascii.hpp"

namespace brenvo::text {

// Turns decimal text into doubles and doubles into plain decimal text, and maps parse error kinds
// to fixed messages. parse_f64 strips the sign, settles the inf and nan words, walks mantissa and
// exponent by hand, then gives the same characters to the library; the counts gathered on the walk
// matter again only if the result is out of range. append_f64_plain starts from scientific text,
// separates digits from exponent and places the decimal point itself. The functions keep no state
// between calls.
std::string_view int_error_text(IntError e) {
  switch (e) {
    case IntError::Empty: return "cannot parse integer from empty string";
    case IntError::InvalidDigit: return "invalid digit found in string";
    case IntError::PosOverflow: return "number too large to fit in target type";
    case IntError::NegOverflow: return "number too small to fit in target type";
  }
  // Reached only by a value outside the enumerators, so that the function still returns a text.
  return "invalid digit found in string";
}

std::string_view float_error_text(FloatError e) {
  return e == FloatError::Empty ? "cannot parse float from empty string" : "invalid float literal";
}

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<double, FloatError> parse_f64(std::string_view s) {
  if (s.empty()) return std::unexpected(FloatError::Empty);
  bool negative = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    // The sign is taken off here because std::from_chars accepts no leading "+". A second sign, as
    // in "+-5", is then neither digit nor point and ends as Invalid.
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::unexpected(FloatError::Invalid);

  if (!is_digit(body[0]) && body[0] != '.') {
    double v;
    if (eq_ignore_ascii_case(body, "inf") || eq_ignore_ascii_case(body, "infinity")) {
      v = std::numeric_limits<double>::infinity();
    } else if (eq_ignore_ascii_case(body, "nan")) {
      v = std::numeric_limits<double>::quiet_NaN();
    } else {
      return std::unexpected(FloatError::Invalid);
    }
    return negative ? -v : v;
  }

  // Mantissa: digits [ "." digits ] or "." digits, at least one digit in all.
  std::size_t i = 0;
  const std::size_t n = body.size();
  const std::size_t int_begin = i;
  while (i < n && is_digit(body[i])) ++i;
  const std::size_t int_len = i - int_begin;
  std::size_t frac_len = 0;
  if (i < n && body[i] == '.') {
    ++i;
    const std::size_t frac_begin = i;
    while (i < n && is_digit(body[i])) ++i;
    frac_len = i - frac_begin;
  }
  // Refuses a lone "." and texts such as ".e5", while "5." and ".5" pass with one digit on either
  // side.
  if (int_len + frac_len == 0) return std::unexpected(FloatError::Invalid);
  // Exponent: ("e" | "E") [sign] digits, kept (saturated) only to tell overflow from underflow.
  std::int64_t exponent = 0;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (body[i] == '+' || body[i] == '-')) {
      exp_negative = body[i] == '-';
      ++i;
    }
    const std::size_t exp_begin = i;
    while (i < n && is_digit(body[i])) {
      // The test comes before the multiplication, so the value stays below 10^10 and cannot
      // overflow 64 bits; further digits are still consumed, just not counted.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
      ++i;
    }
    if (i == exp_begin) return std::unexpected(FloatError::Invalid);
    if (exp_negative) exponent = -exponent;
  }
  if (i != n) return std::unexpected(FloatError::Invalid);

  double value = 0;
  const auto r = std::from_chars(body.data(), body.data() + n, value, std::chars_format::general);
  // The error code is the same for too large and too small, and value is left unmodified, so the
  // result has to be chosen here.
  if (r.ec == std::errc::result_out_of_range) {
    // Decimal order of magnitude of the first non-zero digit decides: overflow or underflow.
    std::int64_t first_nonzero = -1;
    // The bound covers the integer digits plus, when there is a fraction, the point and its
    // digits. k indexes characters while digit skips the point, which keeps it comparable with
    // int_len.
    for (std::size_t k = 0, digit = 0; k < int_len + (frac_len ? frac_len + 1 : 0); ++k) {
      const char c = body[k];
      if (c == '.') continue;
      if (c != '0') {
        first_nonzero = static_cast<std::int64_t>(digit);
        break;
      }
      ++digit;
    }
    // For "1e400" this is 1 - 1 - 0 + 400 = 400, hence infinity; for "0.001e-400" it is 1 - 1 - 3
    // - 400 = -403, hence zero.
    const std::int64_t magnitude =
        static_cast<std::int64_t>(int_len) - 1 - first_nonzero + exponent;
    value = (first_nonzero >= 0 && magnitude >= 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + n) {
    return std::unexpected(FloatError::Invalid);
  }
  // Applied last, so the sign also reaches the substituted results: "-1e400" gives -inf and
  // "-1e-400" gives -0.
  return negative ? -value : value;
}

void append_f64_plain(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in scientific form, "d.ddde±xx", then laid out without exponent.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // Testing the text rather than v < 0 keeps the sign of negative zero, which prints as "-0".
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  // Shortest digits of a double number at most 17, so they fit.
  char digits[32];
  std::size_t nd = 0;
  for (std::size_t k = 0; k < e_pos; ++k) {
    if (sci[k] != '.') digits[nd++] = sci[k];
  }
  int exp10 = 0;
  // std::from_chars refuses "+" but needs the "-", so a plus is skipped and a minus is kept.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp10);
  // The value is 0.d1d2...dn × 10^(exp10 + 1); point_pos digits stand before the decimal point.
  const int point_pos = exp10 + 1;
  if (point_pos <= 0) {
    // 1e-7 has the digit "1" and point_pos -6: "0.", six zeros, then "1".
    out += "0.";
    out.append(static_cast<std::size_t>(-point_pos), '0');
    out.append(digits, nd);
  } else if (static_cast<std::size_t>(point_pos) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(point_pos) - nd, '0');
  } else {
    // 12.5 arrives as "1.25e+01", so the digits "125" split at point_pos 2 into "12" and "5".
    out.append(digits, static_cast<std::size_t>(point_pos));
    out.push_back('.');
    out.append(digits + point_pos, nd - static_cast<std::size_t>(point_pos));
  }
}

std::string format_f64_plain(double v) {
  std::string out;
  append_f64_plain(out, v);
  return out;
}

}  // namespace brenvo::text
