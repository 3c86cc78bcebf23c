// The data-trigger store on its own connection to brenvo.db, with the per-point index that due
// trigger selection reads for every sample.
#include "daemon/control/data_trigger/store.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "daemon/common/json/reader.hpp"
#include "daemon/common/sqlite/open_store.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/config/process_store.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::control_data_trigger {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "daemon::control_data_trigger";
// Oldest first, an order the index keeps for each point. The column order is the one from_row
// reads by number, shared by the three selects.
constexpr std::string_view kSelectAll =
    "SELECT id, name, enabled, device_id, point_id, op, address, value, cooldown_ms, created_at_ns, updated_at_ns "
    "FROM control_data_trigger ORDER BY created_at_ns ASC";
constexpr std::string_view kSelectOne =
    "SELECT id, name, enabled, device_id, point_id, op, address, value, cooldown_ms, created_at_ns, updated_at_ns "
    "FROM control_data_trigger WHERE id = ?1";
// enabled is ?10 although it is the third column, so it is bound last. ?9 is used twice: a new
// trigger is created and updated at the same moment.
constexpr std::string_view kInsert =
    "INSERT INTO control_data_trigger (id, name, enabled, device_id, point_id, op, address, value, cooldown_ms, "
    "created_at_ns, updated_at_ns) VALUES (?1, ?2, ?10, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)";
// created_at_ns is left alone, so an edited trigger keeps its place in the listing. Here enabled
// is ?3, unlike in kInsert.
constexpr std::string_view kUpdate =
    "UPDATE control_data_trigger SET name=?2, enabled=?3, device_id=?4, point_id=?5, op=?6, address=?7, value=?8, "
    "cooldown_ms=?9, updated_at_ns=?10 WHERE id=?1";
constexpr std::string_view kSetEnabled = "UPDATE control_data_trigger SET enabled=?2, updated_at_ns=?3 WHERE id=?1";
constexpr std::string_view kDelete = "DELETE FROM control_data_trigger WHERE id = ?1";
constexpr std::string_view kSelectOfDevice =
    "SELECT id, name, enabled, device_id, point_id, op, address, value, cooldown_ms, created_at_ns, updated_at_ns "
    "FROM control_data_trigger WHERE device_id = ?1 ORDER BY created_at_ns ASC";
constexpr std::string_view kDeleteOfDevice = "DELETE FROM control_data_trigger WHERE device_id = ?1";
// Takes both times and the enabled flag from the record, so a trigger comes back as it was
// removed. It is a plain INSERT: an id already in the table is not overwritten.
constexpr std::string_view kRestore =
    "INSERT INTO control_data_trigger (id, name, enabled, device_id, point_id, op, address, value, cooldown_ms, "
    "created_at_ns, updated_at_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// Shared by all stores of the process and back at 0 after each start, which is why insert also
// puts the time into the id.
std::atomic<std::uint64_t> g_id_counter{0};

// A column of another type gives an empty string instead of SQLite's conversion to text. The text
// is copied, because SQLite's own buffer does not outlive the next step.
std::string text_column(const sqlite::Statement& row, int col) {
  if (row.column_type(col) != sqlite::ColumnType::Text) return {};
  return std::string(row.column_text(col));
}

// Dumping throws on text that is not valid UTF-8. The fallback is itself valid JSON, so to_view
// can parse whatever was stored through here.
std::string value_text(const nlohmann::json& value) {
  try {
    return json::dump(value);
  } catch (const std::exception&) {
    return "null";
  }
}

// Subtraction overflows upwards only when b is negative and downwards only when it is positive, so
// the sign of b picks the limit. The largest value minus -1 stays at the largest value instead of
// wrapping to a negative one.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// The limit is tested by division before multiplying, since the product could wrap. Up to
// 9223372036854 ms the result is exact, as 1500 ms gives 1500000000 ns; from 9223372036855 on it
// is the largest value.
std::int64_t cooldown_ns(std::uint64_t ms) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ms > kMax / 1'000'000) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms * 1'000'000);
}

// Heterogeneous lookup: a sample's ids are looked up without building a key string.
struct TextHash {
  using is_transparent = void;
  // Stored keys and looked-up views both hash through string_view, so equal text gives equal
  // hashes. The map needs this is_transparent and the one of std::equal_to<> for such a lookup.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace

// Built complete by refresh_locked and then published as const, so a reader holding a snapshot
// needs no lock to walk it. It holds copies of the triggers: a change to a row shows only after
// the next refresh.
struct ControlDataTriggerStore::Index {
  // device id → point id → enabled triggers, oldest first.
  TextMap<TextMap<std::vector<ControlDataTrigger>>> by_point;
};

// Reads by position and never fails: a column of an unexpected type leaves the field empty or at
// its default, so one odd row does not hide the others.
ControlDataTrigger ControlDataTrigger::from_row(const sqlite::Statement& row) {
  ControlDataTrigger t;
  t.id = text_column(row, 0);
  t.name = text_column(row, 1);
  // Only an integer 0 disables; NULL or another type counts as enabled.
  t.enabled = row.column_type(2) == sqlite::ColumnType::Integer ? row.column_i64(2) != 0 : true;
  t.device_id = text_column(row, 3);
  t.point_id = text_column(row, 4);
  t.op = text_column(row, 5);
  t.address = text_column(row, 6);
  t.value = text_column(row, 7);
  // A negative number would turn into a huge cooldown when cast to unsigned, so it is ignored and
  // the default stays.
  if (row.column_type(8) == sqlite::ColumnType::Integer && row.column_i64(8) >= 0) {
    t.cooldown_ms = static_cast<std::uint64_t>(row.column_i64(8));
  }
  if (row.column_type(9) == sqlite::ColumnType::Integer) t.created_at_ns = row.column_i64(9);
  if (row.column_type(10) == sqlite::ColumnType::Integer) t.updated_at_ns = row.column_i64(10);
  return t;
}

ControlDataTriggerView to_view(const ControlDataTrigger& t) {
  ControlDataTriggerView v;
  v.id = t.id;
  v.name = t.name;
  v.enabled = t.enabled;
  v.device_id = t.device_id;
  v.point_id = t.point_id;
  v.op = t.op;
  v.address = t.address;
  // Stored text that is not valid JSON is shown as null instead of making the whole view fail.
  auto parsed = json::parse_value(t.value);
  v.value = parsed ? std::move(*parsed) : nlohmann::json(nullptr);
  v.cooldown_ms = t.cooldown_ms;
  // The times go out as decimal text: nanoseconds since 1970 are beyond 2^53, and a JSON reader
  // that holds numbers as doubles would round them.
  v.created_at_ns = std::to_string(t.created_at_ns);
  v.updated_at_ns = std::to_string(t.updated_at_ns);
  v.last_outcome = t.last_outcome;
  v.last_detail = t.last_detail;
  return v;
}

// An ordered object keeps the fields in the order they are set here; the plain json type would
// sort them by name.
nlohmann::ordered_json to_json(const ControlDataTriggerView& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["enabled"] = v.enabled;
  j["device_id"] = v.device_id;
  j["point_id"] = v.point_id;
  j["op"] = v.op;
  j["address"] = v.address;
  j["value"] = nlohmann::ordered_json(v.value);
  j["cooldown_ms"] = v.cooldown_ms;
  j["created_at_ns"] = v.created_at_ns;
  j["updated_at_ns"] = v.updated_at_ns;
  // Written as null when there is no outcome yet, so the key is present in each answer.
  j["last_outcome"] = v.last_outcome ? nlohmann::ordered_json(*v.last_outcome) : nlohmann::ordered_json(nullptr);
  j["last_detail"] = v.last_detail ? nlohmann::ordered_json(*v.last_detail) : nlohmann::ordered_json(nullptr);
  return j;
}

// ---- Opening --------------------------------------------------------------------------------

std::shared_ptr<ControlDataTriggerStore> ControlDataTriggerStore::open(const fs::path& path) {
  // A failed busy_timeout pragma is not fatal here (no text for it).
  auto prepared = sqlite::open_store(path, kCreateTableSql,
                                     {.create_dir = "create data-trigger dir",
                                      .open = "open data-trigger db",
                                      .busy_timeout = {},
                                      .schema = "create data-trigger table"},
                                     std::chrono::milliseconds(5000));
  // A database that cannot be opened does not keep the daemon from having triggers: it goes on
  // with an empty store, and changes made there are not written to disk.
  if (!prepared) {
    BRENVO_LOG_WARN(kTarget).field("error", prepared.error()).msg("control_data_trigger: falling back to in-memory store");
    return open_in_memory();
  }
  auto store = std::make_shared<ControlDataTriggerStore>(Token{}, path, std::move(*prepared));
  // The constructor leaves the index empty, so without this no stored trigger would fire until the
  // first change.
  store->reload_cache();
  return store;
}

std::shared_ptr<ControlDataTriggerStore> ControlDataTriggerStore::open_in_memory() {
  // The missing connection is what marks a store in memory; the methods below test conn_ to choose
  // between memory_ and the table.
  return std::make_shared<ControlDataTriggerStore>(Token{}, ":memory:", std::nullopt);
}

ControlDataTriggerStore::ControlDataTriggerStore(Token, fs::path path, std::optional<sqlite::Connection> conn)
    : path_(path.string()), conn_(std::move(conn)), index_(std::make_shared<const Index>()) {}

// ---- Reading --------------------------------------------------------------------------------

std::vector<ControlDataTrigger> ControlDataTriggerStore::load_all_locked() {
  // A copy, so callers may move from the result without emptying memory_. The caller holds mutex_
  // in either case.
  if (!conn_) return memory_;
  std::vector<ControlDataTrigger> out;
  auto stmt = conn_->cached(kSelectAll);
  if (!stmt) return out;
  for (;;) {
    auto step = (*stmt)->step();
    if (!step || *step == sqlite::Step::Done) break;
    out.push_back(ControlDataTrigger::from_row(**stmt));
  }
  return out;
}

// Rebuilds the whole index from the stored triggers instead of patching it. The caller holds
// mutex_, so two rebuilds cannot overtake each other and leave the older one published.
void ControlDataTriggerStore::refresh_locked() {
  auto next = std::make_shared<Index>();
  bool any = false;
  for (ControlDataTrigger& t : load_all_locked()) {
    // Disabled triggers never enter the index, so selection does not have to test the flag.
    if (!t.enabled) continue;
    any = true;
    auto& points = next->by_point[t.device_id];
    points[t.point_id].push_back(std::move(t));
  }
  // Declared outside the lock's scope so that the old index, if nobody else holds it, is freed
  // after index_mutex_ is released and samples do not wait for it.
  std::shared_ptr<const Index> previous;
  {
    std::lock_guard lock(index_mutex_);
    previous = std::exchange(index_, std::move(next));
  }
  // Set after the swap, so that the flag does not announce triggers before the index holds them.
  has_enabled_.store(any, std::memory_order_release);
}

std::shared_ptr<const ControlDataTriggerStore::Index> ControlDataTriggerStore::index() const {
  // Held just for the copy of the pointer. The copy keeps that index alive even when a refresh
  // replaces it a moment later.
  std::lock_guard lock(index_mutex_);
  return index_;
}

// Outcomes live in memory alone, not in the table, so after a restart a trigger has none until its
// next firing. One without an entry is left as it is.
void ControlDataTriggerStore::with_outcome(ControlDataTrigger& trigger) {
  std::lock_guard fired(fired_mutex_);
  const auto it = outcomes_.find(trigger.id);
  if (it == outcomes_.end()) return;
  trigger.last_outcome = it->second.outcome;
  trigger.last_detail = it->second.detail;
}

std::vector<ControlDataTrigger> ControlDataTriggerStore::list() {
  std::vector<ControlDataTrigger> all;
  {
    std::lock_guard lock(mutex_);
    all = load_all_locked();
  }
  // Done after mutex_ is released. A trigger removed in between is still listed and simply has no
  // outcome.
  for (ControlDataTrigger& t : all) with_outcome(t);
  return all;
}

std::optional<ControlDataTrigger> ControlDataTriggerStore::get(std::string_view id) {
  std::optional<ControlDataTrigger> found;
  {
    std::lock_guard lock(mutex_);
    if (!conn_) {
      for (const auto& t : memory_) {
        if (t.id == id) {
          found = t;
          break;
        }
      }
    } else {
      auto stmt = conn_->cached(kSelectOne);
      // A failing query and an unknown id both give no trigger; the caller cannot tell them apart.
      if (!stmt || !(*stmt)->bind_all(id)) return std::nullopt;
      auto step = (*stmt)->step();
      if (!step || *step != sqlite::Step::Row) return std::nullopt;
      found = ControlDataTrigger::from_row(**stmt);
    }
  }
  if (found) with_outcome(*found);
  return found;
}

void ControlDataTriggerStore::reload_cache() {
  std::lock_guard lock(mutex_);
  refresh_locked();
}

// ---- Changes --------------------------------------------------------------------------------

std::string ControlDataTriggerStore::insert(const ControlDataTriggerConfig& config, std::int64_t now_ns,
                                            bool enabled) {
  const std::uint64_t counter = g_id_counter.fetch_add(1);
  // A clock set before 1970 would be negative and is taken as 0. The low 16 bits are then mixed
  // into the counter.
  const std::uint64_t clock_bits = static_cast<std::uint64_t>(std::max<std::int64_t>(clock::wall_ns(), 0)) & 0xFFFF;
  // With now_ns 1000, counter 5 and clock bits a0 in hex, the id is "cdt-1000-a5".
  std::string id = fmt::format("cdt-{}-{:x}", now_ns, counter ^ clock_bits);
  const std::string value = value_text(config.value);
  std::lock_guard lock(mutex_);
  if (!conn_) {
    memory_.push_back(ControlDataTrigger{id, config.name, enabled, config.device_id, config.point_id, config.op,
                                         config.address, value, config.cooldown_ms, now_ns, now_ns});
  } else if (!conn_->execute(kInsert, id, config.name, config.device_id, config.point_id, config.op, config.address,
                             value, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                        config.cooldown_ms, std::numeric_limits<std::int64_t>::max())),
                             now_ns, enabled ? 1 : 0)) {
    // The empty id tells the caller that nothing was stored; the index is left as it was.
    return {};
  }
  refresh_locked();
  return id;
}

// Firing times and outcomes are kept by id and not touched here, so an edit does not restart the
// cooldown: a new cooldown is measured from the last firing.
bool ControlDataTriggerStore::update(std::string_view id, const ControlDataTriggerConfig& config,
                                     std::int64_t now_ns, bool enabled) {
  const std::string value = value_text(config.value);
  std::lock_guard lock(mutex_);
  bool changed = false;
  if (!conn_) {
    for (auto& t : memory_) {
      if (t.id != id) continue;
      // The new value is built completely before it is assigned, so t.id and t.created_at_ns are
      // still those of the old trigger.
      t = ControlDataTrigger{t.id,    config.name,    enabled,  config.device_id, config.point_id, config.op,
                             config.address, value, config.cooldown_ms, t.created_at_ns, now_ns};
      changed = true;
      break;
    }
  } else {
    auto rows = conn_->execute(kUpdate, id, config.name, enabled ? 1 : 0, config.device_id, config.point_id, config.op,
                               config.address, value,
                               static_cast<std::int64_t>(std::min<std::uint64_t>(
                                   config.cooldown_ms, std::numeric_limits<std::int64_t>::max())),
                               now_ns);
    // False both when the statement failed and when no row has the id. The index is rebuilt only
    // for a real change.
    changed = rows && *rows > 0;
  }
  if (changed) refresh_locked();
  return changed;
}

// Takes the time itself, where update gets it from the caller. Switching a trigger off and on
// again does not clear its firing time, so a running cooldown goes on.
bool ControlDataTriggerStore::set_enabled(std::string_view id, bool enabled) {
  const std::int64_t now_ns = clock::wall_ns();
  std::lock_guard lock(mutex_);
  bool changed = false;
  if (!conn_) {
    for (auto& t : memory_) {
      if (t.id != id) continue;
      t.enabled = enabled;
      t.updated_at_ns = now_ns;
      changed = true;
      break;
    }
  } else {
    auto rows = conn_->execute(kSetEnabled, id, enabled, now_ns);
    changed = rows && *rows > 0;
  }
  if (changed) refresh_locked();
  return changed;
}

bool ControlDataTriggerStore::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  bool removed = false;
  if (!conn_) {
    removed = std::erase_if(memory_, [&](const ControlDataTrigger& t) { return t.id == id; }) > 0;
  } else {
    auto rows = conn_->execute(kDelete, id);
    removed = rows && *rows > 0;
  }
  if (!removed) return false;
  {
    // Taken while mutex_ is held, as in forget_gone_locked. Code that needs both must keep this
    // order, or two threads could block each other.
    std::lock_guard fired(fired_mutex_);
    // Otherwise a trigger put back later under the same id would inherit the old cooldown and
    // outcome.
    last_fired_.erase(std::string(id));
    outcomes_.erase(std::string(id));
  }
  refresh_locked();
  return true;
}

namespace {

// Reads the triggers before deleting them, so that the caller can put them back. It opens no
// transaction: the caller has to hold one, or a failure at the second device would leave the first
// one's rows deleted. A device listed twice adds nothing the second time.
Result<std::vector<ControlDataTrigger>> remove_trigger_rows_of_devices(sqlite::Connection& conn,
                                                                       const std::vector<std::string>& device_ids) {
  const auto failed = [](const DaemonError& e) {
    return std::unexpected(DaemonError::storage(fmt::format("control data-trigger remove of device: {}", e.message())));
  };
  std::vector<ControlDataTrigger> removed;
  for (const std::string& device : device_ids) {
    auto stmt = conn.cached(kSelectOfDevice);
    if (!stmt) return failed(stmt.error());
    if (auto bound = (*stmt)->bind_all(device); !bound) return failed(bound.error());
    for (;;) {
      auto step = (*stmt)->step();
      if (!step) return failed(step.error());
      if (*step == sqlite::Step::Done) break;
      removed.push_back(ControlDataTrigger::from_row(**stmt));
    }
    if (auto gone = conn.execute(kDeleteOfDevice, device); !gone) return failed(gone.error());
  }
  return removed;
}

}  // namespace

std::vector<ControlDataTrigger> ControlDataTriggerStore::remove_of_devices(const std::vector<std::string>& device_ids) {
  std::vector<ControlDataTrigger> removed;
  std::lock_guard lock(mutex_);
  // In memory the same two steps are done for each device: copy the matching triggers, then erase
  // them.
  if (!conn_) {
    for (const std::string& device : device_ids) {
      for (const ControlDataTrigger& t : memory_) {
        if (t.device_id == device) removed.push_back(t);
      }
      std::erase_if(memory_, [&](const ControlDataTrigger& t) { return t.device_id == device; });
    }
  } else if (auto tx = sqlite::Transaction::begin(*conn_, sqlite::TxKind::Immediate)) {
    // The transaction is immediate, so it has the write lock before the select and no other
    // connection can add a trigger between reading and deleting.
    auto rows = remove_trigger_rows_of_devices(*conn_, device_ids);
    // The triggers are reported as removed only once the commit has succeeded; after a failure the
    // result is empty.
    if (rows && tx->commit()) removed = std::move(*rows);
  }
  // Also those the caller's own commit removed: their firing times and outcomes go, as the index
  // below forgets them.
  forget_gone_locked();
  return removed;
}

// Runs on the caller's connection and inside its transaction, so the triggers go together with
// whatever else that commits. Neither the index nor the firing times are touched here;
// remove_of_devices, called after the commit, brings them in line.
Result<std::vector<ControlDataTrigger>> ControlDataTriggerStore::remove_of_devices_within(
    sqlite::Connection& conn, const std::vector<std::string>& device_ids) {
  if (device_ids.empty()) return std::vector<ControlDataTrigger>{};
  auto present = sqlite::table_exists(conn, "control_data_trigger");
  if (!present) return std::unexpected(DaemonError::storage(
      fmt::format("control data-trigger remove of device: {}", present.error().message())));
  // A database without the table has no triggers to remove, which is success and not an error.
  if (!*present) return std::vector<ControlDataTrigger>{};
  return remove_trigger_rows_of_devices(conn, device_ids);
}

namespace {

// Shared by restore_within and follow_restore, so both write the same columns with the same cap on
// the cooldown.
Result<void> insert_restored_trigger(sqlite::Connection& conn, const ControlDataTrigger& t) {
  auto written = conn.execute(kRestore, t.id, t.name, t.enabled ? 1 : 0, t.device_id, t.point_id, t.op, t.address,
                              t.value,
                              static_cast<std::int64_t>(
                                  std::min<std::uint64_t>(t.cooldown_ms, std::numeric_limits<std::int64_t>::max())),
                              t.created_at_ns, t.updated_at_ns);
  if (!written) {
    return std::unexpected(
        DaemonError::storage(fmt::format("control data-trigger restore: {}", written.error().message())));
  }
  return {};
}

bool restored_trigger(const std::vector<ControlDataTrigger>& restored, std::string_view id) {
  return std::any_of(restored.begin(), restored.end(), [&](const ControlDataTrigger& r) { return r.id == id; });
}

}  // namespace

Result<void> ControlDataTriggerStore::restore_within(sqlite::Connection& conn,
                                                     const std::vector<ControlDataTrigger>& restored) {
  if (restored.empty()) return {};
  // The removal accepts a database without the table, so the restore makes sure that there is one
  // before inserting.
  if (auto created = conn.execute(kCreateTableSql); !created) {
    return std::unexpected(
        DaemonError::storage(fmt::format("control data-trigger restore: {}", created.error().message())));
  }
  for (const ControlDataTrigger& t : restored) {
    // Stops at the first failure. Rows inserted before it are not taken back here; that is left to
    // the caller's transaction.
    if (auto inserted = insert_restored_trigger(conn, t); !inserted) return inserted;
  }
  return {};
}

// Brings this store to the state after a restore: triggers of the named devices that are not among
// the restored go, and restored ones that are missing are added. One already present under its id
// is left as it is, so rows that restore_within has committed are not inserted twice.
std::vector<ControlDataTrigger> ControlDataTriggerStore::follow_restore(const std::vector<std::string>& device_ids,
                                                                        const std::vector<ControlDataTrigger>& restored) {
  std::vector<ControlDataTrigger> removed;
  std::lock_guard lock(mutex_);
  // With device d1 named and trigger a restored, stored triggers a and b of d1 and c of d2 give: b
  // goes, a stays as restored, c stays because its device is not named.
  const auto goes = [&](const ControlDataTrigger& t) {
    return !restored_trigger(restored, t.id) &&
           std::find(device_ids.begin(), device_ids.end(), t.device_id) != device_ids.end();
  };
  if (!conn_) {
    for (const ControlDataTrigger& t : memory_) {
      if (goes(t)) removed.push_back(t);
    }
    std::erase_if(memory_, goes);
    for (const ControlDataTrigger& r : restored) {
      const bool present =
          std::any_of(memory_.begin(), memory_.end(), [&](const ControlDataTrigger& t) { return t.id == r.id; });
      if (!present) memory_.push_back(r);
    }
  } else if (auto tx = sqlite::Transaction::begin(*conn_, sqlite::TxKind::Immediate)) {
    bool done = true;
    std::vector<ControlDataTrigger> gone;
    // Read once inside the transaction and used for both loops, so the deletions and the test for
    // presence judge the same rows.
    const auto stored = load_all_locked();
    for (const ControlDataTrigger& t : stored) {
      if (!goes(t)) continue;
      // The loop goes on after a failure, but done then prevents the commit, so the changes take
      // effect together or not at all.
      if (!conn_->execute(kDelete, t.id)) done = false;
      gone.push_back(t);
    }
    for (const ControlDataTrigger& r : restored) {
      const bool present =
          std::any_of(stored.begin(), stored.end(), [&](const ControlDataTrigger& t) { return t.id == r.id; });
      if (!present && !insert_restored_trigger(*conn_, r)) done = false;
    }
    // Without a commit the result stays empty, as nothing was removed.
    if (done && tx->commit()) removed = std::move(gone);
  }
  // Those gone take their firing times and outcomes with them; those put back start afresh.
  forget_gone_locked();
  return removed;
}

// Compares by id with what the store holds now, so it also catches rows deleted through another
// connection. The caller holds mutex_, and the refresh at the end spares it a rebuild of its own.
void ControlDataTriggerStore::forget_gone_locked() {
  std::unordered_set<std::string> kept;
  for (const ControlDataTrigger& t : load_all_locked()) kept.insert(t.id);
  {
    std::lock_guard fired(fired_mutex_);
    std::erase_if(last_fired_, [&](const auto& entry) { return !kept.contains(entry.first); });
    std::erase_if(outcomes_, [&](const auto& entry) { return !kept.contains(entry.first); });
  }
  refresh_locked();
}

// Keeps the latest outcome of each trigger and returns whether this one is news, so that a caller
// can treat a repeat differently. Say X is noted at 20 and again at 30: the second call returns
// false. A late "ok" of the firing at 15 then returns true but leaves X in place.
bool ControlDataTriggerStore::note_outcome(std::string_view id, std::int64_t fired_at_ns, std::string outcome,
                                           std::string detail) {
  std::lock_guard fired(fired_mutex_);
  auto [it, fresh] = outcomes_.try_emplace(std::string(id));
  const bool same = !fresh && it->second.outcome == outcome && it->second.detail == detail;
  // Writes may finish in another order than they were fired. An older firing must not replace the
  // outcome of a newer one.
  if (!fresh && fired_at_ns < it->second.fired_at_ns) return !same;
  if (same) {
    // The time still moves on, so that later calls are compared with the newest firing.
    it->second.fired_at_ns = fired_at_ns;
    return false;
  }
  it->second = Outcome{fired_at_ns, std::move(outcome), std::move(detail)};
  return true;
}

// ---- Selection ------------------------------------------------------------------------------

std::vector<ControlDataTrigger> ControlDataTriggerStore::due_triggers(std::string_view device_id,
                                                                      std::string_view point_id,
                                                                      std::int64_t now_ns) {
  std::vector<ControlDataTrigger> due;
  // A test of the flag alone, so samples cost neither a lock nor a lookup while no trigger is
  // enabled.
  if (!has_enabled()) return due;
  // Held for the whole call: the iterators and references below point into this index, which a
  // refresh may replace meanwhile.
  const std::shared_ptr<const Index> snapshot = index();
  const auto device = snapshot->by_point.find(device_id);
  if (device == snapshot->by_point.end()) return due;
  const auto point = device->second.find(point_id);
  if (point == device->second.end()) return due;
  // Held over both the test and the stamp, so that two samples arriving together cannot both fire
  // the same trigger.
  std::lock_guard lock(fired_mutex_);
  for (const ControlDataTrigger& t : point->second) {
    auto fired = last_fired_.find(t.id);
    // A trigger that has not fired counts its time from 0, so with a present-day clock any
    // ordinary cooldown is over. If the clock was set back, elapsed is negative and the trigger
    // waits.
    const std::int64_t elapsed = fired == last_fired_.end() ? now_ns : saturating_sub(now_ns, fired->second);
    // With a cooldown of 5000 ms and a firing at 10 s, a sample at 14 s is skipped and one at 15 s
    // fires, since an elapsed time equal to the cooldown is enough.
    if (elapsed < cooldown_ns(t.cooldown_ms)) continue;
    if (fired == last_fired_.end()) {
      last_fired_.emplace(t.id, now_ns);
    } else {
      // Stamped at selection and not when the write succeeds, so a failing write also waits out
      // its cooldown before it is tried again.
      fired->second = now_ns;
    }
    // A copy, because the index is shared and const; the caller may move the fields out of its
    // own.
    due.push_back(t);
  }
  return due;
}

// ---- The process-wide store -----------------------------------------------------------------

bool register_store_path(fs::path path) {
  // Goes to the same slot as process_store below, the one instance for this store type.
  return config::ProcessStoreSlot<ControlDataTriggerStore>::instance().register_path(std::move(path));
}

std::shared_ptr<ControlDataTriggerStore> process_store() {
  return config::ProcessStoreSlot<ControlDataTriggerStore>::instance().store();
}

}  // namespace brenvo::control_data_trigger
