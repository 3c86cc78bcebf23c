// Applying a staged restore at start-up: batch numbers, queued batches, the callers' parts and the
// audit entries carried over, then the swap.
#include "daemon/bootstrap/restore.hpp"

#include <fmt/format.h>

#include "daemon/audit/audit.hpp"
#include "daemon/bootstrap/log_target.hpp"
#include "daemon/config_store/store.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/migrations/restore.hpp"
#include "daemon/offline_queue/queue.hpp"

namespace brenvo::bootstrap {

namespace {

namespace fs = std::filesystem;

std::string staged_names(const fs::path& folder) {
  std::string names;
  for (const migrations::RestoreFile& file : migrations::restore_files()) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder / file.name, ec))) continue;
    names += (names.empty() ? "" : ", ") + std::string(file.name);
  }
  return names;
}

// What the current brenvo.db holds that the restored one must not lose: the batch numbers its
// outlets published, the batches still waiting for their broker, what the callers carry, and its
// audit entries since the backup.
Result<void> carry_into_staged(const fs::path& folder, const fs::path& data_dir,
                               const std::vector<RestoreCarry>& carries) {
  const fs::path current = data_dir / config_store::kDatabaseFileName;
  const fs::path restored = folder / config_store::kDatabaseFileName;
  std::error_code ec;
  if (!fs::exists(current, ec)) return {};
  auto raised = offline_queue::carry_batch_numbers(restored, current);
  if (!raised) return std::unexpected(raised.error());
  auto queued = offline_queue::carry_queued_batches(restored, current);
  if (!queued) return std::unexpected(queued.error());
  std::string clauses;
  if (*queued != 0) clauses += fmt::format("; {} queued batches not yet delivered carried over", *queued);
  for (const RestoreCarry& carry : carries) {
    auto clause = carry(restored, current);
    if (!clause) return std::unexpected(clause.error());
    if (!clause->empty()) clauses += "; " + *clause;
  }
  const std::string files = staged_names(folder);
  auto record = [&](const audit::CarryReport& report) {
    std::string text = fmt::format("system restore applied at start ({}); {} audit entries written since the backup "
                                   "carried over",
                                   files, report.carried);
    if (report.unverified != 0) {
      text += fmt::format("; {} later entries failed verification in the replaced log and were not carried",
                          report.unverified);
    }
    return text + clauses;
  };
  auto carried = audit::carry_over(restored, current, audit::deployment_secret(), record);
  if (!carried) {
    return std::unexpected(DaemonError::storage(
        fmt::format("the audit entries since the backup cannot be carried over: {}", carried.error().to_string())));
  }
  BRENVO_LOG_INFO(kTarget)
      .field("outlets_raised", *raised)
      .field("batches_carried", *queued)
      .field("audit_carried", carried->carried)
      .field("audit_unverified", carried->unverified)
      .field("carried", clauses.empty() ? std::string() : clauses.substr(2))
      .msg("restore: batch numbers and audit entries of the current database carried into the staged one");
  if (carried->unverified != 0) {
    BRENVO_LOG_ERROR(kTarget)
        .field("entries", carried->unverified)
        .msg("restore: [ERROR] audit entries that fail verification in the current log were not carried over");
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> apply_staged_restore(const fs::path& data_dir, std::vector<RestoreCarry> carries) {
  return migrations::apply_staged_restore(data_dir, [&data_dir, &carries](const fs::path& folder) {
    return carry_into_staged(folder, data_dir, carries);
  });
}

}  // namespace brenvo::bootstrap
