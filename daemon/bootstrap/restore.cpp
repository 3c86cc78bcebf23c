// Applying a staged restore at start-up: batch numbers, queued batches, the callers' parts, the
// history and the audit entries carried over, then the swap.
#include "daemon/bootstrap/restore.hpp"

#include <fmt/format.h>

#include <fstream>
#include <tuple>

#include "daemon/audit/audit.hpp"
#include "daemon/common/file/atomic_file.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/bootstrap/log_target.hpp"
#include "daemon/config_store/store.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/migrations/restore.hpp"
#include "daemon/offline_queue/queue.hpp"
#include "daemon/telemetry_store/carry.hpp"
#include "daemon/telemetry_store/key_file.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"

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

// Where the restored files stood before anything was carried into them, kept in the staged folder
// from the first attempt on: a start cut short after a carry counts, at the next attempt, what the
// restored files hold beyond the backup, not only what that attempt adds.
constexpr std::string_view kCarryBaselineFile = "carry.baseline";

struct CarryBaseline {
  std::int64_t queue_seq = 0;       // the restored queue's rows lie at or below it
  std::int64_t queue_rows = 0;      // and were this many
  std::int64_t history_seq = 0;     // the restored history's rows lie at or below it
};

Result<std::int64_t> scalar(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto step = stmt->step();
  if (!step) return std::unexpected(step.error());
  return *step == sqlite::Step::Row ? stmt->column_i64(0) : 0;
}

// The restored queue's rows: the highest seq it holds, stores or acknowledged, and how many rows.
Result<std::pair<std::int64_t, std::int64_t>> queue_extent(const fs::path& db) {
  auto conn = sqlite::Connection::open(db.string(), {.create = false});
  if (!conn) return std::unexpected(conn.error());
  auto tables = scalar(*conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('queue', 'queue_meta')");
  if (!tables) return std::unexpected(tables.error());
  if (*tables != 2) return std::pair<std::int64_t, std::int64_t>{0, 0};
  auto highest = scalar(*conn,
                        "SELECT max(COALESCE((SELECT MAX(seq) FROM queue), 0), "
                        "COALESCE((SELECT CAST(v AS INTEGER) FROM queue_meta WHERE k = 'last_seq'), 0), "
                        "COALESCE((SELECT CAST(v AS INTEGER) FROM queue_meta WHERE k = 'ack_seq'), 0))");
  if (!highest) return std::unexpected(highest.error());
  auto rows = scalar(*conn, "SELECT COUNT(*) FROM queue");
  if (!rows) return std::unexpected(rows.error());
  return std::pair{*highest, *rows};
}

Result<std::int64_t> queue_rows_at_or_below(const fs::path& db, std::int64_t seq) {
  auto conn = sqlite::Connection::open(db.string(), {.create = false});
  if (!conn) return std::unexpected(conn.error());
  auto table = scalar(*conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'queue'");
  if (!table || *table == 0) return table;
  auto stmt = conn->prepare("SELECT COUNT(*) FROM queue WHERE seq <= ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(seq); !r) return std::unexpected(r.error());
  auto step = stmt->step();
  if (!step) return std::unexpected(step.error());
  return stmt->column_i64(0);
}

// The baseline of the first attempt, or this one's, written before anything is carried.
Result<CarryBaseline> carry_baseline(const fs::path& folder) {
  const fs::path file = folder / kCarryBaselineFile;
  std::ifstream in(file);
  CarryBaseline kept;
  if (in >> kept.queue_seq >> kept.queue_rows >> kept.history_seq) return kept;
  CarryBaseline now;
  auto queue = queue_extent(folder / config_store::kDatabaseFileName);
  if (!queue) return std::unexpected(queue.error());
  std::tie(now.queue_seq, now.queue_rows) = *queue;
  std::error_code ec;
  if (fs::exists(folder / telemetry_store::kDbFileName, ec)) {
    auto newest = telemetry_store::newest_seq(folder / telemetry_store::kDbFileName);
    if (!newest) return std::unexpected(newest.error());
    now.history_seq = *newest;
  }
  auto written = file::write_atomically(file, fmt::format("{} {} {}\n", now.queue_seq, now.queue_rows, now.history_seq));
  if (!written) return std::unexpected(written.error());
  return now;
}

// The history recorded since the backup, into the restored telemetry.db when the set holds one
// (else the current history stays where it is). Rows that cannot be carried are counted, and a
// current history whose key cannot be read is counted whole.
Result<telemetry_store::HistoryCarry> carry_recorded_history(const fs::path& folder, const fs::path& data_dir,
                                                             const CarryBaseline& baseline) {
  const fs::path restored = folder / telemetry_store::kDbFileName;
  const fs::path current = data_dir / telemetry_store::kDbFileName;
  std::error_code ec;
  if (!fs::exists(restored, ec) || !fs::exists(current, ec)) return telemetry_store::HistoryCarry{};
  auto restored_key = telemetry_store::read_key_file(folder / telemetry_store::kKeyFileName);
  if (!restored_key) return std::unexpected(restored_key.error());
  auto current_key = telemetry_store::read_key_file(data_dir / telemetry_store::kKeyFileName);
  auto current_config = config_store::load_read_only(data_dir / config_store::kDatabaseFileName);
  // A restored configuration that does not load fails the start, which puts the current files
  // back: until then its history is sealed under the id the current one names.
  auto restored_config = config_store::load_read_only(folder / config_store::kDatabaseFileName);
  if (!restored_config && current_config) restored_config = *current_config;
  if (!current_key || !current_config) {
    auto lost = telemetry_store::rows_above(current, baseline.history_seq);
    if (!lost) return std::unexpected(lost.error());
    BRENVO_LOG_ERROR(kTarget)
        .field("rows", *lost)
        .field("error", !current_key ? current_key.error() : current_config.error())
        .msg("restore: [ERROR] the current history cannot be opened; what it recorded since the backup is not carried");
    return telemetry_store::HistoryCarry{0, *lost};
  }
  return telemetry_store::carry_history({restored, *restored_key, restored_config->gateway.gateway_id},
                                        {current, *current_key, current_config->gateway.gateway_id},
                                        baseline.history_seq, clock::wall_ns());
}

// What the current files hold that the restored ones must not lose: the batch numbers its
// outlets published, the batches still waiting for their broker (and none the broker has since
// acknowledged), what the callers carry, the history recorded since the backup, and the audit
// entries since the backup.
// The restored configuration judged against the one in force, before anything is carried: a
// restore brings back nothing its sections' own routes would refuse now (a TLS file removed since
// the backup, say). Without both configurations there is nothing to compare; a restored one that
// does not load fails the start later, which puts the current files back.
Result<void> check_restored_config(const fs::path& restored, const fs::path& current, const RestoreConfigCheck& check) {
  if (!check) return {};
  auto in_force = config_store::load_read_only(current);
  auto brought = config_store::load_read_only(restored);
  if (!in_force || !brought) return {};
  if (auto checked = check(*brought, *in_force); !checked) {
    BRENVO_LOG_ERROR(kTarget)
        .field("error", checked.error().message())
        .msg("restore: [ERROR] the restored configuration holds what its sections refuse; the restore is not applied");
    return checked;
  }
  return {};
}

// The records the last stop kept for brenvo.db's lock (audit.kept) were made before anything of
// this start: written into the current log first, they are carried with its other entries since
// the backup, ahead of the restore's own record. Should they not be written now (their file fails
// its check, another program holds the lock), the start's own log takes them as at any start.
void adopt_kept_records(const fs::path& current) {
  std::error_code ec;
  const fs::path kept = current.parent_path() / audit::kKeptRecordsFile;
  if (!fs::exists(kept, ec)) return;
  auto log = audit::AuditLog::open(current, audit::deployment_secret());
  if (!log) {
    BRENVO_LOG_WARN(kTarget)
        .field("error", log.error())
        .msg("restore: [WARN] the audit records the last stop kept are written after the restore's record");
    return;
  }
  (*log)->adopt_kept(kept);
}

Result<void> carry_into_staged(const fs::path& folder, const fs::path& data_dir,
                               const std::vector<RestoreCarry>& carries, const RestoreConfigCheck& check) {
  const fs::path current = data_dir / config_store::kDatabaseFileName;
  const fs::path restored = folder / config_store::kDatabaseFileName;
  std::error_code ec;
  if (!fs::exists(current, ec)) return {};
  if (auto checked = check_restored_config(restored, current, check); !checked) return checked;
  auto baseline = carry_baseline(folder);
  if (!baseline) return std::unexpected(baseline.error());
  auto raised = offline_queue::carry_batch_numbers(restored, current);
  if (!raised) return std::unexpected(raised.error());
  if (auto dropped = offline_queue::drop_delivered_batches(restored, current); !dropped) {
    return std::unexpected(dropped.error());
  }
  if (auto queued = offline_queue::carry_queued_batches(restored, current); !queued) {
    return std::unexpected(queued.error());
  }
  std::string clauses;
  for (const RestoreCarry& carry : carries) {
    auto clause = carry(restored, current);
    if (!clause) return std::unexpected(clause.error());
    if (!clause->empty()) clauses += "; " + *clause;
  }
  auto history = carry_recorded_history(folder, data_dir, *baseline);
  if (!history) return std::unexpected(history.error());

  // Counted against the baseline: what the restored files hold beyond the backup.
  auto queue_after = queue_extent(restored);
  if (!queue_after) return std::unexpected(queue_after.error());
  auto kept_rows = queue_rows_at_or_below(restored, baseline->queue_seq);
  if (!kept_rows) return std::unexpected(kept_rows.error());
  const std::int64_t carried_batches = queue_after->second - *kept_rows;
  const std::int64_t delivered = baseline->queue_rows - *kept_rows;
  std::uint64_t history_rows = 0;
  if (fs::exists(folder / telemetry_store::kDbFileName, ec)) {
    auto above = telemetry_store::rows_above(folder / telemetry_store::kDbFileName, baseline->history_seq);
    if (!above) return std::unexpected(above.error());
    history_rows = *above;
  }
  std::string counted;
  if (history_rows != 0 || history->dropped != 0) {
    counted += fmt::format("; {} history rows recorded since the backup carried over", history_rows);
    if (history->dropped != 0) counted += fmt::format(", {} could not be carried and are lost", history->dropped);
  }
  if (carried_batches != 0) counted += fmt::format("; {} queued batches not yet delivered carried over", carried_batches);
  if (delivered != 0) {
    counted += fmt::format("; {} batches queued at the backup and delivered since removed from the queue", delivered);
  }
  clauses = counted + clauses;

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
  adopt_kept_records(current);
  auto carried = audit::carry_over(restored, current, audit::deployment_secret(), record);
  if (!carried) {
    return std::unexpected(DaemonError::storage(
        fmt::format("the audit entries since the backup cannot be carried over: {}", carried.error().to_string())));
  }
  BRENVO_LOG_INFO(kTarget)
      .field("outlets_raised", *raised)
      .field("batches_carried", carried_batches)
      .field("batches_delivered_removed", delivered)
      .field("history_carried", history_rows)
      .field("history_dropped", history->dropped)
      .field("audit_carried", carried->carried)
      .field("audit_unverified", carried->unverified)
      .field("carried", clauses.empty() ? std::string() : clauses.substr(2))
      .msg("restore: what the current files gained since the backup carried into the staged ones");
  if (history->dropped != 0) {
    BRENVO_LOG_ERROR(kTarget)
        .field("rows", history->dropped)
        .msg("restore: [ERROR] history rows recorded since the backup could not be carried and are lost");
  }
  if (carried->unverified != 0) {
    BRENVO_LOG_ERROR(kTarget)
        .field("entries", carried->unverified)
        .msg("restore: [ERROR] audit entries that fail verification in the current log were not carried over");
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> apply_staged_restore(const fs::path& data_dir, std::vector<RestoreCarry> carries,
                                                      RestoreConfigCheck check) {
  return migrations::apply_staged_restore(data_dir, [&data_dir, &carries, &check](const fs::path& folder) {
    return carry_into_staged(folder, data_dir, carries, check);
  });
}

}  // namespace brenvo::bootstrap
