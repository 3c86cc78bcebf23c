// The poll-group table built from a configuration, and the start of the scheduler over it.
#include "daemon/bootstrap/poll_groups.hpp"

#include <functional>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/bootstrap/shared.hpp"
#include "support.hpp"
#include "tests/unit/common_async/io_threads.hpp"

namespace brenvo::bootstrap {
namespace {

using namespace std::chrono_literals;
using testing::field_text;
using testing::with_message;

// Sets just the fields that grouping reads in these tests; the others keep the defaults of
// PointConfig.
config::PointConfig point(std::string device, std::string id, std::uint64_t freq,
                          std::string protocol = "modbus_tcp") {
  config::PointConfig p;
  p.device_id = std::move(device);
  p.point_id = std::move(id);
  p.frequency_ms = freq;
  p.protocol = std::move(protocol);
  return p;
}

// Without a poll argument the interval stays unset, which the planner treats differently from any
// number, 0 included.
config::DeviceConfig device(std::string id, std::optional<std::uint64_t> poll = std::nullopt,
                            bool enabled = true) {
  config::DeviceConfig d;
  d.device_id = std::move(id);
  d.poll_interval_ms = poll;
  d.enabled = enabled;
  return d;
}

// One configuration that must plan to exactly one group, with the interval and the time limit
// expected of it.
struct GroupCase {
  std::string what;
  std::vector<config::DeviceConfig> devices;
  std::vector<config::PointConfig> points;
  std::int64_t interval_ms;
  std::int64_t timeout_ms;
};

// A poll's time limit is its own: at least 10 s whatever the interval (a device slower than its
// interval is polled back to back, not cut off), the interval where that is longer, at most 30 s.
TEST(BuildPollGroups, IntervalAndTimeoutRules) {
  // The interval is the smallest point frequency, where a point at 1000 counts as poll_interval_ms
  // if the device sets one. With 5000 set, points at 1000 and 2000 become 5000 and 2000, giving
  // 2000; with 200 set, 1000 and 700 become 200 and 700, giving 200. The time limit is that
  // interval clamped to 10000..30000, so 500 gives 10000, 20000 stays, and 45000 gives 30000.
  const std::vector<GroupCase> cases = {
      {"shortest frequency without poll_interval_ms", {device("d")},
       {point("d", "a", 500), point("d", "b", 2000)}, 500, 10000},
      {"a point at 1000 stands for poll_interval_ms", {device("d", 5000)},
       {point("d", "a", 1000), point("d", "b", 2000)}, 2000, 10000},
      {"all points at 1000 take poll_interval_ms", {device("d", 5000)},
       {point("d", "a", 1000), point("d", "b", 1000)}, 5000, 10000},
      {"1000 without poll_interval_ms stays 1000", {device("d")}, {point("d", "a", 1000)}, 1000, 10000},
      {"a shorter poll_interval_ms also wins", {device("d", 200)},
       {point("d", "a", 1000), point("d", "b", 700)}, 200, 10000},
      {"an interval between 10 s and 30 s is the limit", {device("d", 20000)}, {point("d", "a", 1000)}, 20000, 20000},
      {"long intervals clamp the timeout to 30 s", {device("d")}, {point("d", "a", 45000)}, 45000, 30000},
      {"0 counts as 1 without poll_interval_ms", {device("d")}, {point("d", "a", 0)}, 1, 10000},
      {"points without a device record", {}, {point("ghost", "a", 300)}, 300, 10000},
  };
  for (const auto& c : cases) {
    config::GatewayConfig cfg;
    cfg.devices = c.devices;
    cfg.points = c.points;
    const auto groups = build_poll_groups(cfg);
    // Fatal on purpose: the checks below index groups[0], which must exist.
    ASSERT_EQ(groups.size(), 1U) << c.what;
    EXPECT_EQ(groups[0].interval.count(), c.interval_ms) << c.what;
    ASSERT_TRUE(groups[0].poll_timeout.has_value()) << c.what;
    EXPECT_EQ(groups[0].poll_timeout->count(), c.timeout_ms) << c.what;
    EXPECT_TRUE(groups[0].enabled) << c.what;
  }
}

TEST(BuildPollGroups, OrderPointsProtocolAndDisabledDevices) {
  config::GatewayConfig cfg;
  cfg.devices = {device("idle"), device("Y", std::nullopt, false), device("X")};
  // X's points surround Y's, and t1 appears twice. Groups follow the first appearance of each
  // device among the points, so X comes before Y although the device list has them the other way
  // round. The repeated t1 is kept once, and X takes its protocol from its first point, s7, not
  // from t2.
  cfg.points = {point("X", "t1", 1000, "s7"), point("Y", "p", 1000, "opcua"),
                point("X", "t2", 1000, "modbus_tcp"), point("X", "t1", 1000, "s7")};
  const auto groups = build_poll_groups(cfg);
  ASSERT_EQ(groups.size(), 2U);  // "idle" has no point, so no group
  EXPECT_EQ(groups[0].name, "X");
  EXPECT_EQ(groups[0].point_ids, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(groups[0].protocol, "s7");
  EXPECT_TRUE(groups[0].enabled);
  EXPECT_EQ(groups[1].name, "Y");
  EXPECT_FALSE(groups[1].enabled);  // a disabled device still gets its group
  EXPECT_TRUE(build_poll_groups(config::GatewayConfig{}).empty());
}

// A device that ignores a wrong unit id times out like a dead one: the timeout names the unit id.
TEST(BuildPollGroups, ModbusGroupsNameTheirUnitIdForTheTimeoutMessage) {
  struct Case {
    std::string protocol;
    std::optional<std::map<std::string, std::string>> custom;
    std::string detail;
  };
  // Without a unit_id the detail shows 255. The protocol is matched after trimming and without
  // regard to case, as " Modbus-TCP " shows. A value that does not fit the one-byte unit id, such
  // as 300, leaves the detail empty, and so does a protocol that is not Modbus even when unit_id
  // is set.
  const std::vector<Case> cases = {
      {"modbus-tcp", std::nullopt, "unit id 255"},
      {" Modbus-TCP ", std::map<std::string, std::string>{{"unit_id", "7"}}, "unit id 7"},
      {"modbus-rtu", std::map<std::string, std::string>{{"unit_id", "17"}}, "unit id 17"},
      {"modbus-tcp", std::map<std::string, std::string>{{"unit_id", "300"}}, ""},  // refused by the poll itself
      {"s7", std::map<std::string, std::string>{{"unit_id", "7"}}, ""},
  };
  for (const auto& c : cases) {
    config::GatewayConfig cfg;
    cfg.devices = {device("d")};
    // Assigned after the build because device() takes no custom settings.
    cfg.devices[0].custom = c.custom;
    cfg.points = {point("d", "40001", 1000, c.protocol)};
    const auto groups = build_poll_groups(cfg);
    ASSERT_EQ(groups.size(), 1U) << c.protocol;
    EXPECT_EQ(groups[0].timeout_detail, c.detail) << c.protocol;
  }
}

TEST(BuildPollGroups, InvalidGroupsAreSkippedWithTheirReason) {
  // Must exist before the plan is built, since the reasons for skipped groups are visible only in
  // the log.
  logging::ScopedCapture capture("info");
  config::GatewayConfig cfg;
  // The interval of 5000 matters here: a frequency of 0 is raised to 1 only for a device without
  // poll_interval_ms. With one set, 0 stays the minimum and the group is refused. One bad group
  // does not stop the others, so "ok" is still planned.
  cfg.devices = {device("zero", 5000)};
  cfg.points = {point("zero", "a", 0), point("ok", "a", 100), point("blank", " ", 100),
                point("", "a", 100)};
  const auto groups = build_poll_groups(cfg);
  ASSERT_EQ(groups.size(), 1U);
  EXPECT_EQ(groups[0].name, "ok");

  const auto skipped = with_message(capture, "bootstrap: skip invalid group");
  // One record per refused group, in the order the devices appear among the points: zero, blank,
  // then the empty id.
  ASSERT_EQ(skipped.size(), 3U);
  EXPECT_EQ(field_text(skipped[0], "device_id"), "zero");
  EXPECT_EQ(field_text(skipped[0], "error"),
            "ConfigError: group config zero: interval must be greater than zero");
  EXPECT_EQ(field_text(skipped[1], "error"),
            "ConfigError: group config blank: point_ids[0] must not be empty");
  // With an empty name there is nothing to put after "group config", so the text goes straight to
  // the reason.
  EXPECT_EQ(field_text(skipped[2], "error"), "ConfigError: group config: name must not be empty");
  EXPECT_EQ(skipped[0].target, "daemon::bootstrap");
}

// A device is touched by a change to its record or to any of its points, nothing else.
TEST(ChangedDevices, AreThoseWhoseRecordOrPointsDiffer) {
  config::GatewayConfig before;
  // "lone" has a record but no points, and "orphan" below has a point but no record, so a
  // difference on either side alone has to be noticed.
  before.devices = {device("a", 1000), device("b", 1000), device("lone")};
  before.points = {point("a", "40001", 1000), point("a", "40002", 1000), point("b", "40001", 1000),
                   point("orphan", "40001", 1000)};
  struct Case {
    std::string what;
    std::function<void(config::GatewayConfig&)> edit;
    std::set<std::string> changed;
  };
  // Order counts within a device, not between devices. Swapping points 0 and 1 reverses a's own
  // list and touches a. Swapping points 1 and 2 puts b's point between a's two, yet each device
  // still reads its own points in the same order, so nothing is touched. Gateway settings touch no
  // device.
  const std::vector<Case> cases = {
      {"nothing", [](auto&) {}, {}},
      {"a setting", [](auto& c) { c.gateway.gateway_id = "gw-2"; }, {}},
      {"a device's endpoint", [](auto& c) { c.devices[0].endpoint = "10.0.0.9:502"; }, {"a"}},
      {"a device's name only", [](auto& c) { c.devices[1].name = "line 2"; }, {"b"}},
      {"a point's unit", [](auto& c) { c.points[1].unit = "bar"; }, {"a"}},
      {"a point added", [](auto& c) { c.points.push_back(point("b", "40002", 1000)); }, {"b"}},
      {"a device's points reordered", [](auto& c) { std::swap(c.points[0], c.points[1]); }, {"a"}},
      {"points of two devices interleaved", [](auto& c) { std::swap(c.points[1], c.points[2]); }, {}},
      {"a device removed with its points",
       [](auto& c) {
         // Index 1 is the record of b and point index 2 is its only point, so b vanishes
         // completely and must still be reported.
         c.devices.erase(c.devices.begin() + 1);
         c.points.erase(c.points.begin() + 2);
       },
       {"b"}},
      {"a point without a device record", [](auto& c) { c.points[3].frequency_ms = 500; }, {"orphan"}},
      {"a device without points", [](auto& c) { c.devices[2].enabled = false; }, {"lone"}},
      {"a device added", [](auto& c) { c.devices.push_back(device("new")); }, {"new"}},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy, so no edit carries over into the next one.
    config::GatewayConfig after = before;
    c.edit(after);
    const auto changed = changed_devices(before, after);
    // Compared as sets, because the order in which devices are reported is not part of what is
    // checked.
    EXPECT_EQ(std::set<std::string>(changed.begin(), changed.end()), c.changed) << c.what;
    // The comparison has to be symmetric: seen backwards, an added device is a removed one, and
    // both directions must name it.
    const auto reverse = changed_devices(after, before);
    EXPECT_EQ(std::set<std::string>(reverse.begin(), reverse.end()), c.changed) << c.what << " (undone)";
  }
}

// The groups planned again for a change are those a whole plan gives, whether the change keeps the
// points (only the touched devices are planned again) or not.
TEST(ReplanPollGroups, GivesTheGroupsOfAWholePlan) {
  config::GatewayConfig before;
  before.devices = {device("a", 1000), device("b", 1000), device("lone")};
  // The starting groups are a, b and c, in that order. The points of a are split by b's, and c has
  // no device record, so cases can change the group order or give c its first record.
  before.points = {point("a", "40001", 1000), point("b", "40001", 1000), point("a", "40002", 1000),
                   point("c", "40001", 500)};
  struct Case {
    std::string what;
    std::function<void(config::GatewayConfig&)> edit;
  };
  // The first cases leave the points alone, so only device records differ. An interval of 0 for b
  // turns its point at 1000 into 0, and the replan must then drop the group as a whole plan does.
  // A record for c gives a group that existed before a new source of settings. For "lone" there is
  // no group to replace.
  const std::vector<Case> cases = {
      {"a device's poll interval", [](auto& c) { c.devices[1].poll_interval_ms = 3000; }},
      {"a device disabled", [](auto& c) { c.devices[0].enabled = false; }},
      {"a device's unit id",
       [](auto& c) { c.devices[0].custom = std::map<std::string, std::string>{{"unit_id", "7"}}; }},
      {"a device without points", [](auto& c) { c.devices[2].poll_interval_ms = 100; }},
      {"a record made for a device of points alone", [](auto& c) { c.devices.push_back(device("c", 4000)); }},
      {"a point added", [](auto& c) { c.points.push_back(point("b", "40002", 200)); }},
      {"a group that becomes invalid", [](auto& c) { c.devices[1].poll_interval_ms = 0; }},
      // Changes of points: the groups follow the points' order.
      {"a point's unit", [](auto& c) { c.points[2].unit = "bar"; }},
      {"a point's frequency", [](auto& c) { c.points[0].frequency_ms = 200; }},
      {"a device's first point's protocol", [](auto& c) { c.points[0].protocol = "modbus-rtu"; }},
      {"a point removed", [](auto& c) { c.points.erase(c.points.begin() + 2); }},
      {"a device's first point removed: it comes after the next", [](auto& c) { c.points.erase(c.points.begin()); }},
      {"a device's last point removed", [](auto& c) { c.points.erase(c.points.begin() + 3); }},
      {"a point given twice", [](auto& c) { c.points.push_back(point("a", "40001", 1000)); }},
      {"the point of a new device, last", [](auto& c) { c.points.push_back(point("d", "40001", 1000)); }},
      {"the point of a new device, first", [](auto& c) { c.points.insert(c.points.begin(), point("e", "40001", 300)); }},
      {"two devices' points swapped, each device's own order kept",
       [](auto& c) {
         // Gives b, a, a, c: no record changes and each device keeps its own point order, yet the
         // groups must now come as b, a, c. Reusing the old groups in their old places would fail
         // here.
         std::swap(c.points[0], c.points[1]);
       }},
      {"a point made invalid", [](auto& c) { c.points[1].frequency_ms = 0; }},
  };
  // Turns each group into one line of text, so that a mismatch prints readably and the order of
  // groups is compared as well. A missing time limit shows as -1. Only what is printed here is
  // compared; a field added to PollGroup needs adding to the format too.
  const auto described = [](const std::vector<scheduler::PollGroup>& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) {
      out.push_back(fmt::format("{} {} {} {} {} [{}]", g.name, g.interval.count(),
                                g.poll_timeout ? g.poll_timeout->count() : -1, g.enabled, g.timeout_detail,
                                fmt::join(g.point_ids, ",")));
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::GatewayConfig after = before;
    c.edit(after);
    // The replan depends on this set matching the two configurations, and on the old groups being
    // those planned from the same "before".
    const auto touched = config::touched_devices(before, after);
    // The whole plan of the new configuration is the reference, so this test needs no expected
    // groups of its own and follows any change to the planning rules.
    EXPECT_EQ(described(replan_poll_groups(before, build_poll_groups(before), after, touched)),
              described(build_poll_groups(after)));
  }
}

TEST(StartScheduler, RefusesAnEmptyListAndPollsThroughTheHandlerOtherwise) {
  logging::ScopedCapture capture("info");
  async::testing::IoThreads io(2);
  auto handler = std::make_shared<testing::ScriptedHandler>();

  // An empty list is refused with an error and a log record instead of a scheduler that has
  // nothing to do.
  EXPECT_FALSE(start_scheduler(io.executor(), handler, {}).has_value());
  const auto failed = with_message(capture, "bootstrap: scheduler build failed; running without scheduler");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(field_text(failed[0], "error"), "ConfigError: scheduler: at least one group is required");

  // Every completed poll records the southbound heartbeat.
  auto shared = DaemonShared::create();
  config::GatewayConfig cfg;
  // Intervals of 10 ms bring the first polls quickly. No device records are needed, since points
  // alone make groups.
  cfg.points = {point("a", "p", 10), point("b", "q", 10)};
  auto scheduler = start_scheduler(io.executor(), handler, build_poll_groups(cfg), heartbeat_hook(shared));
  ASSERT_TRUE(scheduler.has_value());
  EXPECT_EQ(scheduler->group_names(), (std::vector<std::string>{"a", "b"}));
  const auto started = with_message(capture, "bootstrap: scheduler started");
  ASSERT_EQ(started.size(), 1U);
  EXPECT_EQ(field_text(started[0], "groups"), R"(["a", "b"])");
  // The polls run on the I/O threads, so the test waits for their effect. The heartbeat starts at
  // 0, and any other value means a completed poll reached the hook.
  EXPECT_TRUE(testing::eventually([&] { return shared->last_heartbeat_ns() != 0; }));
  // The heartbeat may come from either group, so b's own samples show that the second group is
  // polled too.
  EXPECT_TRUE(testing::eventually([&] { return scheduler->group_stats("b")->samples() > 0; }));
  // Stopping consumes the scheduler and is run to its end here, while the handler, the shared
  // state and the I/O threads still exist. Before :: the name scheduler means the namespace,
  // despite the local variable of the same name.
  io.run(scheduler::Scheduler::stop(std::move(*scheduler)));
}

// The oldest poll in flight is the earliest start among the tokens still held, however many are
// held at once (beyond one block of slots) and from however many threads they come and go.
TEST(PollLiveness, OldestIsTheEarliestStartStillInFlight) {
  const auto liveness = std::make_shared<PollLiveness>();
  EXPECT_FALSE(liveness->oldest().has_value());

  // Holding a token is what keeps its poll in flight; destroying it ends the poll.
  std::vector<PollLiveness::InFlight> held;
  // The start time lies inside begin() and is not read from the token, so the clock is read on
  // both sides to bracket it. Entry i belongs to held[i].
  std::vector<std::pair<PollLiveness::Clock::time_point, PollLiveness::Clock::time_point>> windows;
  for (int i = 0; i < 150; ++i) {
    const auto before = PollLiveness::Clock::now();
    held.push_back(PollLiveness::begin(liveness));
    windows.emplace_back(before, PollLiveness::Clock::now());
  }
  // True when some poll is in flight and the oldest start falls within window i, both ends
  // included. Neighbouring windows may share an end when the clock does not advance between them.
  const auto oldest_within = [&](std::size_t i) {
    const auto oldest = liveness->oldest();
    return oldest && *oldest >= windows[i].first && *oldest <= windows[i].second;
  };
  EXPECT_TRUE(oldest_within(0));
  // Ended from the front: the oldest moves on to each next one, across the blocks.
  for (std::size_t i = 0; i + 1 < held.size(); ++i) {
    { const PollLiveness::InFlight ended = std::move(held[i]); }
    // Moving the token into a local that dies at once ends poll i, so i + 1 must now be the
    // oldest. The loop stops one short, which leaves the last of the 150 in flight.
    ASSERT_TRUE(oldest_within(i + 1)) << i;
  }

  // Short polls of several threads come and go beside the last long one, which stays the oldest.
  std::vector<std::thread> threads;
  // Four threads make 20,000 rounds of two overlapping tokens each, 160,000 in total, so slots are
  // taken and released concurrently while the long poll holds its own.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20'000; ++i) {
        const auto a = PollLiveness::begin(liveness);
        const auto b = PollLiveness::begin(liveness);
      }
    });
  }
  // All the short polls have ended once the threads are joined, so the check that follows sees
  // only the long one.
  for (auto& t : threads) t.join();
  // The vector still has 150 elements, since the moved-from tokens remain in it, so the index is
  // 149, the token never moved out.
  EXPECT_TRUE(oldest_within(held.size() - 1));
  // Destroys the last live token together with the moved-from ones, which must not end a poll a
  // second time. Nothing is in flight afterwards, so oldest() is empty again.
  held.clear();
  EXPECT_FALSE(liveness->oldest().has_value());
}

}  // namespace
}  // namespace brenvo::bootstrap
