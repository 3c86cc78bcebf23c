// The writers a restore brings back, read from the backup's brenvo.db and the current one.
#include "daemon/mgmt/system/restore_writers.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/control/mqtt/store.hpp"

namespace brenvo::mgmt::system {

namespace {

// Compares what two brenvo.db files hold enabled and reports what the restored one would bring
// back or set differently. restored_writers() reads both files through enabled_writers() into the
// same shape, then not_now() and set_otherwise() match their rows by id to fill the result's
// lists. The JSON and text members only render that result. The first read that fails ends the
// comparison, its error prefixed by writers_error(), so a caller gets a whole result or none.
std::unexpected<DaemonError> writers_error(const DaemonError& e) {
  return std::unexpected(DaemonError::storage(fmt::format("restore writers: {}", e.message())));
}

// What a trigger or a schedule is set to write, and when: the columns a change through its routes
// sets, in one text per row.
constexpr std::string_view kTriggerSettings =
    "json_array(device_id, point_id, op, address, value, cooldown_ms)";
// The name is left out here as in the trigger columns, so a renamed row does not count as changed.
// json_array keeps column boundaries and value types apart: a stored number 1 and a stored text
// '1' give different texts.
constexpr std::string_view kScheduleSettings =
    "json_array(device_id, point_id, address, op, value, every_seconds)";

// A row enabled in a table, with what it is set to write.
struct EnabledRow {
  RestoredWriter writer;
  std::string settings;
};

// The enabled rows of a trigger or schedule table, in table order; none without the table.
Result<std::vector<EnabledRow>> enabled_rows(sqlite::Connection& db, std::string_view table,
                                             std::string_view settings) {
  std::vector<EnabledRow> out;
  auto present = sqlite::table_exists(db, table);
  if (!present) return writers_error(present.error());
  if (!*present) return out;
  // Table and column expressions cannot be bound as parameters, so they are formatted in; both
  // come from constants of this file. A NULL in enabled fails the comparison and leaves its row
  // out.
  auto stmt = db.prepare(fmt::format("SELECT id, name, {} FROM {} WHERE enabled != 0 ORDER BY rowid", settings, table));
  if (!stmt) return writers_error(stmt.error());
  for (;;) {
    auto step = stmt->step();
    if (!step) return writers_error(step.error());
    if (*step == sqlite::Step::Done) break;
    // The texts are copied into strings here because SQLite keeps a column's text only until the
    // next step.
    out.push_back(EnabledRow{{std::string(stmt->column_text(0)), std::string(stmt->column_text(1))},
                             std::string(stmt->column_text(2))});
  }
  return out;
}

// A missing table and a missing 'enabled' row both count as switched off; only a failed read is an
// error.
Result<bool> control_mqtt_enabled(sqlite::Connection& db) {
  auto present = sqlite::table_exists(db, "control_mqtt_config");
  if (!present) return writers_error(present.error());
  if (!*present) return false;
  auto stmt = db.prepare("SELECT value FROM control_mqtt_config WHERE key = 'enabled'");
  if (!stmt) return writers_error(stmt.error());
  auto step = stmt->step();
  if (!step) return writers_error(step.error());
  // The row test comes first, so the column is read only when there is a row.
  return *step == sqlite::Step::Row && control_mqtt::decode_enabled(stmt->column_text(0));
}

struct EnabledWriters {
  std::vector<EnabledRow> data_triggers;
  std::vector<EnabledRow> schedules;
  bool control_mqtt = false;
};

Result<EnabledWriters> enabled_writers(const std::filesystem::path& path) {
  EnabledWriters out;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return out;
  auto db = sqlite::Connection::open(path.string(), {.read_only = true});
  if (!db) return writers_error(db.error());
  auto triggers = enabled_rows(*db, "control_data_trigger", kTriggerSettings);
  if (!triggers) return std::unexpected(triggers.error());
  auto schedules = enabled_rows(*db, "control_schedule", kScheduleSettings);
  if (!schedules) return std::unexpected(schedules.error());
  auto mqtt = control_mqtt_enabled(*db);
  if (!mqtt) return std::unexpected(mqtt.error());
  out.data_triggers = std::move(*triggers);
  out.schedules = std::move(*schedules);
  out.control_mqtt = *mqtt;
  return out;
}

// Those of the backup the gateway does not hold enabled now.
std::vector<RestoredWriter> not_now(const std::vector<EnabledRow>& restored, const std::vector<EnabledRow>& now) {
  // A row that exists now but is switched off was already dropped by enabled_rows(), so it counts
  // as not held. With a and b enabled in the backup and only b now, the result is a.
  std::set<std::string, std::less<>> held;
  for (const EnabledRow& w : now) held.insert(w.writer.id);
  std::vector<RestoredWriter> out;
  for (const EnabledRow& w : restored) {
    if (!held.contains(w.writer.id)) out.push_back(w.writer);
  }
  return out;
}

// Those of the backup the gateway holds enabled now, set otherwise.
std::vector<RestoredWriter> set_otherwise(const std::vector<EnabledRow>& restored, const std::vector<EnabledRow>& now) {
  // The views point into `now`, which outlives the map, so no text is copied.
  std::map<std::string_view, std::string_view> held;
  for (const EnabledRow& w : now) held.emplace(w.writer.id, w.settings);
  std::vector<RestoredWriter> out;
  for (const EnabledRow& w : restored) {
    const auto it = held.find(w.writer.id);
    // An id absent from `now` is skipped, since not_now() reports it: no row lands in both lists.
    // A trigger writing 5 in the backup and 7 now is listed here.
    if (it != held.end() && it->second != w.settings) out.push_back(w.writer);
  }
  return out;
}

std::string writer_list_text(const std::vector<RestoredWriter>& writers) {
  std::string out;
  // The separator is chosen before anything is appended, so the first writer gets none: "a (x), b
  // (y)".
  for (const RestoredWriter& w : writers) fmt::format_to(std::back_inserter(out), "{}{} ({})", out.empty() ? "" : ", ", w.id, w.name);
  return out;
}

}  // namespace

nlohmann::json RestoredWriters::to_json() const {
  const auto rows = [](const std::vector<RestoredWriter>& writers) {
    // Starting from an explicit array makes an empty list render as [] and not as null.
    nlohmann::json out = nlohmann::json::array();
    for (const RestoredWriter& w : writers) out.push_back(nlohmann::json{{"id", w.id}, {"name", w.name}});
    return out;
  };
  return nlohmann::json{{"control_mqtt", control_mqtt}, {"data_triggers", rows(data_triggers)}, {"schedules", rows(schedules)}};
}

nlohmann::json RestoredWriters::changed_json() const {
  const auto rows = [](const std::vector<RestoredWriter>& writers) {
    nlohmann::json out = nlohmann::json::array();
    for (const RestoredWriter& w : writers) out.push_back(nlohmann::json{{"id", w.id}, {"name", w.name}});
    return out;
  };
  return nlohmann::json{{"data_triggers", rows(changed_data_triggers)}, {"schedules", rows(changed_schedules)}};
}

std::string RestoredWriters::changed_text() const {
  std::vector<std::string> parts;
  // An empty list adds no part, so the join leaves no stray "; " and the text is empty when
  // nothing changed.
  if (!changed_data_triggers.empty()) parts.push_back("data triggers " + writer_list_text(changed_data_triggers));
  if (!changed_schedules.empty()) parts.push_back("schedules " + writer_list_text(changed_schedules));
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string RestoredWriters::text() const {
  std::vector<std::string> parts;
  if (!data_triggers.empty()) parts.push_back("data triggers " + writer_list_text(data_triggers));
  if (!schedules.empty()) parts.push_back("schedules " + writer_list_text(schedules));
  if (control_mqtt) parts.emplace_back("the control-MQTT subscriber");
  return fmt::format("{}", fmt::join(parts, "; "));
}

Result<RestoredWriters> restored_writers(const std::filesystem::path& restored_db,
                                         const std::filesystem::path& current_db) {
  auto restored = enabled_writers(restored_db);
  if (!restored) return std::unexpected(restored.error());
  auto current = enabled_writers(current_db);
  if (!current) return std::unexpected(current.error());
  RestoredWriters out;
  out.data_triggers = not_now(restored->data_triggers, current->data_triggers);
  out.schedules = not_now(restored->schedules, current->schedules);
  out.changed_data_triggers = set_otherwise(restored->data_triggers, current->data_triggers);
  out.changed_schedules = set_otherwise(restored->schedules, current->schedules);
  // One direction only, as with the lists: a subscriber off in the backup and on now gives false.
  out.control_mqtt = restored->control_mqtt && !current->control_mqtt;
  return out;
}

}  // namespace brenvo::mgmt::system
