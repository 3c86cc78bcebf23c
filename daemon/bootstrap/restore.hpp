// The restore staged by the last run, applied at start-up before any store opens a file of the
// data directory, with what the current databases gained since the backup carried over.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "daemon/common/error.hpp"
#include "daemon/config/model.hpp"

namespace brenvo::bootstrap {

// A further part of the current brenvo.db that the restored one takes over before the swap (the
// control ledger's keys, the accounts' generations): it changes the restored file, reads the
// current one, and returns what it carried as a clause of the restore's audit record ("" for
// nothing), or the error that refuses the restore.
using RestoreCarry = std::function<Result<std::string>(const std::filesystem::path& restored_db,
                                                       const std::filesystem::path& current_db)>;

// The check the configuration a restore brings passes before anything is carried or swapped: what
// it changes against the configuration in force, judged as each section's own routes judge it. An
// error refuses the restore, which stays unapplied.
using RestoreConfigCheck =
    std::function<Result<void>(const config::GatewayConfig& restored, const config::GatewayConfig& in_force)>;

// Swaps a staged restore in (migrations::apply_staged_restore). Before the swap, while the current
// files are in place, the staged brenvo.db takes each outlet's batch number from the current one
// where that is higher, drops the batches it held at the backup that were delivered since, takes
// the batches still waiting in the current offline queue and what `carries` carry; a staged
// telemetry.db takes the history rows recorded since the backup (a row that cannot be carried is
// counted and logged); and the audit entries written since the backup are chained after the
// restored ones, with a record of the restore that counts what the restored files hold beyond the
// backup. A set where any of these cannot be done, or whose configuration `check` refuses, is
// refused and stays unapplied. Returns the names swapped in.
Result<std::vector<std::string>> apply_staged_restore(const std::filesystem::path& data_dir,
                                                      std::vector<RestoreCarry> carries = {},
                                                      RestoreConfigCheck check = {});

}  // namespace brenvo::bootstrap
