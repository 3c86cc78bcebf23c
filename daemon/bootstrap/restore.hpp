// The restore staged by the last run, applied at start-up before any store opens a file of the
// data directory, with what the current databases gained since the backup carried over.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/common/error.hpp"

namespace brenvo::bootstrap {

// Swaps a staged restore in (migrations::apply_staged_restore). Before the swap, while the current
// files are in place, the staged brenvo.db takes each outlet's batch number from the current one
// where that is higher, and the audit entries written since the backup, chained after its own,
// with a record of the restore; a set where either cannot be done is refused and stays unapplied.
// Returns the names swapped in.
Result<std::vector<std::string>> apply_staged_restore(const std::filesystem::path& data_dir);

}  // namespace brenvo::bootstrap
