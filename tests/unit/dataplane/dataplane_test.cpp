// The data-plane cycle against fakes: outputs, lanes, triggers, formulas, failed polls, rebuilds.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "daemon/common/async/timeout.hpp"
#include "daemon/logging/capture.hpp"
#include "daemon/metrics/metrics.hpp"
#include "daemon/scheduler/scheduler.hpp"
#include "tests/unit/common_async/io_threads.hpp"
#include "tests/unit/dataplane/support.hpp"

namespace brenvo::dataplane {
namespace {

using namespace testing;
using scheduler::Sample;

constexpr std::int64_t kT0 = 1'700'000'000'000'000'000;

config::PointConfig point(std::string device, std::string id) {
  config::PointConfig p;
  p.device_id = std::move(device);
  p.point_id = std::move(id);
  p.protocol = "modbus-tcp";
  p.address = "40001";
  return p;
}

config::OutletConfig outlet(std::string name, config::PayloadEncoding encoding) {
  config::OutletConfig o;
  o.name = std::move(name);
  o.broker = "mqtt://127.0.0.1:1883";
  o.encoding = encoding;
  return o;
}

Sample sample(std::string source, double value, std::uint32_t quality = 1) {
  return Sample{std::nullopt, std::move(source), value, quality};
}

// A history row as "{device}/{point_key}", value and quality.
struct CycleRow {
  std::string key;
  double value;  // NaN: a point reported without a value
  std::string quality;
  bool operator==(const CycleRow& o) const {
    return key == o.key && quality == o.quality && (value == o.value || (std::isnan(value) && std::isnan(o.value)));
  }
  friend void PrintTo(const CycleRow& r, std::ostream* os) { *os << r.key << "=" << r.value << " " << r.quality; }
};

config::PointConfig derived_point(std::string device, std::string id, std::string formula) {
  auto p = point(std::move(device), std::move(id));
  p.point_type = "derived";
  p.formula = std::move(formula);
  return p;
}

class DataplaneTest : public ::testing::Test {
protected:
  void make(config::GatewayConfig config, bool with_history = true) {
    config.gateway.gateway_id = "gw-1";
    handle = std::make_shared<config_store::ConfigHandle>(std::move(config));
    DataplaneDeps deps;
    deps.inner = inner;
    deps.config = handle;
    deps.live = live;
    deps.clock = clock;
    if (with_history) deps.history = history;
    deps.history_queue_rows = history_queue_rows;
    plane = Dataplane::create(std::move(deps));
  }
  Result<std::vector<Sample>> poll(std::string device) {
    return io.run(plane->poll_group(device, std::span<const std::string>()));
  }
  void cycle(std::vector<Sample> samples) { io.run(plane->process_batch(samples)); }
  // One poll of `device` answering `samples`, a second before the next: the history rows it wrote
  // of the points `kept`.
  std::vector<CycleRow> polled_rows(const std::string& device, std::vector<Sample> samples,
                                    const std::set<std::string>& kept) {
    history->rows.clear();
    inner->script(device, std::move(samples));
    EXPECT_TRUE(poll(device));
    clock->advance(std::chrono::seconds(1));
    std::vector<CycleRow> rows;
    for (const auto& r : history->rows) {
      if (kept.contains(r.point_key)) rows.push_back(CycleRow{r.device_id + "/" + r.point_key, r.value, r.quality});
    }
    return rows;
  }
  void reconfigure(const std::function<void(config::GatewayConfig&)>& change) {
    config::GatewayConfig next = *handle->snapshot();
    change(next);
    handle->replace(std::move(next));
  }

  async::testing::IoThreads io{2};
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(kT0);
  std::shared_ptr<FakeInner> inner = std::make_shared<FakeInner>();
  std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
  std::uint64_t history_queue_rows = kHistoryQueueRows;
  std::shared_ptr<FakeNorth> north = std::make_shared<FakeNorth>();
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  LiveSender live{kLiveCapacity};
  std::shared_ptr<config_store::ConfigHandle> handle;
  std::shared_ptr<Dataplane> plane;
};

// ---- Data points -------------------------------------------------------------------------------

TEST(DataPointTest, QualityTableNonFiniteValuesAndTargetKeyFallback) {
  const std::vector<std::pair<std::uint32_t, std::int32_t>> table{{0, 2}, {1, 1}, {2, 2}, {3, 3}, {4, 1}, {5, 0}};
  for (const auto& [sample_code, expected] : table) {
    codec::MappedSample m;
    m.device_id = "plc1";
    m.point_id = "temp";
    m.value = 1.5;
    m.cycle_ts_ns = kT0;
    m.quality = sample_code;
    const auto p = codec::point_from_sample(m);
    EXPECT_EQ(p.quality, expected) << sample_code;
    EXPECT_EQ(p.target_key, "temp");
    EXPECT_EQ(p.ts, static_cast<std::uint64_t>(kT0));
    EXPECT_EQ(p.raw_value, 1.5);
  }
  for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    codec::MappedSample m;
    m.point_id = "x";
    m.target_key = "k";
    m.value = v;
    m.quality = 1;
    const auto p = codec::point_from_sample(m);
    EXPECT_EQ(p.quality, 3);
    EXPECT_EQ(p.value.size(), 8u);  // the NaN or infinity itself, still 8 bytes
    EXPECT_EQ(p.target_key, "k");
  }
}

// ---- Point pipeline ----------------------------------------------------------------------------

TEST(PointPipelineTest, BuildRefusalsFailThePipeline) {
  struct Case {
    std::vector<config::PointConfig> points;
    std::string error;
  };
  auto a_bc = point("a", "b/c");
  auto ab_c = point("a/b", "c");
  const std::vector<Case> cases{
      {{point("plc", "t"), point("plc", "t")}, "duplicate source_id \"plc/t\" in point configs"},
      {{ab_c, a_bc}, "duplicate source_id \"a/b/c\""},
      {{point("plc", "")}, "point config: point_id must not be empty"},
      // The first refusal in configuration order, whichever kind it is.
      {{point("plc", "x"), point("plc", "y"), point("plc", "y"), point("plc", "x")}, "duplicate source_id \"plc/y\""},
      {{point("plc", "t"), point("plc", "u"), point("plc", "t"), point("plc", "")}, "duplicate source_id \"plc/t\""},
      {{point("plc", "t"), point("plc", ""), point("plc", "t")}, "point config: point_id must not be empty"},
  };
  for (const auto& c : cases) {
    logging::ScopedCapture logs;
    auto built = PointPipeline::build(c.points);
    EXPECT_TRUE(built.pipeline.failed());
    const auto recs = logs.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NE(recs[0].text("error")->find(c.error), std::string::npos) << *recs[0].text("error");
  }
}

// Formulas' references are resolved to "{device}/{point}" when the engine is built, so a sample is
// recorded under that name alone: no other device's point can overwrite it. Every name a formula
// reads is there from the start, pending until its device is heard from; no other name is.
TEST(PointPipelineTest, ASampleIsRecordedUnderItsDeviceQualifiedNameOnly) {
  auto temp = point("plc1", "t1");
  temp.target_key = "tk";
  temp.name = "Temperature";
  auto derived = point("plc1", "d");
  derived.point_type = "derived";
  derived.formula = "[Temperature] + 1";
  auto built = PointPipeline::build(std::vector{temp, derived, point("plc2", "t1")});
  ASSERT_FALSE(built.pipeline.failed());
  ASSERT_NE(built.pipeline.formula(), nullptr);
  EXPECT_TRUE(built.derived_points.contains("plc1/d"));

  const auto outcome = built.pipeline.ingest_sample(sample("plc1/t1", 7.0, 2), kT0);
  ASSERT_TRUE(std::holds_alternative<codec::MappedSample>(outcome));
  ASSERT_TRUE(std::holds_alternative<codec::MappedSample>(built.pipeline.ingest_sample(sample("plc2/t1", 9.0), kT0)));
  const auto names = [&] {
    std::set<std::string> out;
    for (const auto& [name, _] : built.pipeline.inputs()) out.insert(name);
    return out;
  };
  EXPECT_EQ(names(), (std::set<std::string>{"plc1/t1"}));
  const auto& in = built.pipeline.inputs().at("plc1/t1");
  EXPECT_EQ(in.value, 7.0);
  EXPECT_EQ(in.quality, formula::kQualityUncertain);
  EXPECT_EQ(in.ts_ns, kT0);
  EXPECT_EQ(built.pipeline.formula()->deps().at("plc1/d"), std::vector<std::string>{"plc1/t1"});
  // A source without a mapping is refused and recorded nowhere.
  const auto unknown = built.pipeline.ingest_sample(sample("plc1/zz", 3.0), kT0);
  ASSERT_TRUE(std::holds_alternative<Rejected>(unknown));
  EXPECT_EQ(std::get<Rejected>(unknown).error.message(),
            "no point config for source \"plc1/zz\" (point table missing this source)");
  EXPECT_EQ(names(), (std::set<std::string>{"plc1/t1"}));
}

TEST(PointPipelineTest, MappedTextsBelongToThePipelineAndEverySourceIsFoundInAnyOrder) {
  // The table keeps its own copy of every text: the configuration it was built from may be gone
  // by the time a cycle maps a sample, and a sample may come in any order.
  std::optional<PointPipeline> pipeline;
  {
    std::vector<config::PointConfig> points;
    for (const char* device : {"plc-b", "plc-a", "plc-c"}) {
      for (const char* id : {"40002", "40001", "40010"}) {
        auto p = point(device, id);
        p.name = std::string(device) + " register " + id + " with a name past the short-string size";
        p.unit = std::string("unit-") + id;
        if (std::string_view(id) == "40010") p.target_key = std::string(device) + ".key";
        points.push_back(std::move(p));
      }
    }
    auto built = PointPipeline::build(points);
    ASSERT_FALSE(built.pipeline.failed());
    pipeline.emplace(std::move(built.pipeline));
  }
  for (const char* device : {"plc-c", "plc-a", "plc-b"}) {
    for (const char* id : {"40010", "40001", "40002"}) {
      const std::string source = std::string(device) + "/" + id;
      const auto outcome = pipeline->ingest_sample(sample(source, 5.0), kT0);
      ASSERT_TRUE(std::holds_alternative<codec::MappedSample>(outcome)) << source;
      const auto& m = std::get<codec::MappedSample>(outcome);
      EXPECT_EQ(m.device_id, device);
      EXPECT_EQ(m.point_id, id);
      EXPECT_EQ(m.name, std::string(device) + " register " + id + " with a name past the short-string size");
      EXPECT_EQ(m.unit, std::string("unit-") + id);
      EXPECT_EQ(m.target_key, std::string_view(id) == "40010" ? std::string(device) + ".key" : "");
    }
  }
  // Near misses of a source are no match.
  EXPECT_TRUE(std::holds_alternative<Rejected>(pipeline->ingest_sample(sample("plc-a/4000", 1.0), kT0)));
  EXPECT_TRUE(std::holds_alternative<Rejected>(pipeline->ingest_sample(sample("plc-a/400010", 1.0), kT0)));
  EXPECT_TRUE(std::holds_alternative<Rejected>(pipeline->ingest_sample(sample("plc-d/40001", 1.0), kT0)));
}

// A table built over the one it replaces takes that one's index of the sources only when it holds
// the very same sources in the same order: every source then maps to its own new mapping, and the
// deadband memory starts empty as in any new table.
TEST(PointTableTest, ATableBuiltOverTheOneItReplacesMapsEachSourceToItsOwnMapping) {
  const auto mapping = [](std::string_view device, std::string_view id, std::string_view unit) {
    PointMapping m;
    m.device_id = device;
    m.point_id = id;
    m.unit = unit;
    m.deadband = 10.0;
    return m;
  };
  using Sources = std::vector<std::pair<std::string, std::string>>;
  const Sources before{{"plc-a", "a1"}, {"plc-a", "a2"}, {"plc-b", "b1"}};
  const std::vector<std::pair<std::string, Sources>> cases{
      {"the same sources", before},
      {"two swapped", {{"plc-a", "a2"}, {"plc-a", "a1"}, {"plc-b", "b1"}}},
      {"the devices' order turned", {{"plc-b", "b1"}, {"plc-a", "a1"}, {"plc-a", "a2"}}},
      {"one renamed", {{"plc-a", "a1"}, {"plc-a", "a3"}, {"plc-b", "b1"}}},
      {"one fewer", {{"plc-a", "a1"}, {"plc-a", "a2"}}},
      {"one more", {{"plc-a", "a1"}, {"plc-a", "a2"}, {"plc-b", "b1"}, {"plc-b", "b2"}}},
  };
  for (const auto& [name, after] : cases) {
    std::vector<PointMapping> old_mappings;
    for (const auto& [device, id] : before) old_mappings.push_back(mapping(device, id, "old"));
    auto previous = PointTable::build(old_mappings);
    ASSERT_TRUE(previous) << name;
    // The table replaced has a value of every point (each its own deadband memory), inside the
    // deadband of the next one.
    for (const auto& [device, id] : before) {
      const auto seen = previous->lookup_source(sample(device + "/" + id, 1.0), kT0);
      ASSERT_TRUE(std::holds_alternative<codec::MappedSample>(seen));
    }
    std::vector<std::string> units;
    for (std::size_t i = 0; i < after.size(); ++i) units.push_back("unit-" + std::to_string(i));
    std::vector<PointMapping> new_mappings;
    for (std::size_t i = 0; i < after.size(); ++i) {
      new_mappings.push_back(mapping(after[i].first, after[i].second, units[i]));
    }
    auto table = PointTable::build(new_mappings, &*previous);
    ASSERT_TRUE(table) << name;
    for (std::size_t i = 0; i < after.size(); ++i) {
      const std::string source = after[i].first + "/" + after[i].second;
      const auto outcome = table->lookup_source(sample(source, 1.0), kT0 + 1);
      ASSERT_TRUE(std::holds_alternative<codec::MappedSample>(outcome)) << name << ": " << source;
      const auto& m = std::get<codec::MappedSample>(outcome);
      EXPECT_EQ(m.device_id, after[i].first) << name;
      EXPECT_EQ(m.point_id, after[i].second) << name;
      EXPECT_EQ(m.unit, units[i]) << name << ": " << source;
    }
    for (const auto& [device, id] : before) {
      if (std::find(after.begin(), after.end(), std::pair{device, id}) != after.end()) continue;
      EXPECT_TRUE(std::holds_alternative<Rejected>(table->lookup_source(sample(device + "/" + id, 1.0), kT0 + 1)))
          << name << ": " << device << "/" << id;
    }
  }
}

// A device id may hold a "/": the same joined sources can split into other point ids, and the
// deadband memory, kept per point id, must follow the new split, not the table replaced.
TEST(PointTableTest, ATableOverOneWithTheSameSourcesSplitElsewhereKeepsItsOwnDeadbandSlots) {
  const auto mapping = [](std::string_view device, std::string_view id) {
    PointMapping m;
    m.device_id = device;
    m.point_id = id;
    m.deadband = 10.0;
    return m;
  };
  // Before, both points have the point id "c" and share one deadband memory; after, they do not.
  const std::vector<PointMapping> before{mapping("a/b", "c"), mapping("x", "c")};
  const std::vector<PointMapping> after{mapping("a", "b/c"), mapping("x", "c")};
  auto previous = PointTable::build(before);
  ASSERT_TRUE(previous);
  auto table = PointTable::build(after, &*previous);
  ASSERT_TRUE(table);
  const auto first = table->lookup_source(sample("a/b/c", 1.0), kT0);
  ASSERT_TRUE(std::holds_alternative<codec::MappedSample>(first));
  EXPECT_EQ(std::get<codec::MappedSample>(first).point_id, "b/c");
  // Its own first value: never held back by the other point's.
  EXPECT_TRUE(std::holds_alternative<codec::MappedSample>(table->lookup_source(sample("x/c", 1.0), kT0)));
}

// The points a change leaves as they were are those a whole comparison finds: each point of the
// new configuration against the old one's point of its key, on a device read alike. The changes
// are found where the lists differ, so the cases move, add, remove and reorder points.
TEST(PointPipelineTest, ChangedPointsAreThoseAWholeComparisonFinds) {
  const auto device = [](std::string id, std::string endpoint) {
    config::DeviceConfig d;
    d.device_id = std::move(id);
    d.protocol = "modbus-tcp";
    d.endpoint = std::move(endpoint);
    return d;
  };
  config::GatewayConfig base;
  base.devices = {device("a", "10.0.0.1:502"), device("b", "10.0.0.2:502"), device("c", "10.0.0.3:502")};
  std::vector<config::PointConfig> points;
  for (const char* d : {"a", "b", "c"}) {
    for (const char* id : {"40001", "40002", "40003"}) points.push_back(point(d, id));
  }
  base.points = points;
  // Every key of `after` is either changed or as it was, judged point by point over the whole.
  const auto whole = [](const config::GatewayConfig& before, const config::GatewayConfig& after) {
    const auto read_alike = [&](const std::string& id) {
      const auto find = [&](const config::GatewayConfig& c) -> const config::DeviceConfig* {
        for (const auto& d : c.devices) {
          if (d.device_id == id) return &d;
        }
        return nullptr;
      };
      const auto* x = find(before);
      const auto* y = find(after);
      if (x == nullptr || y == nullptr) return x == y;
      return x->protocol == y->protocol && x->endpoint == y->endpoint && x->custom == y->custom;
    };
    PointKeys changed;
    for (const auto& p : after.points) {
      const auto was = std::find_if(before.points.begin(), before.points.end(), [&](const config::PointConfig& q) {
        return q.device_id == p.device_id && q.point_id == p.point_id;
      });
      if (was == before.points.end() || !(*was == p) || !read_alike(p.device_id)) {
        changed.insert(p.device_id + "/" + p.point_id);
      }
    }
    return changed;
  };
  using Edit = std::function<void(config::GatewayConfig&)>;
  const std::vector<std::pair<std::string, Edit>> cases = {
      {"nothing", [](config::GatewayConfig&) {}},
      {"a unit", [](config::GatewayConfig& c) { c.points[4].unit = "bar"; }},
      {"the first and the last", [](config::GatewayConfig& c) {
         c.points[0].unit = "bar";
         c.points[8].formula = "[40001] * 2";
       }},
      {"a point added between", [&](config::GatewayConfig& c) { c.points.insert(c.points.begin() + 4, point("b", "40009")); }},
      {"a point added at the end", [&](config::GatewayConfig& c) { c.points.push_back(point("c", "40009")); }},
      {"a point deleted", [](config::GatewayConfig& c) { c.points.erase(c.points.begin() + 3); }},
      {"a point renamed", [](config::GatewayConfig& c) { c.points[5].point_id = "40007"; }},
      {"two points swapped", [](config::GatewayConfig& c) { std::swap(c.points[1], c.points[7]); }},
      {"a point moved and changed", [](config::GatewayConfig& c) {
         auto moved = c.points[0];
         moved.unit = "kPa";
         c.points.erase(c.points.begin());
         c.points.push_back(moved);
       }},
      {"the same points in reverse", [](config::GatewayConfig& c) {
         c.points = std::vector<config::PointConfig>(std::as_const(c).points.rbegin(), std::as_const(c).points.rend());
       }},
      {"a device's endpoint", [](config::GatewayConfig& c) { c.devices[1].endpoint = "10.0.0.9:502"; }},
      {"a device's poll interval", [](config::GatewayConfig& c) { c.devices[1].poll_interval_ms = 5000; }},
      {"a device removed with its points", [](config::GatewayConfig& c) {
         c.devices.erase(c.devices.begin());
         erase_if(c.points, [](const config::PointConfig& p) { return p.device_id == "a"; });
       }},
      {"a device record removed, its points kept", [](config::GatewayConfig& c) { c.devices.erase(c.devices.begin() + 2); }},
      {"a device's protocol and a point of another", [](config::GatewayConfig& c) {
         c.devices[0].protocol = "modbus-rtu-tcp";
         c.points[7].deadband = 0.5;
       }},
  };
  for (const auto& [name, edit] : cases) {
    config::GatewayConfig after = base;
    edit(after);
    EXPECT_EQ(changed_points(base, after), whole(base, after)) << name;
    EXPECT_EQ(changed_points(after, base), whole(after, base)) << name << ", undone";
  }
}

// ---- Outputs -----------------------------------------------------------------------------------

TEST_F(DataplaneTest, CycleWritesHistoryFromThePrimedSeqAndBroadcastsLiveInNanoseconds) {
  config::GatewayConfig cfg;
  auto quiet = point("plc1", "quiet");
  quiet.push_enabled = false;
  cfg.points = {point("plc1", "temp"), quiet};
  history->max_seq_result = 41;
  make(cfg);
  auto rx = live.subscribe();
  logging::ScopedCapture logs;

  inner->script("plc1", std::vector{sample("temp", 21.5), sample("quiet", std::nan(""))});
  const auto polled = poll("plc1");
  ASSERT_TRUE(polled);
  EXPECT_EQ((*polled)[0].source, "plc1/temp");  // handed back rewritten

  ASSERT_EQ(history->rows.size(), 3u);
  EXPECT_EQ(history->rows[0], (telemetry_store::TelemetryRow{42, "plc1", "temp", kT0, 21.5, "GOOD"}));
  EXPECT_EQ(history->rows[1].seq, 43);
  EXPECT_EQ(history->rows[1].point_key, "quiet");
  EXPECT_EQ(history->rows[1].quality, "BAD");
  // NaN differs from itself: the raw value gets its own row.
  EXPECT_EQ(history->rows[2].seq, 44);
  EXPECT_EQ(history->rows[2].point_key, "quiet#raw");
  EXPECT_TRUE(logs.contains("dataplane: telemetry seq primed from store MAX(seq) (restart resume)"));

  auto got = rx.try_recv();
  ASSERT_TRUE(got && std::holds_alternative<LiveBatch>(*got));
  const auto& batch = std::get<LiveBatch>(*got);
  EXPECT_EQ(batch.ts, std::to_string(kT0));
  EXPECT_EQ(batch.gateway_id, "gw-1");
  ASSERT_EQ(batch.points.size(), 2u);
  EXPECT_EQ(batch.points[1].value, std::nullopt);
  EXPECT_EQ(batch.points[1].quality, "BAD");

  // The next cycle continues the sequence without asking the store again.
  clock->advance(std::chrono::seconds(1));
  inner->script("plc1", std::vector{sample("temp", 22.0)});
  ASSERT_TRUE(poll("plc1"));
  EXPECT_EQ(history->rows.back().seq, 45);
  EXPECT_EQ(history->max_seq_calls, 1);
  EXPECT_EQ(plane->liveness()->get("plc1")->polls, 2u);
}

TEST_F(DataplaneTest, FailedPrimingSkipsHistoryUntilTheStoreAnswers) {
  config::GatewayConfig cfg;
  cfg.points = {point("plc1", "temp")};
  history->max_seq_result = std::unexpected(DaemonError(ErrorKind::StorageError, "telemetry store is closed"));
  make(cfg);
  logging::ScopedCapture logs;
  cycle({sample("plc1/temp", 1.0)});
  EXPECT_TRUE(history->rows.empty());
  EXPECT_TRUE(logs.contains("dataplane: telemetry seq prime failed; history skipped this cycle (not fatal)"));
  history->max_seq_result = 7;
  clock->advance(std::chrono::seconds(1));
  cycle({sample("plc1/temp", 2.0)});
  ASSERT_EQ(history->rows.size(), 1u);
  EXPECT_EQ(history->rows[0].seq, 8);
}

TEST_F(DataplaneTest, FailedPollResendsTheDevicesLastPointsAsBadStampedInNanoseconds) {
  config::GatewayConfig cfg;
  cfg.points = {point("plc1", "temp"), point("plc2", "temp")};
  make(cfg);
  auto rx = live.subscribe();
  inner->script("plc1", std::vector{sample("temp", 5.0)});
  ASSERT_TRUE(poll("plc1"));
  ASSERT_TRUE(rx.try_recv());

  clock->advance(std::chrono::milliseconds(1500));
  inner->script("plc1", std::unexpected(DaemonError(ErrorKind::NetworkError, "connect refused")));
  const auto failed = poll("plc1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "connect refused");
  auto got = rx.try_recv();
  ASSERT_TRUE(got && std::holds_alternative<LiveBatch>(*got));
  const auto& bad = std::get<LiveBatch>(*got);
  EXPECT_EQ(bad.ts, std::to_string(kT0 + 1'500'000'000));
  ASSERT_EQ(bad.points.size(), 1u);
  EXPECT_EQ(bad.points[0].quality, "BAD");
  EXPECT_EQ(bad.points[0].quality_code, 3);
  EXPECT_EQ(bad.points[0].value, 5.0);
  const auto l = plane->liveness()->get("plc1");
  EXPECT_EQ(l->failures, 1u);
  EXPECT_EQ(l->last_failure_ms, static_cast<std::uint64_t>(kT0 / 1'000'000 + 1500));

  // The points of the next live batch.
  using Marks = std::vector<std::tuple<std::string, std::optional<double>, std::string>>;
  const auto next_marks = [&] {
    Marks out;
    const auto next = rx.try_recv();
    EXPECT_TRUE(next && std::holds_alternative<LiveBatch>(*next));
    if (next && std::holds_alternative<LiveBatch>(*next)) {
      for (const auto& p : std::get<LiveBatch>(*next).points) {
        out.emplace_back(p.device_id + "/" + p.point_id, p.value, p.quality);
      }
    }
    return out;
  };
  // A device that brought no points since the start has its configured points marked, without a
  // value, at every failed poll.
  for (int i = 0; i < 2; ++i) {
    inner->script("plc2", std::unexpected(DaemonError(ErrorKind::NetworkError, "down")));
    ASSERT_FALSE(poll("plc2"));
    EXPECT_EQ(next_marks(), (Marks{{"plc2/temp", std::nullopt, "BAD"}})) << i;
  }

  // Once another device polled last, a failure still marks the failed device's own last points.
  inner->script("plc2", std::vector{sample("temp", 7.0)});
  ASSERT_TRUE(poll("plc2"));
  ASSERT_TRUE(rx.try_recv());
  inner->script("plc1", std::unexpected(DaemonError(ErrorKind::NetworkError, "connect refused")));
  ASSERT_FALSE(poll("plc1"));
  EXPECT_EQ(next_marks(), (Marks{{"plc1/temp", 5.0, "BAD"}}));
}

TEST_F(DataplaneTest, AFailedPollMarksOnlyThePointsOfItsDevicesLatestCycle) {
  config::GatewayConfig cfg;
  cfg.points = {point("plc1", "temp"), point("plc1", "hum"), point("plc2", "temp")};
  make(cfg);
  auto rx = live.subscribe();
  const auto bad_points = [&] {
    std::vector<std::pair<std::string, std::optional<double>>> out;
    auto got = rx.try_recv();
    if (got && std::holds_alternative<LiveBatch>(*got)) {
      for (const auto& p : std::get<LiveBatch>(*got).points) {
        EXPECT_EQ(p.quality, "BAD");
        out.emplace_back(p.device_id + "/" + p.point_id, p.value);
      }
    }
    return out;
  };
  using Marks = std::vector<std::pair<std::string, std::optional<double>>>;

  // One cycle of both devices, their points interleaved; then plc1 alone with one point fewer.
  cycle({sample("plc1/temp", 1.0), sample("plc2/temp", 2.0), sample("plc1/hum", 3.0)});
  ASSERT_TRUE(rx.try_recv());
  inner->script("plc1", std::unexpected(DaemonError(ErrorKind::NetworkError, "down")));
  ASSERT_FALSE(poll("plc1"));
  EXPECT_EQ(bad_points(), (Marks{{"plc1/temp", 1.0}, {"plc1/hum", 3.0}}));

  inner->script("plc1", std::vector{sample("temp", 4.0)});
  ASSERT_TRUE(poll("plc1"));
  ASSERT_TRUE(rx.try_recv());
  for (const char* device : {"plc1", "plc2"}) {
    inner->script(device, std::unexpected(DaemonError(ErrorKind::NetworkError, "down")));
    ASSERT_FALSE(poll(device));
  }
  EXPECT_EQ(bad_points(), (Marks{{"plc1/temp", 4.0}}));
  EXPECT_EQ(bad_points(), (Marks{{"plc2/temp", 2.0}}));
}

// A poll the scheduler gives up at its time limit (a silent device) is a failed poll: the device's
// liveness counts it and the live view gets its last points BAD, as after any failed poll.
TEST_F(DataplaneTest, APollCutByItsTimeLimitIsAFailedPoll) {
  config::GatewayConfig cfg;
  cfg.points = {point("plc1", "temp")};
  make(cfg);
  auto rx = live.subscribe();
  inner->script("plc1", std::vector{sample("temp", 5.0)});
  ASSERT_TRUE(poll("plc1"));
  ASSERT_TRUE(rx.try_recv());

  inner->hang("plc1");
  const scheduler::PollGroup group{"plc1", {"temp"}, "modbus-tcp", std::chrono::milliseconds(1000),
                                   std::chrono::milliseconds(50), true};
  scheduler::SchedulerStats stats;
  const auto failed = io.run(scheduler::poll_group_once(*plane, group, stats));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->to_string(), "ProtocolError: group plc1: poll timeout after 50ms");
  const auto l = plane->liveness()->get("plc1");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->polls, 2u);
  EXPECT_EQ(l->failures, 1u);
  EXPECT_EQ(l->consecutive_failures, 1u);
  const auto got = rx.try_recv();
  ASSERT_TRUE(got && std::holds_alternative<LiveBatch>(*got));
  const auto& bad = std::get<LiveBatch>(*got);
  ASSERT_EQ(bad.points.size(), 1u);
  EXPECT_EQ(bad.points[0].quality, "BAD");
  EXPECT_EQ(bad.points[0].value, 5.0);
}

// A disabled device is not polled: each tick of its group marks its points BAD on the live view as a
// failed poll would, without counting a failed poll, and its derived points are reported BAD once.
TEST_F(DataplaneTest, ATickOfADisabledDeviceMarksItsPointsAsAFailedPollDoes) {
  auto temp = point("plc1", "temp");
  temp.unit = "K";
  config::GatewayConfig cfg;
  cfg.devices.resize(1);
  cfg.devices[0].device_id = "plc1";
  cfg.devices[0].enabled = false;
  cfg.points = {temp, derived_point("plc1", "twice", "[temp] * 2")};
  make(cfg);
  auto rx = live.subscribe();
  const scheduler::PollGroup group{"plc1", {"temp", "twice"}, "modbus-tcp", std::chrono::milliseconds(1000),
                                   std::chrono::milliseconds(50), false};
  scheduler::SchedulerStats stats;
  const auto points_of = [](const LiveBatch& b) {
    std::vector<std::tuple<std::string, std::optional<double>, std::string, std::string>> out;
    for (const auto& p : b.points) out.emplace_back(p.point_id, p.value, p.unit, p.quality);
    return out;
  };
  using Points = std::vector<std::tuple<std::string, std::optional<double>, std::string, std::string>>;
  for (int tick = 0; tick < 3; ++tick) {
    history->rows.clear();
    ASSERT_FALSE(io.run(scheduler::poll_group_once(*plane, group, stats)).has_value());
    auto got = rx.try_recv();
    ASSERT_TRUE(got && std::holds_alternative<LiveBatch>(*got)) << tick;
    EXPECT_EQ(points_of(std::get<LiveBatch>(*got)), (Points{{"temp", std::nullopt, "K", "BAD"}})) << tick;
    got = rx.try_recv();
    if (tick == 0) {
      ASSERT_TRUE(got && std::holds_alternative<LiveBatch>(*got));
      EXPECT_EQ(points_of(std::get<LiveBatch>(*got)), (Points{{"twice", std::nullopt, "", "BAD"}}));
      ASSERT_FALSE(history->rows.empty());
      EXPECT_EQ(history->rows[0].point_key, "twice");
      EXPECT_EQ(history->rows[0].quality, "BAD");
    } else {
      EXPECT_FALSE(got) << tick;
      EXPECT_TRUE(history->rows.empty()) << tick;
    }
  }
  EXPECT_FALSE(plane->liveness()->get("plc1"));
}

TEST_F(DataplaneTest, JsonLanesSubmitOnePayloadPerDeviceAndProtobufOnePerCycle) {
  config::GatewayConfig cfg;
  auto hidden = point("c", "hidden");
  hidden.push_enabled = false;
  cfg.points = {point("a", "v"), point("b", "v"), point("c", "v"), hidden};
  cfg.outlets = {outlet("j1", config::PayloadEncoding::Json), outlet("j2", config::PayloadEncoding::Json),
                 outlet("pb", config::PayloadEncoding::Protobuf)};
  config::DeviceConfig dev;
  dev.device_id = "a";
  dev.custom = std::map<std::string, std::string>{{"site", "hall"}, {"api_token", "s3cret"}, {"Header", "x"}};
  cfg.devices = {dev};
  make(cfg, false);
  north->names = {"j1", "j2", "pb"};
  plane->attach(north);

  for (int i = 0; i < 2; ++i) {
    cycle({sample("a/v", 1), sample("b/v", 2), sample("c/v", 3), sample("c/hidden", 4)});
    clock->advance(std::chrono::seconds(1));
  }
  for (const char* lane : {"j1", "j2"}) {
    const auto subs = north->of(lane);
    ASSERT_EQ(subs.size(), 6u) << lane;
    std::vector<std::string> devices;
    for (std::size_t i = 0; i < subs.size(); ++i) {
      EXPECT_EQ(subs[i].seq, i + 1);
      const auto doc = nlohmann::json::parse(subs[i].payload);
      devices.push_back(doc["device_id"]);
      EXPECT_EQ(doc["points"].size(), 1u);  // the push-disabled point stays home
      if (doc["device_id"] == "a") {
        EXPECT_EQ(doc["site"], "hall");
        EXPECT_FALSE(doc.contains("api_token"));
      }
    }
    EXPECT_EQ(devices, (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));
  }
  const auto pb = north->of("pb");
  ASSERT_EQ(pb.size(), 2u);
  EXPECT_EQ(pb[1].seq, 2u);
  const std::string bytes(pb[0].payload.begin(), pb[0].payload.end());
  EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
  EXPECT_EQ(bytes.find("hidden"), std::string::npos);
}

TEST_F(DataplaneTest, CyclesPolledBeforeTheNorthRuntimeIsAttachedReachItsOutletsInOrder) {
  // At start-up the scheduler polls before the outlets are built; those cycles are in the
  // history and must reach the outlets too, before any later cycle.
  config::GatewayConfig cfg;
  cfg.points = {point("a", "v")};
  cfg.outlets = {outlet("j1", config::PayloadEncoding::Json)};
  make(cfg, false);
  north->names = {"j1"};
  for (int v = 1; v <= 2; ++v) {
    cycle({sample("a/v", v)});
    clock->advance(std::chrono::seconds(1));
  }
  EXPECT_TRUE(north->of("j1").empty());
  plane->attach(north);
  cycle({sample("a/v", 3)});
  const auto subs = north->of("j1");
  ASSERT_EQ(subs.size(), 3u);
  for (std::size_t i = 0; i < subs.size(); ++i) {
    EXPECT_EQ(subs[i].seq, i + 1);
    EXPECT_EQ(nlohmann::json::parse(subs[i].payload)["points"][0]["value"], static_cast<double>(i + 1));
  }
}

std::uint64_t dropped(std::string_view figure) {
  return std::stoull(metrics::global().snapshot()["history"][std::string(figure)].get<std::string>());
}

TEST_F(DataplaneTest, AHeldBackHistoryLeavesOutWholeCyclesWithinItsBoundAndResumesWhenFree) {
  // A writer that is behind must neither hold up the polls nor gather rows without bound: cycles
  // that do not fit are left out of the history whole, counted and warned about once a minute,
  // and still reach the outlets.
  config::GatewayConfig cfg;
  cfg.points = {point("a", "v"), point("a", "w"), point("b", "v")};
  cfg.outlets = {outlet("j1", config::PayloadEncoding::Json)};
  history_queue_rows = 7;  // two cycles of three rows
  make(cfg);
  north->names = {"j1"};
  plane->attach(north);
  history->hold = true;
  const auto cycles_before = dropped("dropped_cycles");
  const auto rows_before = dropped("dropped_rows");
  logging::ScopedCapture logs;
  constexpr std::string_view kWarn = "dataplane: history writer cannot keep up";
  auto run = [&](int c) {
    const std::vector<Sample> samples{sample("a/v", c), sample("a/w", c), sample("b/v", c)};
    const auto timed = io.run(async::with_timeout(plane->process_batch(samples), std::chrono::seconds(5)));
    EXPECT_TRUE(timed) << "cycle " << c << " waited for the history";
    clock->advance(std::chrono::seconds(1));
  };
  auto warnings = [&] {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& r : logs.records()) {
      if (r.message.starts_with(kWarn)) out.emplace_back(std::get<std::uint64_t>(*r.field("cycles")),
                                                         std::get<std::uint64_t>(*r.field("rows")));
    }
    return out;
  };
  for (int c = 0; c < 6; ++c) run(c);

  EXPECT_EQ(history->batches, (std::vector<std::size_t>{3, 3}));
  EXPECT_LE(history->most_held_rows, 7u);
  EXPECT_EQ(dropped("dropped_cycles") - cycles_before, 4u);
  EXPECT_EQ(dropped("dropped_rows") - rows_before, 12u);
  EXPECT_EQ(warnings(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}}));
  const auto cycles = north->of("j1").size();
  EXPECT_GE(cycles, 6u);  // every cycle forwarded, dropped from the history or not

  // A minute after the first warning the next drop warns again, with what was left out since.
  clock->advance(std::chrono::seconds(60));
  run(6);
  EXPECT_EQ(warnings(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {4, 12}}));

  // The writer catches up: the next cycle goes in, numbered right after the last one written
  // (a cycle left out takes no sequence numbers).
  history->release();
  run(7);
  EXPECT_EQ(history->batches, (std::vector<std::size_t>{3, 3, 3}));
  ASSERT_EQ(history->rows.size(), 9u);
  for (std::size_t i = 1; i < history->rows.size(); ++i) EXPECT_EQ(history->rows[i].seq, history->rows[i - 1].seq + 1);
  EXPECT_EQ(history->rows.back().value, 7.0);
}

TEST_F(DataplaneTest, CyclesLeftOutAfterTheLastWarningAreToldOnceItsMinuteEndsOrAtTheStop) {
  // Drops end when the writer catches up: what was left out since the last WARN must not wait
  // for a later drop to be told, which may never come.
  config::GatewayConfig cfg;
  cfg.points = {point("a", "v"), point("a", "w"), point("b", "v")};
  history_queue_rows = 4;  // one cycle of three rows
  make(cfg);
  logging::ScopedCapture logs;
  auto run = [&](int c) {
    const std::vector<Sample> samples{sample("a/v", c), sample("a/w", c), sample("b/v", c)};
    io.run(plane->process_batch(samples));
    clock->advance(std::chrono::seconds(1));
  };
  auto warnings = [&] {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& r : logs.records()) {
      if (r.message.starts_with("dataplane: history writer cannot keep up")) {
        out.emplace_back(std::get<std::uint64_t>(*r.field("cycles")), std::get<std::uint64_t>(*r.field("rows")));
      }
    }
    return out;
  };
  using Told = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  history->hold = true;
  for (int c = 0; c < 4; ++c) run(c);  // one in, three left out: the first told at once
  history->release();
  run(4);
  EXPECT_EQ(warnings(), (Told{{1, 3}}));  // within the minute of the last WARN

  clock->advance(std::chrono::seconds(60));
  run(5);
  EXPECT_EQ(warnings(), (Told{{1, 3}, {2, 6}}));
  run(6);
  plane->warn_history_drops(true);
  EXPECT_EQ(warnings(), (Told{{1, 3}, {2, 6}}));  // nothing left to tell

  // Left out within the minute, then the stop: told then.
  history->hold = true;
  run(7);
  run(8);
  plane->warn_history_drops(true);
  EXPECT_EQ(warnings(), (Told{{1, 3}, {2, 6}, {1, 3}}));
  history->release();
}

TEST_F(DataplaneTest, TheHistoryWarningCallsForwardedOnlyTheCyclesTheOutletsTook) {
  // A cycle left out of the history is lost for good unless an outlet took it: the WARN tells how
  // many of the cycles it counts went out, never "forwarded" for a cycle no outlet has.
  using Kind = SubmitOutcome::Kind;
  struct Case {
    const char* name;
    bool store_refuses;  // else the writer is behind
    bool outlet;
    Kind answer;
    std::uint64_t forwarded;  // of the three cycles left out
  };
  const std::vector<Case> cases{
      {"writer behind, no outlet", false, false, Kind::admitted, 0},
      {"writer behind, the outlet takes them", false, true, Kind::admitted, 3},
      {"writer behind, the outlet hands them back", false, true, Kind::handed_back, 0},
      {"store refuses, no outlet", true, false, Kind::admitted, 0},
      {"store refuses, the outlet spills them", true, true, Kind::spilled, 3},
      {"store refuses, the outlet hands them back", true, true, Kind::handed_back, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::GatewayConfig cfg;
    cfg.points = {point("a", "v")};
    if (c.outlet) cfg.outlets = {outlet("j1", config::PayloadEncoding::Json)};
    history = std::make_shared<FakeHistory>();
    north = std::make_shared<FakeNorth>();
    north->names = {"j1"};
    north->answer = SubmitOutcome{c.answer, 1};
    history_queue_rows = 1;  // a cycle of one row while none is held
    make(cfg);
    plane->attach(north);
    if (c.store_refuses) {
      history->refusal = DaemonError::storage("database is locked");
    } else {
      history->hold = true;
      cycle({sample("a/v", 0)});  // held by the writer: the next ones do not fit
    }
    logging::ScopedCapture logs;
    for (int n = 1; n <= 3; ++n) {
      cycle({sample("a/v", n)});
      clock->advance(std::chrono::seconds(1));
    }
    plane->warn_history_drops(true);
    const std::string_view warning =
        c.store_refuses ? "dataplane: telemetry write_batch failed; whole cycles left out of the history"
                        : "dataplane: history writer cannot keep up; whole cycles left out of the history";
    std::uint64_t cycles = 0;
    std::uint64_t forwarded = 0;
    for (const auto& r : logs.records()) {
      if (r.message != warning) continue;
      cycles += std::get<std::uint64_t>(*r.field("cycles"));
      const auto told = r.field("forwarded");
      ASSERT_TRUE(told) << "no forwarded count in: " << r.message;
      forwarded += std::get<std::uint64_t>(*told);
    }
    EXPECT_EQ(cycles, 3u);
    EXPECT_EQ(forwarded, c.forwarded);
    history->release();
  }
}

TEST_F(DataplaneTest, LanesRouteTheirDevicesAndFollowConfigurationAndOutletChanges) {
  config::GatewayConfig cfg;
  cfg.points = {point("a", "v"), point("b", "v")};
  auto only_b = outlet("only-b", config::PayloadEncoding::Json);
  only_b.device_filter = "selected";
  only_b.device_ids = {"b"};
  auto all = outlet("all", config::PayloadEncoding::Json);
  all.device_filter = " ALL ";
  cfg.outlets = {only_b, all, outlet("late", config::PayloadEncoding::Json)};
  make(cfg, false);
  north->names = {"only-b", "all"};  // "late" did not start
  logging::ScopedCapture logs;
  plane->attach(north);
  EXPECT_TRUE(logs.contains("dataplane: lanes for outlets rejected at north startup are detached"));

  cycle({sample("a/v", 1)});  // nothing for only-b: it gets no batch and uses no number
  cycle({sample("b/v", 2)});
  ASSERT_EQ(north->of("only-b").size(), 1u);
  EXPECT_EQ(north->of("only-b")[0].seq, 1u);
  EXPECT_EQ(north->of("all").size(), 2u);

  // The outlet that was missing starts later: it gets a lane without a restart.
  {
    std::lock_guard lock(north->mutex);
    north->names.push_back("late");
  }
  cycle({sample("a/v", 3)});
  ASSERT_EQ(north->of("late").size(), 1u);

  // A changed encoding takes its codec; an unchanged name continues its numbering; a removed
  // outlet loses its lane.
  reconfigure([](config::GatewayConfig& c) {
    c.outlets.erase(c.outlets.begin());
    c.outlets[0].encoding = config::PayloadEncoding::Protobuf;
  });
  {
    std::lock_guard lock(north->mutex);
    north->names = {"all", "late"};
    north->submitted.clear();
  }
  cycle({sample("b/v", 4)});
  const auto all_subs = north->of("all");
  ASSERT_EQ(all_subs.size(), 1u);
  EXPECT_EQ(all_subs[0].seq, 4u);
  EXPECT_NE(all_subs[0].payload.front(), '{');  // protobuf now
  EXPECT_EQ(north->of("late")[0].seq, 2u);
  EXPECT_TRUE(north->of("only-b").empty());
}

// ---- Triggers ----------------------------------------------------------------------------------

TEST_F(DataplaneTest, DueTriggersIssueDetachedRequestsWithTheirKeyReasonActorAndValue) {
  config::GatewayConfig cfg;
  cfg.points = {point("plc1", "temp")};
  make(cfg, false);
  control->triggers = {DueTrigger{"t1", "Cool down", "plc1", "temp", "write", "40010", "42 "},
                       DueTrigger{"t2", "Other", "plc1", "temp", "write", "40011", "42x"}};
  plane->attach_control(control);
  cycle({sample("plc1/temp", 80), sample("nodevice", 1), sample("/x", 1), sample("plc1/", 1)});

  const auto issued = [&] {
    std::lock_guard lock(control->mutex);
    return control->issued.size();
  };
  for (int i = 0; i < 2000 && issued() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard lock(control->mutex);
  ASSERT_EQ(control->asked.size(), 1u);  // only the sample with a device and a point
  ASSERT_EQ(control->issued.size(), 2u);
  std::sort(control->issued.begin(), control->issued.end(),
            [](const Issued& a, const Issued& b) { return a.request.idempotency_key < b.request.idempotency_key; });
  const auto& first = control->issued[0];
  EXPECT_EQ(first.actor, "data-trigger");
  EXPECT_EQ(first.request.idempotency_key, "data-trigger:t1:" + std::to_string(kT0));
  EXPECT_EQ(first.request.reason, "数据触发: Cool down");
  EXPECT_EQ(first.request.trigger_id, "t1");
  ASSERT_EQ(first.request.commands.size(), 1u);
  EXPECT_EQ(first.request.commands[0].value, 42);
  EXPECT_EQ(first.request.commands[0].address, "40010");
  EXPECT_EQ(control->issued[1].request.idempotency_key, "data-trigger:t2:" + std::to_string(kT0));
  EXPECT_TRUE(control->issued[1].request.commands[0].value.is_null());
}

// A trigger fires on a reading, UNCERTAIN included: never on the BAD mark of a point the device
// could not read, nor on a number the point's data point cannot carry, nor on a reading it had
// already.
TEST_F(DataplaneTest, ATriggerFiresOnReadingsOnly) {
  config::GatewayConfig cfg;
  cfg.points = {point("plc1", "temp")};
  make(cfg, false);
  control->triggers = {DueTrigger{"t1", "Cool down", "plc1", "temp", "write", "40010", "1"}};
  plane->attach_control(control);
  const double nan = std::nan("");
  const std::vector<std::tuple<std::string, Sample, bool>> cases{
      {"GOOD", sample("plc1/temp", 80), true},
      {"UNCERTAIN", sample("plc1/temp", 80, 2), true},
      {"refused", sample("plc1/temp", nan, 3), false},
      {"BAD with a number", sample("plc1/temp", 80, 3), false},
      {"a float register holding NaN", sample("plc1/temp", nan), false},
      {"an infinity", sample("plc1/temp", HUGE_VAL), false},
      {"a reading handed over again", Sample{std::nullopt, "plc1/temp", 80, 1, true}, false},
  };
  for (const auto& [what, s, fires] : cases) {
    cycle({s});
    std::lock_guard lock(control->mutex);
    EXPECT_EQ(control->asked.size(), fires ? 1u : 0u) << what;
    control->asked.clear();
  }
}

// ---- Formulas ----------------------------------------------------------------------------------

TEST_F(DataplaneTest, DerivedPointsComeFromFormulasNeverFromTheirOwnSamples) {
  config::GatewayConfig cfg;
  auto temp = point("plc1", "temp");
  auto twice = point("plc1", "twice");
  twice.point_type = "derived";
  twice.formula = "[plc1/temp] * 2";  // a device-qualified reference
  twice.unit = "K";
  auto broken = point("plc1", "broken");
  broken.point_type = "derived";
  broken.formula = "[temp] / 0";
  cfg.points = {temp, twice, broken};
  make(cfg);

  cycle({sample("plc1/temp", 10), sample("plc1/twice", 99), sample("plc1/broken", 5)});
  std::map<std::string, telemetry_store::TelemetryRow> rows;
  for (const auto& r : history->rows) rows[r.point_key] = r;
  ASSERT_TRUE(rows.contains("twice"));
  EXPECT_EQ(rows["twice"].value, 20.0);
  EXPECT_EQ(rows["twice"].quality, "GOOD");
  // The device's own reading of the derived point is its raw value.
  ASSERT_TRUE(rows.contains("twice#raw"));
  EXPECT_EQ(rows["twice#raw"].value, 99.0);
  // A failing formula with a reading: BAD with NaN, the reading as raw value.
  ASSERT_TRUE(rows.contains("broken"));
  EXPECT_EQ(rows["broken"].quality, "BAD");
  EXPECT_TRUE(std::isnan(rows["broken"].value));
  EXPECT_EQ(rows["broken#raw"].value, 5.0);
}

// Three devices share a register map; plc1's 40003 is scaled by a formula, and a device of derived
// points only sums two of them. Each point is written in its own device's cycles only, plc2's
// 40003 stays plc2's raw reading, and a failed poll of plc1 leaves no fresh plc1 value anywhere.
TEST_F(DataplaneTest, FormulaPointsAreWrittenOnlyInTheirOwnDevicesCycles) {
  config::GatewayConfig cfg;
  auto scaled = point("plc1", "40003");
  scaled.formula = "[40003] / 10";
  scaled.name = "Temperature";
  scaled.target_key = "temp_c";
  auto sum = point("calc", "sum");
  sum.point_type = "derived";
  sum.formula = "[plc1/40001] + [plc2/40001]";
  sum.name = "Sum";
  sum.target_key = "total";
  cfg.points = {point("plc1", "40001"), scaled, point("plc2", "40001"), point("plc2", "40003"), sum};
  cfg.outlets = {outlet("j", config::PayloadEncoding::Json)};
  make(cfg);
  north->names = {"j"};
  plane->attach(north);

  std::size_t submitted = 0;
  // One poll of the device; its history rows and the names of its points in the JSON payloads (and
  // their payload keys in `keys`).
  std::map<std::string, std::string> keys;
  const auto poll_once = [&](const std::string& device, Result<std::vector<Sample>> result) {
    inner->script(device, std::move(result));
    history->rows.clear();
    (void)poll(device);
    clock->advance(std::chrono::seconds(1));
    std::vector<CycleRow> rows;
    for (const auto& r : history->rows) rows.push_back(CycleRow{r.device_id + "/" + r.point_key, r.value, r.quality});
    std::map<std::string, std::string> names;
    const auto subs = north->of("j");
    for (; submitted < subs.size(); ++submitted) {
      const auto doc = nlohmann::json::parse(subs[submitted].payload);
      for (const auto& pt : doc["points"]) {
        const std::string id = doc["device_id"].get<std::string>() + "/" + pt["point_id"].get<std::string>();
        names[id] = pt["name"];
        keys[id] = pt["target_key"];
      }
    }
    return std::pair{rows, names};
  };
  using Rows = std::vector<CycleRow>;
  const auto down = std::unexpected(DaemonError::network("plc1 unreachable"));

  auto [rows, names] = poll_once("plc1", std::vector<Sample>{sample("40001", 5), sample("40003", 215)});
  EXPECT_EQ(rows, (Rows{{"plc1/40001", 5, "GOOD"}, {"plc1/40003", 21.5, "GOOD"}, {"plc1/40003#raw", 215, "GOOD"}}));
  EXPECT_EQ(names["plc1/40003"], "Temperature");
  EXPECT_EQ(names["plc1/40001"], "");
  // A formula point is named in payloads by its target_key, as a plain point is (by its id without one).
  EXPECT_EQ(keys["plc1/40003"], "temp_c");
  EXPECT_EQ(keys["plc1/40001"], "40001");

  std::tie(rows, names) = poll_once("plc2", std::vector<Sample>{sample("40001", 7), sample("40003", 300)});
  EXPECT_EQ(rows, (Rows{{"plc2/40001", 7, "GOOD"}, {"plc2/40003", 300, "GOOD"}}));

  std::tie(rows, names) = poll_once("calc", std::vector<Sample>{});
  EXPECT_EQ(rows, (Rows{{"calc/sum", 12, "GOOD"}}));
  EXPECT_EQ(names["calc/sum"], "Sum");
  EXPECT_EQ(keys["calc/sum"], "total");

  std::tie(rows, names) = poll_once("plc1", down);
  EXPECT_EQ(rows, Rows{});
  std::tie(rows, names) = poll_once("plc2", std::vector<Sample>{sample("40001", 8), sample("40003", 301)});
  EXPECT_EQ(rows, (Rows{{"plc2/40001", 8, "GOOD"}, {"plc2/40003", 301, "GOOD"}}));
  // Another device's value is read as its latest, with its quality: plc1's failed poll left its
  // last reading standing, but no longer as GOOD.
  std::tie(rows, names) = poll_once("calc", std::vector<Sample>{});
  EXPECT_EQ(rows, (Rows{{"calc/sum", 13, "BAD"}}));

  // A poll of plc1 that brings no reading of 40003 brings no value of it either.
  std::tie(rows, names) = poll_once("plc1", std::vector<Sample>{sample("40001", 6)});
  EXPECT_EQ(rows, (Rows{{"plc1/40001", 6, "GOOD"}}));
  std::tie(rows, names) = poll_once("calc", std::vector<Sample>{});
  EXPECT_EQ(rows, (Rows{{"calc/sum", 14, "GOOD"}}));
  // A BAD mark is no reading: the formula computes from the last one.
  std::tie(rows, names) = poll_once("plc1", std::vector<Sample>{sample("40001", 6), sample("40003", 216, 3)});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (CycleRow{"plc1/40003", 21.5, "BAD"}));

  // A poll of plc1 cut by its time limit (a silent device) is a failed poll as well.
  inner->hang("plc1");
  EXPECT_FALSE(io.run(async::with_timeout(plane->poll_group("plc1", std::span<const std::string>()),
                                          std::chrono::milliseconds(50))));
  std::tie(rows, names) = poll_once("plc2", std::vector<Sample>{sample("40001", 9), sample("40003", 302)});
  std::tie(rows, names) = poll_once("calc", std::vector<Sample>{});
  EXPECT_EQ(rows, (Rows{{"calc/sum", 15, "BAD"}}));
}

// What a derived point reads of another device is fresh only while that device answers. plc1's
// points read plc2's plain 40001 (direct), plc2's 40003 scaled by its own formula (sum), and the
// sum again (double); plc2 has a derived point of its own (total). Whatever takes plc2's values
// away (it never answered since the start, it stopped answering, it is disabled) reports each of
// them BAD, once per change: with the value computed from plc2's last values while those are
// known, without a value (NaN) when they are not. Until plc2 had its first chance to answer,
// nothing is reported rather than a BAD it may not deserve. A configuration change that leaves
// plc2 and its points as they were leaves what is known of them, and the derived points, as they
// were. When plc2 publishes its values (an MQTT source), a poll drains what was published: one
// that finds nothing new leaves plc2's values as they are; the first may only have started its
// subscriber, and the second settles what nothing was published for since the start as unknown.
TEST_F(DataplaneTest, ADerivedPointWithoutFreshInputsIsReportedBadOncePerChange) {
  const auto derived = derived_point;
  auto scaled = point("plc2", "40003");
  scaled.formula = "[40003] / 10";
  config::GatewayConfig cfg;
  cfg.devices.resize(2);
  cfg.devices[0].device_id = "plc1";
  cfg.devices[1].device_id = "plc2";
  cfg.points = {point("plc1", "40001"),
                point("plc2", "40001"),
                scaled,
                derived("plc2", "total", "[40001] + [40003]"),
                derived("plc1", "direct", "[40001] + [plc2/40001]"),
                derived("plc1", "sum", "[40001] + [plc2/40003]"),
                derived("plc1", "double", "[sum] * 2")};

  enum class Do { up, drain, down, cut, change, disable };
  struct Step {
    Do what;
    std::string device;
    std::vector<CycleRow> rows;  // the derived points' history rows the step writes
  };
  using Rows = std::vector<CycleRow>;
  const double nan = std::nan("");
  const Rows good1{{"plc1/direct", 12, "GOOD"}, {"plc1/sum", 35, "GOOD"}, {"plc1/double", 70, "GOOD"}};
  const Rows held1{{"plc1/direct", 12, "BAD"}, {"plc1/sum", 35, "BAD"}, {"plc1/double", 70, "BAD"}};
  const Rows gone1{{"plc1/direct", nan, "BAD"}, {"plc1/sum", nan, "BAD"}, {"plc1/double", nan, "BAD"}};
  const Step up2{Do::up, "plc2", {{"plc2/total", 37, "GOOD"}}};
  const Step up1{Do::up, "plc1", good1};
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool publishes = false;  // plc2 is an MQTT source
  };
  const std::vector<Case> cases{
      {"plc2 never answers since the start",
       {{Do::up, "plc1", {}},
        {Do::down, "plc2", {{"plc2/total", nan, "BAD"}}},
        {Do::up, "plc1", gone1},
        {Do::down, "plc2", {}},
        {Do::up, "plc1", {}}}},
      {"plc2 stops answering, then back",
       {up2, up1,
        {Do::down, "plc2", {{"plc2/total", 37, "BAD"}}},
        {Do::up, "plc1", held1},
        {Do::down, "plc2", {}},
        {Do::up, "plc1", {}},
        up2, up1}},
      {"a change while plc2 is down",
       {up2, up1, {Do::down, "plc2", {{"plc2/total", 37, "BAD"}}}, {Do::change, "", {}},
        {Do::up, "plc1", held1},
        {Do::up, "plc1", {}}}},
      {"a change, then plc2 is silent",
       {up2, up1, {Do::change, "", {}},
        {Do::up, "plc1", {}},
        {Do::cut, "plc2", {{"plc2/total", 37, "BAD"}}},
        {Do::up, "plc1", held1}}},
      {"a change while plc2 answers",
       {up2, up1, {Do::change, "", {}}, {Do::up, "plc1", {}}, {Do::up, "plc2", {}}, {Do::up, "plc1", {}}}},
      {"plc2 disabled", {up2, up1, {Do::disable, "plc2", {}}, {Do::up, "plc1", held1}, {Do::up, "plc1", {}}}},
      {"plc2 disabled since the start", {{Do::disable, "plc2", {}}, {Do::up, "plc1", gone1}, {Do::up, "plc1", {}}}},
      // A poll under way when it was disabled may still answer; no later one will.
      {"plc2 answers once more after it is disabled",
       {up2, up1, {Do::disable, "plc2", {}}, {Do::up, "plc2", {{"plc2/total", 37, "BAD"}}}, {Do::up, "plc1", held1}}},
      {"plc2 publishes",
       {{Do::drain, "plc2", {}}, {Do::up, "plc1", {}}, up2, up1,
        {Do::change, "", {}}, {Do::drain, "plc2", {}}, {Do::up, "plc1", {}},
        {Do::down, "plc2", {{"plc2/total", 37, "BAD"}}}, {Do::up, "plc1", held1}},
       true},
      // Its first poll may only start its subscriber; a second that finds nothing published since the
      // start reports what reads it BAD, once, and a change that leaves plc2 alone reports nothing.
      {"plc2 publishes nothing since the start",
       {{Do::drain, "plc2", {}}, {Do::up, "plc1", {}}, {Do::drain, "plc2", {{"plc2/total", nan, "BAD"}}},
        {Do::up, "plc1", gone1}, {Do::drain, "plc2", {}}, {Do::change, "", {}}, {Do::drain, "plc2", {}},
        {Do::drain, "plc2", {}}, {Do::up, "plc1", {}}, up2, up1},
       true},
      {"plc2 publishes, its link down before its first message",
       {{Do::drain, "plc2", {}}, {Do::down, "plc2", {{"plc2/total", nan, "BAD"}}}, {Do::up, "plc1", gone1},
        {Do::drain, "plc2", {}}, {Do::up, "plc1", {}}},
       true},
  };

  const std::set<std::string> derived_keys{"plc1/direct", "plc1/sum", "plc1/double", "plc2/total"};
  const auto written = [&] {
    Rows rows;
    std::lock_guard lock(history->mutex);
    for (const auto& r : history->rows) {
      if (derived_keys.contains(r.device_id + "/" + r.point_key)) {
        rows.push_back(CycleRow{r.device_id + "/" + r.point_key, r.value, r.quality});
      }
    }
    return rows;
  };
  for (const auto& [name, steps, publishes] : cases) {
    SCOPED_TRACE(name);
    inner = std::make_shared<FakeInner>();
    config::GatewayConfig c = cfg;
    for (auto& p : c.points) {
      if (publishes && p.device_id == "plc2") p.protocol = "mqtt";
    }
    make(c);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      SCOPED_TRACE(i);
      {
        std::lock_guard lock(history->mutex);
        history->rows.clear();
      }
      clock->advance(std::chrono::seconds(1));
      switch (step.what) {
        case Do::up:
          inner->script(step.device, step.device == "plc1"
                                         ? std::vector{sample("40001", 5)}
                                         : std::vector{sample("40001", 7), sample("40003", 300)});
          ASSERT_TRUE(poll(step.device));
          break;
        case Do::drain:
          inner->script(step.device, std::vector<Sample>{});
          ASSERT_TRUE(poll(step.device));
          break;
        case Do::down:
          inner->script(step.device, std::unexpected(DaemonError::network("connection refused")));
          ASSERT_FALSE(poll(step.device));
          break;
        case Do::cut: {
          // Given up at its time limit: the rest of the failed poll follows on its own.
          inner->hang(step.device);
          const scheduler::PollGroup group{step.device, {}, "modbus-tcp", std::chrono::milliseconds(1000),
                                           std::chrono::milliseconds(50), true};
          scheduler::SchedulerStats stats;
          ASSERT_TRUE(io.run(scheduler::poll_group_once(*plane, group, stats)).has_value());
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (written().size() < step.rows.size() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          break;
        }
        case Do::change:
          reconfigure([](config::GatewayConfig& c) { c.points.push_back(point("plc1", "40002")); });
          break;
        case Do::disable:
          reconfigure([&](config::GatewayConfig& c) { c.devices[1].enabled = false; });
          break;
      }
      EXPECT_EQ(written(), step.rows);
    }
  }
}

// A rebuild carries what formulas read of every point of the plant that it leaves alike, read by a
// formula before or not: a formula the change adds, or one read again after a change that read it no
// more, reads each such point as the cycles before left it (its value; no longer GOOD after a failed
// poll or once its device is disabled; no value when its device answered without it; pending while
// its device was never heard from, or a publisher not yet settled), while a point the change touched
// waits for its device's next poll. calc's points read plc1's and plc2's registers (sum), a formula
// point (twice) and plc2's s, which plc2 scales by its own formula (scaled); late is the formula
// the changes add or drop, reading plc1's b, which nothing else reads.
TEST_F(DataplaneTest, ARebuildCarriesWhatFormulasReadOfEveryPointItLeavesAlike) {
  auto scaled_s = point("plc2", "s");
  scaled_s.formula = "[s] * 10";
  config::GatewayConfig base;
  base.devices.resize(2);
  base.devices[0].device_id = "plc1";
  base.devices[1].device_id = "plc2";
  base.points = {point("plc1", "a"), point("plc1", "b"), point("plc2", "c"), scaled_s,
                 derived_point("calc", "sum", "[plc1/a] + [plc2/c]"), derived_point("calc", "twice", "[sum] * 2"),
                 derived_point("calc", "scaled", "[plc2/s] + 1")};
  const auto late = derived_point("calc", "late", "[plc1/b] + 100");

  using Rows = std::vector<CycleRow>;
  using Change = std::function<void(config::GatewayConfig&)>;
  // First, so that every other point moves, and calc's points are apart.
  const Change add_late = [&](config::GatewayConfig& c) { c.points.insert(c.points.begin(), late); };
  const Change drop_late = [](config::GatewayConfig& c) { c.points.erase(c.points.begin()); };
  const Change disable_plc1 = [](config::GatewayConfig& c) { c.devices[0].enabled = false; };
  const Change b_unit = [](config::GatewayConfig& c) { c.points[2].unit = "K"; };
  enum class Do { poll, down, change };
  struct Step {
    Do what;
    std::string device;
    std::vector<Sample> samples;  // Do::poll
    Change change;                // Do::change
    Rows rows;                    // calc's formula results the step writes, by key
  };
  const double nan = std::nan("");
  const auto up = [](std::string device, std::vector<Sample> samples, Rows rows = {}) {
    return Step{Do::poll, std::move(device), std::move(samples), {}, std::move(rows)};
  };
  const auto down = [](std::string device) { return Step{Do::down, std::move(device), {}, {}, {}}; };
  const auto change = [](Change c) { return Step{Do::change, "", {}, std::move(c), {}}; };
  const auto calc = [&](Rows rows) { return up("calc", {}, std::move(rows)); };
  const Step plc1 = up("plc1", {sample("a", 1), sample("b", 2)});
  const Step plc2 = up("plc2", {sample("c", 3), sample("s", 4)});
  const Rows first{{"calc/scaled", 41, "GOOD"}, {"calc/sum", 4, "GOOD"}, {"calc/twice", 8, "GOOD"}};
  Rows first_with_late = first;
  first_with_late.insert(first_with_late.begin(), CycleRow{"calc/late", 102, "GOOD"});
  struct Case {
    std::string name;
    bool with_late = false;       // late is configured from the start
    bool plc1_publishes = false;  // plc1 is an MQTT source
    std::vector<Step> steps;
  };
  const std::vector<Case> cases{
      {"a formula added reads a point no formula read",
       false, false,
       {plc1, plc2, calc(first), change(add_late), calc({{"calc/late", 102, "GOOD"}}),
        up("plc1", {sample("a", 1), sample("b", 5)}), calc({{"calc/late", 105, "GOOD"}})}},
      {"... of a device whose poll failed since",
       false, false,
       {plc1, plc2, calc(first), down("plc1"), change(add_late),
        calc({{"calc/late", 102, "BAD"}, {"calc/sum", 4, "BAD"}, {"calc/twice", 8, "BAD"}})}},
      {"... of a device that answered without it",
       false, false,
       {up("plc1", {sample("a", 1)}), plc2, calc(first), change(add_late), calc({{"calc/late", nan, "BAD"}})}},
      {"... of a device that failed, then answered without it",
       false, false,
       {plc1, plc2, calc(first), down("plc1"), up("plc1", {sample("a", 1)}),
        calc({}), change(add_late),
        calc({{"calc/late", 102, "BAD"}})}},
      {"... of a device never heard from",
       false, false,
       {plc2, calc({{"calc/scaled", 41, "GOOD"}}), change(add_late), calc({}), down("plc1"),
        calc({{"calc/late", nan, "BAD"}, {"calc/sum", nan, "BAD"}, {"calc/twice", nan, "BAD"}})}},
      {"... of a disabled device",
       false, false,
       {plc1, plc2, calc(first), change(disable_plc1), calc({{"calc/sum", 4, "BAD"}, {"calc/twice", 8, "BAD"}}),
        change(add_late), calc({{"calc/late", 102, "BAD"}})}},
      {"... of a publisher not yet settled",
       false, true,
       {plc2, up("plc1", {}), change(add_late), calc({{"calc/scaled", 41, "GOOD"}}), up("plc1", {}),
        up("plc1", {}), calc({{"calc/late", nan, "BAD"}, {"calc/sum", nan, "BAD"}, {"calc/twice", nan, "BAD"}})}},
      {"... of a publisher that published it",
       false, true,
       {up("plc1", {sample("b", 2)}), plc2, change(add_late),
        calc({{"calc/late", 102, "GOOD"}, {"calc/scaled", 41, "GOOD"}})}},
      {"... while a point scaled by its own formula is down",
       false, false,
       {plc1, plc2, calc(first), down("plc2"), change(add_late),
        calc({{"calc/late", 102, "GOOD"}, {"calc/scaled", 41, "BAD"}, {"calc/sum", 4, "BAD"},
              {"calc/twice", 8, "BAD"}})}},
      {"a formula read again after a change that read its point no more",
       true, false,
       {plc1, plc2, calc(first_with_late), change(drop_late), up("plc1", {sample("a", 1), sample("b", 7)}),
        down("plc1"), change(add_late),
        calc({{"calc/late", 107, "BAD"}, {"calc/sum", 4, "BAD"}, {"calc/twice", 8, "BAD"}})}},
      {"the point a formula reads changed: it waits for its device",
       true, false,
       {plc1, plc2, calc(first_with_late), change(b_unit), calc({}), up("plc1", {sample("a", 1), sample("b", 3)}),
        calc({{"calc/late", 103, "GOOD"}})}},
  };
  const auto written = [&] {
    Rows rows;
    std::lock_guard lock(history->mutex);
    for (const auto& r : history->rows) {
      if (r.device_id != "calc" || r.point_key.ends_with("#raw")) continue;
      rows.push_back(CycleRow{r.device_id + "/" + r.point_key, r.value, r.quality});
    }
    std::sort(rows.begin(), rows.end(), [](const CycleRow& x, const CycleRow& y) { return x.key < y.key; });
    return rows;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inner = std::make_shared<FakeInner>();
    config::GatewayConfig cfg = base;
    if (c.with_late) add_late(cfg);
    if (c.plc1_publishes) {
      cfg.points.edit_if([](const config::PointConfig& p) { return p.device_id == "plc1"; },
                         [](config::PointConfig& p) { p.protocol = "mqtt"; });
    }
    make(cfg);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      {
        std::lock_guard lock(history->mutex);
        history->rows.clear();
      }
      clock->advance(std::chrono::seconds(1));
      switch (step.what) {
        case Do::poll:
          inner->script(step.device, step.samples);
          ASSERT_TRUE(poll(step.device));
          break;
        case Do::down:
          inner->script(step.device, std::unexpected(DaemonError::network("connection refused")));
          ASSERT_FALSE(poll(step.device));
          break;
        case Do::change:
          reconfigure(step.change);
          break;
      }
      EXPECT_EQ(written(), step.rows);
    }
  }
}

// A point that fails its read is to formulas what a point of a failed device is: its last value,
// no longer GOOD, or no value when none is known. The derived points over it are reported once,
// not at every cycle, hold() bridges it, and delta() skips it: once the point reads again, the
// change is from its value before the failed reads.
TEST_F(DataplaneTest, APointThatFailsItsReadEntersFormulasAsAFailedDevicesPointDoes) {
  config::GatewayConfig cfg;
  cfg.points = {point("plc1", "a"), point("plc1", "b"), derived_point("plc1", "refused", "[b] + 1"),
                derived_point("plc1", "twice", "[a] * 2"), derived_point("plc1", "held", "hold([a], 5)"),
                derived_point("plc1", "step", "delta([a])")};
  make(cfg);
  using Rows = std::vector<CycleRow>;
  const double nan = std::nan("");
  const Sample refused_a = sample("a", nan, 3);
  const Sample refused_b = sample("b", nan, 3);
  const std::vector<std::pair<std::vector<Sample>, Rows>> steps{
      {{sample("a", 1.5), refused_b},
       {{"plc1/held", 1.5, "GOOD"}, {"plc1/refused", nan, "BAD"}, {"plc1/step", nan, "BAD"},
        {"plc1/twice", 3, "GOOD"}}},
      {{sample("a", 2), refused_b}, {{"plc1/held", 2, "GOOD"}, {"plc1/step", 0.5, "GOOD"}, {"plc1/twice", 4, "GOOD"}}},
      {{refused_a, refused_b}, {{"plc1/held", 2, "BAD"}, {"plc1/step", 0.5, "BAD"}, {"plc1/twice", 4, "BAD"}}},
      {{refused_a, refused_b}, {}},
      // A float register holding NaN is no reading either.
      {{sample("a", nan), refused_b}, {}},
      {{sample("a", 3.5), refused_b},
       {{"plc1/held", 3.5, "GOOD"}, {"plc1/step", 1.5, "GOOD"}, {"plc1/twice", 7, "GOOD"}}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(polled_rows("plc1", steps[i].first, {"held", "refused", "step", "twice"}), steps[i].second) << i;
  }
}

// quality() reads the formulas' own scale: 0 for a GOOD reading, 1 for an UNCERTAIN one, 4 for a
// point that could not be read, so a formula that passes on a healthy value compares with 0.
TEST_F(DataplaneTest, QualityOfAPointIsOnTheFormulasScale) {
  config::GatewayConfig cfg;
  cfg.points = {point("plc1", "temp"), derived_point("plc1", "q", "quality([temp])"),
                derived_point("plc1", "healthy", "if(quality([temp]) == 0, [temp], -1)")};
  make(cfg);
  using Rows = std::vector<CycleRow>;
  const std::vector<std::pair<Sample, Rows>> steps{
      {sample("temp", 5), {{"plc1/healthy", 5, "GOOD"}, {"plc1/q", 0, "GOOD"}}},
      {sample("temp", 6, 2), {{"plc1/healthy", -1, "UNCERTAIN"}, {"plc1/q", 1, "UNCERTAIN"}}},
      {sample("temp", std::nan(""), 3), {{"plc1/healthy", -1, "BAD"}, {"plc1/q", 4, "BAD"}}},
  };
  for (const auto& [s, want] : steps) EXPECT_EQ(polled_rows("plc1", {s}, {"healthy", "q"}), want) << s.quality;
}

// What formulas remember of a point (its earlier values, which delta and the like read) belongs to the
// point: a change elsewhere keeps it, a change of the point itself starts it afresh (its earlier
// values may no longer compare with its new ones).
TEST_F(DataplaneTest, AChangeElsewhereKeepsWhatFormulasRememberOfAPoint) {
  auto flow = point("plc1", "flow");
  flow.point_type = "derived";
  flow.formula = "delta([plc2/40001])";
  config::GatewayConfig cfg;
  cfg.points = {point("plc2", "40001"), flow};
  make(cfg);
  using Rows = std::vector<CycleRow>;
  // plc2 reads `counter`, then plc1 computes: the rows of flow.
  const auto step = [&](double counter) {
    inner->script("plc2", std::vector{sample("40001", counter)});
    EXPECT_TRUE(poll("plc2"));
    clock->advance(std::chrono::seconds(1));
    history->rows.clear();
    EXPECT_TRUE(poll("plc1"));
    clock->advance(std::chrono::seconds(1));
    Rows rows;
    for (const auto& r : history->rows) {
      if (r.point_key == "flow") rows.push_back(CycleRow{r.device_id + "/" + r.point_key, r.value, r.quality});
    }
    return rows;
  };
  const double nan = std::nan("");
  EXPECT_EQ(step(7), (Rows{{"plc1/flow", nan, "BAD"}}));  // one value: no change known yet
  EXPECT_EQ(step(9), (Rows{{"plc1/flow", 2, "GOOD"}}));
  reconfigure([](config::GatewayConfig& c) { c.points.push_back(point("plc3", "40001")); });
  EXPECT_EQ(step(12), (Rows{{"plc1/flow", 3, "GOOD"}}));
  // Until plc2's new values have a change, flow keeps its last value, BAD.
  reconfigure([](config::GatewayConfig& c) { c.points[0].formula = "[40001] * 10"; });
  EXPECT_EQ(step(13), (Rows{{"plc1/flow", 3, "BAD"}}));
  EXPECT_EQ(step(14), (Rows{{"plc1/flow", 10, "GOOD"}}));
}

// ---- Forwarding rules --------------------------------------------------------------------------

TEST_F(DataplaneTest, RoutedMessagesAreCountedAndTheRuleEngineFollowsTheConfiguration) {
  config::GatewayConfig cfg;
  cfg.points = {point("plc1", "temp")};
  config::RuleConfig rule;
  rule.id = "r1";
  rule.name = "all";
  rule.actions = {rules::RuleAction::publish("out/t")};
  cfg.rules = {rule};
  make(cfg, false);
  logging::ScopedCapture logs("debug");
  cycle({sample("plc1/temp", 1), sample("plc1/temp", 2)});
  const std::string routed =
      "dataplane: forwarding rules produced routed messages (counted, not                      delivered to the "
      "outlet topic by design — see evaluate_rules)";
  auto counted = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& r : logs.records()) {
      if (r.message == routed) out.push_back(std::get<std::uint64_t>(*r.field("count")));
    }
    return out;
  };
  EXPECT_EQ(counted(), std::vector<std::uint64_t>{2});

  reconfigure([](config::GatewayConfig& c) { c.rules[0].enabled = false; });
  cycle({sample("plc1/temp", 3)});
  EXPECT_TRUE(logs.contains("dataplane: no enabled forwarding rule; rule stage is idle"));
  EXPECT_EQ(counted().size(), 1u);
}

// ---- Alarms ------------------------------------------------------------------------------------

TEST_F(DataplaneTest, AlarmsOpenIntoTheRegistryAndARemovedRuleResolvesItsAlert) {
  config::GatewayConfig cfg;
  cfg.points = {point("plc1", "temp")};
  config::AlarmRuleConfig rule;
  rule.id = "hot";
  rule.name = "Hot";
  rule.condition = "[temp] > 80";
  cfg.alarms = config::AlarmsSection{true, {rule}};
  make(cfg, false);
  auto registry = plane->alerts();

  cycle({sample("plc1/temp", 85.5)});
  auto open = registry->get("hot|plc1|temp");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->state, "open");

  clock->advance(std::chrono::seconds(2));
  reconfigure([](config::GatewayConfig& c) { c.alarms->rules.clear(); });
  cycle({sample("plc1/temp", 85.5)});
  auto closed = registry->get("hot|plc1|temp");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->state, "resolved");
  EXPECT_EQ(closed->last_seen_at, std::to_string(kT0 / 1'000'000 + 2000));
}

// A rebuild resolves the old occurrence of a changed rule while another device's cycle may already
// evaluate the new rule: the cycle's new occurrence must not be overwritten by the stale
// "resolved". The other cycle runs exactly when the rebuild logs its alarm line, which it does as
// soon as the alarm lock is open.
TEST_F(DataplaneTest, ACycleRightAfterAnAlarmRebuildKeepsItsNewOccurrence) {
  config::GatewayConfig cfg;
  cfg.points = {point("plc1", "temp"), point("plc2", "flow")};
  config::AlarmRuleConfig rule;
  rule.id = "hot";
  rule.name = "Hot";
  rule.condition = "[temp] > 80";
  cfg.alarms = config::AlarmsSection{true, {rule}};
  make(cfg, false);
  cycle({sample("plc1/temp", 85.5)});
  ASSERT_EQ(plane->alerts()->get("hot|plc1|temp")->state, "open");

  async::testing::IoThreads other{1};
  std::atomic<bool> armed{false};
  std::atomic<bool> ran{false};
  logging::CaptureOptions options;
  options.filter = "info";
  std::atomic<logging::ScopedCapture*> capture{nullptr};
  options.clock = [&] {
    logging::ScopedCapture* c = capture.load();
    const auto records = c != nullptr ? c->records() : std::vector<logging::CapturedRecord>{};
    // The line after "pipeline rebuilt" is the alarm engine's.
    if (!records.empty() && records.back().message.starts_with("dataplane: acquisition pipeline rebuilt") &&
        armed.exchange(false)) {
      other.run(plane->process_batch({sample("plc1/temp", 90.0)}));
      ran = true;
    }
    return std::chrono::system_clock::now();
  };
  logging::ScopedCapture logs(options);
  capture = &logs;

  clock->advance(std::chrono::seconds(5));
  reconfigure([](config::GatewayConfig& c) {
    c.alarms->rules[0].condition = "[temp] > 81";
    c.points[1].unit = "l/min";  // the pipeline is built again too, just before the alarm engine
  });
  armed = true;
  cycle({sample("plc2/flow", 1.0)});  // rebuilds, and evaluates nothing of plc1
  ASSERT_TRUE(ran);
  const auto alert = plane->alerts()->get("hot|plc1|temp");
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->state, "open");
  EXPECT_EQ(alert->first_seen_at, std::to_string(kT0 / 1'000'000 + 5000));
}

// A derived point is reported by exception, but an alarm's duration is measured over every cycle
// of its device: with steady inputs the rule must still see the point's value each cycle.
TEST_F(DataplaneTest, ADurationAlarmOnASteadyDerivedPointOpens) {
  config::GatewayConfig cfg;
  auto doubled = point("calc", "level2");
  doubled.point_type = "derived";
  doubled.formula = "[plc1/level] * 2";
  cfg.points = {point("plc1", "level"), doubled};
  config::AlarmRuleConfig rule;
  rule.id = "high";
  rule.device_id = "calc";
  rule.condition = "[level2] > 100";
  rule.duration_ms = 5000;
  cfg.alarms = config::AlarmsSection{true, {rule}};
  make(cfg, false);
  inner->script("plc1", std::vector{sample("level", 60)});
  ASSERT_TRUE(poll("plc1"));
  for (int s : {0, 3, 6}) {
    clock->set_ns(kT0 + s * 1'000'000'000LL);
    ASSERT_TRUE(poll("calc"));
  }
  const auto alert = plane->alerts()->get("high|calc|level2");
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->state, "open");
  EXPECT_EQ(alert->first_seen_at, std::to_string(kT0 / 1'000'000));
}

// An over-temperature alert must not clear because its sensor could not be read: only a GOOD value
// below the threshold resolves it.
TEST_F(DataplaneTest, AnOpenAlertIsResolvedOnlyByAGoodValue) {
  config::GatewayConfig cfg;
  cfg.points = {point("plc1", "temp")};
  config::AlarmRuleConfig rule;
  rule.id = "hot";
  rule.condition = "[temp] > 80";
  cfg.alarms = config::AlarmsSection{true, {rule}};
  make(cfg, false);
  const std::vector<std::pair<Sample, std::string>> steps{
      {sample("plc1/temp", 85), "open"},
      {sample("plc1/temp", 10, 3), "open"},            // read BAD
      {sample("plc1/temp", std::nan(""), 1), "open"},  // a NaN register
      {sample("plc1/temp", 10), "resolved"},
  };
  for (const auto& [s, state] : steps) {
    clock->advance(std::chrono::seconds(1));
    cycle({s});
    const auto alert = plane->alerts()->get("hot|plc1|temp");
    ASSERT_TRUE(alert) << s.value;
    EXPECT_EQ(alert->state, state) << s.value << " q" << s.quality;
  }
}

// A formula that fails cycle after cycle says so once per reason, not once a cycle, nor once per
// time its inputs cross back; again after it computed well for a while.
TEST_F(DataplaneTest, AFailingFormulaWarnsOncePerReason) {
  config::GatewayConfig cfg;
  auto ratio = point("plc1", "ratio");
  ratio.point_type = "derived";
  ratio.formula = "[a] / [b]";
  cfg.points = {point("plc1", "a"), point("plc1", "b"), ratio};
  make(cfg, false);
  logging::ScopedCapture logs("info");
  const auto warned = [&] {
    std::vector<std::string> reasons;
    for (const auto& r : logs.records()) {
      const auto id = r.text("point_id");
      if (r.level == logging::Level::Warn && id && id->ends_with("ratio")) reasons.push_back(r.text("reason").value_or(""));
    }
    return reasons;
  };
  using Reasons = std::vector<std::string>;
  for (double a : {1, 2, 3}) {
    clock->advance(std::chrono::seconds(1));
    cycle({sample("plc1/a", a), sample("plc1/b", 0)});
  }
  EXPECT_EQ(warned(), Reasons{"divide_by_zero"});
  clock->advance(std::chrono::seconds(1));
  cycle({sample("plc1/a", 4), sample("plc1/b", 2)});
  for (double a : {5, 6}) {
    clock->advance(std::chrono::seconds(1));
    cycle({sample("plc1/a", a), sample("plc1/b", 0)});
  }
  EXPECT_EQ(warned(), Reasons{"divide_by_zero"});
  for (double a : {7, 8}) {
    clock->advance(std::chrono::seconds(61));
    cycle({sample("plc1/a", a), sample("plc1/b", 2)});
  }
  clock->advance(std::chrono::seconds(1));
  cycle({sample("plc1/a", 9), sample("plc1/b", 0)});
  EXPECT_EQ(warned(), (Reasons{"divide_by_zero", "divide_by_zero"}));
}

// ---- Rebuild and liveness ----------------------------------------------------------------------

TEST_F(DataplaneTest, AConfigurationChangeIsPickedUpByTheNextCycleWithSamples) {
  config::GatewayConfig cfg;
  cfg.points = {point("plc1", "a")};
  make(cfg);
  reconfigure([](config::GatewayConfig& c) { c.points.push_back(point("plc1", "b")); });
  logging::ScopedCapture logs;
  cycle({});
  EXPECT_FALSE(logs.contains("dataplane: acquisition pipeline rebuilt"));
  cycle({sample("plc1/b", 1)});
  EXPECT_TRUE(logs.contains("dataplane: acquisition pipeline rebuilt"));
  ASSERT_EQ(history->rows.size(), 1u);
  EXPECT_EQ(history->rows[0].point_key, "b");
}

// A change builds again only the stages whose part of the configuration it changed: the point
// pipeline is built again for a change of a point (and then applies it, or drops a point gone) or
// of how a device is read, never for a device's poll interval, a setting or a rule.
TEST_F(DataplaneTest, AChangeRebuildsOnlyTheStagesItTouches) {
  config::DeviceConfig plc1;
  plc1.device_id = "plc1";
  plc1.poll_interval_ms = 1000;
  config::GatewayConfig base;
  base.devices = {plc1};
  base.points = {point("plc1", "a"), point("plc1", "b")};
  using Change = std::function<void(config::GatewayConfig&)>;
  using Rows = std::vector<CycleRow>;
  const Rows both = {{"plc1/a", 6, "GOOD"}, {"plc1/b", 2, "GOOD"}};
  struct Case {
    std::string name;
    Change change;
    bool points_rebuilt;
    bool rules_rebuilt;
    bool alarms_rebuilt;  // their points' keys changed
    Rows rows;            // history rows of the cycle after the change, by key
  };
  const std::vector<Case> cases = {
      {"a device's poll interval", [](auto& c) { c.devices[0].poll_interval_ms = 2000; }, false, false, false, both},
      {"a setting", [](auto& c) { c.ops.scheduled_restart_at = "03:00"; }, false, false, false, both},
      {"a forwarding rule",
       [](auto& c) {
         config::RuleConfig rule;
         rule.id = "r1";
         rule.name = "all";
         rule.actions = {rules::RuleAction::publish("out/t")};
         c.rules = {rule};
       },
       false, true, false, both},
      {"a point's formula",
       [](auto& c) {
         c.points[1].point_type = "derived";
         c.points[1].formula = "[a] * 10";
       },
       true, false, false, {{"plc1/a", 6, "GOOD"}, {"plc1/b", 60, "GOOD"}, {"plc1/b#raw", 2, "GOOD"}}},
      {"a point removed", [](auto& c) { c.points.erase(c.points.begin() + 1); }, true, false, true,
       {{"plc1/a", 6, "GOOD"}}},
      {"a device's name", [](auto& c) { c.devices[0].name = "press"; }, true, false, false, both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(base);
    cycle({sample("plc1/a", 5), sample("plc1/b", 1)});
    reconfigure(c.change);
    logging::ScopedCapture logs;
    history->rows.clear();
    cycle({sample("plc1/a", 6), sample("plc1/b", 2)});
    EXPECT_EQ(logs.contains("dataplane: acquisition pipeline rebuilt"), c.points_rebuilt);
    EXPECT_EQ(logs.contains("dataplane: forwarding rule engine (re)built"), c.rules_rebuilt);
    EXPECT_EQ(logs.contains("dataplane: alarm engine (re)built"), c.alarms_rebuilt);
    Rows rows;
    for (const auto& r : history->rows) rows.push_back(CycleRow{r.device_id + "/" + r.point_key, r.value, r.quality});
    std::sort(rows.begin(), rows.end(), [](const CycleRow& x, const CycleRow& y) { return x.key < y.key; });
    EXPECT_EQ(rows, c.rows);
  }
}

TEST(LivenessTest, CountersAndTimesThatNeverGoBack) {
  DeviceLivenessMap map;
  EXPECT_FALSE(map.get("plc1"));
  for (int i = 0; i < 3; ++i) map.record_failure("plc1", 100 + i);
  map.record_success("plc1", 500);
  map.record_success("plc1", 400);  // a clock set back
  const auto l = map.get("plc1");
  EXPECT_EQ(l->polls, 5u);
  EXPECT_EQ(l->failures, 3u);
  EXPECT_EQ(l->consecutive_failures, 0u);
  EXPECT_EQ(l->last_success_ms, 500u);
  EXPECT_EQ(l->last_failure_ms, 102u);
}

TEST(LivenessTest, ExpectedIntervalIsTheSchedulersIncludingTheDevicesPollInterval) {
  struct Case {
    std::optional<std::uint64_t> poll_interval_ms;
    std::vector<std::uint64_t> frequencies;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases{
      {std::nullopt, {0, 250}, 1},
      {std::nullopt, {1000, 5000}, 1000},
      {60000, {1000}, 60000},  // a slow device is expected slowly, not every second
      {60000, {1000, 30000}, 30000},
      {std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    config::GatewayConfig cfg;
    config::DeviceConfig d;
    d.device_id = "plc1";
    d.poll_interval_ms = c.poll_interval_ms;
    cfg.devices = {d};
    for (auto f : c.frequencies) {
      auto p = point("plc1", "p" + std::to_string(cfg.points.size()));
      p.frequency_ms = f;
      cfg.points.push_back(p);
      // Another device's faster point, listed between this device's, counts only for its own.
      auto other = point("plc2", "q" + std::to_string(cfg.points.size()));
      other.frequency_ms = 5;
      cfg.points.push_back(other);
    }
    EXPECT_EQ(effective_poll_interval_ms(cfg, "plc1"), c.expected);
    const auto all = effective_poll_intervals_ms(cfg);
    EXPECT_EQ(all.contains("plc1") ? std::optional(all.at("plc1")) : std::nullopt, c.expected);
    EXPECT_EQ(all.contains("plc2") ? std::optional(all.at("plc2")) : std::nullopt,
              c.frequencies.empty() ? std::nullopt : std::optional<std::uint64_t>(5));
  }
}

}  // namespace
}  // namespace brenvo::dataplane
