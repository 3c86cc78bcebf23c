// Acquisition under device faults, below the bootstrap: scheduler group tasks with the daemon's
// intervals and time limits, the southbound handler with its connection table, and the Modbus
// driver, against a pymodbus peer that goes silent, is killed and restarted, and next to a device
// whose name never resolves.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "daemon/config/model.hpp"
#include "daemon/driver/modbus/driver.hpp"
#include "daemon/scheduler/scheduler.hpp"
#include "daemon/southbound/handler.hpp"
#include "tests/peers/peer_process.hpp"
#include "tests/unit/common_async/io_threads.hpp"

namespace brenvo {
namespace {

using namespace std::chrono_literals;
using async::testing::IoThreads;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::unique_ptr<test::PeerProcess> start_peer(std::uint16_t port) {
  return std::make_unique<test::PeerProcess>(std::vector<std::string>{
      BRENVO_PYTHON, BRENVO_PEERS_DIR "/modbus_server.py", "--framing", "tcp", "--port",
      std::to_string(port)});
}

// The outcome of every poll the group tasks completed.
class Outcomes {
public:
  scheduler::CycleHook hook() {
    return [this](const scheduler::PollCycle& c) {
      std::lock_guard lock(mutex_);
      auto& [ok, failed] = counts_[std::string(c.group)];
      ++(c.succeeded && c.samples > 0 ? ok : failed);
    };
  }
  int successes(const std::string& group) const { return count(group).first; }
  int failures(const std::string& group) const { return count(group).second; }

private:
  std::pair<int, int> count(const std::string& group) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(group);
    return it == counts_.end() ? std::pair{0, 0} : it->second;
  }
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<int, int>> counts_;
};

// Registers are read high byte first; the value codec proper is not what these tests are about.
Result<double> register_value(const southbound::DecodeSpec&, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return fail(ErrorKind::ProtocolError, "short register");
  return static_cast<double>(bytes[0] << 8 | bytes[1]);
}

std::shared_ptr<southbound::DriverFactories> modbus_factories() {
  auto drivers = std::make_shared<southbound::DriverFactories>();
  drivers->add("modbus-tcp", driver::modbus::driver_binding());
  return drivers;
}

// One Modbus device per entry (device id -> endpoint), each with holding register 40001.
std::shared_ptr<southbound::SouthboundHandler> modbus_handler(
    const std::map<std::string, std::string>& endpoints,
    std::shared_ptr<southbound::DriverFactories> drivers) {
  config::GatewayConfig cfg;
  for (const auto& [id, endpoint] : endpoints) {
    config::DeviceConfig d;
    d.device_id = id;
    d.endpoint = endpoint;
    cfg.devices.push_back(d);
    config::PointConfig p;
    p.device_id = id;
    p.point_id = "40001";
    p.address = "40001";
    p.protocol = "modbus-tcp";
    p.endpoint = endpoint;
    p.data_type = "uint16";
    cfg.points.push_back(p);
  }
  return southbound::SouthboundHandler::create(southbound::build_device_plans(cfg),
                                               {std::move(drivers), {}, register_value});
}

// As the start-up builds it: the time limit of a poll is its interval.
scheduler::PollGroup group(std::string device, std::chrono::milliseconds interval) {
  scheduler::PollGroup g;
  g.name = std::move(device);
  g.point_ids = {"40001"};
  g.protocol = "modbus-tcp";
  g.interval = interval;
  g.poll_timeout = interval;
  return g;
}

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

class DeviceFaults : public ::testing::TestWithParam<std::chrono::milliseconds> {};

// A poll cut off at its limit used to leave the driver cached with its closed client, whose next
// request slept a back-off pause that outgrew the limit: no connect was tried again, ever. Now an
// abandoned poll drops the driver and the next one connects afresh.
TEST_P(DeviceFaults, SilentOrRestartedPeerIsPolledAgainWithinAFewIntervals) {
  const auto interval = GetParam();
  IoThreads io(4);  // first: the drivers close their sockets on it when the handler goes
  auto peer = start_peer(0);
  const std::uint16_t port = peer->port();
  auto handler = modbus_handler({{"plc", loopback(port)}}, modbus_factories());
  Outcomes outcomes;
  scheduler::Scheduler::Options options;
  options.on_cycle = outcomes.hook();
  auto started = scheduler::Scheduler::start(io.executor(), handler, {group("plc", interval)},
                                             std::move(options));
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  ASSERT_TRUE(eventually([&] { return outcomes.successes("plc") >= 2; }, 30s));

  // Silent for several polls: the process stands still, its kernel still accepts connections.
  peer->pause();
  int failed = outcomes.failures("plc");
  ASSERT_TRUE(eventually([&] { return outcomes.failures("plc") >= failed + 4; }, 60s));
  peer->resume();
  int before = outcomes.successes("plc");
  // Generous for a loaded machine, and far below the minute a driver stuck in its pause waits.
  EXPECT_TRUE(eventually([&] { return outcomes.successes("plc") > before; }, 20s))
      << "no sample after the peer answered again";

  // Killed: the connection is reset, connects are refused until it is back on its port.
  peer->kill_now();
  failed = outcomes.failures("plc");
  ASSERT_TRUE(eventually([&] { return outcomes.failures("plc") >= failed + 3; }, 60s));
  peer = start_peer(port);
  before = outcomes.successes("plc");
  EXPECT_TRUE(eventually([&] { return outcomes.successes("plc") > before; }, 20s))
      << "no sample after the peer was restarted";

  io.run(scheduler::Scheduler::stop(std::move(*started)));
}

INSTANTIATE_TEST_SUITE_P(Intervals, DeviceFaults, ::testing::Values(500ms, 1000ms),
                         [](const auto& info) { return std::to_string(info.param.count()) + "ms"; });

// A device named by a host whose name server never answers, next to a healthy device. The lookup
// used to run inside the table lock that every poll takes, and could not be abandoned.
TEST(NameLookup, ANameThatNeverResolvesHoldsUpNoOtherDevice) {
  IoThreads io(4);  // first: the drivers close their sockets on it when the handler goes
  auto peer = start_peer(0);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked_lookups{0};
  auto drivers = modbus_factories();
  drivers->set_host_lookup([released, &blocked_lookups](const std::string& host, const std::string& port)
                               -> std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string> {
    if (host != "plc.unanswered.test") return southbound::system_host_lookup()(host, port);
    ++blocked_lookups;
    released.wait_for(60s);
    return std::unexpected(std::string("Temporary failure in name resolution"));
  });
  auto handler = modbus_handler({{"near", loopback(peer->port())}, {"far", "plc.unanswered.test"}},
                                std::move(drivers));
  Outcomes outcomes;
  scheduler::Scheduler::Options options;
  options.on_cycle = outcomes.hook();
  auto started = scheduler::Scheduler::start(io.executor(), handler,
                                             {group("near", 1000ms), group("far", 500ms)},
                                             std::move(options));
  ASSERT_TRUE(started.has_value()) << started.error().to_string();

  // Each of far's polls ends at its limit while its lookup hangs; near keeps its samples meanwhile.
  ASSERT_TRUE(eventually([&] { return outcomes.failures("far") >= 8; }, 60s));
  EXPECT_GE(outcomes.successes("near"), 3);
  EXPECT_EQ(outcomes.successes("far"), 0);
  // Every poll of far waited for the one lookup in flight instead of starting another.
  EXPECT_EQ(blocked_lookups, 1);

  // Stopping does not wait for the lookup either.
  io.run(scheduler::Scheduler::stop(std::move(*started)), 10s);

  // Once the name server answers, the next poll gets the answer (and the lookup has ended before
  // the io threads go away).
  release.set_value();
  const auto answered = io.run(handler->poll_group("far", std::vector<std::string>{"40001"}), 30s);
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().to_string(),
            "NetworkError: southbound address plc.unanswered.test resolve failed: Temporary failure "
            "in name resolution");
}

}  // namespace
}  // namespace brenvo
