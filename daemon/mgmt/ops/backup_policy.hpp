// Configuration backups and the routes that drive them. A backup is the stored configuration written
// whole (config::export_backup_json) beside the configuration path under the time-stamped backup
// names: before writes when the policy asks, on demand, periodically and before a rollback; listed
// newest first and pruned to the retention.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "daemon/common/async/task.hpp"
#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/http.hpp"
#include "daemon/mgmt/core/journal.hpp"

namespace brenvo::config {
struct BackupPieces;
}
namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::ops {

// A finished backup file.
struct BackupCopy {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// Writes `config` as the next backup of the configuration at `config_path`: under a temporary
// name, owner-only and flushed, then renamed to the next free backup name, so that a file bearing
// a backup's name is always whole. The caller holds the configuration write lock, which every
// writer of backups takes, so the name chosen is still free at the rename. The error text on
// failure; nothing is left behind. A `manual` backup (one taken on request) is named apart, and
// the retention of the automatic ones never removes it.
std::expected<BackupCopy, std::string> write_config_backup(const std::filesystem::path& config_path,
                                                           const config::GatewayConfig& config, bool manual = false);
// The same for a backup's text made by the caller (a rollback's copy, which holds more than the
// configuration).
std::expected<BackupCopy, std::string> write_backup_text(const std::filesystem::path& config_path,
                                                         std::string_view text, bool manual = false);
// The same for a backup's text in pieces (config::export_backup_pieces), written as they are.
std::expected<BackupCopy, std::string> write_backup_text(const std::filesystem::path& config_path,
                                                         const config::BackupPieces& pieces, bool manual = false);

// A backup followed by the retention (keep 0 keeps every backup); only a backup that was made
// may push an older one out.
struct BackupOutcome {
  std::expected<BackupCopy, std::string> copy;
  std::size_t pruned = 0;
};
// Off the io threads.
boost::asio::awaitable<BackupOutcome> backup_config(std::filesystem::path config_path,
                                                   std::shared_ptr<const config::GatewayConfig> config,
                                                   std::uint32_t keep, bool manual = false);

// The backup a configuration write makes of the configuration it replaces, when a configuration
// path is bound and the policy in force has `auto_before_write`. The caller holds the write lock.
// A backup that cannot be made is logged and does not stop the write. A rollback makes its own
// copy, whatever the policy, and none here.
boost::asio::awaitable<void> backup_before_write(std::shared_ptr<mgmt::MgmtState> state, mgmt::OpsAction action);
// Starts writing the backup made ahead back to the disk, if there is one, on the blocking pool,
// while the write is checked: backup_before_write, which names it only once it is flushed (and
// sees any write-back error then), seldom waits.
void flush_backup_ahead(const mgmt::MgmtState& state);

// The backups of the configuration at `config_path` that are regular files (never links), newest
// first by the backup-name order (equal times keep the listing order).
struct ListedBackup {
  std::string name;
  std::uint64_t bytes = 0;
};
std::vector<ListedBackup> list_config_backups(const std::filesystem::path& config_path);

// A JSON string of digits (trimmed, optional "+") or a non-negative integer number below 2^32;
// otherwise the 400 validation_failed reply to send.
std::expected<std::uint32_t, mgmt::Response> parse_u32_field(const nlohmann::json& value);

boost::asio::awaitable<mgmt::Response> get_backup_policy(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> put_backup_policy(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> manual_backup(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

// Makes the backup a write will make of each version committed from now on, right after its
// commit, under a name no listing shows; backup_before_write gives it its backup name. Nothing is
// made while the policy has no `auto_before_write`, and nothing is left behind once the task ends.
async::TaskHandle spawn_backup_ahead(std::shared_ptr<mgmt::MgmtState> state, const boost::asio::any_io_executor& executor);
boost::asio::awaitable<void> backup_ahead_task(std::shared_ptr<mgmt::MgmtState> state);

// Starts the periodic backup (a 30 s tick, or half of BRENVO_BACKUP_MINUTE_MS; the first backup one
// interval after the start). The task ends when the handle is dropped.
async::TaskHandle spawn_periodic_backup(std::shared_ptr<mgmt::MgmtState> state,
                                        const boost::asio::any_io_executor& executor);
boost::asio::awaitable<void> periodic_backup_task(std::shared_ptr<mgmt::MgmtState> state);

}  // namespace brenvo::mgmt::ops
