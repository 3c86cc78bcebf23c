// One dispatch pass at a pinned time: what is due, the key and reason it is issued under, what the
// row records, and the repeated planned run that is answered as a duplicate.
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "daemon/common/async/notify.hpp"
#include "daemon/common/async/task.hpp"
#include "daemon/control/schedule/dispatcher.hpp"
#include "daemon/control/schedule/store.hpp"
#include "daemon/control/writes/service.hpp"

namespace brenvo::control_schedule {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSecNs = 1'000'000'000ULL;
constexpr std::uint64_t kStart = 1'700'000'000ULL * kSecNs;

template <typename T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return fut.get();
}

// A device "plc" that takes every write and remembers it.
class RecordingPort final : public southbound::ControlWritePort {
public:
  boost::asio::awaitable<Result<void>> check_write(std::string, std::optional<std::string>, std::string) override {
    co_return Result<void>{};
  }
  bool has_device(std::string_view device_id) const override { return device_id == "plc"; }
  boost::asio::awaitable<Result<std::vector<southbound::PointWriteResult>>> write(
      std::string device_id, std::vector<driver::WritePoint> points) override {
    started.push_back(points.front().value);
    if (const std::shared_ptr<async::Notify> held = hold) co_await held->notified();
    writes.push_back({device_id, points.front().value});
    co_return std::vector<southbound::PointWriteResult>{{"ok", true}};
  }
  std::optional<southbound::PointWriteMeta> point_write_meta(std::string_view, std::string_view) const override {
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> writes;
  std::vector<std::vector<std::uint8_t>> started;  // every write begun, answered or not
  std::shared_ptr<async::Notify> hold;  // when set, a write waits for a notification
};

ControlScheduleConfig config(std::string name, std::string device, nlohmann::json value, std::uint64_t every) {
  ControlScheduleConfig c;
  c.name = std::move(name);
  c.device_id = std::move(device);
  c.address = "40001";
  c.op = "write_register";
  c.value = std::move(value);
  c.every_seconds = every;
  return c;
}

class DispatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("control_schedule_dispatch_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    store_ = ControlScheduleStore::open(dir_ / "brenvo.db");
    control_ = ctrl::ControlPlane::create([] { return nullptr; }, nullptr);
    port_ = std::make_shared<RecordingPort>();
    control_->mount_write_port(port_);
    lookup_ = [this] { return control_; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::size_t pass(std::uint64_t at_ns) { return run(run_pass(store_, at_ns, lookup_)); }

  fs::path dir_;
  std::shared_ptr<ControlScheduleStore> store_;
  std::shared_ptr<ctrl::ControlPlane> control_;
  std::shared_ptr<RecordingPort> port_;
  ControlPlaneLookup lookup_;
};

TEST_F(DispatchTest, DueRunsAreIssuedOnceAndPlannedFromThePassWithoutCatchingUp) {
  const std::string id = store_->insert(config("pump", "plc", 258, 60), kStart).value().id;
  EXPECT_EQ(pass(kStart + 59 * kSecNs), 0U) << "one period after creation, not at once";
  EXPECT_TRUE(port_->writes.empty());

  // The pass comes late (several periods); the next run counts from the pass, missed ones are gone.
  const std::uint64_t late = kStart + 200 * kSecNs;
  EXPECT_EQ(pass(late), 1U);
  ASSERT_EQ(port_->writes.size(), 1U);
  EXPECT_EQ(port_->writes[0].second, (std::vector<std::uint8_t>{0x01, 0x02}));
  auto s = store_->get(id);
  EXPECT_EQ(s->last_run_at_ns, late);
  EXPECT_EQ(s->last_outcome, "ok");
  EXPECT_EQ(s->last_detail, "dispatched");
  EXPECT_EQ(s->next_run_at_ns, late + 60 * kSecNs);

  EXPECT_EQ(pass(late + 30 * kSecNs), 0U);
  EXPECT_EQ(pass(late + 60 * kSecNs), 1U);
  EXPECT_EQ(port_->writes.size(), 2U);
}

TEST_F(DispatchTest, APlannedRunIssuedAgainIsADuplicate) {
  const std::string id = store_->insert(config("pump", "plc", 1, 60), kStart).value().id;
  const std::uint64_t planned = store_->get(id)->next_run_at_ns;
  EXPECT_EQ(pass(planned), 1U);
  // The record of that run was lost (as after a crash before it was written): same planned time.
  store_->set_runtime(id, std::nullopt, "", "", planned);
  EXPECT_EQ(pass(planned + 30 * kSecNs), 1U);
  EXPECT_EQ(port_->writes.size(), 1U);
  const auto s = store_->get(id);
  EXPECT_EQ(s->last_outcome, "ok");
  EXPECT_EQ(s->last_detail, "duplicate (本周期已下发)");
  EXPECT_EQ(run_key(*store_->get(id)), fmt::format("sched:{}:{}", id, planned + 90 * kSecNs));
}

TEST_F(DispatchTest, FailuresAreRecordedAndTheNextRunMovesOn) {
  struct Case {
    ControlScheduleConfig config;
    std::string outcome;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {config("ghost", "nope", 1, 10), "not_found", "device nope is not registered (no device or point row)"},
      {config("big", "plc", 70000, 10), "bad_request", "write_register value 70000 out of u16 range (0..=65535)"},
      {config("broken", "plc", 1, 10), "bad_request", "stored value is not valid JSON"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(store_->insert(c.config, kStart).value().id);
  auto conn = sqlite::Connection::open((dir_ / "brenvo.db").string());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute("UPDATE control_schedule SET value = 'abc' WHERE id = ?1", ids[2]));
  const std::uint64_t at = kStart + 10 * kSecNs;
  EXPECT_EQ(pass(at), 3U);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto s = store_->get(ids[i]);
    EXPECT_EQ(s->last_outcome, cases[i].outcome) << cases[i].config.name;
    EXPECT_EQ(s->last_detail, cases[i].detail) << cases[i].config.name;
    // Ten seconds on, at the next pass.
    EXPECT_EQ(s->next_run_at_ns, at + 30 * kSecNs);
  }
  EXPECT_TRUE(port_->writes.empty());

  // Without a control service every due run is recorded as such.
  lookup_ = [] { return std::shared_ptr<ctrl::ControlPlane>(); };
  EXPECT_EQ(pass(at + 30 * kSecNs), 3U);
  EXPECT_EQ(store_->get(ids[0])->last_outcome, "internal");
  EXPECT_EQ(store_->get(ids[0])->last_detail, "control registry not mounted");
}

// A run comes at a pass: planned at the first pass at or after the period, passes 30 s apart from
// the next one known.
TEST(PlanRun, ARunFallsOnThePassThatTakesIt) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t from;
    std::uint64_t every;
    std::uint64_t next_pass;
    std::uint64_t planned;
  };
  const std::vector<Case> cases = {
      {kStart, 5, 0, kStart + 5 * kSecNs},                                // no pass known: the period itself
      {kStart, 5, kStart + 20 * kSecNs, kStart + 20 * kSecNs},            // before the next pass: that pass
      {kStart, 20, kStart + 20 * kSecNs, kStart + 20 * kSecNs},           // on it
      {kStart, 21, kStart + 20 * kSecNs, kStart + 50 * kSecNs},           // just after: the one after it
      {kStart, 3600, kStart + 7 * kSecNs, kStart + 3607 * kSecNs},        // an hour on, on the passes' grid
      {kStart, 5, kStart - 100 * kSecNs, kStart + 20 * kSecNs},           // a pass late: still on its grid
      {kStart, kMax / kSecNs, kStart + 7 * kSecNs, kMax},                 // saturates
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_run(c.from, c.every, c.next_pass), c.planned) << c.every << " " << c.next_pass;
  }
}

TEST_F(DispatchTest, RunsMadeAfterAPassArePlannedOnItsGrid) {
  store_->note_next_pass(kStart + 12 * kSecNs);
  const auto made = store_->insert(config("pump", "plc", 1, 5), kStart).value();
  EXPECT_EQ(made.next_run_at_ns, kStart + 12 * kSecNs);
  EXPECT_EQ(pass(kStart + 12 * kSecNs), 1U);
  EXPECT_EQ(store_->get(made.id)->next_run_at_ns, kStart + 42 * kSecNs);
  // Another period replans on the grid of the passes.
  auto changed = store_->update(made.id, config("pump", "plc", 1, 45), kStart + 13 * kSecNs).value();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->next_run_at_ns, kStart + 72 * kSecNs);
}

TEST_F(DispatchTest, TheReasonNamesTheSchedule) {
  // The service keeps each batch's key, actor and reason: its history shows what the pass issued.
  const std::string id = store_->insert(config("水泵 1", "plc", 5, 1), kStart).value().id;
  EXPECT_EQ(pass(kStart + kSecNs), 1U);
  const auto history = run(control_->history(10));
  ASSERT_EQ(history.size(), 1U);
  EXPECT_EQ(history[0].reason, "定时下发: 水泵 1");
  EXPECT_EQ(history[0].actor, "scheduler");
  EXPECT_EQ(history[0].idempotency_key, fmt::format("sched:{}:{}", id, kStart + kSecNs));
}

boost::asio::awaitable<void> pass_task(std::shared_ptr<ControlScheduleStore> store, std::uint64_t at_ns,
                                       ControlPlaneLookup lookup) {
  (void)co_await run_pass(std::move(store), at_ns, std::move(lookup));
}

// The stop aborts a pass while a run's write is under way: that run is recorded as far as it is
// known, and the pass ends there, the runs due after it neither written nor recorded.
TEST_F(DispatchTest, AnAbortedPassEndsWithTheRunUnderWay) {
  const std::vector<std::string> ids = {store_->insert(config("pump", "plc", 1, 10), kStart).value().id,
                                        store_->insert(config("fan", "plc", 2, 10), kStart).value().id};
  port_->hold = std::make_shared<async::Notify>();
  boost::asio::io_context io;
  async::TaskHandle task =
      async::spawn(io.get_executor(), pass_task(store_, kStart + 10 * kSecNs, lookup_), async::OnDrop::abort);
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (port_->started.empty() && std::chrono::steady_clock::now() < bound) {
    io.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(port_->started.size(), 1U);
  task.abort();
  port_->hold.reset();  // a write begun after the abort would be answered at once
  while (!task.is_finished() && std::chrono::steady_clock::now() < bound) {
    io.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(task.is_finished());
  EXPECT_EQ(port_->started.size(), 1U) << "the run due after the aborted one was written";
  EXPECT_TRUE(port_->writes.empty());
  const std::size_t held = port_->started[0] == std::vector<std::uint8_t>{0x00, 0x01} ? 0 : 1;
  const auto aborted = store_->get(ids[held]);
  EXPECT_EQ(aborted->last_outcome, "unconfirmed");
  EXPECT_EQ(aborted->last_run_at_ns, kStart + 10 * kSecNs);
  const auto after = store_->get(ids[1 - held]);
  EXPECT_FALSE(after->last_run_at_ns);
  EXPECT_EQ(after->next_run_at_ns, kStart + 10 * kSecNs) << "still due at the next start";
}

}  // namespace
}  // namespace brenvo::control_schedule
