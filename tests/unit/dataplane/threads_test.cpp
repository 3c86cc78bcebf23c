// The data plane on several io threads at once: cycles of many poll groups arriving together while
// the north runtime is attached, and while the forwarder API rebuilds an outlet under them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "daemon/common/async/watch.hpp"
#include "daemon/north/runtime.hpp"
#include "daemon/offline_queue/queue.hpp"
#include "tests/support/mosquitto_broker.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/common_async/io_threads.hpp"
#include "tests/unit/dataplane/support.hpp"

namespace brenvo::dataplane::threads {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sizes the configuration, the counter arrays and the spawned tasks alike, so changing it changes
// the load of both tests; in the attach test the total of 1,000 cycles is this times 250.
constexpr int kGroups = 4;

// The same string is the poll group, the device id of its one point and the start of the sample
// source: group 2 samples "d2/v", and its payloads carry the device_id "d2", by which
// values_by_group sorts them.
std::string group_name(int g) { return fmt::format("d{}", g); }

config::GatewayConfig groups_config() {
  config::GatewayConfig cfg;
  cfg.gateway.gateway_id = "gw-1";
  for (int g = 0; g < kGroups; ++g) {
    config::PointConfig p;
    p.device_id = group_name(g);
    p.point_id = "v";
    p.protocol = "modbus-tcp";
    p.address = "40001";
    cfg.points.push_back(std::move(p));
  }
  return cfg;
}

// JSON is needed because values_by_group parses the payloads back.
config::OutletConfig json_outlet(std::string name, std::uint16_t port) {
  config::OutletConfig o;
  o.name = std::move(name);
  o.broker = fmt::format("mqtt://127.0.0.1:{}", port);
  // Reads o.name because the parameter has already been moved from.
  o.topic_prefix = "north/" + o.name;
  o.encoding = config::PayloadEncoding::Json;
  return o;
}

// No north is given here; each test attaches its own. The inner handler has no script, since the
// tasks hand their samples straight to process_batch. The caller may keep a copy of the handle and
// replace the configuration the plane works from, as the rebuild test does.
std::shared_ptr<Dataplane> plane_for(std::shared_ptr<config_store::ConfigHandle> handle) {
  DataplaneDeps deps;
  deps.inner = std::make_shared<testing::FakeInner>();
  deps.config = std::move(handle);
  deps.clock = std::make_shared<clock::ManualClock>(1'700'000'000'000'000'000);
  return Dataplane::create(std::move(deps));
}

// One poll group's cycles, its one point reading 1, 2, 3 ...; between two cycles the task lets the
// others run, as a group waiting for its next poll would (and may go on on another io thread).
asio::awaitable<void> run_group(std::shared_ptr<Dataplane> plane, std::string group, int cycles,
                                std::atomic<bool>& stop, std::atomic<int>& done) {
  // The stop flag is read only between cycles, so a cycle once begun is finished and counted.
  // After the task ends, its counter therefore equals the last value it sent.
  for (int i = 1; i <= cycles && !stop.load(); ++i) {
    // The value is the cycle's own number, which makes a lost, doubled or swapped cycle visible in
    // the payloads.
    const std::vector<scheduler::Sample> samples{scheduler::Sample{std::nullopt, group + "/v", static_cast<double>(i), 1}};
    co_await plane->process_batch(samples);
    // Counted only after process_batch has completed; a count read while the groups run may be
    // behind the cycles under way.
    done.fetch_add(1);
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// Runs on the test's own thread, so its sleep holds up no io thread. The condition is tested
// before the deadline, so one that already holds returns true at once; a timeout gives false for
// the caller to assert on.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds bound = 60s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The counters are loaded one after another, so during a run the sum is no exact snapshot. As they
// only grow, it is never more than the true total at the moment of return. Once the groups have
// ended it is exact.
int total(const std::array<std::atomic<int>, kGroups>& done) {
  int sum = 0;
  for (const auto& d : done) sum += d.load();
  return sum;
}

// Per group, the values of the JSON payloads in the order given.
std::map<std::string, std::vector<int>> values_by_group(const std::vector<codec::Payload>& payloads) {
  std::map<std::string, std::vector<int>> out;
  for (const auto& p : payloads) {
    const auto doc = nlohmann::json::parse(p);
    // Only the first point is read, which is enough as each group has a single point. The numbers
    // are small whole ones, so the cast from double loses nothing.
    out[doc["device_id"].get<std::string>()].push_back(static_cast<int>(doc["points"][0]["value"].get<double>()));
  }
  return out;
}

// What tells `got` from 1, 2 ... n: counts, numbers missing or repeated, the first out of order.
template <typename T>
std::string against_one_to(const std::vector<T>& got, T n) {
  // Worked example: got {1, 3, 3} with n = 4 gives "3 of 4; missing 2, repeated or unknown 3,
  // first missing 2, 3 then 3 at 1". The first 2 counts the missing numbers (2 and 4), the second
  // is the lowest of them.
  std::map<T, int> seen;
  for (const T v : got) ++seen[v];
  std::vector<T> missing, repeated;
  for (T v = 1; v <= n; ++v) {
    if (!seen.contains(v)) missing.push_back(v);
  }
  for (const auto& [v, count] : seen) {
    // A number outside 1 to n is listed even when it came once.
    if (count > 1 || v < 1 || v > n) repeated.push_back(v);
  }
  // Missing numbers appear as a count and at most 20 repeated ones are printed, which keeps the
  // message short after a bad run.
  std::string out = fmt::format("{} of {}; missing {}, repeated or unknown {}", got.size(), n,
                                missing.size(), fmt::join(repeated.begin(), repeated.begin() + std::min<std::size_t>(repeated.size(), 20), ","));
  if (!missing.empty()) out += fmt::format(", first missing {}", missing.front());
  // Equal neighbours count as out of order too, hence b <= a; the position reported is that of the
  // first of the pair, counted from 0.
  const auto unordered = std::adjacent_find(got.begin(), got.end(), [](T a, T b) { return b <= a; });
  if (unordered != got.end()) out += fmt::format(", {} then {} at {}", *unordered, *(unordered + 1), unordered - got.begin());
  return out;
}

std::vector<int> one_to(int n) {
  std::vector<int> out;
  for (int i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

// The groups start with no north attached, so early cycles must be held and then handed over ahead
// of later ones. Batch numbers form one sequence over all groups, while values are checked per
// group, because the groups may interleave freely.
TEST(DataplaneThreads, CyclesOfManyGroupsReachTheOutletOnceAndInOrderAcrossTheAttach) {
  async::testing::IoThreads io{4};
  config::GatewayConfig cfg = groups_config();
  cfg.outlets = {json_outlet("n1", 1883)};
  auto plane = plane_for(std::make_shared<config_store::ConfigHandle>(std::move(cfg)));
  auto north = std::make_shared<testing::FakeNorth>();
  north->names = {"n1"};

  // 1,000 cycles in all: the hold before the attach never overflows, whenever the attach comes.
  constexpr int kCycles = 250;
  std::atomic<bool> stop{false};
  std::array<std::atomic<int>, kGroups> done{};
  std::vector<std::future<void>> groups;
  for (int g = 0; g < kGroups; ++g) {
    groups.push_back(asio::co_spawn(io.executor(), run_group(plane, group_name(g), kCycles, stop, done[g]),
                                    asio::use_future));
  }
  // Attached while every group is under way.
  const bool started = eventually([&] {
    for (const auto& d : done) {
      if (d.load() < 10) return false;
    }
    return true;
  });
  plane->attach(north);
  // The bounded wait turns a stuck group into a failure instead of a hang; get() afterwards
  // rethrows whatever exception ended a task.
  for (auto& g : groups) ASSERT_EQ(g.wait_for(60s), std::future_status::ready);
  for (auto& g : groups) g.get();
  ASSERT_TRUE(started);

  const auto subs = north->of("n1");
  ASSERT_EQ(subs.size(), static_cast<std::size_t>(kGroups * kCycles));
  std::vector<codec::Payload> payloads;
  for (std::size_t i = 0; i < subs.size(); ++i) {
    ASSERT_EQ(subs[i].seq, i + 1) << "batch numbers go up by one in submit order";
    payloads.push_back(subs[i].payload);
  }
  const auto values = values_by_group(payloads);
  for (int g = 0; g < kGroups; ++g) {
    const std::vector<int>& got = values.at(group_name(g));
    EXPECT_EQ(got, one_to(kCycles)) << group_name(g) << ": " << against_one_to(got, kCycles);
  }
}

// The start-up's binding of the north runtime, recording what the data plane submitted.
class RecordingNorth final : public NorthPort {
public:
  explicit RecordingNorth(std::shared_ptr<north::NorthRuntime> runtime) : runtime_(std::move(runtime)) {}
  std::vector<std::string> outlet_names() const override { return runtime_->outlet_names(); }
  // The lock is taken after the runtime has answered and guards only the records. The order in
  // seqs_ is thus the submit order only as long as calls for one outlet do not overlap, and the
  // test compares that list unsorted.
  Result<SubmitOutcome> submit(std::string_view outlet, std::uint64_t seq, codec::Payload payload) override {
    auto pushed = runtime_->submit(outlet, seq, std::move(payload));
    std::lock_guard lock(mutex_);
    if (!pushed) {
      faults_.push_back(pushed.error().to_string());
      return std::unexpected(pushed.error());
    }
    // A rejection comes as a successful result holding Rejected, so the error check above does not
    // catch it. Its number goes to the faults and not to seqs_.
    if (std::holds_alternative<backpressure::Rejected>(*pushed)) {
      faults_.push_back(fmt::format("{}: batch {} handed back", outlet, seq));
      return SubmitOutcome{SubmitOutcome::Kind::handed_back, 1};
    }
    seqs_[std::string(outlet)].push_back(seq);
    return SubmitOutcome{};
  }
  std::vector<std::uint64_t> seqs(const std::string& outlet) const {
    std::lock_guard lock(mutex_);
    const auto it = seqs_.find(outlet);
    return it == seqs_.end() ? std::vector<std::uint64_t>{} : it->second;
  }
  std::vector<std::string> faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
  }

private:
  std::shared_ptr<north::NorthRuntime> runtime_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::uint64_t>> seqs_;
  std::vector<std::string> faults_;
};

// An operator changes an outlet's settings while every poll group keeps cycling: the outlet is
// rebuilt under them, again and again. Every cycle must still reach it, once and in order, and its
// batch numbers go on (consumers tell batches apart by the number in the topic).
TEST(DataplaneThreads, CyclesDuringOutletRebuildsReachTheOutletAndItsNumbersGoOn) {
  // Declared first and so destroyed last, after the queue whose database lies in it.
  test::TempDir dir;
  async::testing::IoThreads io{4};
  offline_queue::OfflineQueueConfig queue_config;
  queue_config.db_path = dir / "brenvo.db";
  queue_config.gateway_id = "gw-1";
  auto queue = offline_queue::OfflineQueue::open(queue_config);
  ASSERT_TRUE(queue) << queue.error().to_string();

  // Nothing listens: every batch stays in the send queue or goes to the offline queue.
  config::GatewayConfig cfg = groups_config();
  cfg.outlets = {json_outlet("n1", test::free_port())};
  auto handle = std::make_shared<config_store::ConfigHandle>(std::move(cfg));
  auto plane = plane_for(handle);
  north::NorthContext ctx;
  // The runtime gets the same queue the test reads back at the end.
  ctx.queue = *queue;
  ctx.connect_timeout = 3s;
  async::Watch<bool> shutdown(false);
  const std::vector<config::OutletConfig> outlets = handle->snapshot()->outlets;
  auto runtime = io.run(north::NorthRuntime::build(io.executor(), "gw-1", outlets, ctx, shutdown.subscribe()));
  auto port = std::make_shared<RecordingNorth>(runtime);
  plane->attach(port);

  std::atomic<bool> stop{false};
  std::array<std::atomic<int>, kGroups> done{};
  std::vector<std::future<void>> groups;
  for (int g = 0; g < kGroups; ++g) {
    // The cycle count is only a ceiling; the stop flag ends these groups.
    groups.push_back(asio::co_spawn(io.executor(), run_group(plane, group_name(g), 1'000'000, stop, done[g]),
                                    asio::use_future));
  }
  for (int r = 1; r <= 8; ++r) {
    // Cycles flow between two rebuilds.
    const int before = total(done);
    // Waits for 20 more cycles over all groups together, not for 20 from each.
    ASSERT_TRUE(eventually([&] { return total(done) >= before + 20; }));
    config::GatewayConfig next = *handle->snapshot();
    // The prefix differs in every round, so each round brings a real change and the report must
    // name n1 as rebuilt.
    next.outlets[0].topic_prefix = fmt::format("north/n1/{}", r);
    handle->replace(std::move(next));
    const std::vector<config::OutletConfig> changed = handle->snapshot()->outlets;
    const north::OutletApplyReport report = io.run(runtime->apply_outlets(changed));
    EXPECT_EQ(report.rebuilt, std::vector<std::string>{"n1"});
    EXPECT_EQ(report.lost, 0u);
  }
  // The counters are final only once every group has ended, so all comparisons with them come
  // after the waits.
  stop = true;
  for (auto& g : groups) ASSERT_EQ(g.wait_for(60s), std::future_status::ready);
  for (auto& g : groups) g.get();
  // Retiring and flushing come after the last submit and before the rows are read, so that batches
  // still in the send queue are among them.
  EXPECT_EQ(io.run(runtime->retire_all()).lost, 0u);
  ASSERT_TRUE(io.run(runtime->flush_offline_queue()));

  EXPECT_TRUE(port->faults().empty()) << fmt::format("{}", port->faults());
  const auto seqs = port->seqs("n1");
  EXPECT_EQ(seqs.size(), static_cast<std::size_t>(total(done))) << "every cycle was submitted to the outlet";
  std::vector<std::uint64_t> expected;
  // Built from the number of batches received, so this check is about gaps and order alone: {1, 2,
  // 4} fails against {1, 2, 3}. The count itself is checked just above.
  for (std::uint64_t s = 1; s <= seqs.size(); ++s) expected.push_back(s);
  EXPECT_EQ(seqs, expected) << "the batch numbers go on across the rebuilds: "
                            << against_one_to(seqs, static_cast<std::uint64_t>(seqs.size()));

  // The bound lies above the 4,000,000 cycles the groups could run at most, so it cuts nothing
  // off.
  const auto rows = (*queue)->peek_after("n1", 10'000'000);
  ASSERT_TRUE(rows) << rows.error().to_string();
  std::vector<codec::Payload> payloads;
  for (const auto& row : *rows) payloads.push_back(row.payload);
  const auto values = values_by_group(payloads);
  for (int g = 0; g < kGroups; ++g) {
    const auto it = values.find(group_name(g));
    ASSERT_NE(it, values.end()) << group_name(g);
    // With 57 cycles counted, the group's rows must read exactly 1 to 57.
    EXPECT_EQ(it->second, one_to(done[g].load()))
        << group_name(g) << ": every cycle once, in order: " << against_one_to(it->second, done[g].load());
  }
  // Sent before the join, which waits for the runtime that subscribed to this value when it was
  // built.
  shutdown.send(true);
  io.run(runtime->join_all());
}

}  // namespace
}  // namespace brenvo::dataplane::threads
