// The scheduled daily restart: once a day, at a configured local wall-clock minute, record the date,
// audit it and ask the daemon for a graceful shutdown (exit 0; the supervisor starts it again).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/task.hpp"

namespace brenvo::audit {
class AuditLog;
}
namespace brenvo::config_store {
class ConfigHandle;
class ConfigStore;
}  // namespace brenvo::config_store

namespace brenvo::scheduler {

struct RestartTime {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  bool operator==(const RestartTime&) const = default;
};

// The host's local wall-clock time, reduced to the minute.
struct LocalStamp {
  std::uint16_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
};

// "H:M" with each part an unsigned decimal (optional "+", at most 255), hour < 24, minute < 60;
// white space only around the whole text.
std::optional<RestartTime> parse_restart_time(std::string_view text);
// "2025-03-07".
std::string date_text(const LocalStamp& stamp);
// Due only within the configured minute, and only when the marker is not today's date.
bool restart_due(std::string_view at_trimmed, std::string_view marker, const LocalStamp& stamp);
// The local time now (fields clamped into their ranges).
LocalStamp local_stamp_now();

// What one check reaches in the running daemon; read afresh on every check.
struct ScheduledRestartPort {
  std::function<std::shared_ptr<config_store::ConfigHandle>()> config_handle;
  std::function<std::shared_ptr<config_store::ConfigStore>()> config_store;
  std::function<std::shared_ptr<audit::AuditLog>()> audit_log;
  // A restart, as POST /api/ops/restart asks for one: the daemon exits 70, which tells its
  // supervisor to start it again (exit 0 is a deliberate stop).
  std::function<void()> request_restart;
  std::function<LocalStamp()> now = local_stamp_now;
};

// One check: true when it saved today's marker and asked for the restart. The marker's save
// holds the configuration write lock and runs on the blocking pool, as does the audit record.
boost::asio::awaitable<bool> scheduled_restart_check(std::shared_ptr<const ScheduledRestartPort> port);

inline constexpr std::chrono::seconds kScheduledRestartPeriod{30};
// The check period: BRENVO_SCHEDULED_RESTART_TICK_MS when it is a positive number of
// milliseconds (tests), else 30 s.
std::chrono::milliseconds scheduled_restart_period();

// Checks at once and then every period until aborted.
async::TaskHandle spawn_scheduled_restart(const boost::asio::any_io_executor& executor, ScheduledRestartPort port,
                                          std::chrono::milliseconds period);

// The port over the daemon's shared state (its slots are read on every check).
template <class Shared>
ScheduledRestartPort scheduled_restart_port(std::shared_ptr<Shared> shared) {
  ScheduledRestartPort port;
  port.config_handle = [shared] { return shared->config_handle(); };
  port.config_store = [shared] { return shared->config_store(); };
  port.audit_log = [shared] { return shared->audit_log(); };
  port.request_restart = [shared] { shared->request_restart(); };
  return port;
}

template <class Shared>
async::TaskHandle spawn_scheduled_restart(const boost::asio::any_io_executor& executor, std::shared_ptr<Shared> shared) {
  return spawn_scheduled_restart(executor, scheduled_restart_port(std::move(shared)), scheduled_restart_period());
}

}  // namespace brenvo::scheduler
