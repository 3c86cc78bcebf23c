// The control ledger on its own connection to brenvo.db.
#include "daemon/control/writes/ledger.hpp"

#include <fmt/format.h>

#include "daemon/common/sqlite/open_store.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/migrations/tables.hpp"

namespace brenvo::ctrl {

namespace {

constexpr std::string_view kClaimSql =
    "INSERT OR IGNORE INTO control_batch (idempotency_key, actor, submitted_at_ns, status, detail, reason, "
    "request_hash) VALUES (?1, ?2, ?3, 'claimed', '', ?4, ?5)";
constexpr std::string_view kFinishSql = "UPDATE control_batch SET status = ?2, detail = ?3 WHERE idempotency_key = ?1";
constexpr std::string_view kInsertCommandSql =
    "INSERT INTO control_command (idempotency_key, device_id, point_id, address, op, delivered, reason, outcome, "
    "value) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kLoadSql =
    "SELECT status, detail, actor, submitted_at_ns, COALESCE(reason, ''), COALESCE(request_hash, '') FROM control_batch "
    "WHERE idempotency_key = ?1";
// rowid keeps the insertion order of finish, the natural order of a batch's commands.
constexpr std::string_view kCommandsSql =
    "SELECT device_id, point_id, address, op, delivered, reason, outcome, value FROM control_command WHERE "
    "idempotency_key = ?1 ORDER BY rowid";
// Every batch that wrote or may have written: accepted, unconfirmed, still claimed (being written,
// or interrupted), and a failed one with a command written before its failure.
constexpr std::string_view kHistorySql =
    "SELECT idempotency_key, submitted_at_ns, actor, COALESCE(reason, '') FROM control_batch b "
    "WHERE status IN ('accepted', 'unconfirmed', 'claimed') OR EXISTS (SELECT 1 FROM control_command c "
    "WHERE c.idempotency_key = b.idempotency_key AND (c.delivered = 1 OR c.outcome = 'unconfirmed')) "
    "ORDER BY submitted_at_ns DESC LIMIT ?1";

std::unexpected<DaemonError> storage(std::string_view what, const DaemonError& e) {
  return std::unexpected(DaemonError::storage(fmt::format("control ledger {}: {}", what, e.message())));
}

std::optional<std::string> reason_of(std::string_view stored) {
  const std::string_view trimmed = text::trim(stored);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::uint64_t stored_time(std::int64_t ns) { return ns < 0 ? 0 : static_cast<std::uint64_t>(ns); }

// Adds a text column that tables made by earlier builds lack; their rows read ''.
Result<void> add_ledger_column(sqlite::Connection& conn, std::string_view table, std::string_view column) {
  bool present = false;
  if (auto stmt = conn.prepare(fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = '{}'", table, column))) {
    if (auto step = stmt->step(); step && *step == sqlite::Step::Row) present = stmt->column_i64(0) > 0;
  }
  if (present) return {};
  if (auto r = conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} TEXT NOT NULL DEFAULT ''", table, column)); !r) {
    return storage(fmt::format("migrate {}", column), r.error());
  }
  return {};
}

Result<void> add_ledger_columns(sqlite::Connection& conn) {
  if (auto r = add_ledger_column(conn, "control_batch", "reason"); !r) return r;
  // The commands a key was claimed for, so that the key sent again with other commands is refused
  // rather than answered with the first batch's outcome.
  if (auto r = add_ledger_column(conn, "control_batch", "request_hash"); !r) return r;
  // What became of each command. Rows made before it was kept have '': a failed batch then kept
  // only the commands written (delivered 1) and the one left unanswered (delivered 0).
  if (auto r = add_ledger_column(conn, "control_command", "outcome"); !r) return r;
  // The value each command wrote (JSON text), so that the history says what was written.
  return add_ledger_column(conn, "control_command", "value");
}

}  // namespace

Result<std::shared_ptr<ControlLedger>> ControlLedger::open(const std::filesystem::path& path) {
  // Shared with the offline queue's and the audit log's writers: wait for their lock, never fail
  // a claim with "database is locked". The folder is the data directory, made at start-up.
  auto conn = sqlite::open_store(path, migrations::kCreateControlTables,
                                 {.create_dir = {}, .open = "control ledger open", .busy_timeout = {},
                                  .schema = "control ledger migrate"},
                                 kLedgerBusyTimeout);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto r = add_ledger_columns(*conn); !r) return std::unexpected(r.error());
  return std::make_shared<ControlLedger>(Token{}, std::move(*conn));
}

ControlLedger::ControlLedger(Token, sqlite::Connection conn) : conn_(std::move(conn)) {}

Result<bool> ControlLedger::claim(std::string_view key, std::string_view actor, std::int64_t submitted_at_ns,
                                  const std::optional<std::string>& reason, std::string_view fingerprint) {
  // A text, never NULL: OR IGNORE would also swallow the NOT NULL violation and report the key
  // as known.
  const std::string stored_reason(reason ? text::trim(*reason) : std::string_view{});
  std::lock_guard lock(mutex_);
  const std::string stored_fingerprint(fingerprint);  // "" for none, never a NULL binding
  auto changed = conn_.execute(kClaimSql, key, actor, submitted_at_ns, stored_reason, stored_fingerprint);
  if (!changed) return storage("claim", changed.error());
  return *changed > 0;
}

Result<void> ControlLedger::finish(std::string_view key, std::string_view status, std::string_view detail,
                                   const std::vector<CommandOutcome>& commands) {
  std::lock_guard lock(mutex_);
  // IMMEDIATE takes the write lock up front (waiting out the busy timeout), so the transaction
  // cannot fail half way on a lock upgrade.
  auto tx = sqlite::Transaction::begin(conn_, sqlite::TxKind::Immediate);
  if (!tx) return storage("tx", tx.error());
  if (auto r = conn_.execute(kFinishSql, key, status, detail); !r) return storage("update", r.error());
  for (const CommandOutcome& c : commands) {
    if (auto r = conn_.execute(kInsertCommandSql, key, c.device_id, c.point_id, c.address, c.op, c.delivered, c.reason,
                               wire_name(c.state), c.value);
        !r) {
      return storage("insert cmd", r.error());
    }
  }
  if (auto r = tx->commit(); !r) return storage("commit", r.error());
  return {};
}

Result<std::vector<CommandOutcome>> ControlLedger::commands_locked(std::string_view key) {
  auto stmt = conn_.cached(kCommandsSql);
  if (!stmt) return storage("prepare", stmt.error());
  if (auto r = (*stmt)->bind_all(key); !r) return storage("query", r.error());
  std::vector<CommandOutcome> out;
  for (;;) {
    auto step = (*stmt)->step();
    if (!step) return storage(out.empty() ? "query" : "collect", step.error());
    if (*step == sqlite::Step::Done) break;
    CommandOutcome c;
    c.device_id = std::string((*stmt)->column_text(0));
    if (!(*stmt)->column_is_null(1)) c.point_id = std::string((*stmt)->column_text(1));
    c.address = std::string((*stmt)->column_text(2));
    c.op = std::string((*stmt)->column_text(3));
    c.delivered = (*stmt)->column_i64(4) != 0;
    c.reason = std::string((*stmt)->column_text(5));
    const auto state = parse_command_state((*stmt)->column_text(6));
    c.state = state ? *state : c.delivered ? CommandState::written : CommandState::unconfirmed;
    c.value = std::string((*stmt)->column_text(7));
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::optional<StoredBatch>> ControlLedger::load_locked(std::string_view key) {
  StoredBatch batch;
  {
    auto stmt = conn_.cached(kLoadSql);
    if (!stmt) return storage("load", stmt.error());
    if (auto r = (*stmt)->bind_all(key); !r) return storage("load", r.error());
    auto step = (*stmt)->step();
    if (!step) return storage("load", step.error());
    if (*step == sqlite::Step::Done) return std::optional<StoredBatch>{};
    batch.status = std::string((*stmt)->column_text(0));
    batch.detail = std::string((*stmt)->column_text(1));
    batch.record.actor = std::string((*stmt)->column_text(2));
    batch.record.submitted_at_ns = stored_time((*stmt)->column_i64(3));
    batch.record.reason = reason_of((*stmt)->column_text(4));
    batch.fingerprint = std::string((*stmt)->column_text(5));
  }
  auto commands = commands_locked(key);
  if (!commands) return std::unexpected(commands.error());
  batch.record.outcome.duplicate = true;
  batch.record.outcome.idempotency_key = std::string(key);
  batch.record.outcome.commands = std::move(*commands);
  return std::optional<StoredBatch>(std::move(batch));
}

Result<std::optional<StoredBatch>> ControlLedger::load_batch(std::string_view key) {
  std::lock_guard lock(mutex_);
  return load_locked(key);
}

Result<std::optional<BatchRecord>> ControlLedger::load(std::string_view key) {
  auto batch = load_batch(key);
  if (!batch) return std::unexpected(batch.error());
  if (!*batch || ((*batch)->status != kStatusClaimed && (*batch)->status != kStatusAccepted)) {
    return std::optional<BatchRecord>{};
  }
  return std::optional<BatchRecord>(std::move((*batch)->record));
}

Result<std::vector<ControlHistoryEntry>> ControlLedger::history(std::uint32_t limit) {
  struct Row {
    std::string key;
    std::uint64_t submitted_at_ns = 0;
    std::string actor;
    std::optional<std::string> reason;
  };
  std::lock_guard lock(mutex_);
  std::vector<Row> rows;
  {
    auto stmt = conn_.cached(kHistorySql);
    if (!stmt) return storage("prepare", stmt.error());
    if (auto r = (*stmt)->bind_all(static_cast<std::int64_t>(limit)); !r) return storage("query", r.error());
    for (;;) {
      auto step = (*stmt)->step();
      if (!step) return storage(rows.empty() ? "query" : "collect", step.error());
      if (*step == sqlite::Step::Done) break;
      rows.push_back(Row{std::string((*stmt)->column_text(0)), stored_time((*stmt)->column_i64(1)),
                         std::string((*stmt)->column_text(2)), reason_of((*stmt)->column_text(3))});
    }
  }
  std::vector<ControlHistoryEntry> out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    auto batch = load_locked(row.key);
    if (!batch) return std::unexpected(batch.error());
    if (!*batch) continue;
    ControlHistoryEntry e;
    e.idempotency_key = row.key;
    e.status = (*batch)->status;
    e.actor = std::move(row.actor);
    e.submitted_at_ns = std::to_string(row.submitted_at_ns);
    e.result = std::move((*batch)->record.outcome);
    // A row is the batch as it was written under its key; repeats of the key write nothing and
    // leave no row, so no history entry is a duplicate.
    e.result.duplicate = false;
    e.reason = std::move(row.reason);
    out.push_back(std::move(e));
  }
  return out;
}


Result<std::size_t> carry_ledger(const std::filesystem::path& restored_db, const std::filesystem::path& current_db,
                                 const std::function<Result<void>(std::size_t)>& before_commit) {
  auto current = sqlite::Connection::open(current_db.string(), {.create = false});
  if (!current) return storage("carry read", current.error());
  auto present = sqlite::table_exists(*current, "control_batch");
  if (!present) return storage("carry read", present.error());
  if (!*present) return 0;
  // The current ledger was opened by the run that wrote it: it has every column.
  auto batches = current->prepare(
      "SELECT idempotency_key, actor, submitted_at_ns, status, detail, reason, request_hash FROM control_batch "
      "ORDER BY rowid");
  if (!batches) return storage("carry read", batches.error());
  auto commands = current->prepare(kCommandsSql);
  if (!commands) return storage("carry read", commands.error());

  auto restored = sqlite::Connection::open(restored_db.string(), {.create = false});
  if (!restored) return storage("carry write", restored.error());
  if (auto r = restored->exec(migrations::kCreateControlTables); !r) return storage("carry write", r.error());
  if (auto r = add_ledger_columns(*restored); !r) return std::unexpected(r.error());
  auto tx = sqlite::Transaction::begin(*restored, sqlite::TxKind::Immediate);
  if (!tx) return storage("carry write", tx.error());
  // A key the restored ledger holds as the current one does is left alone; any other the current
  // ledger knows is later than the backup and replaces the restored row with its commands.
  auto same = restored->prepare(
      "SELECT 1 FROM control_batch WHERE idempotency_key = ?1 AND status = ?2 AND detail = ?3 AND request_hash = ?4");
  if (!same) return storage("carry read", same.error());
  std::size_t carried = 0;
  for (;;) {
    auto step = batches->step();
    if (!step) return storage("carry read", step.error());
    if (*step == sqlite::Step::Done) break;
    const std::string key(batches->column_text(0));
    const std::string status(batches->column_text(3));
    const std::string detail(batches->column_text(4));
    const std::string hash(batches->column_text(6));
    same->reset();
    if (auto r = same->bind_all(key, status, detail, hash); !r) return storage("carry read", r.error());
    auto held = same->step();
    if (!held) return storage("carry read", held.error());
    same->reset();
    if (*held == sqlite::Step::Row) continue;
    if (auto r = restored->execute("DELETE FROM control_command WHERE idempotency_key = ?1", key); !r) {
      return storage("carry write", r.error());
    }
    if (auto r = restored->execute(
            "INSERT OR REPLACE INTO control_batch (idempotency_key, actor, submitted_at_ns, status, detail, reason, "
            "request_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            key, std::string(batches->column_text(1)), batches->column_i64(2), status, detail,
            std::string(batches->column_text(5)), hash);
        !r) {
      return storage("carry write", r.error());
    }
    commands->reset();
    if (auto r = commands->bind_all(key); !r) return storage("carry read", r.error());
    for (;;) {
      auto row = commands->step();
      if (!row) return storage("carry read", row.error());
      if (*row == sqlite::Step::Done) break;
      const std::optional<std::string> point =
          commands->column_is_null(1) ? std::nullopt : std::optional<std::string>(commands->column_text(1));
      if (auto r = restored->execute(kInsertCommandSql, key, std::string(commands->column_text(0)), point,
                                     std::string(commands->column_text(2)), std::string(commands->column_text(3)),
                                     commands->column_i64(4), std::string(commands->column_text(5)),
                                     std::string(commands->column_text(6)), std::string(commands->column_text(7)));
          !r) {
        return storage("carry write", r.error());
      }
    }
    ++carried;
  }
  if (before_commit) {
    if (auto r = before_commit(carried); !r) return std::unexpected(r.error());
  }
  if (auto r = tx->commit(); !r) return storage("carry write", r.error());
  return carried;
}

}  // namespace brenvo::ctrl
