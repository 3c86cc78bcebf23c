// The configuration database brenvo.db: opening and migrating it, loading the whole
// configuration, and writing it back whole or in the narrower ways some callers need.
//
// One connection behind a mutex held for each whole operation; calls block the calling thread for
// their SQLite work (up to the busy timeout of 5000 ms while another connection writes). Other
// stores of brenvo.db hold connections of their own; SQLite's file locking arbitrates.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "daemon/common/error.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/config/model.hpp"
#include "daemon/config_store/sections.hpp"

namespace brenvo::config_store {

inline constexpr std::string_view kDatabaseFileName = "brenvo.db";

// Creates every missing directory of `dir`, owner-only: they will hold configuration and keys.
Result<void> make_data_dirs(const std::filesystem::path& dir);

class ConfigStore {
public:
  // Creates the missing directories above `path` (owner-only) and the database file (0600), sets
  // WAL and a busy timeout of 5000 ms, applies the unified migrations and creates the `config` and
  // `config_meta` tables.
  static Result<std::shared_ptr<ConfigStore>> open(const std::filesystem::path& path);
  // Opens an existing database for reading only: no migration, no table made, nothing written, so
  // it may look at the database a running daemon holds. Every save (and a load that would move
  // legacy section rows) fails.
  static Result<std::shared_ptr<ConfigStore>> open_read_only(const std::filesystem::path& path);

  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // The path given to open, unchanged.
  const std::filesystem::path& path() const { return path_; }

  // The stored configuration; none for an empty database (no section row and empty tables).
  // Moves legacy section rows (devices, points, mgmt_auth) into their tables on the way. Any row
  // or table that cannot be read fails the load, so that a caller never saves defaults over it.
  Result<std::optional<config::GatewayConfig>> load();

  // Work that must commit with a save or not at all (the audit record of the change), run inside
  // the save's transaction on the store's connection.
  using WithinSave = std::function<Result<void>(sqlite::Connection&)>;

  // The section rows and the oem, devices, points and users tables, in one transaction, with
  // `within` run last in it: an error of `within` fails the save and nothing is stored.
  Result<void> save_all(const config::GatewayConfig& config, const WithinSave& within = {});
  // As save_all, writing only the rows that differ from what this store knows the database holds
  // (what it last saved through here, or was told by adopt); every row when it knows nothing. The
  // same rows end up stored either way. `config` is then what the database holds.
  Result<void> save(std::shared_ptr<const config::GatewayConfig> config, const WithinSave& within = {});
  // The database holds exactly `config` (just loaded or saved whole, say by open_and_load): the
  // next save compares against it.
  void adopt(std::shared_ptr<const config::GatewayConfig> config);
  // As save_all, unless the database holds exactly `config` already (the section rows save_all
  // would write and no other, tables equal to it): then nothing is written, so that a start with
  // nothing to change needs no free disk space. Whether it wrote.
  Result<bool> save_all_if_changed(const config::GatewayConfig& config);
  // The section rows only, in one transaction.
  Result<void> save_sections(const config::GatewayConfig& config);
  // One account, replacing the row of the same name, in one transaction.
  Result<void> upsert_user(const config::MgmtAuthUser& user);

  // PRAGMA wal_checkpoint(TRUNCATE). True when the main file now holds everything committed;
  // false when readers or writers of other connections kept it from completing, in which case
  // the file alone is stale and a copy must go through backup_to.
  Result<bool> checkpoint();
  // A consistent copy of the live database into a new file (never overwritten) through SQLite's
  // online backup.
  Result<void> backup_to(const std::filesystem::path& dest);

private:
  ConfigStore(std::filesystem::path path, sqlite::Connection conn)
      : path_(std::move(path)), conn_(std::move(conn)) {}

  class Lock;
  // What the database holds as this store last wrote it (or was told).
  struct Held {
    std::shared_ptr<const config::GatewayConfig> config;
    std::vector<SectionRow> sections;  // as written; empty: not known (save_sections wrote others)
    bool users = true;                 // false once upsert_user wrote a row of its own
    bool points_unique = false;        // its points' keys were found each given once
  };

  Result<void> save_section_rows(const config::GatewayConfig& config);
  Result<void> save_all_locked(const config::GatewayConfig& config, const WithinSave& within = {});
  // The rows of `config` that differ from `held` (all of them without it), and `within`, in one
  // transaction; the section rows written.
  struct Written {
    std::vector<SectionRow> sections;
    bool points_unique = false;  // as Held
  };
  Result<Written> write_locked(const config::GatewayConfig& config, const Held* held,
                                               const WithinSave& within);
  Result<bool> holds_locked(const config::GatewayConfig& config);
  Result<bool> move_legacy_rows(const std::vector<SectionRow>& rows,
                                config::GatewayConfig& config);

  const std::filesystem::path path_;
  std::mutex mutex_;
  bool poisoned_ = false;  // an operation ended by an exception while holding the mutex
  sqlite::Connection conn_;
  // None: not known (nothing saved through save or adopted yet, a whole save or a load since, or a
  // failed save). Shared with the configuration in force, so it costs no copy of its own.
  std::optional<Held> held_;
};

struct LoadedConfig {
  std::shared_ptr<ConfigStore> store;
  config::GatewayConfig config;
};

// A change of the stored configuration that needs more than the store knows (where a device is
// reached, for the binding of its secrets), made once where a start loads it.
using LoadMigration = std::function<void(config::GatewayConfig&)>;

// Opens the store, loads the configuration (the defaults for an empty database), applies the
// environment overrides and `migrate`, and saves the result whole when the database does not hold
// exactly it already. Each call opens a store of its own.
Result<LoadedConfig> open_and_load(const std::filesystem::path& path, const LoadMigration& migrate = {});

// Whether this build can load the configuration of the database at `path`, a copy that a restore
// will put in place: it is migrated and loaded as a start would load it, and saved nowhere.
// ConfigError "configuration cannot be loaded by this build: {}".
Result<void> check_loadable(const std::filesystem::path& path);

// The configuration as open_and_load would load it (the defaults for an empty database, the
// environment overrides applied), read through open_read_only and saved nowhere.
Result<config::GatewayConfig> load_read_only(const std::filesystem::path& path);

}  // namespace brenvo::config_store
