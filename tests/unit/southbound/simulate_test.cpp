// Simulated values: fixed, ramp and random modes with the exact hash, mixer and rounding.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "daemon/southbound/simulate.hpp"

namespace brenvo::southbound {
namespace {

SimSettings sim(double lo, double hi, std::uint32_t decimals, SimMode mode) {
  return SimSettings{.sim_min = lo, .sim_max = hi, .decimals = decimals, .mode = mode};
}

TEST(SimulatedValues, Fnv1aOfKnownText) {
  EXPECT_EQ(fnv1a64("abc"), 0xe71fa2190541574bULL);
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
}

TEST(SimulatedValues, RandomMatchesReferenceDraws) {
  const auto s = sim(0.0, 100.0, 2, SimMode::random);
  EXPECT_DOUBLE_EQ(simulate_value("abc", s, 0), 16.36);
  EXPECT_DOUBLE_EQ(simulate_value("abc", s, 1), 27.54);
  EXPECT_DOUBLE_EQ(simulate_value("abc", s, 2), 67.65);
  EXPECT_DOUBLE_EQ(simulate_value("abc", sim(0.0, 1.0, 6, SimMode::random), 0), 0.163623);
  EXPECT_DOUBLE_EQ(simulate_value("abc", sim(0.0, 1.0, 9, SimMode::random), 0), 0.163623);
  // Same input, same value; other point ids draw differently.
  EXPECT_EQ(simulate_value("abc", s, 5), simulate_value("abc", s, 5));
  EXPECT_NE(simulate_value("abd", s, 0), simulate_value("abc", s, 0));
  for (std::uint64_t n = 0; n < 200; ++n) {
    const double u = sim_unit_interval("p", n);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

TEST(SimulatedValues, RampWrapsEveryHundredPolls) {
  EXPECT_DOUBLE_EQ(simulate_value("r", sim(0, 100, 1, SimMode::ramp), 37), 37.0);
  EXPECT_DOUBLE_EQ(simulate_value("r", sim(0, 100, 1, SimMode::ramp), 137), 37.0);
  EXPECT_DOUBLE_EQ(simulate_value("r", sim(10, 20, 3, SimMode::ramp), 137), 13.7);
  EXPECT_DOUBLE_EQ(simulate_value("r", sim(0, 100, 2, SimMode::ramp), 99), 99.0);
  EXPECT_DOUBLE_EQ(simulate_value("r", sim(0, 100, 2, SimMode::ramp), 100), 0.0);
}

TEST(SimulatedValues, FixedAndRounding) {
  EXPECT_DOUBLE_EQ(simulate_value("f", sim(1.23456789, 9, 3, SimMode::fixed), 42), 1.235);
  EXPECT_DOUBLE_EQ(simulate_value("f", sim(2.5, 9, 0, SimMode::fixed), 0), 3.0);
  EXPECT_DOUBLE_EQ(simulate_value("f", sim(-2.5, 9, 0, SimMode::fixed), 0), -3.0);
  EXPECT_DOUBLE_EQ(simulate_value("f", sim(1.0000004, 9, 8, SimMode::fixed), 0), 1.0);
  // A range too wide for a finite difference gives a non-finite value, left unrounded.
  const double big = std::numeric_limits<double>::max();
  EXPECT_TRUE(std::isinf(simulate_value("abc", sim(-big, big, 2, SimMode::ramp), 50)));
}

// Settings pass the check only when every value they can give stays finite: the span of random
// and ramp, and the rounding of every mode.
TEST(SimulatedValues, TheCheckRefusesSettingsWhoseValuesWouldOverflow) {
  const double big = std::numeric_limits<double>::max();
  struct Case {
    const char* mode;
    double lo, hi;
    std::uint32_t decimals;
    bool accepted;
  };
  const Case cases[] = {
      {"fixed", 1e307, 1e307, 2, false},  // 1e307 x 100
      {"fixed", 1e306, 1e306, 2, true},
      {"fixed", -big, big, 0, true},  // fixed never takes the span
      {"fixed", -big, big, 1, false},
      {"random", -1.7e308, 1.7e308, 0, false},  // the span
      {"ramp", -1.7e308, 1.7e308, 0, false},
      {"random", 0, big, 0, true},
      {"random", 0, big, 1, false},
      {"ramp", -1e300, 1e300, 6, true},
      {"random", 1e302, 1e302, 9, true},  // decimals above 6 count as 6
      {"random", -1e303, -1e303, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.lo << " " << c.hi << " " << c.decimals);
    auto r = validate_sim_config(c.mode, c.lo, c.hi, c.decimals);
    ASSERT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error());
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("sim_min / sim_max too large: simulated values would overflow"))
          << r.error();
      continue;
    }
    for (std::uint64_t n = 0; n < 300; ++n) EXPECT_TRUE(std::isfinite(simulate_value("p", *r, n))) << n;
  }
  EXPECT_EQ(validate_sim_config("fixed", 1e307, 1e307, 2).error(),
            "sim_min / sim_max too large: simulated values would overflow (got min=1e+307, "
            "max=1e+307, decimals=2)");
}

}  // namespace
}  // namespace brenvo::southbound
