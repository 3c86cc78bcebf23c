// Calendar formatting by pattern; the digits are written straight into the output string.
#include "daemon/common/time/civil.hpp"

#include <ctime>

namespace brenvo::clock {

namespace {

// Rounds toward negative infinity, where plain `/` truncates toward zero: -1 / 86400 is 0 with
// remainder -1, so the signs differ and the result becomes -1.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// `v` must lie in 0..99; a larger value would push a character that is not a digit.
void put2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// v >= 0, written with at least `width` digits.
void put_padded(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  int n = 0;
  // Digits come out lowest first and are copied back in reverse; testing after the first pass
  // makes zero yield one digit.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int k = n; k < width; ++k) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Drops the low digits without rounding, then restores leading zeros: 5'000'000 ns at 3 digits is
// divided six times to 5 and written as "005".
void put_fraction(std::string& out, std::uint32_t nanos, int digits) {
  std::uint32_t v = nanos;
  for (int k = digits; k < 9; ++k) v /= 10;
  put_padded(out, v, digits);
}

// The sign is written separately from the magnitude, so -1800 keeps its minus and gives "-0030".
// Seconds within the offset are dropped.
void put_offset(std::string& out, std::int32_t offset, bool colon) {
  out.push_back(offset < 0 ? '-' : '+');
  const std::int32_t a = offset < 0 ? -offset : offset;
  put2(out, a / 3600 % 100);
  if (colon) out.push_back(':');
  put2(out, a / 60 % 60);
}

}  // namespace

CivilTime to_civil(UnixTime t, std::int32_t offset_secs) {
  // The offset goes in before the split into days, so the date rolls over with it: 57600 s at
  // +28800 is 00:00 on 1970-01-02.
  const std::int64_t local = t.secs + offset_secs;
  const std::int64_t days = floor_div(local, 86400);
  // The floored day count keeps this in 0..86399 before 1970 too: local -1 is day -1, second
  // 86399, or 23:59:59.
  const auto sod = static_cast<int>(local - days * 86400);
  const CivilDate date = civil_from_days(days);
  return {date.year,     date.month, date.day, sod / 3600,
          sod / 60 % 60, sod % 60,   t.nanos,  offset_secs};
}

std::int32_t local_offset_secs(std::int64_t unix_secs) {
  const std::time_t tt = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  // A failed conversion falls back to UTC.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

void append_time(std::string& out, std::string_view pattern, UnixTime t, std::int32_t offset_secs) {
  const CivilTime c = to_civil(t, offset_secs);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    // A lone '%' at the end of the pattern is copied, which also keeps the `++i` below within
    // bounds.
    if (ch != '%' || i + 1 == pattern.size()) {
      out.push_back(ch);
      continue;
    }
    const char d = pattern[++i];
    switch (d) {
      case 'Y':
        if (c.year < 0) out.push_back('-');
        put_padded(out, static_cast<std::uint64_t>(c.year < 0 ? -c.year : c.year), 4);
        break;
      case 'm': put2(out, c.month); break;
      case 'd': put2(out, c.day); break;
      case 'H': put2(out, c.hour); break;
      case 'M': put2(out, c.minute); break;
      case 'S': put2(out, c.second); break;
      case 'z': put_offset(out, c.offset_secs, false); break;
      case '%': out.push_back('%'); break;
      case '3':
      case '6':
      case '9':
        // Without the 'f', only the two characters read so far are copied; the next one goes
        // through the loop as usual.
        if (i + 1 < pattern.size() && pattern[i + 1] == 'f') {
          put_fraction(out, c.nanosecond, d - '0');
          ++i;
        } else {
          out.push_back('%');
          out.push_back(d);
        }
        break;
      case ':':
        if (i + 1 < pattern.size() && pattern[i + 1] == 'z') {
          put_offset(out, c.offset_secs, true);
          ++i;
        } else {
          out.push_back('%');
          out.push_back(d);
        }
        break;
      default:  // not a directive: copied as written
        out.push_back('%');
        out.push_back(d);
    }
  }
}

std::string format_time(std::string_view pattern, UnixTime t, std::int32_t offset_secs) {
  std::string out;
  out.reserve(pattern.size() + 16);
  append_time(out, pattern, t, offset_secs);
  return out;
}

std::string format_rfc3339(UnixTime t, int frac_digits, std::int32_t offset_secs) {
  std::string out;
  out.reserve(40);
  append_time(out, "%Y-%m-%dT%H:%M:%S", t, offset_secs);
  // Any other digit count writes neither point nor fraction.
  if (frac_digits == 3 || frac_digits == 6 || frac_digits == 9) {
    out.push_back('.');
    put_fraction(out, t.nanos, frac_digits);
  }
  if (offset_secs == 0) {
    out.push_back('Z');
  } else {
    put_offset(out, offset_secs, true);
  }
  return out;
}

}  // namespace brenvo::clock
