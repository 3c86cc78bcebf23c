// Adaptive sampling: dwell counting, geometric reduction to the floor, doubling back to full rate,
// the events it records and the interval arithmetic.
#include "daemon/scheduler/sampling.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace brenvo::scheduler {
namespace {

using backpressure::AcquisitionAlarm;
using backpressure::SamplingReduced;
using backpressure::SamplingRestored;

// The sink keeps a pointer to this object, so a Recorder must outlive the controller using it and
// must not be moved meanwhile; the tests declare it first.
struct Recorder {
  std::vector<SamplingEvent> events;
  SamplingEventSink sink() {
    return [this](SamplingEvent e) { events.push_back(std::move(e)); };
  }
};

// Fixed for all tests: a base interval of 1000 ms, a start at full rate (1000 permille) and a step
// of 500 permille, which halves the factor at each reduction.
SamplingSettings settings(std::uint64_t high, std::uint64_t low, std::uint32_t reduce_dwell,
                          std::uint32_t restore_dwell, std::uint32_t floor) {
  SamplingSettings s;
  s.high_water = high;
  s.low_water = low;
  s.base_interval_ms = 1000;
  s.reduce_dwell_samples = reduce_dwell;
  s.restore_dwell_samples = restore_dwell;
  s.step_permille = 500;
  s.floor_permille = floor;
  s.factor_permille = 1000;
  return s;
}

using O = SamplingOutcome;

TEST(SamplingController, FactorTableDownToTheFloorAndBack) {
  Recorder rec;
  // The clock is never advanced, so every recorded event carries the time 77.
  auto clock = std::make_shared<clock::ManualClock>(77);
  SamplingController c(settings(10, 2, 3, 2, 125), rec.sink(), clock);

  struct Step {
    std::uint64_t depth;
    O outcome;
    std::uint32_t factor;
    std::uint64_t interval;
    std::uint32_t streak;
  };
  // At or above 10 is pressure, at or below 2 is relief. The third pressured tick halves the
  // factor to 500, and the interval becomes 1000 * 1000 / 500 = 2000. That tick still reports the
  // full streak of 3; the next one starts again at 1. At the floor of 125 a full dwell raises the
  // alarm instead and reports 0. Two relieved ticks double the factor.
  const Step steps[] = {
      {10, O::Unchanged, 1000, 1000, 1},
      {50, O::Unchanged, 1000, 1000, 2},
      {10, O::Reduced, 500, 2000, 3},
      {10, O::Unchanged, 500, 2000, 1},
      {5, O::Unchanged, 500, 2000, 1},  // between the marks: neither counts nor resets
      {10, O::Unchanged, 500, 2000, 2},
      {10, O::Reduced, 250, 4000, 3},
      {10, O::Unchanged, 250, 4000, 1},
      {10, O::Unchanged, 250, 4000, 2},
      {10, O::Reduced, 125, 8000, 3},
      {10, O::Unchanged, 125, 8000, 1},
      {10, O::Unchanged, 125, 8000, 2},
      {10, O::Unchanged, 125, 8000, 0},  // at the floor: alarm instead of a reduction
      {2, O::Unchanged, 125, 8000, 1},
      {5, O::Unchanged, 125, 8000, 1},
      {0, O::Restored, 250, 4000, 2},
      {10, O::Unchanged, 250, 4000, 1},  // pressure resets the relief streak
      {1, O::Unchanged, 250, 4000, 1},
      {1, O::Restored, 500, 2000, 2},
  };
  // The controller keeps its state between ticks, so a row holds only after all rows before it.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const auto& s = steps[i];
    EXPECT_EQ(c.on_tick(s.depth), (SamplingTick{s.interval, s.depth, s.factor, s.streak, s.outcome}));
  }

  // Unchanged ticks leave no event, except the one that raises the alarm. The depth recorded is
  // that of the tick completing the dwell, hence 0 and then 1 for the two restorations.
  const std::vector<SamplingEvent> expected = {
      SamplingReduced{10, 2000, 3, 500, 77},
      SamplingReduced{10, 4000, 3, 250, 77},
      SamplingReduced{10, 8000, 3, 125, 77},
      AcquisitionAlarm{"queue stays at/above high water (10) and sampling factor already at floor "
                       "(125 permille): operator action required",
                       10, 10, 125, 77},
      SamplingRestored{0, 4000, 2, 250, 77},
      SamplingRestored{1, 2000, 2, 500, 77},
  };
  EXPECT_EQ(rec.events, expected);
}

TEST(SamplingController, EdgesOfTheRange) {
  {
    SCOPED_TRACE("relief at full rate never restores");
    Recorder rec;
    SamplingController c(settings(10, 2, 1, 1, 125), rec.sink());
    // With a dwell of 1 each of these ticks completes one, so only the factor already being at
    // 1000 holds the restoration back.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.on_tick(0).outcome, O::Unchanged);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(c.factor_permille(), 1000u);
  }
  {
    SCOPED_TRACE("low water at or above high water: a depth in both counts as pressure");
    Recorder rec;
    SamplingController c(settings(5, 10, 1, 1, 125), rec.sink());
    // 7 is at or above the high mark of 5 and also at or below the low mark of 10; pressure is
    // tested first.
    EXPECT_EQ(c.on_tick(7).outcome, O::Reduced);
    EXPECT_EQ(c.factor_permille(), 500u);
  }
  {
    SCOPED_TRACE("a floor above 1000 acts as 1000: an alarm every dwell, never a reduction");
    Recorder rec;
    // Four ticks with a dwell of 2 give two alarms, as the streak restarts after each. The alarm
    // text names the floor in effect, 1000, not the configured 2000.
    SamplingController c(settings(10, 2, 2, 1, 2000), rec.sink());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.on_tick(10).outcome, O::Unchanged);
    ASSERT_EQ(rec.events.size(), 2u);
    for (const auto& e : rec.events) {
      ASSERT_TRUE(std::holds_alternative<AcquisitionAlarm>(e));
      EXPECT_EQ(std::get<AcquisitionAlarm>(e).factor_permille, 1000u);
      EXPECT_NE(std::get<AcquisitionAlarm>(e).reason.find("floor (1000 permille)"), std::string::npos);
    }
  }
  {
    SCOPED_TRACE("from 1 permille with floor 0 the factor reaches 0 and the base interval returns");
    Recorder rec;
    auto s = settings(10, 2, 1, 1, 0);
    s.factor_permille = 1;
    SamplingController c(s, rec.sink());
    // Integer arithmetic takes 1 * 500 / 1000 to 0. A factor of 0 cannot divide, so the interval
    // falls back to the base of 1000.
    EXPECT_EQ(c.on_tick(10), (SamplingTick{1000, 10, 0, 1, O::Reduced}));
    // Doubling 0 leaves it at 0.
    EXPECT_EQ(c.on_tick(0), (SamplingTick{1000, 0, 0, 1, O::Restored}));
  }
}

TEST(SamplingController, EffectiveInterval) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t base;
    std::uint32_t factor;
    std::uint64_t interval;
  };
  // The interval is base * 1000 / factor rounded down, so 3 at 7 permille gives 428, and it is at
  // least 1, as base 0 shows. The largest base at 1000 permille must return itself although the
  // product overflows 64 bits. The last row avoids that overflow by scaling quotient and remainder
  // of the division by 999 separately.
  const Case cases[] = {
      {1000, 1000, 1000}, {1000, 125, 8000}, {3, 7, 428},   {1000, 0, 1000},
      {0, 500, 1},        {kMax, 1000, kMax}, {kMax, 500, kMax},  // quotient too large: the base
      {kMax / 2, 999, kMax / 2 / 999 * 1000 + (kMax / 2 % 999) * 1000 / 999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.base << " / " << c.factor);
    EXPECT_EQ(effective_interval_ms(c.base, c.factor), c.interval);
  }
}

}  // namespace
}  // namespace brenvo::scheduler
