// Metrics registry: the snapshot document byte for byte, the sliding window, per-device counts,
// duration statistics and the nearest-rank 95th percentile.
#include "daemon/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "daemon/common/json/writer.hpp"

namespace brenvo::metrics {
namespace {

using Json = nlohmann::json;
// Nanoseconds in one second, the unit of the test clock.
constexpr std::int64_t kSec = 1'000'000'000;

// Each test gets its own registry on its own clock, starting at 1000 s. clock_ must stay declared
// before reg_, since members are initialised in declaration order and reg_ is built from it.
class Metrics : public ::testing::Test {
protected:
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>(1000 * kSec);
  MetricsRegistry reg_{clock_};

  // Sets an absolute time, not a step forward.
  void at(std::int64_t ns) { clock_->set_ns(ns); }
  Json snap() { return reg_.snapshot(); }
};

// Every section is present from the start and gives a reason while it has no data. 64-bit counts
// are written as decimal strings, because many JSON readers hold numbers as doubles and lose
// digits beyond 2^53. Members come out sorted by name, which keeps the byte comparison stable.
TEST_F(Metrics, FreshRegistryDocument) {
  EXPECT_EQ(
      json::dump(snap()),
      R"({"available":false,)"
      R"("driver_connection":{"available":false,)"
      R"("reason":"no driver liveness signal recorded yet"},)"
      R"("drivers":{"available":false,"reason":"no driver duration samples yet"},)"
      R"("end_to_end_latency":{"available":false,"reason":"no end-to-end latency samples yet"},)"
      R"("history":{"dropped_cycles":"0","dropped_rows":"0"},)"
      R"("north":{"dropped_batches":"0","dropped_by_cause":{}},)"
      R"("per_device":{"available":false,"reason":"no per-device samples yet"},)"
      R"("polling":{"available":false,"reason":"no polls yet"},)"
      R"("queue_depth":{"available":false,"reason":"no queue depth sample yet"},)"
      R"("success_rate":{"available":false,"reason":"no driver results yet"},)"
      R"("throughput":{"available":false,"reason":"no samples yet","slices":[]},)"
      R"("window":{"capacity":"60","filled_slices":"0","ring_full":false,"since_ns":"0",)"
      R"("slice_seconds":"1"}})");
}

TEST_F(Metrics, DocumentAfterRecordings) {
  // 1000.25 s falls in the slice that starts at 1000 s; the recordings at 1001.5 s below open a
  // second one.
  at(1000 * kSec + kSec / 4);
  reg_.record_batch(3);
  // Per-device points are separate from batch totals: the throughput slices below show 3 and 4,
  // which come from record_batch alone.
  reg_.record_points("plc1", 2);
  reg_.record_points("plc2", 1);
  at(1001 * kSec + kSec / 2);
  reg_.record_batch(4);
  reg_.record_points("plc1", 4);
  reg_.record_sample("line-a", "modbus", 10);
  reg_.record_sample("line-a", "modbus", 15);
  reg_.record_sample("line-b", "s7", 0);
  reg_.record_sample("line-b", "  ", 5);  // blank source: ignored
  // line-a polled twice 250 ms apart, three ticks skipped and one poll failed; line-b's key taken
  // but never recorded through.
  const PaceKey pace = reg_.pace_key("line-a");
  // The first poll has no earlier one to measure from, so it passes nullopt as the achieved
  // interval; the second supplies 250 ms against the configured 100 ms.
  pace->polled(100, std::nullopt);
  pace->polled(100, 250);
  pace->skipped(3);
  pace->failed();
  (void)reg_.pace_key("line-b");
  // Drops add up by cause: no_batch_number gets 2 + 1 + 0 = 3 and offline_queue_refused 3, which
  // makes the total of 6.
  reg_.record_north_drop("no_batch_number", 2);
  reg_.record_north_drop("offline_queue_refused", 3);
  reg_.record_north_drop("no_batch_number", 1);
  reg_.record_north_drop("no_batch_number", 0);
  // A blank name yields an empty key instead of an error.
  EXPECT_FALSE(reg_.pace_key(" \t"));
  EXPECT_EQ(reg_.poll_pace("line-a"), (PollPace{100, 250, 3, 1}));
  // Taking a key is not enough to be reported; a pace exists only once something was recorded
  // through it.
  EXPECT_EQ(reg_.poll_pace("line-b"), std::nullopt);
  // The present rate divides the open slice by its age: 4 points / 1 s = 4.0. The sliding average
  // leaves that slice out and sees only the completed one with 3 points, hence 3.0, while device
  // rates divide by both slices: 6 / 2 = 3.0 and 1 / 2 = 0.5.
  at(1002 * kSec);

  // Slices 1000 s (3 points) and 1001 s (4 points, 1 s old): 4.0/s now, 3.0/s over the history;
  // plc1 6 and plc2 1 points over two slices; durations 10, 15, 0 give p95 15.
  EXPECT_EQ(
      json::dump(snap()),
      R"({"available":true,)"
      R"("driver_connection":{"available":false,)"
      R"("reason":"no driver liveness signal recorded yet"},)"
      R"("drivers":{"available":true,"by_driver":{)"
      R"("modbus":{"avg_ms":12.5,"count":"2","max_ms":"15","min_ms":"10","total_ms":"25"},)"
      R"("s7":{"avg_ms":0.0,"count":"1","max_ms":"0","min_ms":"0","total_ms":"0"}},)"
      R"("per_driver":[)"
      R"({"avg_ms":"12.5","device":"line-a","driver":"modbus","last_ms":"15","max_ms":"15"},)"
      R"({"avg_ms":"0","device":"","driver":"s7","last_ms":"0","max_ms":"0"}],)"
      R"("slowest":{"device":"line-a","driver":"modbus","duration_ms":"15"}},)"
      R"("end_to_end_latency":{"available":true,"by_device":{)"
      R"("line-a":{"avg_ms":12.5,"count":"2","max_ms":"15","min_ms":"10","total_ms":"25"},)"
      R"("line-b":{"avg_ms":0.0,"count":"1","max_ms":"0","min_ms":"0","total_ms":"0"}},)"
      R"("p95_ms":"15","sample_count":"3"},)"
      R"("history":{"dropped_cycles":"0","dropped_rows":"0"},)"
      R"("north":{"dropped_batches":"6","dropped_by_cause":{"no_batch_number":"3","offline_queue_refused":"3"}},)"
      R"("per_device":{"available":true,"devices":{)"
      R"("plc1":{"points":"6","points_per_sec":3.0},"plc2":{"points":"1","points_per_sec":0.5}}},)"
      R"("polling":{"available":true,"by_device":{)"
      R"("line-a":{"achieved_interval_ms":"250","failed_polls":"1","interval_ms":"100","skipped_ticks":"3"}},)"
      R"("failed_polls":"1","skipped_ticks":"3"},)"
      R"("queue_depth":{"available":false,"reason":"no queue depth sample yet"},)"
      R"("success_rate":{"available":false,"reason":"no driver results yet"},)"
      R"("throughput":{"available":true,"instantaneous_points_per_sec":4.0,"ring_full":false,)"
      R"("slice_seconds":"1","slices":[{"points":"3","t":"1000000000000"},)"
      R"({"points":"4","t":"1001000000000"}],"sliding_average_points_per_sec":3.0,)"
      R"("window_slices":"2"},)"
      R"("window":{"capacity":"60","filled_slices":"2","ring_full":false,)"
      R"("since_ns":"1000000000000","slice_seconds":"1"}})");
}

TEST_F(Metrics, RejectedArgumentsChangeNothing) {
  // An empty device, zero points, and a blank context or source are each ignored. Blank includes
  // U+3000, not just ASCII spaces.
  reg_.record_points("", 5);
  reg_.record_points("plc1", 0);
  reg_.record_sample("ctx", " \t", 3);
  reg_.record_sample("\u3000", "src", 3);
  // Comparing with a new registry on the same clock proves that no section changed, without
  // spelling out the document again.
  EXPECT_EQ(json::dump(snap()), json::dump(MetricsRegistry(clock_).snapshot()));

  reg_.record_sample("ctx", " s7 ", 3);  // kept untrimmed
  const Json doc = snap();
  EXPECT_TRUE(doc["drivers"]["by_driver"].contains(" s7 "));
  EXPECT_EQ(doc["window"]["filled_slices"], "0");  // samples never open a slice
}

TEST_F(Metrics, EmptyBatchOpensTheSliceOfThePresentSecond) {
  // Seven nanoseconds into the second: the slice must still carry the start of the second,
  // 1000000000000, as its time.
  at(1000 * kSec + 7);
  reg_.record_batch(0);
  const Json doc = snap();
  // A slice with zero points is listed and counted in the window, yet throughput is not available
  // until there are points.
  EXPECT_EQ(doc["available"], false);
  EXPECT_EQ(
      json::dump(doc["throughput"]),
      R"({"available":false,"reason":"no samples yet",)"
      R"("slices":[{"points":"0","t":"1000000000000"}]})");
  EXPECT_EQ(doc["window"]["filled_slices"], "1");
  EXPECT_EQ(doc["window"]["since_ns"], "1000000000000");
}

TEST_F(Metrics, WindowKeepsSixtyCompletedSlicesOfActiveSeconds) {
  // Seconds 1000 to 1060 make 61 slices: 60 completed ones fill the ring and the 61st is still
  // open, so the counts below exceed the capacity of 60 by one.
  for (int s = 0; s < 61; ++s) {
    at((1000 + s) * kSec);
    reg_.record_batch(1);
  }
  Json doc = snap();
  EXPECT_EQ(doc["throughput"]["window_slices"], "61");
  EXPECT_EQ(doc["window"]["filled_slices"], "61");
  EXPECT_EQ(doc["throughput"]["ring_full"], true);
  EXPECT_EQ(doc["window"]["ring_full"], true);
  EXPECT_EQ(doc["throughput"]["slices"].size(), 61u);

  at(1061 * kSec);
  reg_.record_batch(1);
  doc = snap();
  EXPECT_EQ(doc["throughput"]["slices"].size(), 61u);
  // Opening second 1061 completes 1060, and the ring drops its oldest slice, 1000, to make room.
  // The window now starts at 1001.
  EXPECT_EQ(doc["throughput"]["slices"][0]["t"], std::to_string(1001 * kSec));
  EXPECT_EQ(doc["window"]["since_ns"], std::to_string(1001 * kSec));

  // A pause adds no empty slices; the stale slice moves into the history unchanged.
  at(1070 * kSec);
  reg_.record_batch(5);
  doc = snap();
  const Json& slices = doc["throughput"]["slices"];
  // Index 59 is the newest completed slice and 60 the open one. Seconds 1062 to 1069 had no batch
  // and so have no slice between them.
  EXPECT_EQ(slices[59], (Json{{"points", "1"}, {"t", std::to_string(1061 * kSec)}}));
  EXPECT_EQ(slices[60], (Json{{"points", "5"}, {"t", std::to_string(1070 * kSec)}}));
}

TEST_F(Metrics, ReadingTheReportNeverRotates) {
  at(1000 * kSec);
  reg_.record_batch(4);
  reg_.record_points("plc1", 4);
  at(1000 * kSec + kSec / 2);
  // Half a second into the slice, 4 points give 4 / 0.5 = 8.0 per second.
  EXPECT_EQ(snap()["throughput"]["instantaneous_points_per_sec"], 8.0);
  at(1008 * kSec);
  const Json later = snap();
  // Eight seconds after the slice began, the same 4 points give 4 / 8 = 0.5. The reading fades
  // with time alone, while the slice count and the device's points stay as they were.
  EXPECT_EQ(later["throughput"]["instantaneous_points_per_sec"], 0.5);
  EXPECT_EQ(later["throughput"]["slices"].size(), 1u);
  EXPECT_EQ(later["per_device"]["devices"]["plc1"]["points"], "4");

  // Device counts that left the window leave an empty, still available section.
  for (int s = 1; s <= 61; ++s) {
    at((1000 + s) * kSec);
    // Seconds 1001 to 1061 are 61 new slices, just enough to push out slice 1000, the only one
    // that held points for plc1.
    reg_.record_batch(1);
  }
  EXPECT_EQ(json::dump(snap()["per_device"]), R"({"available":true,"devices":{}})");
}

// The rank is 0.95 * n rounded up. For 20 samples that is the 19th value; for one sample it is
// that sample. For the last row 0.95 * 4096 = 3891.2 gives rank 3892, and 905 + 3891 = 4796.
TEST_F(Metrics, NearestRankPercentile) {
  struct Case {
    std::uint64_t from, to;
    const char* p95;
  };
  for (const Case& c : std::vector<Case>{{1, 20, "19"},
                                         {1, 100, "95"},
                                         {42, 42, "42"},
                                         // only the newest 4096 (905..5000) count
                                         {1, 5000, "4796"}}) {
    // A new registry per case, so samples of one range cannot shift the percentile of the next.
    MetricsRegistry reg(clock_);
    for (std::uint64_t v = c.from; v <= c.to; ++v) reg.record_sample("ctx", "src", v);
    const Json doc = reg.snapshot();
    EXPECT_EQ(doc["end_to_end_latency"]["p95_ms"], c.p95) << c.from << ".." << c.to;
  }
}

TEST_F(Metrics, SlowestDriverAndLabels) {
  reg_.record_sample("ctx-zero", "idle", 0);
  Json doc = snap();
  // A duration of zero never makes a driver the slowest and sets no device label, so the section
  // holds null and an empty string.
  EXPECT_TRUE(doc["drivers"]["slowest"].is_null());
  EXPECT_EQ(doc["drivers"]["per_driver"][0]["device"], "");

  reg_.record_sample("ctx-a", "tcp", 7);
  reg_.record_sample("ctx-b", "tcp", 7);  // equal max keeps the earlier label
  reg_.record_sample("ctx-c", "tcp", 3);
  doc = snap();
  EXPECT_EQ(json::dump(doc["drivers"]["slowest"]),
            R"({"device":"ctx-a","driver":"tcp","duration_ms":"7"})");
  // The later 3 ms sample moves the minimum and the last value but leaves the maximum and its
  // label alone.
  EXPECT_EQ(doc["drivers"]["by_driver"]["tcp"]["min_ms"], "3");
  EXPECT_EQ(doc["drivers"]["per_driver"][1]["last_ms"], "3");
}

TEST_F(Metrics, CountsSaturate) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  reg_.record_batch(kMax);
  // The second maximum would wrap around in plain unsigned addition; the sum has to stay at the
  // limit instead. Points per device and total durations behave alike.
  reg_.record_batch(kMax);
  reg_.record_points("plc", kMax);
  reg_.record_points("plc", 1);
  reg_.record_sample("ctx", "src", kMax);
  reg_.record_sample("ctx", "src", kMax);
  const Json doc = snap();
  const std::string max = std::to_string(kMax);
  EXPECT_EQ(doc["throughput"]["slices"][0]["points"], max);
  EXPECT_EQ(doc["per_device"]["devices"]["plc"]["points"], max);
  EXPECT_EQ(doc["drivers"]["by_driver"]["src"]["total_ms"], max);
  // Only the sum of durations is at its limit; the number of samples is still exact.
  EXPECT_EQ(doc["drivers"]["by_driver"]["src"]["count"], "2");
}

TEST_F(Metrics, ConcurrentRecordersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0 and 2 share plc0, 1 and 3 share plc1, so each device gets contended updates and
      // 2 * 1000 points.
      const std::string device = "plc" + std::to_string(t % 2);
      for (int i = 0; i < 1000; ++i) {
        reg_.record_batch(1);
        reg_.record_points(device, 1);
        reg_.record_sample("ctx", "src", static_cast<std::uint64_t>(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  const Json doc = snap();
  // The clock stands still throughout, so all 4 * 1000 batches land in one slice.
  EXPECT_EQ(doc["throughput"]["slices"][0]["points"], "4000");
  EXPECT_EQ(doc["per_device"]["devices"]["plc0"]["points"], "2000");
  EXPECT_EQ(doc["per_device"]["devices"]["plc1"]["points"], "2000");
  EXPECT_EQ(doc["end_to_end_latency"]["sample_count"], "4000");
  EXPECT_EQ(doc["drivers"]["by_driver"]["src"]["max_ms"], "999");
}

// A key resolved once records what the named call records; a key nobody recorded through yet
// adds nothing to the document, and a blank name gives a key that records nothing.
TEST_F(Metrics, DurationKeysRecordLikeNamesAndShowOnlyOnceUsed) {
  // The reference registry: it receives the same samples by name, and its document must equal that
  // of the registry fed through keys.
  MetricsRegistry by_name(clock_);
  const DurationKey key = reg_.duration_key("line-a", "modbus");
  const DurationKey unused = reg_.duration_key("line-z", "opcua");
  const DurationKey blank = reg_.duration_key(" ", "modbus");
  EXPECT_TRUE(key);
  EXPECT_FALSE(blank);
  // Three lookups have been made and nothing recorded, so the document must still be that of an
  // empty registry.
  EXPECT_EQ(json::dump(snap()), json::dump(by_name.snapshot()));
  for (const std::uint64_t v : {10, 15, 4}) {
    reg_.record_sample(key, v);
    by_name.record_sample("line-a", "modbus", v);
  }
  // Recording through the empty key is allowed and does nothing, so callers need not test the key
  // first.
  reg_.record_sample(blank, 99);
  EXPECT_EQ(json::dump(snap()), json::dump(by_name.snapshot()));
  EXPECT_FALSE(snap()["drivers"]["by_driver"].contains("opcua"));
  EXPECT_FALSE(snap()["end_to_end_latency"]["by_device"].contains("line-z"));
  (void)unused;
}

TEST(MetricsGlobal, FreeFunctionsReachTheProcessRegistry) {
  // This registry is shared by the whole process, so the checks look for these names rather than
  // compare the full document.
  record_sample("global-ctx", "global-src", 5);
  record_points("global-dev", 2);
  record_batch(1);
  const Json doc = snapshot();
  EXPECT_TRUE(doc["drivers"]["by_driver"].contains("global-src"));
  EXPECT_EQ(doc["available"], true);
  // Repeated calls must return the same object, or recordings would be scattered over several
  // registries.
  EXPECT_EQ(&global(), &global());
}

}  // namespace
}  // namespace brenvo::metrics
