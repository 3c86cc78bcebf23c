// Whole-database backups of the gateway (brenvo.db and telemetry.db with the key files beside them)
// in numbered folders under the data directory, their listing, and a checked restore staged for the
// next start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/error.hpp"
#include "daemon/mgmt/core/auth_login.hpp"
#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::system {

// A backup folder name: an optional "+" and decimal digits of a value that fits in 64 bits.
std::optional<std::uint64_t> parse_backup_id(std::string_view name);

// A consistent copy of the live database at `source` (checkpointed, then copied through SQLite's
// online backup, so writers on other connections cannot tear it) replacing `destination`.
Result<void> copy_database(const std::filesystem::path& source, const std::filesystem::path& destination);

// Before a restored brenvo.db (`restored_db`) replaces the current one: each account of the
// restored database takes the generation of its account in the current one while its power is the
// same, else a new one (auth_login::carry_generations), so that no token ended since the backup
// works again. Returns the accounts the restore changes.
Result<std::vector<auth_login::AccountChange>> carry_account_generations(const std::filesystem::path& restored_db,
                                                                         const std::filesystem::path& current_db);

boost::asio::awaitable<mgmt::Response> list_backups(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> create_backup(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> restore_backup(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::system
