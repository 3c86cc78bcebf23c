// Proleptic Gregorian calendar arithmetic and formatting at UTC or a fixed offset: no locale, no
// time-zone database (the host's local offset is available separately).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brenvo::clock {

inline constexpr std::int32_t kUtc = 0;
inline constexpr std::int32_t kUtcPlus8 = 8 * 3600;  // backup names: UTC+08:00, no daylight saving

// An instant as whole seconds since the Unix epoch and a nanosecond part in [0, 1e9). Wider than
// int64 nanoseconds (which end in 2262), so any four-digit year fits.
struct UnixTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr UnixTime from_secs(std::int64_t s) { return {s, 0}; }
  static constexpr UnixTime from_ms(std::int64_t ms) { return split(ms, 1'000, 1'000'000); }
  static constexpr UnixTime from_ns(std::int64_t ns) { return split(ns, 1'000'000'000, 1); }

  bool operator==(const UnixTime&) const = default;

private:
  static constexpr UnixTime split(std::int64_t v, std::int64_t per_sec, std::int64_t unit_ns) {
    std::int64_t s = v / per_sec;
    std::int64_t r = v % per_sec;
    if (r < 0) {  // floor, so that times before 1970 keep a non-negative fraction
      --s;
      r += per_sec;
    }
    return {s, static_cast<std::uint32_t>(r * unit_ns)};
  }
};

struct CivilDate {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  bool operator==(const CivilDate&) const = default;
};

// Calendar fields of an instant as read at a fixed offset from UTC.
struct CivilTime {
  std::int64_t year;
  int month;                 // 1..12
  int day;                   // 1..31
  int hour;                  // 0..23
  int minute;                // 0..59
  int second;                // 0..59
  std::uint32_t nanosecond;  // 0..999'999'999
  std::int32_t offset_secs;  // east of UTC
  bool operator==(const CivilTime&) const = default;
};

constexpr bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr int days_in_month(std::int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a date (month 1..12). The day is not checked against the month's
// length: day 31 of a 30-day month is the 1st of the next month, day 0 the last of the previous.
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;                                    // [0, 399]
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + doe - 719468;
}

// The date of a day count since 1970-01-01.
constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Seconds since the Unix epoch of a civil time read at UTC (the day rolls over as in
// days_from_civil; a second of 60 is the first second of the next minute). Subtract the offset
// for a time read at another offset: UTC+08:00 is 28800 seconds less.
constexpr std::int64_t unix_secs_from_civil(std::int64_t y, int mo, int d, int h, int mi, int s) {
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// The calendar fields of an instant at a fixed offset (seconds east of UTC).
CivilTime to_civil(UnixTime t, std::int32_t offset_secs = kUtc);

// The host's offset from UTC at that instant (its time-zone setting, daylight saving included),
// for the few rules that use local time.
std::int32_t local_offset_secs(std::int64_t unix_secs);

// Formats an instant at a fixed offset by a pattern. Directives:
//   %Y  year, at least four digits, zero-padded ("-" before a negative year)
//   %m %d %H %M %S  month, day, hour, minute, second, two digits
//   %3f %6f %9f  the fraction of the second in 3, 6 or 9 digits (truncated, no point)
//   %z  offset as +hhmm      %:z  offset as +hh:mm      %%  a percent sign
// Every other character is copied. Examples: "%Y%m%d-%H%M%S" (backup stamps at kUtcPlus8),
// "%Y-%m-%d" (daily file date), "%Y-%m-%dT%H:%M:%SZ" (UTC text with whole seconds).
void append_time(std::string& out, std::string_view pattern, UnixTime t,
                 std::int32_t offset_secs = kUtc);
std::string format_time(std::string_view pattern, UnixTime t, std::int32_t offset_secs = kUtc);

// RFC 3339 text: "2024-01-02T03:04:05.123Z", with frac_digits 0, 3, 6 or 9 fraction digits (0:
// no point), and "+08:00" instead of "Z" for another offset.
std::string format_rfc3339(UnixTime t, int frac_digits = 3, std::int32_t offset_secs = kUtc);

}  // namespace brenvo::clock
