// The heartbeat route against configuration writes: a beat is checked and recorded under the
// configuration's write lock, so a device that a deletion in flight removes never gets a beat.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/config_store/write_lock.hpp"
#include "daemon/mgmt/core/health.hpp"
#include "daemon/mgmt/devices/heartbeat_api.hpp"
#include "tests/unit/mgmt_forwarding/support.hpp"

namespace brenvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(HeartbeatRoute, ABeatArrivingDuringADeviceDeletionIsRefusedAndLeavesNoEntry) {
  config::GatewayConfig initial;
  config::DeviceConfig pump;
  pump.device_id = "pump";
  initial.devices.push_back(pump);
  test::ApiFixture api(initial);
  auto tracker = std::make_shared<mgmt::HeartbeatTracker>([dir = api.dir.path()] { return dir; });
  api.state->shared()->set_heartbeat_tracker(tracker);

  mgmt::Request beat_request;
  beat_request.target = "/api/devices/pump/heartbeat";
  beat_request.headers = {{"authorization", "Bearer " + api.token}};
  beat_request.params = {{"id", "pump"}};
  std::optional<mgmt::Response> beat;
  bool beat_arrived_first = false;

  // The deletion holds the write lock from its snapshot to its commit, as every configuration write
  // does; the beat comes in meanwhile.
  auto deletion = [&]() -> asio::awaitable<void> {
    auto guard = co_await config_store::config_write_lock();
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, mgmt::devices::post_heartbeat(api.state, beat_request),
                   [&](std::exception_ptr, mgmt::Response reply) { beat = std::move(reply); });
    // Until the beat is answered or waits for the lock, whichever its handler does.
    asio::steady_timer tick(executor);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!beat && config_store::config_write_mutex().waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
      tick.expires_after(5ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    beat_arrived_first = beat.has_value();
    config::GatewayConfig without = initial;
    without.devices.clear();
    api.state->shared()->config_handle()->replace(std::move(without));
  };
  asio::io_context io;
  asio::co_spawn(io, deletion(), asio::detached);
  io.run_for(60s);

  ASSERT_TRUE(beat.has_value());
  EXPECT_FALSE(beat_arrived_first) << beat->body;
  EXPECT_EQ(beat->status, 404u) << beat->body;
  EXPECT_EQ(api.json_of(*beat)["message"], "device \"pump\" is not registered and owns no point; heartbeat rejected");
  EXPECT_EQ(tracker->last_beat("pump").value(), std::nullopt);
}

}  // namespace
}  // namespace brenvo
