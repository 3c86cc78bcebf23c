// Forward-only schema migrations: the runner every store applies when it opens its SQLite
// database, and the unified migration list of brenvo.db.
//
// Stores of brenvo.db (configuration store, audit log, offline queue) pass unified_migrations();
// the telemetry store passes its first step alone (telemetry_migrations()). A database whose
// user_version is above the newest step given is refused, so versions only move forward.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/common/error.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/common/time/clock.hpp"

namespace brenvo::migrations {

// A column a step adds to a table of an earlier step. SQLite has no "ADD COLUMN IF NOT EXISTS":
// the runner adds it only where it is missing, so that a step run again changes nothing.
struct AddedColumn {
  std::string table;
  std::string column;
  std::string declaration;  // type and constraints, e.g. "TEXT"
};

// One step of a list: adding `added_column` (when given) and executing `sql` (one or more
// statements) moves the schema to `version`.
struct Migration {
  std::uint32_t version = 0;  // > 0, strictly ascending within a list
  std::string description;    // stored in schema_migrations and logged
  std::string sql;
  std::optional<AddedColumn> added_column = std::nullopt;
};

// Steps 1 to 5 of brenvo.db: the schema_migrations ledger; the append-only audit tables; the
// configuration's domain tables (devices, points, users, oem); the users' generation column; the
// devices' secret binding column.
// Every statement of steps 1 to 3 is "IF NOT EXISTS", so a step that meets its objects already in
// place changes nothing.
std::vector<Migration> unified_migrations();
// Step 1 alone, as the telemetry store applies it to telemetry.db.
std::vector<Migration> telemetry_migrations();

// Applies every step above the database's user_version, each in its own transaction together
// with its ledger row and the new user_version. Errors: ConfigError for an invalid list (before
// the database is touched); StorageError "database user_version {} is newer than supported
// version {}; forward-only migrations forbid downgrade"; StorageError "sqlite: {}" for a failed
// step (earlier steps stay committed, the failing one is rolled back). `clock` stamps applied_at.
Result<void> run_migrations(sqlite::Connection& conn, std::span<const Migration> list,
                            const clock::Clock& clock = *clock::system_clock());

// PRAGMA user_version clamped into 0..4294967295 (a negative value set by another tool is 0).
Result<std::uint32_t> read_user_version(sqlite::Connection& conn);

// The user_version the database file at `db` had when this process first ran the migrations on it
// (none: not yet run on it): what tells a database an earlier version wrote from one this process
// has just brought up to date.
std::optional<std::uint32_t> version_found(const std::filesystem::path& db);

// The StorageError "sqlite: {}" of a SQLite failure, for stores that report their own statements
// the way the runner does.
DaemonError sqlite_error(const sqlite::Failure& failure);

}  // namespace brenvo::migrations
