// The migration runner and the unified migration list of brenvo.db.
#include "daemon/migrations/migrations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "daemon/logging/logging.hpp"
#include "daemon/migrations/log_target.hpp"

namespace brenvo::migrations {
namespace {

constexpr std::string_view kStep1 =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "  version INTEGER PRIMARY KEY,\n"
    "  description TEXT NOT NULL,\n"
    "  applied_at INTEGER NOT NULL\n"
    ");";

constexpr std::string_view kStep2 =
    "CREATE TABLE IF NOT EXISTS audit_log (\n"
    "  seq INTEGER PRIMARY KEY,\n"
    "  ts_ns INTEGER NOT NULL,\n"
    "  actor TEXT NOT NULL,\n"
    "  event TEXT NOT NULL,\n"
    "  outcome TEXT NOT NULL,\n"
    "  detail TEXT NOT NULL,\n"
    "  prev_hash TEXT NOT NULL,\n"
    "  entry_hash TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS audit_log_ts_idx ON audit_log(ts_ns);\n"
    "CREATE INDEX IF NOT EXISTS audit_log_event_idx ON audit_log(event);\n"
    "CREATE TABLE IF NOT EXISTS audit_meta (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ");\n"
    "CREATE TRIGGER IF NOT EXISTS audit_log_no_update BEFORE UPDATE ON audit_log\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'audit_log is append-only: update rejected');\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS audit_log_no_delete BEFORE DELETE ON audit_log\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'audit_log is append-only: delete rejected');\n"
    "END;";

constexpr std::string_view kStep3 =
    "CREATE TABLE IF NOT EXISTS devices (\n"
    "  device_id TEXT PRIMARY KEY,\n"
    "  name TEXT,\n"
    "  enabled INTEGER NOT NULL DEFAULT 1,\n"
    "  protocol TEXT,\n"
    "  group_id TEXT,\n"
    "  endpoint TEXT,\n"
    "  poll_interval_ms INTEGER,\n"
    "  custom_json TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS points (\n"
    "  device_id TEXT NOT NULL,\n"
    "  point_id TEXT NOT NULL,\n"
    "  protocol TEXT NOT NULL,\n"
    "  address TEXT NOT NULL,\n"
    "  endpoint TEXT,\n"
    "  frequency_ms INTEGER NOT NULL,\n"
    "  push_enabled INTEGER NOT NULL DEFAULT 1,\n"
    "  name TEXT,\n"
    "  data_type TEXT,\n"
    "  byte_order TEXT,\n"
    "  unit TEXT,\n"
    "  deadband REAL,\n"
    "  target_key TEXT,\n"
    "  point_type TEXT NOT NULL DEFAULT 'physical',\n"
    "  formula TEXT,\n"
    "  sim_enabled INTEGER NOT NULL DEFAULT 0,\n"
    "  sim_mode TEXT,\n"
    "  sim_min REAL,\n"
    "  sim_max REAL,\n"
    "  sim_dec INTEGER,\n"
    "  sim_period_ms INTEGER,\n"
    "  PRIMARY KEY (device_id, point_id)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS points_device_idx ON points(device_id);\n"
    "CREATE TABLE IF NOT EXISTS users (\n"
    "  name TEXT PRIMARY KEY,\n"
    "  password_hash TEXT NOT NULL,\n"
    "  role TEXT NOT NULL,\n"
    "  display_name TEXT,\n"
    "  status TEXT,\n"
    "  created_at_ms INTEGER,\n"
    "  last_login_at_ms INTEGER\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS oem (\n"
    "  data TEXT NOT NULL\n"
    ");";

// Every account gets a generation of its own at once, so that tokens issued from now on carry one.
constexpr std::string_view kStep4 =
    "UPDATE users SET generation = lower(hex(randomblob(16))) WHERE generation IS NULL;";

Migration step1() {
  return {1, "create schema_migrations ledger table", std::string(kStep1)};
}

// The failure behind the wrapper's last error, as the runner reports it.
DaemonError last_failure(sqlite::Connection& conn) { return sqlite_error(conn.last_error()); }

Result<void> add_column_if_missing(sqlite::Connection& conn, const AddedColumn& added) {
  bool present = false;
  {
    // Finished before the schema changes: a statement still open would hold the table.
    auto stmt = conn.prepare("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2");
    if (!stmt) return std::unexpected(last_failure(conn));
    if (!stmt->bind(1, added.table) || !stmt->bind(2, added.column)) return std::unexpected(last_failure(conn));
    auto step = stmt->step();
    if (!step) return std::unexpected(last_failure(conn));
    present = *step == sqlite::Step::Row && stmt->column_i64(0) > 0;
  }
  if (present) return {};
  if (!conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", added.table, added.column, added.declaration))) {
    return std::unexpected(last_failure(conn));
  }
  return {};
}

// IMMEDIATE takes the write lock up front, where the busy timeout applies. A step whose objects
// are in place reads the schema first; a deferred transaction would then ask for the write lock
// while another connection (a backup, a writer, an operator's shell) holds it and fail at once
// with "database is locked", failing the store's open.
Result<void> apply_step(sqlite::Connection& conn, const Migration& m, const clock::Clock& clock) {
  auto tx = sqlite::Transaction::begin(conn, sqlite::TxKind::Immediate);
  if (!tx) return std::unexpected(last_failure(conn));
  if (m.added_column) {
    if (auto added = add_column_if_missing(conn, *m.added_column); !added) return added;
  }
  if (!conn.exec(m.sql)) return std::unexpected(last_failure(conn));
  const std::int64_t applied_at = clock.now_secs();
  if (!conn.execute("INSERT OR REPLACE INTO schema_migrations(version, description, applied_at) "
                    "VALUES(?1, ?2, ?3)",
                    static_cast<std::int64_t>(m.version), m.description, applied_at)) {
    return std::unexpected(last_failure(conn));
  }
  // user_version is a signed 32-bit field: a version above 2^31-1 is stored with the same bits.
  if (!conn.exec(fmt::format("PRAGMA user_version = {}", static_cast<std::int32_t>(m.version)))) {
    return std::unexpected(last_failure(conn));
  }
  if (!tx->commit()) return std::unexpected(last_failure(conn));
  return {};
}

}  // namespace

std::vector<Migration> unified_migrations() {
  std::vector<Migration> list;
  list.push_back(step1());
  list.push_back(
      {2, "create audit_log append-only chain table and audit_meta", std::string(kStep2)});
  list.push_back({3, "create configuration domain tables (devices, points, users, oem)",
                  std::string(kStep3)});
  list.push_back({4, "add users.generation (tokens follow their account)", std::string(kStep4),
                  AddedColumn{"users", "generation", "TEXT"}});
  // NULL until the start binds the secrets an earlier version stored to the target they have then:
  // that needs the southbound side's rule for where a device is reached, which no SQL step has.
  list.push_back({5, "add devices.secret_binding (stored secrets follow their target)", std::string(),
                  AddedColumn{"devices", "secret_binding", "TEXT"}});
  return list;
}

std::vector<Migration> telemetry_migrations() { return {step1()}; }

DaemonError sqlite_error(const sqlite::Failure& failure) {
  return DaemonError::storage("sqlite: " + failure.text);
}

Result<std::uint32_t> read_user_version(sqlite::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA user_version");
  if (!stmt) return std::unexpected(last_failure(conn));
  auto s = stmt->step();
  if (!s) return std::unexpected(last_failure(conn));
  const std::int64_t v = *s == sqlite::Step::Row ? stmt->column_i64(0) : 0;
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

namespace {

// The user_version each database file had at its first migration run in this process, by path.
std::mutex g_found_mutex;
std::map<std::string, std::uint32_t, std::less<>> g_found;

std::string found_key(const std::filesystem::path& db) {
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(db, ec);
  return ec ? db.lexically_normal().string() : canonical.string();
}

}  // namespace

std::optional<std::uint32_t> version_found(const std::filesystem::path& db) {
  const std::string key = found_key(db);
  std::lock_guard lock(g_found_mutex);
  const auto it = g_found.find(key);
  if (it == g_found.end()) return std::nullopt;
  return it->second;
}

Result<void> run_migrations(sqlite::Connection& conn, std::span<const Migration> list,
                            const clock::Clock& clock) {
  std::uint32_t previous = 0;
  for (const Migration& m : list) {
    if (m.version == 0) {
      return fail(ErrorKind::ConfigError,
                  fmt::format("migration version must be > 0 (got 0: `{}`)", m.description));
    }
    if (m.version <= previous) {
      return fail(ErrorKind::ConfigError,
                  fmt::format("migration versions must be strictly ascending ({} after {})",
                              m.version, previous));
    }
    previous = m.version;
  }
  const std::uint32_t newest = list.empty() ? 0 : list.back().version;

  auto current = read_user_version(conn);
  if (!current) return std::unexpected(current.error());
  if (!conn.path().empty()) {
    const std::string key = found_key(conn.path());
    std::lock_guard lock(g_found_mutex);
    g_found.try_emplace(key, *current);
  }
  if (*current > newest) {
    return fail(ErrorKind::StorageError,
                fmt::format("database user_version {} is newer than supported version {}; "
                            "forward-only migrations forbid downgrade",
                            *current, newest));
  }

  for (const Migration& m : list) {
    if (m.version <= *current) continue;
    BRENVO_LOG_INFO(kTarget)
        .field("version", m.version)
        .field("description", m.description)
        .msg("migration: applying");
    if (auto r = apply_step(conn, m, clock); !r) return r;
    BRENVO_LOG_INFO(kTarget).field("version", m.version).msg("migration: applied");
  }
  return {};
}

}  // namespace brenvo::migrations
