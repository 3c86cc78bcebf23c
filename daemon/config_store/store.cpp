// The configuration store: open, load (with the move of legacy section rows), the saves and
// open_and_load.
#include "daemon/config_store/store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "daemon/common/text/utf8.hpp"
#include "daemon/config/codec.hpp"
#include "daemon/config/env.hpp"
#include "daemon/config_store/log_target.hpp"
#include "daemon/config_store/row_changes.hpp"
#include "daemon/config_store/tables.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/migrations/migrations.hpp"

namespace brenvo::config_store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Loads the whole configuration over one SQLite connection and writes it back, one operation at a
// time under Lock. A load decodes the section rows, moves legacy ones into tables, then fills
// devices, points, users and oem from those tables, in that order. A whole save goes through
// write_locked, which compares with held_, the record of what the database is known to hold, and
// writes inside one transaction. held_ is given up, or its affected part marked unknown, before a
// write begins, so a failure leads to a fuller write next time. open_and_load joins the steps for
// a start: open, load, override, save if different.
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

constexpr std::string_view kCreateSchema =
    "CREATE TABLE IF NOT EXISTS config (\n"
    "  section TEXT PRIMARY KEY,\n"
    "  data TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS config_meta (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ");";

// `section` is the primary key, so REPLACE overwrites the row of that name. Rows of names that
// encode_sections does not produce stay in the table.
constexpr std::string_view kUpsertSection =
    "INSERT OR REPLACE INTO config (section, data) VALUES (?1, ?2)";

std::unexpected<DaemonError> storage(std::string message) {
  return fail(ErrorKind::StorageError, std::move(message));
}

// SQLite's description of a wrapper error, behind a message prefix of the store.
std::unexpected<DaemonError> storage(std::string_view prefix, const DaemonError& e) {
  return storage(fmt::format("{}{}", prefix, sqlite_description(e).message()));
}

// The stored section rows. A row that cannot be read fails the whole read: a partial or empty
// result would make the next save write defaults over sections that are there.
Result<std::vector<SectionRow>> read_section_rows(sqlite::Connection& conn) {
  // No order is asked for: decode_sections goes by name, and holds_locked sorts before it
  // compares.
  auto stmt = conn.cached("SELECT section, data FROM config");
  if (!stmt) return storage("config_store load: ", stmt.error());
  std::vector<SectionRow> rows;
  while (true) {
    auto s = (*stmt)->step();
    if (!s) return storage("config_store load rows: ", s.error());
    if (*s == sqlite::Step::Done) return rows;
    auto section = (*stmt)->get<std::string>(0);
    if (!section) return storage("config_store load rows: ", section.error());
    auto data = (*stmt)->get<std::string>(1);
    if (!data) return storage("config_store load rows: ", data.error());
    rows.push_back({std::move(*section), std::move(*data)});
  }
}

// One keyed table brought from `before` (what it holds; none: not known) to `after`: only the rows
// that differ, where the storage order allows, else the whole table.
template <class Record, class List>
struct KeyedTable {
  // Must end in the table's name, because write_table cuts its log field after the last space: in
  // "DELETE FROM devices" that space is at index 11, and the text from 12 on is "devices".
  std::string_view clear;  // the statement that empties it
  RowChanges (*changes)(const List&, const List&, bool before_unique);
  Result<void> (*insert)(sqlite::Connection&, const Record&);
  // The bool says whether the expected row was there. A false from here or from `remove` makes
  // write_table distrust `before` and rewrite the table.
  Result<bool> (*update)(sqlite::Connection&, const Record&);
  Result<bool> (*remove)(sqlite::Connection&, const Record&);
};

constexpr KeyedTable<config::DeviceConfig, std::vector<config::DeviceConfig>> kDeviceTable{"DELETE FROM devices", device_row_changes, insert_device_row,
                                                       update_device_row, delete_device_row};
constexpr KeyedTable<config::PointConfig, config::SharedList<config::PointConfig>> kPointTable{"DELETE FROM points", point_row_changes, insert_point_row,
                                                     update_point_row, delete_point_row};

// Whether the keys of `after` are known to be each given once (`before_unique`: those of `before`).
template <class Record, class List>
Result<bool> write_table(sqlite::Connection& conn, const KeyedTable<Record, List>& table, const List* before,
                         const List& after, bool before_unique = false) {
  // Without `before` there is nothing to compare, so the branch for single rows is passed over and
  // the table is written whole.
  const RowChanges changes = before ? table.changes(*before, after, before_unique) : RowChanges::whole_table();
  if (!changes.whole) {
    bool as_held = true;
    // Indices in `removed` point into *before, those in `changed` and `added` into `after`. With
    // A, B, C before and A, B', D after, a row-wise result removes (*before)[2], updates after[1]
    // and inserts after[2].
    for (const std::size_t i : changes.removed) {
      auto found = table.remove(conn, (*before)[i]);
      if (!found) return std::unexpected(std::move(found.error()));
      as_held = as_held && *found;
    }
    for (const std::size_t j : changes.changed) {
      auto found = table.update(conn, after[j]);
      if (!found) return std::unexpected(std::move(found.error()));
      as_held = as_held && *found;
    }
    // Inserts wait until every removal and update has found its row. A miss does not stop the
    // loops above; whatever they changed is wiped by the full rewrite below.
    if (as_held) {
      for (const std::size_t j : changes.added) {
        if (auto r = table.insert(conn, after[j]); !r) return std::unexpected(std::move(r.error()));
      }
      return changes.unique;
    }
    BRENVO_LOG_WARN(kTarget)
        .field("table", table.clear.substr(table.clear.rfind(' ') + 1))
        .msg("config_store: a table is not as this store last wrote it; written whole");
  }
  // Relies on the transaction of write_locked: other connections do not see the emptied table, and
  // a failing insert brings the old rows back through the rollback.
  if (auto r = conn.exec(table.clear); !r) return described(r.error());
  for (const Record& record : after) {
    if (auto r = table.insert(conn, record); !r) return std::unexpected(std::move(r.error()));
  }
  // Nothing on this path has looked for duplicate keys, so they count as not known to be unique.
  return false;
}

// Name and text must both match, so a section whose text changed counts as not stored. An empty
// `stored` matches nothing.
bool stored_already(const std::vector<SectionRow>& stored, const SectionRow& row) {
  return std::find(stored.begin(), stored.end(), row) != stored.end();
}

}  // namespace

// Goes down the path one component at a time: "/a/b" tries "/", "/a" and "/a/b". The mode applies
// to directories made here; existing ones keep theirs. An empty path makes nothing and succeeds.
Result<void> make_data_dirs(const fs::path& dir) {
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int err = errno;
    std::error_code ec;
    // EEXIST also comes back when a plain file has the name. That case is an error, reported as
    // ENOTDIR because "file exists" would mislead. The error_code keeps is_directory from
    // throwing.
    if (err == EEXIST && fs::is_directory(partial, ec)) continue;
    return storage(fmt::format("config_store 创建数据目录 {} 失败: {}", dir.string(),
                               std::strerror(err == EEXIST ? ENOTDIR : err)));
  }
  return {};
}

// Holds the store's mutex; an exception that leaves an operation while it is held poisons the
// store for good, since the connection may be mid-transaction.
class ConfigStore::Lock {
public:
  // The count of exceptions in flight is kept, not just whether there are any: a Lock taken while
  // another exception unwinds starts at 1, and a normal exit still at 1 must not poison the store.
  explicit Lock(ConfigStore& store)
      : store_(store), guard_(store.mutex_), exceptions_(std::uncaught_exceptions()) {}
  // guard_ is destroyed after this body has run, so the flag is set and the memory released while
  // the mutex is still held.
  ~Lock() {
    if (std::uncaught_exceptions() > exceptions_) store_.poisoned_ = true;
    // The configuration is read and written whole, and rarely: its pages (several MB at 15,000
    // points) would otherwise stay cached for the life of the process.
    store_.conn_.release_memory();
  }
  // Taking the Lock does not fail on a poisoned store, so an operation that uses the connection
  // must call this first and return its error.
  Result<void> check() const {
    if (store_.poisoned_) {
      return storage(fmt::format("config_store lock poisoned: {}", kPoisoned));
    }
    return {};
  }

private:
  ConfigStore& store_;
  std::lock_guard<std::mutex> guard_;
  int exceptions_;
};

Result<std::shared_ptr<ConfigStore>> ConfigStore::open(const fs::path& path) {
  // A bare file name has an empty parent path and needs no directory.
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    if (auto r = make_data_dirs(parent); !r) return std::unexpected(r.error());
  }
  const std::string& native = path.native();
  // SQLite takes file names as UTF-8, while a path on this platform may hold other bytes.
  if (!text::is_valid_utf8(native)) {
    return storage(fmt::format("config_store open {}: path is not valid UTF-8", native));
  }
  auto conn = sqlite::Connection::open(native, {.uri = true});
  if (!conn) return storage(fmt::format("config_store open {}: ", native), conn.error());
  // The wait first: setting the log mode reads the file, and another program opening or closing it
  // (or recovering a log after a kill) holds it for a moment.
  if (auto r = sqlite::set_busy_timeout(*conn, sqlite::kRecordWriteWait); !r) {
    return storage("config_store busy_timeout: ", r.error());
  }
  if (auto r = sqlite::set_wal(*conn); !r) return storage("config_store WAL: ", r.error());
  const auto list = migrations::unified_migrations();
  if (auto r = migrations::run_migrations(*conn, list); !r) return std::unexpected(r.error());
  // Runs on every open; IF NOT EXISTS leaves tables that are already there untouched.
  if (auto r = conn->exec(kCreateSchema); !r) return storage("config_store schema: ", r.error());
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<ConfigStore>(new ConfigStore(path, std::move(*conn)));
}

Result<std::shared_ptr<ConfigStore>> ConfigStore::open_read_only(const fs::path& path) {
  const std::string& native = path.native();
  if (!text::is_valid_utf8(native)) {
    return storage(fmt::format("config_store open {}: path is not valid UTF-8", native));
  }
  // With `create` off, a missing file is an error instead of a new, empty database that would load
  // as defaults.
  auto conn = sqlite::Connection::open(native, {.read_only = true, .create = false});
  if (!conn) return storage(fmt::format("config_store open {}: ", native), conn.error());
  if (auto r = sqlite::set_busy_timeout(*conn, 5000ms); !r) {
    return storage("config_store busy_timeout: ", r.error());
  }
  return std::shared_ptr<ConfigStore>(new ConfigStore(path, std::move(*conn)));
}

Result<std::optional<config::GatewayConfig>> ConfigStore::load() {
  Lock lock(*this);
  if (auto r = lock.check(); !r) return std::unexpected(r.error());
  held_.reset();  // a load may move legacy rows

  auto read = read_section_rows(conn_);
  if (!read) return std::unexpected(read.error());
  std::vector<SectionRow> rows = std::move(*read);

  if (rows.empty()) {
    // Without section rows the database is empty only if its tables are too; filled tables are
    // loaded beside default sections rather than reported empty and overwritten.
    auto stmt = conn_.cached(
        "SELECT EXISTS (SELECT 1 FROM devices) OR EXISTS (SELECT 1 FROM points) "
        "OR EXISTS (SELECT 1 FROM users) OR EXISTS (SELECT 1 FROM oem)");
    if (!stmt) return described(stmt.error());
    auto s = (*stmt)->step();
    if (!s) return described(s.error());
    // The query yields one row: 1 when at least one of the four tables has a row, else 0. None
    // tells the caller to start from defaults.
    if (*s != sqlite::Step::Row || (*stmt)->column_i64(0) == 0) return std::nullopt;
  }

  // With no section rows but filled tables, this returns a default configuration that the reads
  // below complete.
  auto decoded = decode_sections(rows);
  if (!decoded) return std::unexpected(decoded.error());
  config::GatewayConfig config = std::move(*decoded);

  // Must come before the table reads, which then pick up the devices, points and users just moved.
  // Roles have no table, so they go into `config` directly.
  if (auto moved = move_legacy_rows(rows, config); !moved) return std::unexpected(moved.error());

  auto devices = read_devices(conn_);
  if (!devices) return std::unexpected(devices.error());
  config.devices = std::move(*devices);

  auto points = read_points(conn_);
  if (!points) return std::unexpected(points.error());
  config.points = std::move(*points);

  auto users = read_users(conn_);
  if (!users) return std::unexpected(users.error());
  // Accounts need a mgmt_auth section even when no roles were stored. Roles already decoded are
  // carried over, because the assignment replaces the whole section.
  if (!users->empty()) {
    std::vector<config::MgmtAuthRole> roles;
    if (config.mgmt_auth) roles = std::move(config.mgmt_auth->roles);
    config.mgmt_auth = config::MgmtAuthSection{std::move(*users), std::move(roles)};
  } else if (config.mgmt_auth) {
    config.mgmt_auth->users.clear();
  }

  auto oem = read_oem(conn_);
  if (!oem) return std::unexpected(oem.error());
  // A row in the oem table replaces whatever decoding left in settings.oem; without one that value
  // stays.
  if (*oem) config.settings.oem = std::move(**oem);

  return config;
}

// Each statement commits by itself; a failure leaves the row being moved in place, so the next
// load moves it again (the row writers replace rows of the same key).
Result<bool> ConfigStore::move_legacy_rows(const std::vector<SectionRow>& rows,
                                           config::GatewayConfig& config) {
  // The pointer leads into `rows`, which stays unchanged for the whole function.
  auto find = [&](std::string_view name) -> const SectionRow* {
    for (const SectionRow& r : rows) {
      if (r.section == name) return &r;
    }
    return nullptr;
  };
  auto remove_row = [&](std::string_view sql) -> Result<void> {
    if (auto r = conn_.exec(sql); !r) return described(r.error());
    return {};
  };
  bool moved = false;

  if (const SectionRow* row = find("devices")) {
    if (auto list = config::from_json_text<std::vector<config::DeviceConfig>>(row->data)) {
      for (const auto& d : *list) {
        if (auto r = insert_device_row(conn_, d); !r) return std::unexpected(r.error());
      }
      if (auto r = remove_row("DELETE FROM config WHERE section = 'devices'"); !r) {
        return std::unexpected(r.error());
      }
      moved = true;
    }
  }
  if (const SectionRow* row = find("points")) {
    if (auto list = config::from_json_text<std::vector<config::PointConfig>>(row->data)) {
      for (const auto& p : *list) {
        if (auto r = insert_point_row(conn_, p); !r) return std::unexpected(r.error());
      }
      if (auto r = remove_row("DELETE FROM config WHERE section = 'points'"); !r) {
        return std::unexpected(r.error());
      }
      moved = true;
    }
  }
  if (const SectionRow* row = find("mgmt_auth")) {
    if (auto auth = config::from_json_text<config::MgmtAuthSection>(row->data)) {
      for (const auto& u : auth->users) {
        if (auto r = insert_user_row(conn_, u); !r) return std::unexpected(r.error());
      }
      if (!auth->roles.empty()) {
        auto text = encode_mgmt_roles(auth->roles);
        if (!text) return std::unexpected(text.error());
        // The new row is written before the mgmt_auth row is deleted, so the roles are in the
        // database at every moment, even if the process stops in between.
        if (auto r = conn_.execute(
                "INSERT OR REPLACE INTO config (section, data) VALUES ('mgmt_roles', ?1)", *text);
            !r) {
          return described(r.error());
        }
        // `config` was decoded before this row existed. Without setting the roles here, this load
        // would return without them and only the next one would show them.
        if (!config.mgmt_auth) config.mgmt_auth.emplace();
        config.mgmt_auth->roles = std::move(auth->roles);
      }
      if (auto r = remove_row("DELETE FROM config WHERE section = 'mgmt_auth'"); !r) {
        return std::unexpected(r.error());
      }
      moved = true;
    }
  }

  if (moved) {
    BRENVO_LOG_INFO(kTarget, "config_store: legacy config segments migrated to normalized tables");
  }
  return moved;
}

// Opens no transaction; save_sections wraps it in one. Everything is encoded before the first
// write, so an encoding failure writes nothing.
Result<void> ConfigStore::save_section_rows(const config::GatewayConfig& config) {
  auto rows = encode_sections(config);
  if (!rows) return std::unexpected(rows.error());
  for (const SectionRow& row : *rows) {
    if (auto r = conn_.execute(kUpsertSection, row.section, row.data); !r) {
      return storage(fmt::format("config_store save {}: ", row.section), r.error());
    }
  }
  return {};
}

Result<void> ConfigStore::save_all(const config::GatewayConfig& config, const WithinSave& within) {
  Lock lock(*this);
  if (auto r = lock.check(); !r) return r;
  return save_all_locked(config, within);
}

// `config` must not be null. Its object must also stay unchanged afterwards, because held_ shares
// it and the next save compares against it.
Result<void> ConfigStore::save(std::shared_ptr<const config::GatewayConfig> config, const WithinSave& within) {
  Lock lock(*this);
  if (auto r = lock.check(); !r) return r;
  // Not known while the save runs: a failure leaves it so, and the next save writes every row.
  const std::optional<Held> held = std::exchange(held_, std::nullopt);
  auto written = write_locked(*config, held ? &*held : nullptr, within);
  if (!written) return std::unexpected(std::move(written.error()));
  // Reached only after the commit. `users` is true again because write_locked either rewrote that
  // table or found it equal to the held one.
  held_ = Held{std::move(config), std::move(written->sections), true, written->points_unique};
  return {};
}

// Does not check for poisoning, since it touches held_ and not the database; a later save still
// fails its own check. points_unique stays false because no keys are examined here.
void ConfigStore::adopt(std::shared_ptr<const config::GatewayConfig> config) {
  Lock lock(*this);
  held_.reset();
  auto sections = encode_sections(*config);
  if (!sections) return;  // not stored as such either: the next save writes every row
  held_ = Held{std::move(config), std::move(*sections), true};
}

// A failed read ends the call instead of counting as a difference, so unreadable rows are not
// overwritten. The read transaction of holds_locked has ended by the time write_locked begins its
// own, as SQLite does not nest BEGIN.
Result<bool> ConfigStore::save_all_if_changed(const config::GatewayConfig& config) {
  Lock lock(*this);
  if (auto r = lock.check(); !r) return std::unexpected(r.error());
  held_.reset();
  auto held = holds_locked(config);
  if (!held) return std::unexpected(held.error());
  if (*held) return false;
  if (auto r = save_all_locked(config); !r) return std::unexpected(r.error());
  return true;
}

// Reads only; one read transaction, so that the rows compared are one state of the database.
Result<bool> ConfigStore::holds_locked(const config::GatewayConfig& config) {
  auto expected = encode_sections(config);
  if (!expected) return std::unexpected(expected.error());
  // Never committed: leaving the function ends it, and there is nothing to roll back.
  auto tx = sqlite::Transaction::begin(conn_);
  if (!tx) return storage("config_store tx: ", tx.error());
  auto read = read_section_rows(conn_);
  if (!read) return std::unexpected(read.error());
  std::vector<SectionRow> stored = std::move(*read);
  const auto by_name = [](const SectionRow& a, const SectionRow& b) { return a.section < b.section; };
  std::sort(stored.begin(), stored.end(), by_name);
  std::sort(expected->begin(), expected->end(), by_name);
  // The whole lists are compared, so a single extra stored row, such as one of an unknown name,
  // already counts as a difference.
  if (stored != *expected) return false;

  auto devices = read_devices(conn_);
  if (!devices) return std::unexpected(devices.error());
  // Order counts: the same devices in another sequence are not equal.
  if (*devices != config.devices) return false;
  auto points = read_points(conn_);
  if (!points) return std::unexpected(points.error());
  if (*points != config.points) return false;
  auto users = read_users(conn_);
  if (!users) return std::unexpected(users.error());
  static const std::vector<config::MgmtAuthUser> kNoUsers;
  // An absent mgmt_auth and one without users both match an empty table.
  if (*users != (config.mgmt_auth ? config.mgmt_auth->users : kNoUsers)) return false;
  auto oem = read_oem(conn_);
  if (!oem) return std::unexpected(oem.error());
  // A missing oem row counts as a difference even when the configuration's oem is the default. The
  // save that follows writes the row, so the next comparison finds it.
  return *oem && **oem == config.settings.oem;
}

Result<void> ConfigStore::save_all_locked(const config::GatewayConfig& config, const WithinSave& within) {
  // A plain reference cannot be kept in Held, which shares ownership of its configuration. Nothing
  // is therefore known after this save, and the null `held` makes write_locked write every row.
  held_.reset();
  auto written = write_locked(config, nullptr, within);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// The caller must hold the Lock and have checked it. `held` may be null; otherwise it must
// describe the database as it is now, since rows equal to it are not written. The result carries
// what save needs for its next Held.
Result<ConfigStore::Written> ConfigStore::write_locked(const config::GatewayConfig& config, const Held* held,
                                                          const WithinSave& within) {
  // Any early return below drops the transaction, which rolls it back. IMMEDIATE takes the write
  // lock up front, where the busy timeout applies.
  auto tx = sqlite::Transaction::begin(conn_, sqlite::TxKind::Immediate);
  if (!tx) return storage("config_store tx: ", tx.error());

  auto sections = encode_sections(config);
  if (!sections) return std::unexpected(std::move(sections.error()));
  for (const SectionRow& row : *sections) {
    // After save_sections the held list is empty, so all eight rows are written again, while the
    // tables below are still compared with the held configuration.
    if (held && stored_already(held->sections, row)) continue;
    if (auto r = conn_.execute(kUpsertSection, row.section, row.data); !r) {
      return storage(fmt::format("config_store save {}: ", row.section), r.error());
    }
  }

  // The oem table has its row replaced by a delete and an insert. The text is made first, so a
  // value that cannot be written as JSON fails before the delete.
  if (!held || !(held->config->settings.oem == config.settings.oem)) {
    std::string oem;
    try {
      oem = config::to_json_text(config.settings.oem);
    } catch (const std::exception& e) {
      return fail(ErrorKind::ConfigError, fmt::format("config_store: serialize oem: {}", e.what()));
    }
    if (auto r = conn_.exec("DELETE FROM oem"); !r) return described(r.error());
    if (auto r = conn_.execute("INSERT INTO oem (data) VALUES (?1)", oem); !r) {
      return storage("config_store save oem: ", r.error());
    }
  }

  if (auto r = write_table(conn_, kDeviceTable, held ? &held->config->devices : nullptr, config.devices); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Points shared with what the table holds are the very rows it holds.
  bool points_unique = held && held->points_unique;
  // When the storage is shared, both comparison and write are skipped and the held points_unique
  // carries over.
  if (!held || !held->config->points.shares(config.points)) {
    auto r = write_table(conn_, kPointTable, held ? &held->config->points : nullptr, config.points, points_unique);
    if (!r) return std::unexpected(std::move(r.error()));
    // A first save without `held` writes the table whole and gets false. The second passes that
    // false as before_unique and may get true from the row comparison, which the third save then
    // passes on.
    points_unique = *r;
  }
  // A handful of rows, rewritten whole whenever they may differ.
  static const std::vector<config::MgmtAuthUser> kNoUsers;
  // Returns a reference, so no list is copied; kNoUsers is static so that the reference stays
  // valid after the call.
  const auto users_of = [](const config::GatewayConfig& c) -> const std::vector<config::MgmtAuthUser>& {
    return c.mgmt_auth ? c.mgmt_auth->users : kNoUsers;
  };
  // After upsert_user the table may hold a row that the held configuration lacks, so comparing the
  // two configurations would prove nothing. The rewrite also removes such an account if `config`
  // does not contain it.
  if (!held || !held->users || users_of(*held->config) != users_of(config)) {
    if (auto r = conn_.exec("DELETE FROM users"); !r) return described(r.error());
    for (const auto& u : users_of(config)) {
      if (auto r = insert_user_row(conn_, u); !r) return std::unexpected(std::move(r.error()));
    }
  }

  // Runs after the rows are written and sees them on the same connection. It must not begin or end
  // a transaction, nor call an operation of this store that takes the Lock: the mutex is not
  // recursive and is already held, so that call would deadlock.
  if (within) {
    if (auto r = within(conn_); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = tx->commit(); !r) return storage("config_store commit: ", r.error());
  return Written{std::move(*sections), points_unique};
}

Result<void> ConfigStore::save_sections(const config::GatewayConfig& config) {
  Lock lock(*this);
  if (auto r = lock.check(); !r) return r;
  // Only the section texts become unknown; the tables are not touched here, so the rest of held_
  // still describes them. Done before the write, so it also covers a failure.
  if (held_) held_->sections.clear();
  auto tx = sqlite::Transaction::begin(conn_);
  if (!tx) return storage("config_store tx: ", tx.error());
  if (auto r = save_section_rows(config); !r) return r;
  if (auto r = tx->commit(); !r) return storage("config_store commit: ", r.error());
  return {};
}

Result<void> ConfigStore::upsert_user(const config::MgmtAuthUser& user) {
  Lock lock(*this);
  if (auto r = lock.check(); !r) return r;
  // Set before the write, so it holds whatever the outcome. The next save rewrites the users table
  // from its own configuration, so the account must be in that one to last.
  if (held_) held_->users = false;
  auto tx = sqlite::Transaction::begin(conn_);
  if (!tx) return described(tx.error());
  if (auto r = insert_user_row(conn_, user); !r) return r;
  if (auto r = tx->commit(); !r) return described(r.error());
  return {};
}

Result<bool> ConfigStore::checkpoint() {
  Lock lock(*this);
  if (auto r = lock.check(); !r) return std::unexpected(r.error());
  // Moves committed pages from the log into the main file without changing a row, so held_ stays
  // valid.
  auto done = sqlite::checkpoint_truncate(conn_);
  if (!done) return storage("config_store checkpoint: ", done.error());
  return *done;
}

Result<void> ConfigStore::backup_to(const fs::path& dest) {
  Lock lock(*this);
  if (auto r = lock.check(); !r) return r;
  // The mutex is held for the whole copy, so saves through this store wait until it is done.
  if (auto r = sqlite::backup_to(conn_, dest.native()); !r) {
    return storage("config_store backup: ", r.error());
  }
  return {};
}

Result<LoadedConfig> open_and_load(const fs::path& path, const LoadMigration& migrate) {
  auto store = ConfigStore::open(path);
  if (!store) return std::unexpected(store.error());
  auto loaded = (*store)->load();
  if (!loaded) return std::unexpected(loaded.error());

  const bool empty = !loaded->has_value();
  // The overrides go in before `migrate` and before the save, so `migrate` sees the values in
  // force and the save stores them in the database.
  config::GatewayConfig config =
      config::apply_env_overrides(empty ? config::GatewayConfig{} : std::move(**loaded));
  if (migrate) migrate(config);
  // For an empty database the comparison finds no rows, so the defaults are written here.
  if (auto r = (*store)->save_all_if_changed(config); !r) return std::unexpected(r.error());
  if (empty) {
    BRENVO_LOG_INFO(kTarget, "config_store: empty DB; initialized with GatewayConfig::default()");
  }
  // The store comes back with held_ empty. Unless the caller hands it the configuration through
  // adopt, its first `save` writes every row.
  return LoadedConfig{std::move(*store), std::move(config)};
}

// Opens the file for writing and may migrate it in place, which is why `path` must be a copy. An
// empty database passes too, since load then succeeds with no configuration.
Result<void> check_loadable(const fs::path& path) {
  const auto cannot = [](const DaemonError& e) {
    return fail(ErrorKind::ConfigError, fmt::format("configuration cannot be loaded by this build: {}", e.to_string()));
  };
  auto store = ConfigStore::open(path);
  if (!store) return cannot(store.error());
  if (auto loaded = (*store)->load(); !loaded) return cannot(loaded.error());
  // The file alone is what a restore moves: the log of the migration goes into it.
  if (auto done = (*store)->checkpoint(); !done) return std::unexpected(done.error());
  return {};
}

Result<config::GatewayConfig> load_read_only(const fs::path& path) {
  auto store = ConfigStore::open_read_only(path);
  if (!store) return std::unexpected(store.error());
  auto loaded = (*store)->load();
  if (!loaded) return std::unexpected(loaded.error());
  // Nothing is saved and no LoadMigration runs, so the overrides exist only in the returned value.
  // The store closes its connection on return.
  return config::apply_env_overrides(loaded->has_value() ? std::move(**loaded) : config::GatewayConfig{});
}

}  // namespace brenvo::config_store
