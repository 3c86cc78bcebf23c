// Derived points through the real southbound handler: a point computed by a formula has no device
// register, so the poll never asks the driver (or the MQTT broker) for it, and the data plane still
// emits it with its formula value.
#include <gtest/gtest.h>

#include <map>

#include "tests/unit/dataplane/support.hpp"
#include "tests/unit/southbound_handler/support.hpp"

namespace brenvo::dataplane {
namespace {

namespace sb = southbound::test;

constexpr std::int64_t kDerivedT0 = 1'700'000'000'000'000'000;

config::PointConfig derived(std::string device, std::string id, std::string formula) {
  config::PointConfig p = sb::point(std::move(device), std::move(id));
  p.point_type = "derived";
  p.formula = std::move(formula);
  return p;
}

class DerivedPoll : public ::testing::Test {
protected:
  void make(config::GatewayConfig cfg, std::vector<std::string> words = {"modbus-tcp"}) {
    cfg.gateway.gateway_id = "gw-1";
    southbound::SouthboundOptions o;
    o.drivers = sb::fake_factories(dev, std::move(words));
    o.decoder = sb::be16_decoder;
    o.mqtt_launcher = subs.launcher();
    DataplaneDeps deps;
    deps.inner = southbound::SouthboundHandler::create(southbound::build_device_plans(cfg), std::move(o));
    deps.config = std::make_shared<config_store::ConfigHandle>(std::move(cfg));
    deps.history = history;
    deps.clock = std::make_shared<clock::ManualClock>(kDerivedT0);
    plane = Dataplane::create(std::move(deps));
  }
  Result<std::vector<scheduler::Sample>> poll(const std::string& device, std::vector<std::string> ids) {
    Result<std::vector<scheduler::Sample>> out = std::vector<scheduler::Sample>{};
    sb::run_bounded([&]() -> boost::asio::awaitable<void> { out = co_await plane->poll_group(device, ids); });
    return out;
  }
  std::map<std::string, telemetry_store::TelemetryRow> rows() const {
    std::map<std::string, telemetry_store::TelemetryRow> out;
    for (const auto& r : history->rows) out[r.point_key] = r;
    return out;
  }

  std::shared_ptr<sb::FakeDevice> dev = std::make_shared<sb::FakeDevice>();
  sb::FakeSubscribers subs;
  std::shared_ptr<testing::FakeHistory> history = std::make_shared<testing::FakeHistory>();
  std::shared_ptr<Dataplane> plane;
};

// "40010" reads as a register address and "total" does not; neither is a register of the device.
// A simulated derived point is still simulated. Both the scheduler's list (plan order) and any
// other list of the group leave them out of the read.
TEST_F(DerivedPoll, DerivedPointsAreNeverReadYetEmittedWithTheirFormulaValue) {
  auto sim = derived("plc", "sim", "[40001] * 100");
  sim.sim_enabled = true;
  sim.sim_mode = "fixed";
  sim.sim_min = 7;
  sim.sim_max = 17;
  config::GatewayConfig cfg;
  cfg.devices = {sb::device("plc", "127.0.0.1:1502")};
  cfg.points = {sb::point("plc", "40001"), derived("plc", "40010", "[40001] * 2"),
                derived("plc", "total", "[40001] + 1"), sim};
  make(cfg);

  const std::vector<std::vector<std::string>> lists{{"40001", "40010", "total", "sim"},
                                                    {"total", "40001", "40010"}};
  for (const auto& ids : lists) {
    SCOPED_TRACE(::testing::PrintToString(ids));
    dev->read_calls.clear();
    history->rows.clear();
    const auto polled = poll("plc", ids);
    ASSERT_TRUE(polled) << polled.error().to_string();
    ASSERT_EQ(dev->read_calls.size(), 1u);
    ASSERT_EQ(dev->read_calls[0].size(), 1u);
    EXPECT_EQ(dev->read_calls[0][0].address.start, 1u);
    for (const auto& s : *polled) EXPECT_TRUE(s.source == "plc/40001" || s.source == "plc/sim") << s.source;
  }

  // A new reading of 40001 (the fake answered 1 so far) gives both formulas a new value.
  history->rows.clear();
  dev->answer = [](const driver::ReadPoint&) { return std::vector<std::uint8_t>{0, 21}; };
  ASSERT_TRUE(poll("plc", {"40001", "40010", "total", "sim"}));
  auto got = rows();
  ASSERT_TRUE(got.contains("40010") && got.contains("total"));
  EXPECT_EQ(got["40010"].value, 42.0);
  EXPECT_EQ(got["40010"].quality, "GOOD");
  EXPECT_EQ(got["total"].value, 22.0);
  // Nothing was read for them, so no raw reading is stored beside their values.
  EXPECT_FALSE(got.contains("40010#raw"));
  EXPECT_FALSE(got.contains("total#raw"));
  // A simulated derived point gives its simulated value and its formula value.
  std::vector<double> sim_values;
  for (const auto& r : history->rows) {
    if (r.point_key == "sim") sim_values.push_back(r.value);
  }
  EXPECT_EQ(sim_values, (std::vector<double>{7.0, 2100.0}));
}

// The group task's path: the southbound fills the task's buffer and the cycle runs over it. Each
// poll leaves the sources prefixed once ("plc/40001", not the last poll's prefix again), runs the
// whole cycle (history rows, the formula), and reuses the buffer's storage.
TEST_F(DerivedPoll, PollsIntoTheGroupTasksBufferAgainAndAgain) {
  config::GatewayConfig cfg;
  cfg.devices = {sb::device("plc", "127.0.0.1:1502")};
  cfg.points = {sb::point("plc", "40001"), derived("plc", "total", "[40001] + 1")};
  make(cfg);
  const std::vector<std::string> ids{"40001", "total"};
  scheduler::GroupBuffer buffer;
  const scheduler::Sample* storage = nullptr;
  for (std::uint8_t reading : {3, 9}) {
    SCOPED_TRACE(static_cast<int>(reading));
    dev->answer = [reading](const driver::ReadPoint&) { return std::vector<std::uint8_t>{0, reading}; };
    history->rows.clear();
    Result<void> polled;
    sb::run_bounded([&]() -> boost::asio::awaitable<void> {
      polled = co_await plane->poll_group_into("plc", ids, buffer);
    });
    ASSERT_TRUE(polled) << polled.error().to_string();
    ASSERT_EQ(buffer.samples.size(), 1u);
    EXPECT_EQ(buffer.samples[0].source, "plc/40001");
    EXPECT_EQ(buffer.samples[0].value, reading);
    if (storage == nullptr) storage = buffer.samples.data();
    EXPECT_EQ(buffer.samples.data(), storage);
    auto got = rows();
    ASSERT_TRUE(got.contains("40001") && got.contains("total"));
    EXPECT_EQ(got["40001"].value, reading);
    EXPECT_EQ(got["total"].value, reading + 1.0);
  }
}

TEST_F(DerivedPoll, AnMqttSourceSubscribesToItsReadPointsOnly) {
  struct Case {
    std::vector<std::string> points;  // "=" marks a derived point
    std::vector<std::string> topics;  // subscribed; none: no subscriber starts
  };
  const std::vector<Case> cases{{{"X", "=R", "Y"}, {"X", "Y"}}, {{"=R2"}, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.points));
    config::GatewayConfig cfg;
    cfg.devices = {sb::device("m1", "tcp://127.0.0.1:1883")};
    std::vector<std::string> ids;
    for (const auto& p : c.points) {
      const bool is_derived = p.starts_with('=');
      ids.push_back(is_derived ? p.substr(1) : p);
      cfg.points.push_back(is_derived ? derived("m1", ids.back(), "[X] * 2") : sb::point("m1", ids.back()));
      cfg.points.back().protocol = "mqtt";
    }
    subs.started = 0;
    subs.last_plan.reset();
    make(cfg, {});
    Result<std::vector<scheduler::Sample>> polled = std::vector<scheduler::Sample>{};
    sb::run_bounded([&]() -> boost::asio::awaitable<void> {
      polled = co_await plane->poll_group("m1", ids);
      plane.reset();  // its subscriber tasks end on this io_context
    });
    ASSERT_TRUE(polled) << polled.error().to_string();
    std::vector<std::string> topics;
    if (subs.last_plan) {
      for (const auto& s : subs.last_plan->subscriptions) topics.push_back(s.topic);
    }
    EXPECT_EQ(topics, c.topics);
    EXPECT_EQ(subs.started, c.topics.empty() ? 0 : 1);
  }
}

}  // namespace
}  // namespace brenvo::dataplane
