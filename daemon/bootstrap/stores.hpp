// The stores the start-up opens around the configuration database: the legacy import, the offline
// queue for the north runtime with its shutdown flush, and the audit log mount.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/bootstrap/hooks.hpp"
#include "daemon/common/error.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/config/model.hpp"

namespace brenvo::audit {
class AuditLog;
}
namespace brenvo::offline_queue {
class OfflineQueue;
}

namespace brenvo::bootstrap {

class DaemonShared;

// Imports the legacy control.db, audit.db and queue.db of `data_dir` into `db_path`. Run right
// after the configuration is loaded and before any other store opens the file: the queue's
// sequence numbers and the audit chain's metadata are read from what the import leaves. Creates
// the tables of the queue and of the control ledger first, since the import copies only into
// existing tables. Logs the copied tables; fails only when the database cannot be opened.
Result<std::vector<std::string>> import_legacy_databases(const std::filesystem::path& data_dir,
                                                         const std::filesystem::path& db_path);

// What the north runtime needs besides the configuration. The backpressure audit sink joins it
// with the backpressure events it receives.
struct NorthRuntimeDeps {
  std::shared_ptr<const clock::Clock> clock;
  std::shared_ptr<offline_queue::OfflineQueue> queue;
  std::chrono::milliseconds spill_tick{200};
};

struct OpenedOfflineQueue {
  std::shared_ptr<offline_queue::OfflineQueue> queue;
  NorthRuntimeDeps deps;
};

// Nothing when no outlet is configured; otherwise the queue in `db_path` (the brenvo.db the
// configuration was loaded from) for the configuration's gateway id.
Result<std::optional<OpenedOfflineQueue>> open_offline_queue(const config::GatewayConfig& config,
                                                             const std::filesystem::path& db_path);

// Moves the queue's memory tier to its database on the blocking pool and logs the outcome; a
// failure only when `failing` (shared by the tries of one stop) is not set yet, and sets it.
boost::asio::awaitable<void> flush_offline_queue_at_shutdown(
    std::shared_ptr<offline_queue::OfflineQueue> queue, std::shared_ptr<bool> failing = nullptr);
// A hook whose every call runs flush_offline_queue_at_shutdown over the queue, the failure said
// once across its calls.
Hook offline_queue_flush_hook(std::shared_ptr<offline_queue::OfflineQueue> queue);

// The audit log's database: brenvo.db in the data directory (created when missing), else beside
// the configuration file.
std::filesystem::path audit_db_path(const std::filesystem::path& config_path,
                                    const std::optional<std::filesystem::path>& data_dir);

// Mounts the audit log into the shared state: keeps one already mounted, else the injected one,
// else opens it with the deployment secret. A failure is logged; start-up goes on without it.
void mount_audit_log(DaemonShared& shared, const std::filesystem::path& config_path,
                     const std::optional<std::filesystem::path>& data_dir,
                     std::shared_ptr<audit::AuditLog> injected);

}  // namespace brenvo::bootstrap
