// The records a rollback removes, brings back or leaves as they are, and their form in a backup.
#include "daemon/mgmt/settings/rollback_records.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "daemon/common/json/writer.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"
#include "daemon/southbound/plan.hpp"

namespace brenvo::mgmt::settings {

namespace {

using control_data_trigger::ControlDataTrigger;
using control_schedule::ControlSchedule;
using Json = nlohmann::json;

// Turns schedules and data triggers into JSON and back, and decides which of them a configuration
// rollback deletes, brings back or leaves alone. with_backup_records splices the records into a
// backup's text, and read_backup_records later rebuilds them, checking the type of each member.
// plan_rollback_records sorts the device ids of both configurations into sets and runs plan_kind
// once for schedules and once for data triggers, both adding to one RecordPlan. The code writes to
// no store: the caller gets the plan back and acts on it.
Json nullable_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The keys must match those read_schedule asks for. A key renamed on one side alone makes a
// required member fail to read, while an optional one silently comes back empty, because an absent
// optional member counts as none.
Json schedule_json(const ControlSchedule& s) {
  return Json{{"id", s.id},
              {"name", s.name},
              {"enabled", s.enabled},
              {"device_id", s.device_id},
              {"point_id", nullable_text(s.point_id)},
              {"address", s.address},
              {"op", s.op},
              {"value", s.value},
              {"every_seconds", s.every_seconds},
              {"next_run_at_ns", s.next_run_at_ns},
              {"last_run_at_ns", s.last_run_at_ns ? Json(*s.last_run_at_ns) : Json(nullptr)},
              {"last_outcome", nullable_text(s.last_outcome)},
              {"last_detail", nullable_text(s.last_detail)},
              {"created_at_ns", s.created_at_ns},
              {"updated_at_ns", s.updated_at_ns}};
}

// point_id is written as it stands here, whereas a schedule may have none and then stores null.
// read_trigger requires each of these keys.
Json trigger_json(const ControlDataTrigger& t) {
  return Json{{"id", t.id},
              {"name", t.name},
              {"enabled", t.enabled},
              {"device_id", t.device_id},
              {"point_id", t.point_id},
              {"op", t.op},
              {"address", t.address},
              {"value", t.value},
              {"cooldown_ms", t.cooldown_ms},
              {"created_at_ns", t.created_at_ns},
              {"updated_at_ns", t.updated_at_ns}};
}

// Reads the members of one record, naming the first that is missing or of another type.
class RecordReader {
public:
  // The record is held by reference and must outlive the reader. `where` is the path put before
  // the key in an error, as in `device_records.schedules[2].name: expected a string`.
  RecordReader(const Json& record, std::string where) : record_(record), where_(std::move(where)) {}

  void text(const char* key, std::string& out) {
    if (const Json* v = member(key); v != nullptr && v->is_string()) {
      out = v->get<std::string>();
    } else {
      fail(key, "a string");
    }
  }
  // A missing member and a null both read as none, so only a value of another type is an error.
  void optional_text(const char* key, std::optional<std::string>& out) {
    const Json* v = member(key);
    if (v == nullptr || v->is_null()) {
      out.reset();
    } else if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      fail(key, "a string or null");
    }
  }
  void flag(const char* key, bool& out) {
    if (const Json* v = member(key); v != nullptr && v->is_boolean()) {
      out = v->get<bool>();
    } else {
      fail(key, "a boolean");
    }
  }
  template <class T>
  void number(const char* key, T& out) {
    const Json* v = member(key);
    // The JSON parser marks only integers without a minus sign as unsigned, so -1 and 1.5 are
    // refused. The range is tested before the cast: with a 32-bit T, 4294967296 is an error
    // instead of being cut down to 0.
    if (v != nullptr && v->is_number_unsigned() && v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<T>::max())) {
      out = static_cast<T>(v->get<std::uint64_t>());
    } else {
      fail(key, "a non-negative integer");
    }
  }
  void optional_number(const char* key, std::optional<std::uint64_t>& out) {
    const Json* v = member(key);
    if (v == nullptr || v->is_null()) {
      out.reset();
    } else if (v->is_number_unsigned()) {
      out = v->get<std::uint64_t>();
    } else {
      fail(key, "a non-negative integer or null");
    }
  }
  const std::optional<std::string>& error() const { return error_; }

private:
  // Looks the key up with find, because operator[] on a const JSON object must not be used for a
  // key that is absent.
  const Json* member(const char* key) const {
    const auto it = record_.find(key);
    return it == record_.end() ? nullptr : &*it;
  }
  void fail(const char* key, std::string_view expected) {
    // Only the first failure is kept. The reads after it still run, and a member that failed
    // leaves its output untouched, so the caller has to look at error() before it uses the record.
    if (!error_) error_ = fmt::format("{}.{}: expected {}", where_, key, expected);
  }

  const Json& record_;
  std::string where_;
  std::optional<std::string> error_;
};

// Reads all members first and asks for the error once at the end, so a half-filled record is never
// returned. The object check comes before the reader because it still needs `where`, which is then
// moved away.
std::expected<ControlSchedule, std::string> read_schedule(const Json& record, std::string where) {
  if (!record.is_object()) return std::unexpected(fmt::format("{}: expected an object", where));
  RecordReader r(record, std::move(where));
  ControlSchedule s;
  r.text("id", s.id);
  r.text("name", s.name);
  r.flag("enabled", s.enabled);
  r.text("device_id", s.device_id);
  r.optional_text("point_id", s.point_id);
  r.text("address", s.address);
  r.text("op", s.op);
  r.text("value", s.value);
  r.number("every_seconds", s.every_seconds);
  r.number("next_run_at_ns", s.next_run_at_ns);
  r.optional_number("last_run_at_ns", s.last_run_at_ns);
  r.optional_text("last_outcome", s.last_outcome);
  r.optional_text("last_detail", s.last_detail);
  r.number("created_at_ns", s.created_at_ns);
  r.number("updated_at_ns", s.updated_at_ns);
  if (r.error()) return std::unexpected(*r.error());
  return s;
}

// Works as read_schedule does, except that no member is optional: a null point_id is refused here.
std::expected<ControlDataTrigger, std::string> read_trigger(const Json& record, std::string where) {
  if (!record.is_object()) return std::unexpected(fmt::format("{}: expected an object", where));
  RecordReader r(record, std::move(where));
  ControlDataTrigger t;
  r.text("id", t.id);
  r.text("name", t.name);
  r.flag("enabled", t.enabled);
  r.text("device_id", t.device_id);
  r.text("point_id", t.point_id);
  r.text("op", t.op);
  r.text("address", t.address);
  r.text("value", t.value);
  r.number("cooldown_ms", t.cooldown_ms);
  r.number("created_at_ns", t.created_at_ns);
  r.number("updated_at_ns", t.updated_at_ns);
  if (r.error()) return std::unexpected(*r.error());
  return t;
}

// What a record is set to do, without what its runs and firings left on it.
bool same_settings(const ControlSchedule& a, const ControlSchedule& b) {
  // The id, the run times, the last outcome and detail and the created and updated times are left
  // out. A schedule that merely ran since the backup therefore equals its copy, while one whose
  // every_seconds went from 60 to 30 does not. A new setting has to be added to both ties, or a
  // change to it goes unnoticed.
  return std::tie(a.name, a.enabled, a.device_id, a.point_id, a.address, a.op, a.value, a.every_seconds) ==
         std::tie(b.name, b.enabled, b.device_id, b.point_id, b.address, b.op, b.value, b.every_seconds);
}
bool same_settings(const ControlDataTrigger& a, const ControlDataTrigger& b) {
  return std::tie(a.name, a.enabled, a.device_id, a.point_id, a.op, a.address, a.value, a.cooldown_ms) ==
         std::tie(b.name, b.enabled, b.device_id, b.point_id, b.op, b.address, b.value, b.cooldown_ms);
}

// named_records_text tests for exactly this kind text and prints any other kind as a data trigger.
NamedRecord named(const ControlSchedule& s) { return {"schedule", s.id, s.name, s.device_id}; }
NamedRecord named(const ControlDataTrigger& t) { return {"data_trigger", t.id, t.name, t.device_id}; }

// How a device is reached: its protocol and its endpoint as the views show it.
std::pair<std::string, std::string> device_identity(const config::GatewayConfig& config, std::string_view device_id,
                                                    const std::unordered_map<std::string, std::string>& endpoints) {
  // Case and outer blanks do not make another device: `MODBUS ` and `modbus` compare equal. A
  // device without a protocol compares as empty text.
  const std::string protocol = text::to_ascii_lower(text::trim(devices::device_protocol(config, device_id).value_or("")));
  const auto at = endpoints.find(std::string(device_id));
  const std::string endpoint = at == endpoints.end() ? std::string() : std::string(text::trim(at->second));
  // Endpoints are compared in their shown form, so two that are displayed alike count as the same
  // device.
  return {protocol, config::shown_endpoint(protocol, endpoint)};
}

// One kind of record planned: `Stored` the stores' records, `Kept` those the backup holds.
template <class Record>
void plan_kind(const std::vector<Record>& stored, const std::vector<Record>* backup,
               const std::set<std::string, std::less<>>& going, const std::set<std::string, std::less<>>& brought_back,
               const std::set<std::string, std::less<>>& known_then, std::vector<Record>& restore, RecordPlan& plan) {
  // Keys and pointers refer into `stored`, which must stay unchanged during the call. With a
  // repeated id the first record is the one found.
  std::map<std::string_view, const Record*> by_id;
  for (const Record& r : stored) by_id.try_emplace(r.id, &r);
  std::set<std::string_view> restored_ids;
  if (backup != nullptr) {
    for (const Record& r : *backup) {
      // The configuration rolled back to does not hold this device, so the record has nothing to
      // act on and is neither restored nor named here.
      if (!known_then.contains(r.device_id)) continue;
      const auto found = by_id.find(r.id);
      const Record* now = found == by_id.end() ? nullptr : found->second;
      // A record comes back only if its device does and its id is free, either unused or held by a
      // record of a device whose records go. Otherwise it would clash with a stored record that
      // stays.
      if (brought_back.contains(r.device_id) && (now == nullptr || going.contains(now->device_id))) {
        restore.push_back(r);
        // The view points into the backup's record, not into `restore`, whose elements move as it
        // grows.
        restored_ids.insert(r.id);
        plan.restored.push_back(named(r));
      } else if (now == nullptr || !same_settings(*now, r)) {
        // Names the stored record where there is one, since that is what stays in force, and
        // otherwise the backup's, which was deleted since.
        plan.left_changed.push_back(named(now != nullptr ? *now : r));
      }
    }
  }
  // Runs second because it needs restored_ids complete: a stored record whose id comes back is
  // reported as restored and not also as removed.
  for (const Record& r : stored) {
    if (going.contains(r.device_id)) {
      if (!restored_ids.contains(r.id)) plan.removed.push_back(named(r));
      continue;
    }
    // Made since the backup, for a device the rollback keeps: left as it is.
    if (backup != nullptr && known_then.contains(r.device_id) &&
        std::none_of(backup->begin(), backup->end(), [&](const Record& b) { return b.id == r.id; })) {
      plan.left_changed.push_back(named(r));
    }
  }
}

}  // namespace

std::string with_backup_records(std::string backup_text, const BackupRecords& records) {
  Json schedules = Json::array();
  for (const auto& s : records.schedules) schedules.push_back(schedule_json(s));
  Json triggers = Json::array();
  for (const auto& t : records.data_triggers) triggers.push_back(trigger_json(t));
  const Json member{{"schedules", std::move(schedules)}, {"data_triggers", std::move(triggers)}};
  // The member is inserted before the last closing brace, so the rest of the text stays byte for
  // byte as it was. Text without such a brace is returned unchanged.
  const auto close = backup_text.find_last_of('}');
  if (close == std::string::npos) return backup_text;
  // An empty object needs no comma. In `{}` the last non-blank before the closing brace is at 0,
  // the opening brace itself; in `{"a":1}` it is at 5, so a comma goes first.
  const bool empty_object = backup_text.find_last_not_of(" \t\r\n", close - 1) == backup_text.find('{');
  backup_text.insert(close, fmt::format("{}\"{}\":{}", empty_object ? "" : ",", kBackupRecordsMember, json::dump(member)));
  return backup_text;
}

std::expected<std::optional<BackupRecords>, std::string> read_backup_records(const Json& backup) {
  if (!backup.is_object()) return std::optional<BackupRecords>();
  const auto it = backup.find(kBackupRecordsMember);
  // No member differs from a member with empty lists. Without it plan_kind has nothing to compare
  // with and names no record as changed; with empty lists it names each stored record of a kept
  // device as made since.
  if (it == backup.end() || it->is_null()) return std::optional<BackupRecords>();
  const std::string root(kBackupRecordsMember);
  if (!it->is_object()) return std::unexpected(fmt::format("{}: expected an object", root));
  BackupRecords out;
  // Gives a pointer into `backup` without copying. A list that is missing or null gives nullptr
  // and is read as empty.
  const auto list = [&](const char* key) -> std::expected<const Json*, std::string> {
    const auto found = it->find(key);
    if (found == it->end() || found->is_null()) return nullptr;
    if (!found->is_array()) return std::unexpected(fmt::format("{}.{}: expected an array", root, key));
    return &*found;
  };
  auto schedules = list("schedules");
  if (!schedules) return std::unexpected(schedules.error());
  if (*schedules != nullptr) {
    for (std::size_t i = 0; i < (*schedules)->size(); ++i) {
      auto s = read_schedule((**schedules)[i], fmt::format("{}.schedules[{}]", root, i));
      // One bad record refuses the whole member, so a rollback never works from part of a backup's
      // records.
      if (!s) return std::unexpected(s.error());
      out.schedules.push_back(std::move(*s));
    }
  }
  auto triggers = list("data_triggers");
  if (!triggers) return std::unexpected(triggers.error());
  if (*triggers != nullptr) {
    for (std::size_t i = 0; i < (*triggers)->size(); ++i) {
      auto t = read_trigger((**triggers)[i], fmt::format("{}.data_triggers[{}]", root, i));
      if (!t) return std::unexpected(t.error());
      out.data_triggers.push_back(std::move(*t));
    }
  }
  return std::optional<BackupRecords>(std::move(out));
}

std::vector<std::string> replaced_devices(const config::GatewayConfig& now, const config::GatewayConfig& then) {
  const auto kept = known_devices(then);
  const auto endpoints_now = southbound::device_connection_endpoints(now);
  const auto endpoints_then = southbound::device_connection_endpoints(then);
  std::vector<std::string> out;
  for (const std::string& id : known_devices(now)) {
    // Only an id on both sides can be replaced. Devices missing from `then` reach the plan through
    // removed_devices.
    if (!kept.contains(id)) continue;
    if (device_identity(now, id, endpoints_now) != device_identity(then, id, endpoints_then)) out.push_back(id);
  }
  return out;
}

Json named_records_json(const std::vector<NamedRecord>& records) {
  Json out = Json::array();
  for (const NamedRecord& r : records) {
    out.push_back(Json{{"device_id", r.device_id}, {"id", r.id}, {"kind", r.kind}, {"name", r.name}});
  }
  return out;
}

std::string named_records_text(const std::vector<NamedRecord>& records) {
  std::string out;
  for (const NamedRecord& r : records) {
    if (!out.empty()) out += ", ";
    fmt::format_to(std::back_inserter(out), "{} {} {} (device {})", r.kind == "schedule" ? "schedule" : "data trigger",
                   r.id, text::Quoted{r.name}, text::Quoted{r.device_id});
  }
  return out;
}

RecordPlan plan_rollback_records(const config::GatewayConfig& now, const config::GatewayConfig& then,
                                 const BackupRecords& stored, const std::optional<BackupRecords>& backup,
                                 std::uint64_t now_ns, std::uint64_t next_pass_ns) {
  RecordPlan plan;
  plan.changes.replaced_devices = replaced_devices(now, then);
  // Devices whose stored records go: the removed and the replaced. With devices a, b, c now and b,
  // c, d then, where c has another endpoint, `going` is a and c, `brought_back` is c and d, and b
  // is kept. A replaced device is in both sets, so its stored records leave and the backup's
  // return.
  std::set<std::string, std::less<>> going;
  for (const std::string& id : removed_devices(now, then)) going.insert(id);
  for (const std::string& id : plan.changes.replaced_devices) going.insert(id);
  const auto known_now = known_devices(now);
  const auto known_then = known_devices(then);
  std::set<std::string, std::less<>> brought_back;
  for (const std::string& id : known_then) {
    if (!known_now.contains(id) || going.contains(id)) brought_back.insert(id);
  }
  // A null pointer passes on that the backup holds no records member, which an empty vector would
  // not say.
  plan_kind(stored.schedules, backup ? &backup->schedules : nullptr, going, brought_back, known_then,
            plan.changes.restored_schedules, plan);
  plan_kind(stored.data_triggers, backup ? &backup->data_triggers : nullptr, going, brought_back, known_then,
            plan.changes.restored_triggers, plan);
  // A schedule put back runs on its period from now, as a new one would: never at once for the
  // runs it missed while it was away.
  for (ControlSchedule& s : plan.changes.restored_schedules) {
    // Only the next run is planned anew; the last run and its outcome come back as the backup held
    // them.
    s.next_run_at_ns = control_schedule::plan_run(now_ns, s.every_seconds, next_pass_ns);
  }
  return plan;
}

}  // namespace brenvo::mgmt::settings
