// Settings of the offline queue and its event journal.
#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/config/model.hpp"
#include "daemon/offline_queue/types.hpp"

namespace brenvo::offline_queue {

namespace {
constexpr std::string_view kQueueDbName = "brenvo.db";
constexpr std::string_view kLegacyQueueDbName = "queue.db";
constexpr std::string_view kTelemetryDbName = "telemetry.db";
}  // namespace

// Only the path and the gateway id come from the gateway settings; the limits keep the values the
// struct starts with. Nothing is checked here: OfflineQueue::open calls validate.
OfflineQueueConfig OfflineQueueConfig::from_gateway(const config::GatewayConfig& gateway) {
  OfflineQueueConfig c;
  c.db_path = gateway.gateway.data_dir / kQueueDbName;
  c.gateway_id = gateway.gateway.gateway_id;
  return c;
}

Result<void> OfflineQueueConfig::validate() const {
  const std::string name = db_path.filename().string();
  // The filename is empty when the path ends in a slash, as in `data/`. Testing UTF-8 first also
  // keeps invalid bytes out of the message formatted below.
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    return fail(ErrorKind::ConfigError, "db_path must point to a database file");
  }
  // The legacy name is still accepted, although from_gateway only ever builds the current one.
  if (name != kQueueDbName && name != kLegacyQueueDbName) {
    return fail(ErrorKind::ConfigError,
                fmt::format("queue db file must be named `{}` (got `{}`; `{}` belongs to task 18 "
                            "and must not be shared)",
                            kQueueDbName, name, kTelemetryDbName));
  }
  if (text::is_blank(gateway_id))
    return fail(ErrorKind::ConfigError, "gateway_id must not be empty");
  if (max_mem_rows == 0) return fail(ErrorKind::ConfigError, "max_mem_rows must be greater than 0");
  if (mem_high_water_rows == 0) {
    return fail(ErrorKind::ConfigError, "mem_high_water_rows must be greater than 0");
  }
  if (max_mem_bytes == 0)
    return fail(ErrorKind::ConfigError, "max_mem_bytes must be greater than 0");
  if (max_db_bytes == 0) return fail(ErrorKind::ConfigError, "max_db_bytes must be greater than 0");
  // Negative spans are refused along with zero.
  if (retention_ns <= 0) return fail(ErrorKind::ConfigError, "retention_ns must be greater than 0");
  return {};
}

// Keeps the newest kMaxEvents events: the new one goes in at the back, then the oldest are dropped
// from the front.
void OfflineQueueStats::update(QueueEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  while (events_.size() > kMaxEvents) events_.pop_front();
}

// Returns a copy made under the lock, oldest first, so the caller can read it while update goes
// on.
std::vector<QueueEvent> OfflineQueueStats::events() const {
  std::lock_guard lock(mutex_);
  return {events_.begin(), events_.end()};
}

}  // namespace brenvo::offline_queue
