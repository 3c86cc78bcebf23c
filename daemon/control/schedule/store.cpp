// The control-schedule store over control_schedule.
#include "daemon/control/schedule/store.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "daemon/common/error.hpp"
#include "daemon/common/json/reader.hpp"
#include "daemon/common/sqlite/open_store.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/config/process_store.hpp"
#include "daemon/control/schedule/log_target.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::control_schedule {

namespace fs = std::filesystem;

namespace {

// Keeps timed control schedules in the SQLite table control_schedule, or in the vector memory_
// when the database cannot be prepared, and plans when a schedule runs next. Operations on the
// store's own data take mutex_ and read through the _locked helpers, which expect it to be held.
// Inserts and edits on SQLite write the row and read it back inside one immediate transaction. The
// dispatcher lists the schedules, issues those that are due and hands the result to set_runtime,
// while plan_run puts planned times on the dispatcher's 30 s pass grid. The _within functions work
// on a connection passed in and leave the commit to their caller.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS control_schedule ("
    "id TEXT PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "enabled INTEGER NOT NULL DEFAULT 1, "
    "device_id TEXT NOT NULL, "
    "point_id TEXT, "
    "address TEXT NOT NULL, "
    "op TEXT NOT NULL, "
    "value TEXT NOT NULL, "
    "every_seconds INTEGER NOT NULL, "
    "next_run_at_ns INTEGER NOT NULL, "
    "last_run_at_ns INTEGER, "
    "last_outcome TEXT, "
    "last_detail TEXT, "
    "created_at_ns INTEGER NOT NULL, "
    "updated_at_ns INTEGER NOT NULL)";
// The column order is a contract with ControlSchedule::from_row, which reads by position 0 to 14.
// A column added or moved here must change in the other two SELECT texts and in from_row as well.
constexpr std::string_view kSelectAll =
    "SELECT id, name, enabled, device_id, point_id, address, op, value, every_seconds, next_run_at_ns, "
    "last_run_at_ns, last_outcome, last_detail, created_at_ns, updated_at_ns FROM control_schedule "
    "ORDER BY created_at_ns ASC";
constexpr std::string_view kSelectOne =
    "SELECT id, name, enabled, device_id, point_id, address, op, value, every_seconds, next_run_at_ns, "
    "last_run_at_ns, last_outcome, last_detail, created_at_ns, updated_at_ns FROM control_schedule WHERE id = ?1";
// Shared by insert, which binds NULL for the three last_ columns, and by the restore path, which
// binds the values it was given. A plain INSERT: an id already in the table fails on the primary
// key instead of replacing the row.
constexpr std::string_view kInsert =
    "INSERT INTO control_schedule (id, name, enabled, device_id, point_id, address, op, value, every_seconds, "
    "next_run_at_ns, last_run_at_ns, last_outcome, last_detail, created_at_ns, updated_at_ns) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)";
// Leaves out created_at_ns and the last_ columns, so an edit keeps the schedule's creation time
// and the record of its latest run.
constexpr std::string_view kUpdate =
    "UPDATE control_schedule SET name=?2, enabled=?3, device_id=?4, point_id=?5, address=?6, op=?7, value=?8, "
    "every_seconds=?9, next_run_at_ns=?10, updated_at_ns=?11 WHERE id=?1";
constexpr std::string_view kSetEnabled =
    "UPDATE control_schedule SET enabled=?2, next_run_at_ns=?3, updated_at_ns=?4 WHERE id=?1";
constexpr std::string_view kDelete = "DELETE FROM control_schedule WHERE id = ?1";
constexpr std::string_view kSelectOfDevice =
    "SELECT id, name, enabled, device_id, point_id, address, op, value, every_seconds, next_run_at_ns, "
    "last_run_at_ns, last_outcome, last_detail, created_at_ns, updated_at_ns FROM control_schedule "
    "WHERE device_id = ?1 ORDER BY created_at_ns ASC";
constexpr std::string_view kDeleteOfDevice = "DELETE FROM control_schedule WHERE device_id = ?1";
constexpr std::string_view kSetRuntime =
    "UPDATE control_schedule SET last_run_at_ns=?2, last_outcome=?3, last_detail=?4, next_run_at_ns=?5 WHERE id=?1";

// Stored times are signed 64-bit: a time past that range is kept as its largest value.
std::int64_t sql_ns(std::uint64_t ns) {
  // Without the cap a larger value would turn negative in the cast and be read back as 0 by
  // positive_or_zero, making the schedule due at once. The "no such time" result of
  // next_run_after, 2^64-1, is stored as 9223372036854775807.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ns, std::numeric_limits<std::int64_t>::max()));
}

// Absent stays absent, so a schedule that has not run yet keeps NULL in last_run_at_ns rather than
// a time of 0.
std::optional<std::int64_t> sql_ns(std::optional<std::uint64_t> ns) {
  if (!ns) return std::nullopt;
  // Picks the overload for a plain integer, an exact match, so this does not call itself.
  return sql_ns(*ns);
}

// NULL and a failed read both become an empty string; used for the columns declared NOT NULL,
// where the difference does not matter.
std::string text_or_empty(const sqlite::Statement& row, int col) {
  auto v = row.get<std::string>(col);
  return v ? std::move(*v) : std::string();
}

// Keeps NULL apart from an empty string, which to_view needs to show null for a missing point or
// outcome.
std::optional<std::string> optional_text(const sqlite::Statement& row, int col) {
  auto v = row.get<std::string>(col);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Unreadable or not positive: 0.
std::uint64_t positive_or_zero(const sqlite::Statement& row, int col) {
  auto v = row.get<std::int64_t>(col);
  return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
}

// The column must hold JSON text, because the dispatcher parses it again before each issue. A
// value that cannot be written out becomes the JSON null, so the row still satisfies NOT NULL and
// still parses.
std::string compact(const nlohmann::json& value) {
  try {
    return json::dump(value);
  } catch (const std::exception&) {
    return "null";
  }
}

constexpr sqlite::StoreTexts kStoreTexts{
    .create_dir = "control schedule store: create dir",
    .open = "control schedule store open",
    .busy_timeout = "control schedule store busy_timeout",
    .schema = "control schedule store migrate",
};

// Shared with the offline queue's, the audit log's and the configuration's writers: a change waits
// for their lock as the control ledger does, rather than failing with "database is locked".
constexpr std::chrono::milliseconds kScheduleBusyTimeout{5000};

// Returns a bare unexpected, so the same helper serves functions whose Result types differ. The
// kind of the cause is replaced by a storage error and its message is kept: "insert" with the
// cause "disk full" gives "control schedule insert: disk full".
std::unexpected<DaemonError> schedule_failed(std::string_view what, const DaemonError& cause) {
  return std::unexpected(DaemonError::storage(fmt::format("control schedule {}: {}", what, cause.message())));
}

// Same cap as for times: a period past the signed range would otherwise go negative and be read
// back as 0 seconds.
std::int64_t sql_every(std::uint64_t every_seconds) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(every_seconds, std::numeric_limits<std::int64_t>::max()));
}

Result<sqlite::Connection> prepare_database(const fs::path& path) {
  // The table text is CREATE TABLE IF NOT EXISTS, so a table that is already there keeps its
  // columns as they are; changing kCreateTable alone does not alter an existing database. With the
  // uri flag SQLite reads a name beginning with "file:" as a URI.
  return sqlite::open_store(path, kCreateTable, kStoreTexts, kScheduleBusyTimeout,
                            sqlite::OpenFlags{.read_only = false, .create = true, .uri = true});
}

}  // namespace

// The counter separates schedules made in the same nanosecond, and the zero padding makes ids sort
// as text by creation time. Time 255 with counter 1 gives "sch-00000000000000ff-00000001".
std::string schedule_id(std::uint64_t now_ns, std::uint64_t counter) {
  return fmt::format("sch-{:016x}-{:08x}", now_ns, counter);
}

// Saturates instead of wrapping: a wrapped sum would be a time in the past and the schedule would
// run on the next pass. The product alone overflows from 18446744074 seconds on, and the result is
// then the largest 64-bit value, a time no pass reaches.
std::uint64_t next_run_after(std::uint64_t from_ns, std::uint64_t every_seconds) {
  std::uint64_t period = 0;
  std::uint64_t next = 0;
  if (__builtin_mul_overflow(every_seconds, std::uint64_t{1'000'000'000}, &period) ||
      __builtin_add_overflow(from_ns, period, &next)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return next;
}

// Rounds the due time up to a moment at which a pass is expected: next_pass_ns plus a whole number
// of 30 s intervals. With the next pass at 30 s and a start at 0 s, a period of 10 s gives 30 s,
// 45 s gives 60 s and 60 s gives 60 s. The result is not earlier than the due time, so a run is
// not planned ahead of its period.
std::uint64_t plan_run(std::uint64_t from_ns, std::uint64_t every_seconds, std::uint64_t next_pass_ns) {
  const std::uint64_t due = next_run_after(from_ns, every_seconds);
  // Zero stands for no known pass, and the plain due time is used. A due time at or before the
  // next pass moves to that pass, which also keeps the subtraction below from going under zero.
  if (next_pass_ns == 0 || due <= next_pass_ns) return next_pass_ns == 0 ? due : next_pass_ns;
  const std::uint64_t after = due - next_pass_ns;
  // Division rounded up, written with the remainder so that no addition to `after` can overflow.
  // For a due time of 45 s and a next pass at 30 s, `after` is 15 s and this gives 1.
  const std::uint64_t passes = after / kPassIntervalNs + (after % kPassIntervalNs != 0 ? 1 : 0);
  std::uint64_t ahead = 0;
  std::uint64_t at = 0;
  if (__builtin_mul_overflow(passes, kPassIntervalNs, &ahead) || __builtin_add_overflow(next_pass_ns, ahead, &at)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return at;
}

// Expects a row of one of the three SELECT texts, since columns are read by position. Unreadable
// values fall back to defaults instead of failing the whole row, so the caller gets no sign of
// them.
ControlSchedule ControlSchedule::from_row(const sqlite::Statement& row) {
  ControlSchedule s;
  s.id = text_or_empty(row, 0);
  s.name = text_or_empty(row, 1);
  auto enabled = row.get<std::int64_t>(2);
  // A NULL or unreadable flag counts as enabled, in line with the column's default of 1.
  s.enabled = enabled ? *enabled != 0 : true;
  s.device_id = text_or_empty(row, 3);
  s.point_id = optional_text(row, 4);
  s.address = text_or_empty(row, 5);
  s.op = text_or_empty(row, 6);
  s.value = text_or_empty(row, 7);
  s.every_seconds = positive_or_zero(row, 8);
  s.next_run_at_ns = positive_or_zero(row, 9);
  // NULL leaves the field empty, meaning no run is recorded; a negative stored time becomes 0,
  // which still counts as a run.
  if (auto last = row.get<std::int64_t>(10)) s.last_run_at_ns = *last < 0 ? 0 : static_cast<std::uint64_t>(*last);
  s.last_outcome = optional_text(row, 11);
  s.last_detail = optional_text(row, 12);
  s.created_at_ns = positive_or_zero(row, 13);
  s.updated_at_ns = positive_or_zero(row, 14);
  return s;
}

nlohmann::ordered_json ControlSchedule::to_view() const {
  // Shows the stored text as real JSON instead of a quoted string; text that does not parse
  // appears as null, and the dispatcher ends a run of such a schedule with "bad_request".
  auto parsed = json::parse_value(value);
  auto nullable = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json view;
  view["id"] = id;
  view["name"] = name;
  view["enabled"] = enabled;
  view["device_id"] = device_id;
  view["point_id"] = nullable(point_id);
  view["address"] = address;
  view["op"] = op;
  view["value"] = parsed ? nlohmann::ordered_json(*parsed) : nlohmann::ordered_json(nullptr);
  view["every_seconds"] = every_seconds;
  // Times go out as decimal strings: nanoseconds since 1970 are beyond 2^53, where a JSON reader
  // that uses doubles would round them. The period stays a number.
  view["next_run_at_ns"] = std::to_string(next_run_at_ns);
  view["last_run_at_ns"] =
      last_run_at_ns ? nlohmann::ordered_json(std::to_string(*last_run_at_ns)) : nlohmann::ordered_json(nullptr);
  view["last_outcome"] = nullable(last_outcome);
  view["last_detail"] = nullable(last_detail);
  view["created_at_ns"] = std::to_string(created_at_ns);
  view["updated_at_ns"] = std::to_string(updated_at_ns);
  return view;
}

// Gives a usable store in either case. Without a connection conn_ stays empty, and the data
// methods test it to choose memory_; nothing here tries the database again later.
std::shared_ptr<ControlScheduleStore> ControlScheduleStore::open(const fs::path& path) {
  auto conn = prepare_database(path);
  if (!conn) {
    BRENVO_LOG_WARN(kTarget)
        .field("error", conn.error())
        .field("path", path.string())
        .msg("control schedule: SQLite unavailable; falling back to in-memory (schedules will NOT survive a restart)");
    return std::make_shared<ControlScheduleStore>(Token{}, path, std::nullopt);
  }
  return std::make_shared<ControlScheduleStore>(Token{}, path, std::move(*conn));
}

ControlScheduleStore::ControlScheduleStore(Token, fs::path path, std::optional<sqlite::Connection> conn)
    : path_(std::move(path)), conn_(std::move(conn)) {}

std::string_view ControlScheduleStore::backend_label() const {
  std::lock_guard lock(mutex_);
  return conn_ ? "sqlite" : "in-memory";
}

// The caller holds mutex_. Rows from SQLite come in order of creation, those from memory in the
// order they were added.
std::vector<ControlSchedule> ControlScheduleStore::read_all_locked() const {
  if (!conn_) return memory_;
  std::vector<ControlSchedule> out;
  auto stmt = conn_->cached(kSelectAll);
  if (!stmt) {
    BRENVO_LOG_WARN(kTarget).field("error", stmt.error()).msg("control schedule: read_all failed");
    return {};
  }
  for (;;) {
    auto step = (*stmt)->step();
    if (!step) {
      BRENVO_LOG_WARN(kTarget).field("error", step.error()).msg("control schedule: read_all failed");
      // Drops the rows read so far, so a failure midway yields an empty list and not a partial
      // one. The dispatcher then finds nothing due in that pass.
      return {};
    }
    if (*step == sqlite::Step::Done) break;
    out.push_back(ControlSchedule::from_row(**stmt));
  }
  return out;
}

std::vector<ControlSchedule> ControlScheduleStore::list() const {
  std::lock_guard lock(mutex_);
  return read_all_locked();
}

// The caller holds mutex_. On SQLite an empty result means no such row or a failed read; the two
// are not told apart. Inside an open transaction it sees that transaction's own uncommitted
// changes, which the read-backs of insert, update and set_enabled rely on.
std::optional<ControlSchedule> ControlScheduleStore::get_locked(std::string_view id) const {
  if (!conn_) {
    const auto it = std::find_if(memory_.begin(), memory_.end(), [&](const ControlSchedule& s) { return s.id == id; });
    if (it == memory_.end()) return std::nullopt;
    return *it;
  }
  auto stmt = conn_->cached(kSelectOne);
  if (!stmt || !(*stmt)->bind(1, id)) return std::nullopt;
  auto step = (*stmt)->step();
  if (!step || *step != sqlite::Step::Row) return std::nullopt;
  return ControlSchedule::from_row(**stmt);
}

std::optional<ControlSchedule> ControlScheduleStore::get(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return get_locked(id);
}

// The row is built in full before the lock is taken, so mutex_ is held just for the write. The
// first run is planned one period from now, moved up to a pass: a new schedule does not run at
// once.
Result<ControlSchedule> ControlScheduleStore::insert(const ControlScheduleConfig& config, std::uint64_t now_ns) {
  const std::uint64_t counter = id_counter_.fetch_add(1);
  ControlSchedule s;
  s.id = schedule_id(now_ns, counter);
  s.name = config.name;
  // A config that does not state the flag makes an enabled schedule.
  s.enabled = config.enabled.value_or(true);
  s.device_id = config.device_id;
  s.point_id = config.point_id;
  s.address = config.address;
  s.op = config.op;
  s.value = compact(config.value);
  s.every_seconds = config.every_seconds;
  s.next_run_at_ns = plan_run(now_ns, config.every_seconds, next_pass());
  s.created_at_ns = now_ns;
  s.updated_at_ns = now_ns;

  std::lock_guard lock(mutex_);
  if (!conn_) {
    // The in-memory copy keeps the planned time as computed; the cap to the signed range applies
    // on the SQLite path alone.
    memory_.push_back(s);
    return s;
  }
  // IMMEDIATE takes the write lock up front, where the busy timeout applies; the row is read back
  // before the commit, so what the caller is shown is what was written.
  auto tx = sqlite::Transaction::begin(*conn_, sqlite::TxKind::Immediate);
  if (!tx) return schedule_failed("insert", tx.error());
  auto written = conn_->execute(kInsert, s.id, s.name, s.enabled ? 1 : 0, s.device_id, s.point_id, s.address, s.op, s.value,
                                sql_every(s.every_seconds), sql_ns(s.next_run_at_ns), nullptr, nullptr, nullptr,
                                sql_ns(s.created_at_ns), sql_ns(s.updated_at_ns));
  if (!written) return schedule_failed("insert", written.error());
  auto stored = get_locked(s.id);
  if (!stored) return std::unexpected(DaemonError::storage("control schedule insert: the new row cannot be read back"));
  if (auto committed = tx->commit(); !committed) return schedule_failed("insert", committed.error());
  // The row as stored: a planned time past the signed range comes back capped, as later reads will
  // show it.
  return std::move(*stored);
}

// Replaces the configurable fields of an existing schedule. An empty optional in a successful
// result means the id was not found; an error means the change could not be stored.
Result<std::optional<ControlSchedule>> ControlScheduleStore::update(std::string_view id,
                                                                   const ControlScheduleConfig& config,
                                                                   std::uint64_t now_ns) {
  std::lock_guard lock(mutex_);
  std::optional<sqlite::Transaction> tx;
  if (conn_) {
    // The row is read and changed under one write lock: a run recorded meanwhile is kept.
    auto begun = sqlite::Transaction::begin(*conn_, sqlite::TxKind::Immediate);
    if (!begun) return schedule_failed("update", begun.error());
    tx.emplace(std::move(*begun));
  }
  const auto current = get_locked(id);
  if (!current) return std::optional<ControlSchedule>{};
  ControlSchedule s = *current;
  s.enabled = config.enabled.value_or(true);
  // The plan is kept when the schedule was on, stays on and has the same period, so renaming it or
  // changing its value does not postpone the next run. Otherwise it is counted anew from now: with
  // a period changed from 3600 s to 60 s, the old plan could leave the schedule waiting for up to
  // an hour.
  if (!(current->enabled && s.enabled && config.every_seconds == current->every_seconds)) {
    s.next_run_at_ns = plan_run(now_ns, config.every_seconds, next_pass());
  }
  s.name = config.name;
  s.device_id = config.device_id;
  s.point_id = config.point_id;
  s.address = config.address;
  s.op = config.op;
  s.value = compact(config.value);
  s.every_seconds = config.every_seconds;
  s.updated_at_ns = now_ns;

  if (!conn_) {
    // The search cannot miss: get_locked found this id under the same lock, which has not been
    // released since.
    const auto it = std::find_if(memory_.begin(), memory_.end(), [&](const ControlSchedule& m) { return m.id == id; });
    *it = s;
    return std::optional<ControlSchedule>(std::move(s));
  }
  auto changed = conn_->execute(kUpdate, s.id, s.name, s.enabled ? 1 : 0, s.device_id, s.point_id, s.address, s.op, s.value,
                                sql_every(s.every_seconds), sql_ns(s.next_run_at_ns), sql_ns(s.updated_at_ns));
  if (!changed) return schedule_failed("update", changed.error());
  auto stored = get_locked(id);
  if (!stored) return std::unexpected(DaemonError::storage("control schedule update: the row cannot be read back"));
  // The commit comes after the read-back, so a row that cannot be read leaves through the error
  // return above without being committed.
  if (auto committed = tx->commit(); !committed) return schedule_failed("update", committed.error());
  return stored;
}

// Changes the flag and, where needed, the plan, leaving the other settings alone. As in update, an
// empty optional in a successful result means the id was not found.
Result<std::optional<ControlSchedule>> ControlScheduleStore::set_enabled(std::string_view id, bool enabled,
                                                                        std::uint64_t now_ns) {
  std::lock_guard lock(mutex_);
  std::optional<sqlite::Transaction> tx;
  if (conn_) {
    auto begun = sqlite::Transaction::begin(*conn_, sqlite::TxKind::Immediate);
    if (!begun) return schedule_failed("enable", begun.error());
    tx.emplace(std::move(*begun));
  }
  const auto current = get_locked(id);
  if (!current) return std::optional<ControlSchedule>{};
  ControlSchedule s = *current;
  // Planned anew just on the step from off to on: the old plan may lie far in the past and would
  // make the schedule due at the next pass. Enabling a schedule that is already on keeps its plan,
  // so repeated calls cannot push the run back.
  if (enabled && !current->enabled) s.next_run_at_ns = plan_run(now_ns, s.every_seconds, next_pass());
  s.enabled = enabled;
  s.updated_at_ns = now_ns;
  if (!conn_) {
    // Found again for certain, as get_locked saw the id under this same lock.
    const auto it = std::find_if(memory_.begin(), memory_.end(), [&](const ControlSchedule& m) { return m.id == id; });
    *it = s;
    return std::optional<ControlSchedule>(std::move(s));
  }
  auto changed = conn_->execute(kSetEnabled, s.id, s.enabled ? 1 : 0, sql_ns(s.next_run_at_ns), sql_ns(s.updated_at_ns));
  if (!changed) return schedule_failed("enable", changed.error());
  auto stored = get_locked(id);
  if (!stored) return std::unexpected(DaemonError::storage("control schedule enable: the row cannot be read back"));
  if (auto committed = tx->commit(); !committed) return schedule_failed("enable", committed.error());
  return stored;
}

// True when a row went, false when the id was unknown. A single DELETE is atomic in SQLite by
// itself, so no explicit transaction is opened.
Result<bool> ControlScheduleStore::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (!conn_) {
    const auto before = memory_.size();
    std::erase_if(memory_, [&](const ControlSchedule& s) { return s.id == id; });
    return memory_.size() != before;
  }
  auto removed = conn_->execute(kDelete, id);
  if (!removed) return schedule_failed("remove", removed.error());
  return *removed > 0;
}

void ControlScheduleStore::set_runtime(std::string_view id, std::optional<std::uint64_t> last_run_at_ns,
                                       std::string_view outcome, std::string_view detail,
                                       std::uint64_t next_run_at_ns) {
  std::lock_guard lock(mutex_);
  if (!conn_) {
    const auto it = std::find_if(memory_.begin(), memory_.end(), [&](const ControlSchedule& s) { return s.id == id; });
    // The schedule may have been deleted while its run was under way; there is then nothing to
    // record. On SQLite the UPDATE likewise matches no row, which is not an error.
    if (it == memory_.end()) return;
    it->last_run_at_ns = last_run_at_ns;
    it->last_outcome = std::string(outcome);
    it->last_detail = std::string(detail);
    it->next_run_at_ns = next_run_at_ns;
    return;
  }
  auto written = conn_->execute(kSetRuntime, id, sql_ns(last_run_at_ns), outcome, detail, sql_ns(next_run_at_ns));
  // The caller gets no error. The old planned time stays in the row, so the next pass takes the
  // schedule again under the same run_key, which is how the control service can recognise the
  // repeat.
  if (!written) BRENVO_LOG_WARN(kTarget).field("error", written.error()).msg("control schedule: set_runtime failed");
}

namespace {

// Runs inside the caller's transaction: an error partway leaves earlier deletes in place for the
// caller to roll back. The rows are read before they are deleted so that they can be returned,
// grouped in the order of device_ids. A device named twice adds nothing the second time, as its
// rows are already gone.
Result<std::vector<ControlSchedule>> remove_rows_of_devices(sqlite::Connection& conn,
                                                            const std::vector<std::string>& device_ids) {
  std::vector<ControlSchedule> removed;
  for (const std::string& device : device_ids) {
    auto stmt = conn.cached(kSelectOfDevice);
    if (!stmt) return schedule_failed("remove of device", stmt.error());
    if (auto bound = (*stmt)->bind(1, device); !bound) return schedule_failed("remove of device", bound.error());
    for (;;) {
      auto step = (*stmt)->step();
      if (!step) return schedule_failed("remove of device", step.error());
      if (*step == sqlite::Step::Done) break;
      removed.push_back(ControlSchedule::from_row(**stmt));
    }
    if (auto gone = conn.execute(kDeleteOfDevice, device); !gone) return schedule_failed("remove of device", gone.error());
  }
  return removed;
}

}  // namespace

// Deletes the schedules of the given devices together or not at all, and returns the deleted ones
// in full, so that the caller still has their contents.
Result<std::vector<ControlSchedule>> ControlScheduleStore::remove_of_devices(const std::vector<std::string>& device_ids) {
  std::lock_guard lock(mutex_);
  if (!conn_) {
    std::vector<ControlSchedule> removed;
    for (const std::string& device : device_ids) {
      for (const ControlSchedule& s : memory_) {
        if (s.device_id == device) removed.push_back(s);
      }
      // Erased per device, after the copies are taken, so a repeated device id does not return its
      // schedules twice.
      std::erase_if(memory_, [&](const ControlSchedule& s) { return s.device_id == device; });
    }
    return removed;
  }
  auto tx = sqlite::Transaction::begin(*conn_, sqlite::TxKind::Immediate);
  if (!tx) return schedule_failed("remove of device", tx.error());
  auto removed = remove_rows_of_devices(*conn_, device_ids);
  if (!removed) return removed;
  if (auto committed = tx->commit(); !committed) return schedule_failed("remove of device", committed.error());
  return removed;
}

// For a caller that deletes schedules together with other changes in its own transaction. It
// touches neither mutex_ nor memory_, and the caller must commit or roll back.
Result<std::vector<ControlSchedule>> ControlScheduleStore::remove_of_devices_within(
    sqlite::Connection& conn, const std::vector<std::string>& device_ids) {
  if (device_ids.empty()) return std::vector<ControlSchedule>{};
  auto present = sqlite::table_exists(conn, "control_schedule");
  if (!present) return schedule_failed("remove of device", present.error());
  // A database in which no schedule store has created the table has nothing to remove; without
  // this test the SELECT would fail and with it the caller's whole change.
  if (!*present) return std::vector<ControlSchedule>{};
  return remove_rows_of_devices(conn, device_ids);
}

namespace {

// Writes the schedule as given, with its id, times and last outcome, where insert would make a new
// id and plan. The planned time may therefore already be past, which makes an enabled schedule due
// at the next pass.
Result<void> insert_restored_row(sqlite::Connection& conn, const ControlSchedule& s) {
  auto written = conn.execute(kInsert, s.id, s.name, s.enabled ? 1 : 0, s.device_id, s.point_id, s.address, s.op,
                              s.value, sql_every(s.every_seconds), sql_ns(s.next_run_at_ns), sql_ns(s.last_run_at_ns),
                              s.last_outcome, s.last_detail, sql_ns(s.created_at_ns), sql_ns(s.updated_at_ns));
  if (!written) return schedule_failed("restore", written.error());
  return {};
}

bool restored_id(const std::vector<ControlSchedule>& restored, std::string_view id) {
  return std::any_of(restored.begin(), restored.end(), [&](const ControlSchedule& r) { return r.id == id; });
}

}  // namespace

// Puts schedules back through the caller's connection and transaction, creating the table first if
// needed. It stops at the first failure, including an id that is already present; the caller must
// then roll back the rows inserted before it.
Result<void> ControlScheduleStore::restore_within(sqlite::Connection& conn,
                                                  const std::vector<ControlSchedule>& restored) {
  if (restored.empty()) return {};
  if (auto created = conn.execute(kCreateTable); !created) return schedule_failed("restore", created.error());
  for (const ControlSchedule& s : restored) {
    if (auto inserted = insert_restored_row(conn, s); !inserted) return inserted;
  }
  return {};
}

// Brings this store in line with a restore: schedules of the given devices go unless their id is
// among the restored ones, and restored ones not yet here are added. With a and b on device d1, c
// on d2, device_ids {d1} and restored {b, x}, a is removed and returned, b and c stay untouched
// and x is added.
Result<std::vector<ControlSchedule>> ControlScheduleStore::follow_restore(const std::vector<std::string>& device_ids,
                                                                          const std::vector<ControlSchedule>& restored) {
  std::lock_guard lock(mutex_);
  std::vector<ControlSchedule> removed;
  const auto goes = [&](const ControlSchedule& s) {
    return !restored_id(restored, s.id) && std::find(device_ids.begin(), device_ids.end(), s.device_id) != device_ids.end();
  };
  if (!conn_) {
    for (const ControlSchedule& s : memory_) {
      if (goes(s)) removed.push_back(s);
    }
    std::erase_if(memory_, goes);
    for (const ControlSchedule& r : restored) {
      const bool present = std::any_of(memory_.begin(), memory_.end(), [&](const ControlSchedule& s) { return s.id == r.id; });
      if (!present) memory_.push_back(r);
    }
    return removed;
  }
  auto tx = sqlite::Transaction::begin(*conn_, sqlite::TxKind::Immediate);
  if (!tx) return schedule_failed("restore", tx.error());
  // read_all_locked returns a finished copy, so rows can be deleted in the loop without disturbing
  // a running SELECT.
  for (const ControlSchedule& s : read_all_locked()) {
    if (!goes(s)) continue;
    if (auto gone = conn_->execute(kDelete, s.id); !gone) return schedule_failed("restore", gone.error());
    removed.push_back(s);
  }
  for (const ControlSchedule& r : restored) {
    // A row that is already there, for instance written by restore_within to the same database, is
    // left as it is; inserting it again would fail on the primary key and undo the whole step.
    if (get_locked(r.id)) continue;
    if (auto inserted = insert_restored_row(*conn_, r); !inserted) return std::unexpected(inserted.error());
  }
  if (auto committed = tx->commit(); !committed) return schedule_failed("restore", committed.error());
  return removed;
}

// Goes to the same process-wide slot that process_store reads, and passes on the slot's answer
// whether the path was taken.
bool register_store_path(fs::path path) {
  return config::ProcessStoreSlot<ControlScheduleStore>::instance().register_path(std::move(path));
}

std::shared_ptr<ControlScheduleStore> process_store() {
  return config::ProcessStoreSlot<ControlScheduleStore>::instance().store();
}

}  // namespace brenvo::control_schedule
