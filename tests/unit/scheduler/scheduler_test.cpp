// The scheduler on a multi-threaded io_context with a fake poll handler: one poll with its
// bookkeeping, group tasks, rebuilds, stop, disabled groups and the sampling step.
#include "daemon/scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/logging/capture.hpp"
#include "daemon/metrics/metrics.hpp"
#include "fake_handler.hpp"
#include "tests/unit/common_async/io_threads.hpp"

namespace brenvo::scheduler {
namespace {

using namespace std::chrono_literals;
using async::testing::IoThreads;
using testing::eventually;
using testing::FakeHandler;
using testing::Mode;

PollGroup group(std::string name, std::chrono::milliseconds interval = 5ms,
                std::optional<std::chrono::milliseconds> timeout = 1000ms) {
  return PollGroup{std::move(name), {"p1", "p2", "p3"}, "modbus-tcp", interval, timeout, true};
}

// Duration samples recorded so far under a context (group) or a source. The registry is
// process-wide, so tests compare counts before and after.
std::uint64_t metric_count(std::string_view section, std::string_view key) {
  const auto doc = metrics::snapshot();
  const char* map = section == "context" ? "end_to_end_latency" : "drivers";
  const char* by = section == "context" ? "by_device" : "by_driver";
  if (!doc.contains(map) || !doc[map].contains(by) || !doc[map][by].contains(key)) return 0;
  return std::stoull(doc[map][by][std::string(key)]["count"].get<std::string>());
}

// Messages of one target, sorted: lines of different tasks come in any order.
std::vector<std::string> messages(const logging::ScopedCapture& capture, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.target == target) out.push_back(r.message);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PollGroupOnce, TimeoutAbandonsThePollWithOneWarnLineAndCountsAFailure) {
  IoThreads io(2);
  FakeHandler handler;
  handler.set_mode("slow-dev", Mode::hang);
  SchedulerStats stats;
  logging::ScopedCapture capture;
  const auto recorded = metric_count("context", "slow-dev");

  const auto failed = io.run(poll_group_once(handler, group("slow-dev", 5ms, 50ms), stats));

  const std::string text = "ProtocolError: group slow-dev: poll timeout after 50ms";
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->to_string(), text);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  EXPECT_EQ(records[0].target, "daemon::scheduler");
  EXPECT_EQ(records[0].message, "scheduler: group slow-dev poll failed: " + text);
  EXPECT_EQ(records[0].text("group"), "slow-dev");
  EXPECT_EQ(stats.polls(), 1u);
  EXPECT_EQ(stats.failures(), 1u);
  EXPECT_EQ(stats.samples(), 0u);
  EXPECT_EQ(stats.last_error(), text);
  // The handler's poll was dropped, not left running.
  EXPECT_EQ(handler.in_flight(), 0);
  EXPECT_EQ(handler.abandoned(), 1);
  EXPECT_EQ(metric_count("context", "slow-dev"), recorded + 1);
}

TEST(PollGroupOnce, TimeoutNamesWhatTheDeviceWasAskedAs) {
  IoThreads io(2);
  FakeHandler handler;
  handler.set_mode("plc", Mode::hang);
  SchedulerStats stats;
  logging::ScopedCapture capture;
  PollGroup plc = group("plc", 5ms, 50ms);
  plc.timeout_detail = "unit id 7";

  const auto failed = io.run(poll_group_once(handler, plc, stats));

  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->to_string(), "ProtocolError: group plc: poll timeout after 50ms (unit id 7)");
}

TEST(PollGroupOnce, CountsSamplesAndFailuresAndLabelsTheDurationMetric) {
  IoThreads io(2);
  FakeHandler handler;
  handler.set_mode("failing-dev", Mode::fail);
  SchedulerStats ok_stats;
  SchedulerStats bad_stats;
  const auto by_context = metric_count("context", "labelled-dev");
  const auto by_source = metric_count("source", "proto-under-test");
  const auto by_name = metric_count("source", "failing-dev");

  auto labelled = group("labelled-dev");
  labelled.protocol = "proto-under-test";
  EXPECT_FALSE(io.run(poll_group_once(handler, labelled, ok_stats)).has_value());
  EXPECT_FALSE(io.run(poll_group_once(handler, labelled, ok_stats)).has_value());
  EXPECT_EQ(ok_stats.polls(), 2u);
  EXPECT_EQ(ok_stats.samples(), 6u);
  EXPECT_EQ(ok_stats.failures(), 0u);
  EXPECT_EQ(ok_stats.last_error(), std::nullopt);
  EXPECT_EQ(metric_count("context", "labelled-dev"), by_context + 2);
  EXPECT_EQ(metric_count("source", "proto-under-test"), by_source + 2);

  // A blank protocol records under (name, name); a failure is counted with its text.
  auto failing = group("failing-dev");
  failing.protocol = " \t";
  const auto failed = io.run(poll_group_once(handler, failing, bad_stats));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(bad_stats.polls(), 1u);
  EXPECT_EQ(bad_stats.failures(), 1u);
  EXPECT_EQ(bad_stats.last_error(), "NetworkError: fake: device unreachable");
  EXPECT_EQ(metric_count("source", "failing-dev"), by_name + 1);
  EXPECT_EQ(metric_count("source", " \t"), 0u);
}

TEST(Scheduler, DisabledGroupTicksWithoutPollingCountingOrRecording) {
  IoThreads io(2);
  auto handler = std::make_shared<FakeHandler>();
  std::atomic<int> probes{0};
  std::atomic<int> cycles{0};
  SamplingSettings steady;  // depth 1 lies between the marks: the period stays at 5 ms
  steady.high_water = 10;
  steady.low_water = 0;
  steady.base_interval_ms = 5;
  Scheduler::Options options;
  options.sampling = std::make_shared<SharedSamplingController>(SamplingController(steady, {}));
  options.depth_probe = [&probes] {
    ++probes;
    return std::uint64_t{1};
  };
  options.on_cycle = [&cycles](const PollCycle&) { ++cycles; };
  auto off = group("disabled-dev");
  off.enabled = false;

  auto started = Scheduler::start(io.executor(), handler, {off}, std::move(options));
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(eventually([&] { return probes >= 5; }));  // each tick consults the probe
  io.run(Scheduler::stop(std::move(*started)));

  EXPECT_EQ(handler->total_calls(), 0);
  EXPECT_EQ(cycles, 0);
  EXPECT_EQ(metric_count("context", "disabled-dev"), 0u);
}

TEST(Scheduler, GroupTaskAdoptsTheSamplingInterval) {
  IoThreads io(2);
  auto handler = std::make_shared<FakeHandler>();
  SamplingSettings fast;
  fast.high_water = 10;
  fast.low_water = 0;
  fast.base_interval_ms = 5;
  GroupTaskExtras extras;
  extras.sampling = std::make_shared<SharedSamplingController>(SamplingController(fast, {}));
  extras.depth_probe = [] { return std::uint64_t{1}; };

  // Its own interval is an hour: every poll after the first comes from the controller's 5 ms.
  auto task = Scheduler::spawn_group_task(io.executor(), handler, group("hourly-dev", 1h),
                                          std::make_shared<SchedulerStats>(), true, extras);
  EXPECT_TRUE(eventually([&] { return handler->calls("hourly-dev") >= 3; }));
  task.abort();
  io.run(task.join());
}

TEST(Scheduler, RebuildKeepsTasksOfNamesThatStayStartsNewOnesAndRefusesBadLists) {
  IoThreads io(4);
  auto handler = std::make_shared<FakeHandler>();
  auto started = Scheduler::start(io.executor(), handler, {group("A"), group("B"), group("C")});
  ASSERT_TRUE(started.has_value());
  Scheduler& s = *started;
  ASSERT_TRUE(eventually([&] {
    return handler->calls("A") > 0 && handler->calls("B") > 0 && handler->calls("C") > 0;
  }));
  const auto a = s.group_stats("A");
  const auto b = s.group_stats("B");
  auto c = s.group_stats("C");
  ASSERT_TRUE(a && b && c);

  logging::ScopedCapture capture("daemon::scheduler=info");
  ASSERT_TRUE(s.rebuild_groups({group("A"), group("B", 6ms), group("D")}).has_value());
  EXPECT_EQ(s.group_names(), (std::vector<std::string>{"A", "B", "D"}));
  EXPECT_EQ(s.group_stats("A"), a);
  EXPECT_EQ(s.group_stats("B"), b);  // its task took the new interval, counters kept
  EXPECT_EQ(s.group_stats("C"), nullptr);
  ASSERT_NE(s.group_stats("D"), nullptr);
  ASSERT_TRUE(eventually([&] { return messages(capture, "daemon::scheduler").size() >= 3; }));
  const std::vector<std::string> rebuilt = {
      "scheduler: group B takes its new settings: interval 6ms, 3 point(s)",
      "scheduler: group D started with interval 5ms, 3 point(s)",
      "scheduler: rebuilt 3 group task(s): [\"A\", \"B\", \"D\"]",
  };
  EXPECT_EQ(messages(capture, "daemon::scheduler"), rebuilt);
  // C's task ended: nothing but this test holds its statistics any more.
  EXPECT_TRUE(eventually([&] { return c.use_count() == 1; }));
  const auto c_polls = c->polls();
  const auto a_polls = a->polls();
  EXPECT_TRUE(eventually([&] { return a->polls() > a_polls + 2; }));  // A's task polls on
  EXPECT_EQ(c->polls(), c_polls);

  // Only enabled changes: the task takes it and polls no more.
  capture.clear();
  auto a_off = group("A");
  a_off.enabled = false;
  ASSERT_TRUE(s.rebuild_groups({a_off, group("B", 6ms), group("D")}).has_value());
  ASSERT_TRUE(eventually([&] { return messages(capture, "daemon::scheduler").size() >= 2; }));
  EXPECT_EQ(messages(capture, "daemon::scheduler"),
            (std::vector<std::string>{"scheduler: group A takes its new settings: interval 5ms, 3 point(s)",
                                      "scheduler: rebuilt 3 group task(s): [\"A\", \"B\", \"D\"]"}));
  const int a_calls = handler->calls("A");
  const auto d_polls = s.group_stats("D")->polls();
  ASSERT_TRUE(eventually([&] { return s.group_stats("D")->polls() > d_polls + 3; }));
  EXPECT_LE(handler->calls("A"), a_calls + 1);  // at most a poll that was already under way

  // A refused list changes nothing: same names, same statistics, the tasks keep polling.
  capture.clear();
  const auto refused = s.rebuild_groups({group("E"), group("E")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "ConfigError: scheduler: duplicated group name \"E\"");
  EXPECT_EQ(s.group_names(), (std::vector<std::string>{"A", "B", "D"}));
  EXPECT_EQ(s.group_stats("B"), b);
  const auto b_polls = b->polls();
  EXPECT_TRUE(eventually([&] { return b->polls() > b_polls + 2; }));
  EXPECT_TRUE(messages(capture, "daemon::scheduler").empty());
  EXPECT_EQ(handler->calls("E"), 0);

  io.run(Scheduler::stop(std::move(*started)));
}

// A rebuild touches only what changed. A group read otherwise is polled at once by its own task,
// with the new group, once a poll under way has ended as it began (never cut); the others are left
// alone.
TEST(Scheduler, ARebuildHandsChangedGroupsToTheirTasksAndLeavesTheOthersAlone) {
  IoThreads io(4);
  auto handler = std::make_shared<FakeHandler>();
  // Hourly, first tick an hour away: every poll the test sees comes from a rebuild.
  const std::vector<PollGroup> hourly = {group("A", 1h), group("B", 1h), group("C", 1h)};
  auto started = Scheduler::start(io.executor(), handler, hourly);
  ASSERT_TRUE(started.has_value());
  Scheduler& s = *started;
  const auto a = s.group_stats("A");

  // A changed where its group does not show it (a device's endpoint, a point's data type).
  ASSERT_TRUE(s.rebuild_groups(hourly, {"A"}).has_value());
  ASSERT_TRUE(eventually([&] { return a->polls() == 1; }));
  // Changed again: that poll is held under way while the next change comes.
  handler->set_mode("A", Mode::held);
  ASSERT_TRUE(s.rebuild_groups(hourly, {"A"}).has_value());
  ASSERT_TRUE(eventually([&] { return handler->in_flight() == 1; }));
  PollGroup wider = group("A", 1h);
  wider.point_ids.push_back("p4");
  ASSERT_TRUE(s.rebuild_groups({wider, group("B", 1h), group("C", 1h)}).has_value());
  EXPECT_EQ(handler->calls("A"), 2);
  handler->set_mode("A", Mode::succeed);
  ASSERT_TRUE(eventually([&] { return a->polls() == 3; }));
  EXPECT_EQ(handler->abandoned(), 0);
  EXPECT_EQ(a->failures(), 0U);
  EXPECT_EQ(a->samples(), 3U + 3U + 4U);
  EXPECT_EQ(handler->last_points("A"), wider.point_ids);
  EXPECT_EQ(s.group_stats("A"), a);
  EXPECT_EQ(handler->calls("B") + handler->calls("C"), 0);
  io.run(Scheduler::stop(std::move(*started)));
}

// A change of a group's schedule alone is not read at once: the poll under way read the device as
// the new group would. A change of what it reads is; so is a schedule whose next poll is past due.
TEST(Scheduler, AChangeOfTheScheduleAloneTakesEffectFromTheLastPollWithoutReadingTheDeviceAgain) {
  logging::ScopedCapture capture("info");
  IoThreads io(4);
  auto handler = std::make_shared<FakeHandler>();
  auto started = Scheduler::start(io.executor(), handler, {group("A", 1h)});
  ASSERT_TRUE(started.has_value());
  Scheduler& s = *started;
  const auto a = s.group_stats("A");
  const auto took = [&](std::string_view interval) {
    const std::string line = fmt::format("scheduler: group A takes its new settings: interval {}ms, 3 point(s)", interval);
    const auto all = messages(capture, "daemon::scheduler");
    return std::find(all.begin(), all.end(), line) != all.end();
  };

  handler->set_mode("A", Mode::held);
  ASSERT_TRUE(s.rebuild_groups({group("A", 1h)}, {"A"}).has_value());
  ASSERT_TRUE(eventually([&] { return handler->in_flight() == 1; }));
  ASSERT_TRUE(s.rebuild_groups({group("A", 30min)}).has_value());
  handler->set_mode("A", Mode::succeed);
  ASSERT_TRUE(eventually([&] { return took("1800000"); }));
  // Read as soon as the task has it: had the interval's change been read at once, that poll of the
  // three points would come first.
  PollGroup wider = group("A", 30min);
  wider.point_ids.push_back("p4");
  ASSERT_TRUE(s.rebuild_groups({wider}).has_value());
  ASSERT_TRUE(eventually([&] { return handler->last_points("A") == wider.point_ids; }));
  EXPECT_EQ(handler->calls("A"), 2);
  EXPECT_EQ(a->samples(), 3U + 4U);

  // Shortened so far that its next poll is past due: it comes without waiting for the old one.
  wider.interval = 5ms;
  ASSERT_TRUE(s.rebuild_groups({wider}).has_value());
  ASSERT_TRUE(eventually([&] { return handler->calls("A") >= 4; }));
  io.run(Scheduler::stop(std::move(*started)));
}

// A group task bounds its polls inline: a poll past its limit is abandoned and counted as a
// time-out, and the task goes on polling (its own awaits are usable again) once the device answers.
TEST(Scheduler, TimedOutPollsOfAGroupTaskAreAbandonedAndTheTaskPollsOn) {
  IoThreads io(2);
  auto handler = std::make_shared<FakeHandler>();
  handler->set_mode("slow", Mode::hang);
  logging::ScopedCapture capture;
  auto started = Scheduler::start(io.executor(), handler, {group("slow", 5ms, 20ms)});
  ASSERT_TRUE(started.has_value());
  const auto stats = started->group_stats("slow");
  ASSERT_TRUE(eventually([&] { return stats->failures() >= 3; }));
  EXPECT_EQ(stats->last_error(), "ProtocolError: group slow: poll timeout after 20ms");
  EXPECT_GE(handler->abandoned(), 3);

  handler->set_mode("slow", Mode::succeed);
  const auto samples = stats->samples();
  EXPECT_TRUE(eventually([&] { return stats->samples() >= samples + 6; }));
  io.run(Scheduler::stop(std::move(*started)));
  EXPECT_EQ(handler->in_flight(), 0);
}

// A device slower than its interval is polled back to back, each poll to its end, and its pace
// shows how often it really was and the ticks that fell due while its polls still ran.
TEST(Scheduler, AGroupSlowerThanItsIntervalIsPolledBackToBackWithItsSkippedTicksCounted) {
  IoThreads io(2);
  auto handler = std::make_shared<FakeHandler>();
  handler->set_mode("slow-pace", Mode::slow);
  auto started = Scheduler::start(io.executor(), handler, {group("slow-pace", 5ms, 1000ms)});
  ASSERT_TRUE(started.has_value());
  const auto stats = started->group_stats("slow-pace");
  ASSERT_TRUE(eventually([&] { return stats->polls() >= 4; }));
  io.run(Scheduler::stop(std::move(*started)));

  EXPECT_EQ(stats->failures(), 0u);
  EXPECT_EQ(stats->samples(), 3 * stats->polls());
  const auto pace = metrics::poll_pace("slow-pace");
  ASSERT_TRUE(pace.has_value());
  EXPECT_EQ(pace->interval_ms, 5u);
  // Polls of a group never overlap: the next starts once the last (kSlowPoll long) has ended.
  EXPECT_GE(pace->achieved_interval_ms, static_cast<std::uint64_t>(testing::kSlowPoll.count()));
  // Each poll let at least one tick fall due.
  EXPECT_GE(pace->skipped_ticks, stats->polls());
  EXPECT_EQ(pace->failed_polls, 0u);
}

// A device failing every poll logs its first failure and, once it answers again, one line; the
// failures in between are counted, not logged.
TEST(Scheduler, AGroupFailingPollAfterPollLogsItsFirstFailureAndItsRecoveryOnly) {
  IoThreads io(2);
  auto handler = std::make_shared<FakeHandler>();
  handler->set_mode("down", Mode::fail);
  logging::ScopedCapture capture("daemon::scheduler=info");
  auto started = Scheduler::start(io.executor(), handler, {group("down")});
  ASSERT_TRUE(started.has_value());
  const auto stats = started->group_stats("down");
  ASSERT_TRUE(eventually([&] { return stats->failures() >= 20; }));
  handler->set_mode("down", Mode::succeed);
  const std::string recovered = "scheduler: group down polled again after ";
  const auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& m : messages(capture, "daemon::scheduler")) {
      if (m.find("started with interval") == std::string::npos) out.push_back(m);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return lines().size() >= 2; }));
  io.run(Scheduler::stop(std::move(*started)));

  const auto seen = lines();
  ASSERT_EQ(seen.size(), 2u) << seen.back();
  EXPECT_EQ(seen[0], "scheduler: group down poll failed: NetworkError: fake: device unreachable");
  EXPECT_EQ(seen[1].rfind(recovered, 0), 0u) << seen[1];
  EXPECT_EQ(seen[1].find(fmt::format("{} failed poll(s)", stats->failures())), recovered.size()) << seen[1];
  EXPECT_EQ(metrics::poll_pace("down")->failed_polls, stats->failures());
}

// A group task lends every poll the same buffer, failed or timed-out polls in between included,
// and counts the samples each poll left in it.
TEST(Scheduler, AGroupTaskPollsIntoOneBufferForItsWholeLife) {
  IoThreads io(2);
  auto handler = std::make_shared<FakeHandler>();
  handler->set_mode("b", Mode::fail);
  auto started = Scheduler::start(io.executor(), handler, {group("a"), group("b")});
  ASSERT_TRUE(started.has_value());
  const auto a = started->group_stats("a");
  const auto b = started->group_stats("b");
  ASSERT_TRUE(eventually([&] { return a->polls() >= 3 && b->failures() >= 2; }));
  handler->set_mode("b", Mode::succeed);
  ASSERT_TRUE(eventually([&] { return b->samples() >= 6; }));
  io.run(Scheduler::stop(std::move(*started)));
  EXPECT_EQ(handler->buffers("a"), 1U);
  EXPECT_EQ(handler->buffers("b"), 1U);
  EXPECT_EQ(a->samples(), 3 * a->polls());
}

// The polls hang until aborted: without a limit, and under a limit far beyond the test's bound,
// which the abort must cut short without counting a time-out.
class StopDuringPolls : public ::testing::TestWithParam<std::optional<std::chrono::milliseconds>> {};

TEST_P(StopDuringPolls, StopReturnsOnlyWhenEveryTaskHasEnded) {
  IoThreads io(4);
  auto handler = std::make_shared<FakeHandler>();
  logging::ScopedCapture capture;
  std::vector<PollGroup> groups;
  for (const char* name : {"h1", "h2", "h3", "h4"}) {
    handler->set_mode(name, Mode::hang);
    groups.push_back(group(name, 1ms, GetParam()));
  }
  auto started = Scheduler::start(io.executor(), handler, groups);
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(eventually([&] { return handler->in_flight() == 4; }));
  std::vector<std::shared_ptr<SchedulerStats>> stats;
  for (const auto& g : groups) stats.push_back(started->group_stats(g.name));

  io.run(Scheduler::stop(std::move(*started)));
  EXPECT_EQ(handler->in_flight(), 0);
  EXPECT_EQ(handler->abandoned(), 4);
  EXPECT_EQ(handler->total_calls(), 4);
  for (const auto& s : stats) EXPECT_EQ(s->polls(), 0u);
  for (const auto& m : messages(capture, "daemon::scheduler")) {
    EXPECT_EQ(m.find("poll failed"), std::string::npos) << m;
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, StopDuringPolls,
                         ::testing::Values(std::nullopt, std::optional(std::chrono::milliseconds(3'600'000))));

TEST(Scheduler, CycleHookSeesEveryCompletedPollOfLaterTasksToo) {
  IoThreads io(2);
  auto handler = std::make_shared<FakeHandler>();
  handler->set_mode("bad", Mode::fail);
  auto started = Scheduler::start(io.executor(), handler, {group("good")});
  ASSERT_TRUE(started.has_value());
  std::mutex mutex;
  std::map<std::string, std::pair<int, int>> seen;  // group: successes, failures
  started->set_cycle_hook([&](const PollCycle& cycle) {
    std::lock_guard lock(mutex);
    auto& [ok, failed] = seen[std::string(cycle.group)];
    (cycle.succeeded && cycle.samples == 3 ? ok : failed) += 1;
  });
  ASSERT_TRUE(started->rebuild_groups({group("good"), group("bad")}).has_value());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return seen["good"].first >= 2 && seen["bad"].second >= 2;
  }));
  io.run(Scheduler::stop(std::move(*started)));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen["good"].second, 0);
  EXPECT_EQ(seen["bad"].first, 0);
}

}  // namespace
}  // namespace brenvo::scheduler
