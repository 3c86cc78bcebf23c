// Alarm evaluation: duration, suppression, resolution, the alert detail, and rebuilds that carry
// unchanged rules and resolve the alerts of the others.
#include <gtest/gtest.h>

#include <cmath>

#include "daemon/alarm/engine.hpp"
#include "daemon/config/codec.hpp"
#include "daemon/logging/capture.hpp"

namespace brenvo::alarm {
namespace {

// All test times count from this epoch millisecond value. In nanoseconds it is 1.7e18, which still
// fits a signed 64-bit integer with its limit near 9.2e18.
constexpr std::int64_t kBaseMs = 1'700'000'000'000;

// Cycle time `s` seconds after the base, with sub-millisecond noise the engine must drop.
std::int64_t at(double s) {
  // The added 999'999 ns is the largest remainder below one millisecond. An engine that rounded to
  // the nearest millisecond instead of truncating would be one off from what `ms` and the state
  // checks expect.
  return (kBaseMs + static_cast<std::int64_t>(s * 1000)) * 1'000'000 + 999'999;
}
// Alert records hold their times as decimal strings of epoch milliseconds, so the expected value
// is built in the same form.
std::string ms(double s) { return std::to_string(kBaseMs + static_cast<std::int64_t>(s * 1000)); }

using Points = std::vector<std::pair<std::string, std::string>>;

// An alarm section over the configured points plc1/T1 and plc1/T2 unless told otherwise.
config::GatewayConfig with_alarms(std::string_view section_json,
                                  const Points& points = {{"plc1", "T1"}, {"plc1", "T2"}}) {
  // The points matter to `rebuild`, which resolves open alerts whose point is no longer
  // configured. `evaluate` does not need them: tests below fire alerts for points that are not
  // listed here.
  config::GatewayConfig cfg;
  for (const auto& [device, point] : points) {
    config::PointConfig& p = cfg.points.emplace_back();
    p.device_id = device;
    p.point_id = point;
  }
  auto s = config::from_json_text<config::AlarmsSection>(section_json);
  EXPECT_TRUE(s) << section_json;
  if (s) cfg.alarms = *s;
  return cfg;
}

AlarmEngine engine(std::string_view rules_json) {
  // The engine is moved out of the temporary build result, and the list of skipped rules is
  // dropped with it. A mistake in a rule's JSON therefore shows up only as an alert that does not
  // fire.
  return std::move(
      AlarmEngine::build(with_alarms(std::string(R"({"enabled":true,"rules":)") +
                                     std::string(rules_json) + "}"))
          .engine);
}

// `good` is left at its default, under which the value counts as readable; the test of unreadable
// values sets it itself.
AlarmPoint pt(double value, std::string_view device = "plc1", std::string_view point = "T1",
              std::string_view unit = "°C") {
  return AlarmPoint{device, point, value, unit};
}

// "state first_seen last_seen" of each record, relative seconds, for compact expectations.
std::vector<std::string> brief(const std::vector<AlertRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    // The alert id comes first in the text, as in "r|plc1|T1 open 0 6". Integer division drops the
    // milliseconds, so a time of 0.5 s would read as 0.
    out.push_back(r.id + " " + r.state + " " +
                  std::to_string((std::stoll(r.first_seen_at) - kBaseMs) / 1000) + " " +
                  std::to_string((std::stoll(r.last_seen_at) - kBaseMs) / 1000));
  }
  return out;
}
using V = std::vector<std::string>;

TEST(AlarmEvaluate, FiresAtOnceRefreshesAndResolves) {
  auto e = engine(R"([{"id":"hot","name":"过热","level":"major","source_type":"line",
                       "condition":"[T1] > 80"}])");
  // The comparison is strict, so a value equal to the threshold does not fire.
  EXPECT_TRUE(e.evaluate(pt(80), at(0)).empty());
  const auto fired = e.evaluate(pt(85.5), at(1));
  ASSERT_EQ(fired.size(), 1u);
  // The alert id joins rule, device and point with "|", which keeps alerts of one rule on
  // different points apart. Without a duration, first and last seen are both the time of this
  // cycle.
  EXPECT_EQ(fired[0], (AlertRecord{.id = "hot|plc1|T1", .rule_id = "hot", .device_id = "plc1",
                                   .point_id = "T1", .level = "major", .title = "过热",
                                   .detail = "T1 > 80（实际 85.5  °C）", .source_type = "line",
                                   .source_label = "plc1", .state = "open",
                                   .first_seen_at = ms(1), .last_seen_at = ms(1),
                                   .acked_by = "", .note = "", .count = 1}));
  // Still holding: the same alert again with a later last_seen_at and the detail of its firing.
  const auto again = e.evaluate(pt(99), at(2));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].detail, fired[0].detail);
  EXPECT_EQ(brief(again), V{"hot|plc1|T1 open 1 2"});
  // A resolved record keeps its first_seen_at and takes the time of the resolving cycle as
  // last_seen_at.
  EXPECT_EQ(brief(e.evaluate(pt(70), at(3))), V{"hot|plc1|T1 resolved 1 3"});
  // The resolution is reported once; further values below the threshold give no record.
  EXPECT_TRUE(e.evaluate(pt(70), at(4)).empty());
  // Other points of the device are not the rule's.
  EXPECT_TRUE(e.evaluate(pt(99, "plc1", "T2"), at(5)).empty());
}

TEST(AlarmEvaluate, DurationWaitsAndRestartsWhenInterrupted) {
  auto e = engine(R"([{"id":"r","condition":"> 80","duration_ms":5000}])");
  EXPECT_TRUE(e.evaluate(pt(90), at(0)).empty());
  EXPECT_TRUE(e.evaluate(pt(90), at(3)).empty());
  // The wait counts from the first cycle in which the condition held and is not moved by the cycle
  // at 3 s. This is also where the sub-millisecond noise would show.
  EXPECT_EQ(e.state("r|plc1|T1")->pending_since_ms, kBaseMs);
  // 6000 ms have passed, more than the 5000 required. The alert is dated from the start of the
  // wait, 0, and not from the cycle that opened it.
  EXPECT_EQ(brief(e.evaluate(pt(90), at(6))), V{"r|plc1|T1 open 0 6"});

  auto f = engine(R"([{"id":"r","condition":"> 80","duration_ms":5000}])");
  EXPECT_TRUE(f.evaluate(pt(90), at(0)).empty());
  EXPECT_TRUE(f.evaluate(pt(10), at(3)).empty());  // clears the pending time
  EXPECT_TRUE(f.evaluate(pt(90), at(4)).empty());
  // The second wait began at 4 s, so at 8 s only 4000 ms have passed. Counted from 0 the rule
  // would have fired here.
  EXPECT_TRUE(f.evaluate(pt(90), at(8)).empty());
  // Exactly 5000 ms after 4 s: the limit is inclusive.
  EXPECT_EQ(brief(f.evaluate(pt(90), at(9))), V{"r|plc1|T1 open 4 9"});
}

TEST(AlarmEvaluate, SuppressionHoldsBackTheNextFiring) {
  auto e = engine(R"([{"id":"r","condition":"> 80","suppress_ms":60000}])");
  EXPECT_EQ(brief(e.evaluate(pt(90), at(0))), V{"r|plc1|T1 open 0 0"});
  // Firing at 0 starts a suppression window up to 60 s. It holds back new alerts only; the
  // resolution at 10 s is still reported.
  EXPECT_EQ(brief(e.evaluate(pt(50), at(10))), V{"r|plc1|T1 resolved 0 10"});
  for (double s : {20.0, 30.0, 59.999}) EXPECT_TRUE(e.evaluate(pt(90), at(s)).empty()) << s;
  // The condition is tracked during suppression, so the start of the new occurrence, 20 s, is
  // remembered although nothing was reported.
  EXPECT_EQ(e.state("r|plc1|T1")->pending_since_ms, kBaseMs + 20'000);
  // The first cycle after the window reports the alert at once, dated from 20 s.
  EXPECT_EQ(brief(e.evaluate(pt(90), at(61))), V{"r|plc1|T1 open 20 61"});
  // The next window runs from the firing at 61 s, not from first_seen_at: 61 + 60 = 121 s.
  EXPECT_EQ(e.state("r|plc1|T1")->suppressed_until_ms, kBaseMs + 121'000);
}

TEST(AlarmEvaluate, HugeDurationAndSuppressionSaturate) {
  // The number is 2^64 - 1, the largest unsigned 64-bit value and more than a signed one can hold.
  // Read as signed it would be -1, a wait that is over at once, and the rule would fire in the
  // first cycle.
  auto e = engine(R"([{"id":"r","condition":"> 0","duration_ms":18446744073709551615,
                       "suppress_ms":18446744073709551615}])");
  EXPECT_TRUE(e.evaluate(pt(1), at(0)).empty());
  EXPECT_TRUE(e.evaluate(pt(1), at(1e6)).empty());
  auto f = engine(R"([{"id":"r","condition":"> 0","suppress_ms":18446744073709551615}])");
  EXPECT_EQ(f.evaluate(pt(1), at(0)).size(), 1u);
  // The end of the window is clamped. Wrapping around would put it one millisecond before the
  // firing, and the suppression would have no effect.
  EXPECT_EQ(f.state("r|plc1|T1")->suppressed_until_ms, std::numeric_limits<std::int64_t>::max());
}

// A value the gateway could not read (BAD, a failed formula, a NaN) says nothing about the
// condition: it neither resolves an open alert nor opens one, nor starts or ends a pending time.
TEST(AlarmEvaluate, ValuesThatAreNotGoodChangeNothing) {
  // A single engine runs through all the steps, so each expected result depends on the ones before
  // it.
  auto e = engine(R"([{"id":"r","condition":"> 80","duration_ms":1000}])");
  struct Step {
    double s;
    double value;
    bool good;
    V out;
  };
  // The waits tell the cases apart. Had the BAD value at 0.5 ended the wait, the step at 1 would
  // only start a new one and report nothing. Had the BAD value at 6 started one, the alert would
  // open at 7 instead of 8.
  const std::vector<Step> steps{
      {0, 90, true, {}},                            // pending from 0
      {0.5, 10, false, {}},                         // BAD below: still pending
      {1, 90, true, {"r|plc1|T1 open 0 1"}},
      {2, 10, false, {}},                           // BAD below: stays open
      {3, NAN, true, {}},                           // NaN: stays open
      {4, 95, false, {}},                           // BAD above: not refreshed either
      {5, 10, true, {"r|plc1|T1 resolved 0 5"}},    // a GOOD value below resolves
      {6, 99, false, {}},                           // BAD above: opens nothing, starts no wait
      {7, 99, true, {}},
      {8, 99, true, {"r|plc1|T1 open 7 8"}},
  };
  for (const auto& step : steps) {
    AlarmPoint point = pt(step.value);
    point.good = step.good;
    EXPECT_EQ(brief(e.evaluate(point, at(step.s))), step.out) << step.s;
  }
}

TEST(AlarmEvaluate, Detail) {
  struct Case {
    std::string_view condition;
    double value;
    std::string_view unit;
    std::string_view detail;
  };
  // The detail keeps the operator and number as the condition spells them, so "==" and 0.0000001
  // are not normalised, while the measured value is written without an exponent. A unit is trimmed
  // and set off by two spaces; an empty one leaves no trailing blanks.
  const Case cases[] = {
      {"[T1] > 80", 85.5, "°C", "T1 > 80（实际 85.5  °C）"},
      {"[T1] > 80", 85.5, " °C", "T1 > 80（实际 85.5  °C）"},
      {"[T1] > 80", 85.5, "", "T1 > 80（实际 85.5）"},
      {"[T1] >= 0.0000001", 1e21, "m", "T1 >= 0.0000001（实际 1000000000000000000000  m）"},
      {"[T1] <= 0", -0.0, "", "T1 <= 0（实际 -0）"},
      {"[T1] == -2.5", -2.5, "", "T1 == -2.5（实际 -2.5）"},
  };
  for (const Case& c : cases) {
    // A new engine for each case, because an alert that is already open keeps the detail of its
    // first firing.
    auto e = engine(std::string(R"([{"id":"r","condition":")") + std::string(c.condition) +
                    R"("}])");
    const auto out = e.evaluate(pt(c.value, "plc1", "T1", c.unit), at(0));
    ASSERT_EQ(out.size(), 1u) << c.condition;
    EXPECT_EQ(out[0].detail, c.detail);
  }
}

TEST(AlarmEvaluate, ScopeKeysAndRuleOrder) {
  // Rule "any" covers every device and point, "dev" one device, and "pt" the point P: its point_id
  // overrides the bracket. If the bracket counted, the T1 values of plc1 and plc3 would fire it
  // too.
  auto e = engine(R"([{"id":"any","condition":"> 80"},
                      {"id":"dev","device_id":"plc2","op":"gt","threshold":50},
                      {"id":"pt","point_id":"P","condition":"[T1] > 0"}])");
  const AlarmPoint cycle[] = {pt(90, "plc1", "T1"), pt(60, "plc2", "T1"), pt(90, "plc2", "P"),
                              pt(1, "plc3", "T1")};
  // Records come point by point in the order of the cycle, and for one point in the order of the
  // rules. The value 60 passes only the limit of 50, so plc2's T1 brings up "dev" alone.
  EXPECT_EQ(brief(e.evaluate(cycle, at(0))),
            (V{"any|plc1|T1 open 0 0", "dev|plc2|T1 open 0 0", "any|plc2|P open 0 0",
               "dev|plc2|P open 0 0", "pt|plc2|P open 0 0"}));
  // Each (rule, device, point) keeps its own state.
  EXPECT_EQ(brief(e.evaluate(pt(10, "plc2", "P"), at(1))),
            (V{"any|plc2|P resolved 0 1", "dev|plc2|P resolved 0 1", "pt|plc2|P open 0 1"}));
  // Still open since 0: the resolution of "any" on plc2 did not touch its alert on plc1.
  EXPECT_EQ(brief(e.evaluate(pt(90, "plc1", "T1"), at(2))), V{"any|plc1|T1 open 0 2"});
}

// ---- Rebuild -----------------------------------------------------------------------------

constexpr std::string_view kKept = R"({"id":"kept","condition":"[T2] > 80","duration_ms":5000})";
// Has no duration, so one value above 80 opens its alert. `kKept` needs the condition to hold for
// five seconds, which lets the tests carry a wait across a rebuild as well.
constexpr std::string_view kHot = R"({"id":"hot","condition":"[T1] > 80"})";

// Joins the rule texts with commas into one section; the order given is the order of the rules in
// the engine.
std::string section(bool enabled, std::initializer_list<std::string_view> rules) {
  std::string s = enabled ? R"({"enabled":true,"rules":[)" : R"({"enabled":false,"rules":[)";
  bool first = true;
  for (std::string_view r : rules) {
    if (!first) s += ',';
    s += r;
    first = false;
  }
  return s + "]}";
}

TEST(AlarmRebuild, UnchangedRulesKeepTheirState) {
  auto e = std::move(AlarmEngine::build(with_alarms(section(true, {kKept, kHot}))).engine);
  EXPECT_EQ(brief(e.evaluate(pt(90, "plc1", "T1"), at(0))), V{"hot|plc1|T1 open 0 0"});
  EXPECT_TRUE(e.evaluate(pt(90, "plc1", "T2"), at(0)).empty());  // pending since 0
  EXPECT_TRUE(e.evaluate(pt(90, "plc1", "T2"), at(3)).empty());
  // The same two rules in swapped order. State that was tied to a rule's position would now be
  // attached to the wrong rule.
  const auto out = e.rebuild(with_alarms(section(true, {kHot, kKept})), at(4));
  EXPECT_TRUE(out.resolved.empty());
  EXPECT_TRUE(out.skipped.empty());
  EXPECT_EQ(e.rules()[0].id, "hot");  // the new order
  // The open alert goes on with its old first_seen_at instead of being reported as new.
  EXPECT_EQ(brief(e.evaluate(pt(90, "plc1", "T1"), at(5))), V{"hot|plc1|T1 open 0 5"});
  // The wait survived too: 6 s have passed since 0, but only 2 s since the rebuild at 4, which
  // would not be enough.
  EXPECT_EQ(brief(e.evaluate(pt(90, "plc1", "T2"), at(6))), V{"kept|plc1|T2 open 0 6"});
}

TEST(AlarmRebuild, OtherRulesResolveTheirOpenAlertsOnce) {
  const std::string changed = R"({"id":"hot","condition":"[T1] > 81"})";
  // Only the name differs. Any such difference makes it another rule, since the open alert carries
  // the old title.
  const std::string renamed = R"({"id":"hot","name":"Hot","condition":"[T1] > 80"})";
  const std::string disabled = R"({"id":"hot","enabled":false,"condition":"[T1] > 80"})";
  const std::string broken = R"({"id":"hot","condition":"[T1] > x"})";
  const struct {
    std::string_view what;
    config::GatewayConfig next;
    V resolved;
  } cases[] = {
      {"changed", with_alarms(section(true, {kKept, changed})), V{"hot|plc1|T1 resolved 0 9"}},
      {"renamed", with_alarms(section(true, {kKept, renamed})), V{"hot|plc1|T1 resolved 0 9"}},
      {"removed", with_alarms(section(true, {kKept})), V{"hot|plc1|T1 resolved 0 9"}},
      {"disabled", with_alarms(section(true, {kKept, disabled})), V{"hot|plc1|T1 resolved 0 9"}},
      {"broken", with_alarms(section(true, {kKept, broken})), V{"hot|plc1|T1 resolved 0 9"}},
      {"section off", with_alarms(section(false, {kKept, kHot})),
       V{"hot|plc1|T1 resolved 0 9", "kept|plc1|T2 resolved 0 9"}},
      {"section gone", config::GatewayConfig{},
       V{"hot|plc1|T1 resolved 0 9", "kept|plc1|T2 resolved 0 9"}},
      // A point that left the configuration is never evaluated again: its alert would stay open.
      {"point removed", with_alarms(section(true, {kKept, kHot}), {{"plc1", "T2"}}),
       V{"hot|plc1|T1 resolved 0 9"}},
      {"device removed", with_alarms(section(true, {kKept, kHot}), {{"plc2", "T1"}}),
       V{"hot|plc1|T1 resolved 0 9", "kept|plc1|T2 resolved 0 9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logging::ScopedCapture capture;
    // Each case starts from its own engine and its own log capture, so neither alerts nor messages
    // leak from one case into the next.
    auto e = std::move(AlarmEngine::build(with_alarms(section(true, {kKept, kHot}))).engine);
    e.evaluate(pt(90, "plc1", "T1"), at(0));
    e.evaluate(pt(90, "plc1", "T2"), at(0));
    // The second alert opens here after 6 s of waiting, dated from 0. With both alerts open, the
    // cases show which of them a change resolves.
    EXPECT_EQ(e.evaluate(pt(90, "plc1", "T2"), at(6)).size(), 1u);
    // The time passed to `rebuild` becomes the last_seen_at of the alerts it resolves, hence the 9
    // in each expected text.
    const auto out = e.rebuild(c.next, at(9));
    EXPECT_EQ(brief(out.resolved), c.resolved);
    ASSERT_FALSE(out.resolved.empty());
    // The detail is that of the firing; the rebuild has no new value to describe. "hot" comes
    // first in every case because its alert was opened first or is the only one resolved.
    EXPECT_EQ(out.resolved[0].detail, "T1 > 80（实际 90  °C）");
    // A rule that no longer compiles resolves its alert like a removed one, and is also listed and
    // logged as skipped.
    EXPECT_EQ(out.skipped.size(), c.what == "broken" ? 1u : 0u);
    EXPECT_EQ(capture.contains("alarm: rule skipped by the engine"), c.what == "broken");
    // The resolved keys are forgotten: a further rebuild or a failing value reports nothing.
    EXPECT_TRUE(e.rebuild(c.next, at(10)).resolved.empty());
    // The value 0 fails the condition and would resolve an alert that was still open, so an empty
    // result proves that the state is gone.
    EXPECT_TRUE(e.evaluate(pt(0, "plc1", "T1"), at(11)).empty());
  }
}

TEST(AlarmRebuild, DerivedPointsUnderTheGatewayIdAreKept) {
  config::GatewayConfig cfg = with_alarms(section(true, {kHot}), {{"plc1", "T1"}});
  // The point gw1/T1 is not among the configured points, which hold only plc1/T1. It outlasts the
  // rebuild because its device id equals the gateway id.
  cfg.gateway.gateway_id = "gw1";
  auto e = std::move(AlarmEngine::build(cfg).engine);
  EXPECT_EQ(e.evaluate(pt(90, "gw1", "T1"), at(0)).size(), 1u);
  EXPECT_TRUE(e.rebuild(cfg, at(1)).resolved.empty());
  EXPECT_EQ(brief(e.evaluate(pt(90, "gw1", "T1"), at(2))), V{"hot|gw1|T1 open 0 2"});
}

TEST(AlarmRebuild, ChangedRuleStartsAFreshOccurrence) {
  auto e = std::move(AlarmEngine::build(with_alarms(section(true, {kKept}))).engine);
  // The value holds from 0 to 6 s, past the 5000 ms of the rule, so its alert is open before the
  // rebuild.
  for (double s : {0, 6}) e.evaluate(pt(90, "plc1", "T2"), at(s));
  const std::string longer = R"({"id":"kept","condition":"[T2] > 80","duration_ms":7000})";
  EXPECT_EQ(brief(e.rebuild(with_alarms(section(true, {longer})), at(9)).resolved),
            V{"kept|plc1|T2 resolved 0 9"});
  // The new wait starts at 10 s, and 6000 ms at 16 s are short of 7000. The old duration would
  // have been met by then, and a wait kept from 0 would have fired already at 10 s.
  for (double s : {10, 16}) EXPECT_TRUE(e.evaluate(pt(90, "plc1", "T2"), at(s)).empty()) << s;
  EXPECT_EQ(brief(e.evaluate(pt(90, "plc1", "T2"), at(17))), V{"kept|plc1|T2 open 10 17"});
}

}  // namespace
}  // namespace brenvo::alarm
