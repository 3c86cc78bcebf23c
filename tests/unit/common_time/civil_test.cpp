/*
 * Tests the conversions between day numbers, civil dates and UnixTime, and the text formatted from
 * them. Day 0 is 1970-01-01 and earlier days are negative; the nanoseconds of a UnixTime count
 * forward from its second, also before the epoch. Tables fix known values, a walk over every day
 * from year 0 to past 9999 checks the dates between them, and the format tests shift times by an
 * offset in seconds east of UTC. The last test changes the TZ variable of the whole process and
 * has to put it back.
 */
#include "daemon/common/time/civil.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace brenvo::clock {
namespace {

TEST(ClockCivil, DaysFromCivilTable) {
  struct Case {
    std::int64_t y;
    int m, d;
    std::int64_t days;
  };
  // The rows can be checked against each other: 2000-01-01 is day 10957, and 31 days of January
  // plus 28 more give 11016 for February 29.
  const Case cases[] = {
      {1970, 1, 1, 0},         {1969, 12, 31, -1},   {1970, 1, 2, 1},     {2000, 1, 1, 10957},
      {2000, 2, 29, 11016},    {2000, 3, 1, 11017},  {2024, 1, 1, 19723}, {2024, 2, 29, 19782},
      {2024, 3, 1, 19783},     {1900, 3, 1, -25508}, {1, 1, 1, -719162},  {0, 3, 1, -719468},
      {9999, 12, 31, 2932896}, {2038, 1, 19, 24855},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}-{}-{}", c.y, c.m, c.d));
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days);
    // The way back is checked too, so each row must be a real calendar date; days past a month's
    // end have their own test below.
    EXPECT_EQ(civil_from_days(c.days), (CivilDate{c.y, c.m, c.d}));
  }
  // Fails the build, not the test run, if the function stops being usable in constant expressions.
  static_assert(days_from_civil(1970, 1, 1) == 0);
}

TEST(ClockCivil, LeapYears) {
  // 1900 and 2100 divide by 100 but not by 400 and so are common years; 1600 and 2000 divide by
  // 400 and are leap years.
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_TRUE(is_leap_year(2024));
  EXPECT_TRUE(is_leap_year(1600));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_FALSE(is_leap_year(2100));
  EXPECT_FALSE(is_leap_year(2023));
  EXPECT_EQ(days_in_month(2024, 2), 29);
  EXPECT_EQ(days_in_month(2023, 2), 28);
  EXPECT_EQ(days_in_month(1900, 2), 28);
  EXPECT_EQ(days_in_month(2000, 2), 29);
  EXPECT_EQ(days_in_month(2024, 4), 30);
  EXPECT_EQ(days_in_month(2024, 12), 31);
  // The day after Feb 28 is Feb 29 only in a leap year.
  EXPECT_EQ(civil_from_days(days_from_civil(2023, 2, 28) + 1), (CivilDate{2023, 3, 1}));
  EXPECT_EQ(civil_from_days(days_from_civil(2024, 2, 28) + 1), (CivilDate{2024, 2, 29}));
  EXPECT_EQ(civil_from_days(days_from_civil(1900, 2, 28) + 1), (CivilDate{1900, 3, 1}));
  EXPECT_EQ(civil_from_days(days_from_civil(2000, 2, 28) + 1), (CivilDate{2000, 2, 29}));
}

TEST(ClockCivil, DayRollsOverPastMonthEnd) {
  // A day beyond the month simply counts on: February 2023 has 28 days, so day 31 is March 3. Day
  // 0 is the last day of the month before.
  EXPECT_EQ(days_from_civil(2024, 4, 31), days_from_civil(2024, 5, 1));
  EXPECT_EQ(days_from_civil(2023, 2, 31), days_from_civil(2023, 3, 3));
  EXPECT_EQ(days_from_civil(2024, 3, 0), days_from_civil(2024, 2, 29));
}

TEST(ClockCivil, EveryDayRoundTrips) {
  // From 0000-03-01 to past 9999-12-31: each day maps to the next date and back.
  CivilDate prev = civil_from_days(-719469);
  // prev starts one day earlier, on 0000-02-29, so the first pass, which lands on March 1, already
  // has a month end to check.
  for (std::int64_t z = -719468; z <= 2932900; ++z) {
    const CivilDate c = civil_from_days(z);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), z);
    ASSERT_GE(c.month, 1);
    ASSERT_LE(c.month, 12);
    ASSERT_GE(c.day, 1);
    ASSERT_LE(c.day, days_in_month(c.year, c.month));
    // A first of the month may only follow the last day of the previous date's month; any other
    // day must be one more than the day before.
    if (c.day == 1) {
      ASSERT_EQ(prev.day, days_in_month(prev.year, prev.month));
    } else {
      ASSERT_EQ(c.day, prev.day + 1);
    }
    prev = c;
  }
}

TEST(ClockCivil, UnixTimeSplitting) {
  EXPECT_EQ(UnixTime::from_ns(0), (UnixTime{0, 0}));
  EXPECT_EQ(UnixTime::from_ns(1'500'000'001), (UnixTime{1, 500'000'001}));
  // Seconds round down, not towards zero: -1 ns is second -1 plus 999,999,999 ns, and -1500 ms is
  // second -2 plus 500 ms. The nanoseconds therefore never go negative here.
  EXPECT_EQ(UnixTime::from_ns(-1), (UnixTime{-1, 999'999'999}));
  EXPECT_EQ(UnixTime::from_ms(-1500), (UnixTime{-2, 500'000'000}));
  EXPECT_EQ(UnixTime::from_ms(1704135845123), (UnixTime{1704135845, 123'000'000}));
  EXPECT_EQ(UnixTime::from_secs(-86400), (UnixTime{-86400, 0}));
}

TEST(ClockCivil, ToCivil) {
  EXPECT_EQ(to_civil(UnixTime{0, 0}), (CivilTime{1970, 1, 1, 0, 0, 0, 0, 0}));
  // The offset is added before splitting into fields, so five hours west of midnight is 19:00 on
  // the previous day; the last field keeps the offset.
  EXPECT_EQ(to_civil(UnixTime{0, 0}, -5 * 3600), (CivilTime{1969, 12, 31, 19, 0, 0, 0, -18000}));
  EXPECT_EQ(to_civil(UnixTime{1704135845, 7}, kUtcPlus8),
            (CivilTime{2024, 1, 2, 3, 4, 5, 7, 28800}));
  EXPECT_EQ(to_civil(UnixTime{253402300799, 0}), (CivilTime{9999, 12, 31, 23, 59, 59, 0, 0}));
  EXPECT_EQ(to_civil(UnixTime{-1, 0}), (CivilTime{1969, 12, 31, 23, 59, 59, 0, 0}));
}

TEST(ClockCivil, UnixSecsFromCivil) {
  EXPECT_EQ(unix_secs_from_civil(1970, 1, 1, 0, 0, 0), 0);
  // The fields are read as UTC, so the caller subtracts the zone's offset to get the Unix time of
  // a local reading.
  EXPECT_EQ(unix_secs_from_civil(2024, 1, 2, 3, 4, 5) - kUtcPlus8, 1704135845);
  // Second 60, as a leap second is written, runs over into the next minute.
  EXPECT_EQ(unix_secs_from_civil(2024, 1, 2, 3, 4, 60), unix_secs_from_civil(2024, 1, 2, 3, 5, 0));
  EXPECT_EQ(unix_secs_from_civil(9999, 12, 31, 23, 59, 59), 253402300799);
  EXPECT_EQ(unix_secs_from_civil(2015, 1, 1, 0, 0, 0) * 1000, 1420070400000);
}

struct FormatCase {
  std::string_view pattern;
  UnixTime t;
  std::int32_t offset;
  std::string_view out;
};

TEST(ClockFormat, Table) {
  const UnixTime t1{1704135845, 123'456'789};  // 2024-01-01T19:04:05.123456789Z
  // Fractions are cut, not rounded: 123456789 ns under %6f gives 123456. Years are padded to four
  // digits after any sign, and an offset's sign is written once, so -12600 seconds becomes -03:30.
  // Unknown directives and a lone % at the end come out as written.
  const FormatCase cases[] = {
      {"%Y%m%d-%H%M%S", t1, kUtcPlus8, "20240102-030405"},  // backup stamp
      {"%Y%m%d-%H%M%S", UnixTime::from_secs(1704137400), kUtcPlus8, "20240102-033000"},
      {"%Y-%m-%d", UnixTime::from_secs(unix_secs_from_civil(2026, 3, 1, 23, 59, 59)), kUtc,
       "2026-03-01"},
      {"%Y-%m-%d", UnixTime::from_secs(unix_secs_from_civil(2026, 3, 2, 0, 0, 0)), kUtc,
       "2026-03-02"},
      {"%Y-%m-%dT%H:%M:%SZ", UnixTime{0, 0}, kUtc, "1970-01-01T00:00:00Z"},  // server time
      {"%Y-%m-%dT%H:%M:%SZ", t1, kUtc, "2024-01-01T19:04:05Z"},
      {"%H:%M:%S.%3f", t1, kUtc, "19:04:05.123"},
      {"%6f|%9f", t1, kUtc, "123456|123456789"},
      {"%3f", UnixTime{0, 5'000'000}, kUtc, "005"},
      {"%z %:z", t1, kUtcPlus8, "+0800 +08:00"},
      {"%z %:z", t1, -(3 * 3600 + 30 * 60), "-0330 -03:30"},
      {"%z %:z", t1, kUtc, "+0000 +00:00"},
      {"%Y-%m-%dT%H:%M:%S%:z", UnixTime{0, 0}, -5 * 3600, "1969-12-31T19:00:00-05:00"},
      {"%Y", UnixTime::from_secs(unix_secs_from_civil(999, 6, 1, 0, 0, 0)), kUtc, "0999"},
      {"%Y", UnixTime::from_secs(unix_secs_from_civil(-1, 6, 1, 0, 0, 0)), kUtc, "-0001"},
      {"%Y-%m-%d %H:%M:%S", UnixTime{253402300799, 0}, kUtc, "9999-12-31 23:59:59"},
      {"%Y-%m-%d", UnixTime::from_secs(unix_secs_from_civil(2024, 2, 29, 12, 0, 0)), kUtc,
       "2024-02-29"},
      {"100%% %Q %", t1, kUtc, "100% %Q %"},  // not directives
      {"%4f %:x", t1, kUtc, "%4f %:x"},
      {"", t1, kUtc, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern));
    EXPECT_EQ(format_time(c.pattern, c.t, c.offset), c.out);
  }
  std::string out = "brenvo.log.";
  // Appends behind the text already in out; the LL suffix keeps the product in 64 bits.
  append_time(out, "%Y-%m-%d", UnixTime::from_ns(1772323200LL * 1'000'000'000), kUtc);
  EXPECT_EQ(out, "brenvo.log.2026-03-01");
}

TEST(ClockFormat, Rfc3339) {
  const UnixTime t{1704135845, 123'456'789};
  // Without further arguments the text has three fraction digits and is in UTC, written as Z;
  // other offsets are written as hours and minutes.
  EXPECT_EQ(format_rfc3339(t), "2024-01-01T19:04:05.123Z");
  // With zero digits the decimal point goes as well.
  EXPECT_EQ(format_rfc3339(t, 0), "2024-01-01T19:04:05Z");
  EXPECT_EQ(format_rfc3339(t, 6), "2024-01-01T19:04:05.123456Z");
  EXPECT_EQ(format_rfc3339(t, 9), "2024-01-01T19:04:05.123456789Z");
  EXPECT_EQ(format_rfc3339(t, 3, kUtcPlus8), "2024-01-02T03:04:05.123+08:00");
  EXPECT_EQ(format_rfc3339(t, 3, -(9 * 3600 + 30 * 60)), "2024-01-01T09:34:05.123-09:30");
  EXPECT_EQ(format_rfc3339(UnixTime::from_ns(0)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_rfc3339(UnixTime::from_ms(-1)), "1969-12-31T23:59:59.999Z");
  // Rounding would carry this into the year 10000; cutting the digits keeps it in 9999.
  EXPECT_EQ(format_rfc3339(UnixTime{253402300799, 999'999'999}), "9999-12-31T23:59:59.999Z");
}

TEST(ClockLocalOffset, FollowsTzSetting) {
  const char* old = std::getenv("TZ");
  // Copied into a string because setenv may invalidate the pointer that getenv returned; after
  // this, old only tells whether TZ was set.
  const std::string saved = old ? old : "";
  setenv("TZ", "CST-8", 1);  // POSIX form: eight hours east of UTC
  // The C library is sure to pick up a changed TZ only after tzset, so each change is followed by
  // one.
  tzset();
  EXPECT_EQ(local_offset_secs(0), 28800);
  setenv("TZ", "EST5", 1);
  tzset();
  // EST5 names no daylight saving time, so the offset is -18000 on any date. These checks use
  // EXPECT, which lets the test go on to restore TZ even when one fails.
  EXPECT_EQ(local_offset_secs(1704135845), -18000);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // An unset TZ is not the same as an empty one, so it is removed rather than set to "".
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace brenvo::clock
