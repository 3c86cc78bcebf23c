// One-time import of the legacy control.db, audit.db and queue.db files into brenvo.db. A file is
// set aside under a .bak name once each of its tables was copied or can never be copied; a file
// that could not be read for a passing reason (busy, locked, I/O) stays for the next start, and
// brenvo.db remembers (table legacy_import) which of its tables were copied already.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/common/error.hpp"

namespace brenvo::config_store {

struct LegacyImportOptions {
  // How long each statement waits for another connection's lock.
  std::chrono::milliseconds busy_timeout{5000};
  // Runs before each table of a legacy file is handled (tests take locks here).
  std::function<void(std::string_view table)> before_table = {};
};

// Copies the tables of the legacy files in `dir` into the empty tables of the same names in
// `target` (which their owners created). Returns "{file}:{table}" for each table copied, in order.
// Fails only when `target` cannot be opened ("migrate_legacy: open target: {}"); everything else
// is logged and skipped.
Result<std::vector<std::string>> migrate_legacy(const std::filesystem::path& dir,
                                                const std::filesystem::path& target,
                                                const LegacyImportOptions& options = {});

}  // namespace brenvo::config_store
