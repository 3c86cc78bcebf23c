// The update poll task: once a configured period, fetch the signed manifest and stage a newer
// package in the pending slot by itself; the host installer installs it after the next restart.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/task.hpp"
#include "daemon/config/model.hpp"

namespace brenvo::ota {
class OtaManager;
}

namespace brenvo::scheduler {

// What a cycle reaches in the running daemon; both are read afresh in every cycle.
struct OtaPollPort {
  std::function<std::shared_ptr<const config::GatewayConfig>()> config;
  std::function<std::shared_ptr<ota::OtaManager>()> manager;
};

// Kept between cycles: the trimmed key text whose parsed key the manager last received.
struct OtaPollState {
  std::optional<std::string> bound_key;
};

// Logs once whether upgrade checks will run; the cycles apply the same tests again.
void ota_poll_gate(const config::OtaSection& ota);

// The wait before the next cycle: `poll_interval_secs` (0 counts as 1), unless the test override
// is given.
std::chrono::milliseconds ota_poll_period(const config::OtaSection& ota,
                                          std::optional<std::chrono::milliseconds> override_period);

// BRENVO_UPDATE_POLL_INTERVAL_MS when it is a positive number of milliseconds (tests), read once
// at spawn; it replaces the configured period.
std::optional<std::chrono::milliseconds> ota_poll_interval_override();

// One cycle; every failure is logged (or skipped silently) and contained here.
boost::asio::awaitable<void> ota_poll_cycle(const OtaPollPort& port, OtaPollState& state);

// The gate line, then a cycle one period after start and one period after each cycle ended,
// until aborted.
async::TaskHandle spawn_ota_poll(const boost::asio::any_io_executor& executor, OtaPollPort port,
                                 std::optional<std::chrono::milliseconds> override_period);

template <class Shared>
async::TaskHandle spawn_ota_poll(const boost::asio::any_io_executor& executor, std::shared_ptr<Shared> shared) {
  OtaPollPort port;
  port.config = [shared] { return shared->config_snapshot(); };
  port.manager = [shared] { return shared->ota_manager(); };
  return spawn_ota_poll(executor, std::move(port), ota_poll_interval_override());
}

}  // namespace brenvo::scheduler
