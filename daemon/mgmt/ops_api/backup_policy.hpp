// The backup policy routes and the configuration-file backups: the manual backup, the periodic
// backup task and the retention that follows every copy.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "daemon/common/async/task.hpp"
#include "daemon/mgmt/http.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::ops_api {

// A JSON string of digits (trimmed, optional "+") or a non-negative integer number below 2^32;
// otherwise the 400 validation_failed reply to send.
std::expected<std::uint32_t, mgmt::Response> parse_u32_field(const nlohmann::json& value);

// A finished copy of the configuration file.
struct BackupCopy {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};
// Copies the configuration file to its next free backup name, created exclusively, owner-only and
// flushed to disk; a partial copy is removed. The operating system's error text on failure.
std::expected<BackupCopy, std::string> copy_config_file(const std::filesystem::path& config_path);

boost::asio::awaitable<mgmt::Response> get_backup_policy(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> put_backup_policy(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> manual_backup(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

// Starts the periodic backup (a 30 s tick, or half of BRENVO_BACKUP_MINUTE_MS; the first backup one
// interval after the start). The task ends when the handle is dropped.
async::TaskHandle spawn_periodic_backup(std::shared_ptr<mgmt::MgmtState> state,
                                        const boost::asio::any_io_executor& executor);
boost::asio::awaitable<void> periodic_backup_task(std::shared_ptr<mgmt::MgmtState> state);

}  // namespace brenvo::ops_api
