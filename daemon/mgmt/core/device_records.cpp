// The schedules and data triggers of removed devices: found, removed in the commit that removes
// the devices, and the stores brought in step after it.
#include "daemon/mgmt/core/device_records.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/common/text/quote.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/mgmt/core/log_target.hpp"
#include "daemon/mgmt/core/state.hpp"

namespace brenvo::mgmt {

namespace {

// Matches schedules and data triggers to the devices a configuration knows, and takes out those
// whose device is gone. Around a commit, the functions ending in _within work on the caller's
// connection and hand back the first error, and the settle functions then bring the live stores in
// step once that transaction has committed. At the start, remove_unconfigured_records searches
// both stores for unknown device ids and ends in the same settle step. Either store pointer may be
// null, and its half of the result then stays empty. Results carry ids and names alone, which the
// helpers at the end turn into text or JSON.
template <class Record>
std::vector<ControlRecord> record_names(const std::vector<Record>& records) {
  std::vector<ControlRecord> out;
  out.reserve(records.size());
  for (const Record& r : records) out.push_back(ControlRecord{r.id, r.name});
  return out;
}

void merge_records(std::vector<ControlRecord>& into, const std::vector<ControlRecord>& more) {
  for (const ControlRecord& r : more) {
    // Searches `into` as it grows, so a record listed twice in `more` is added once too. Merging
    // ids b, c into a, b gives a, b, c, and the name already held for b stays.
    const bool listed = std::any_of(into.begin(), into.end(), [&](const ControlRecord& o) { return o.id == r.id; });
    if (!listed) into.push_back(r);
  }
}

std::string records_text(std::string_view kind, const std::vector<ControlRecord>& records) {
  std::string out;
  for (const ControlRecord& r : records) {
    if (!out.empty()) out += ", ";
    fmt::format_to(std::back_inserter(out), "{} {} {}", kind, r.id, text::Quoted{r.name});
  }
  return out;
}

}  // namespace

void DeviceRecords::merge(const DeviceRecords& other) {
  merge_records(schedules, other.schedules);
  merge_records(data_triggers, other.data_triggers);
}

RecordStores record_stores(const MgmtState& state) {
  RecordStores stores;
  // Each API handle may be null, which leaves that store pointer null as well; the later functions
  // test for it.
  if (const auto& h = state.control_schedule_api()) stores.schedules = h->store;
  if (const auto& h = state.control_data_trigger_api()) stores.data_triggers = h->store;
  return stores;
}

std::set<std::string, std::less<>> known_devices(const config::GatewayConfig& config) {
  std::set<std::string, std::less<>> known;
  for (const config::DeviceConfig& d : config.devices) known.insert(d.device_id);
  // A point may name a device that has no record of its own. Its id counts as known, so dropping a
  // device record while a point still names the device is no removal.
  for (const config::PointConfig& p : config.points) known.insert(p.device_id);
  return known;
}

std::vector<std::string> removed_devices(const config::GatewayConfig& before, const config::GatewayConfig& after) {
  // With devices a, b, c before and only b after, the result is a, c. The comparison is by id
  // alone, so a device given a new id counts as removed under the old one.
  const auto kept = known_devices(after);
  std::vector<std::string> removed;
  for (const std::string& id : known_devices(before)) {
    if (!kept.contains(id)) removed.push_back(id);
  }
  return removed;
}

DeviceRecords records_of(const RecordStores& stores, std::string_view device_id) {
  DeviceRecords out;
  if (stores.schedules) {
    for (const auto& s : stores.schedules->list()) {
      // Filters the full list of the store, so the matches keep the order in which list() gives
      // them.
      if (s.device_id == device_id) out.schedules.push_back(ControlRecord{s.id, s.name});
    }
  }
  if (stores.data_triggers) {
    for (const auto& t : stores.data_triggers->list()) {
      if (t.device_id == device_id) out.data_triggers.push_back(ControlRecord{t.id, t.name});
    }
  }
  return out;
}

Result<DeviceRecords> remove_records_within(sqlite::Connection& conn, const std::vector<std::string>& devices) {
  DeviceRecords out;
  // With no devices the connection is not touched.
  if (devices.empty()) return out;
  auto schedules = control_schedule::ControlScheduleStore::remove_of_devices_within(conn, devices);
  if (!schedules) return std::unexpected(schedules.error());
  auto triggers = control_data_trigger::ControlDataTriggerStore::remove_of_devices_within(conn, devices);
  // The schedules have already been removed on this connection when the triggers fail. The caller
  // has to roll back on an error, or half of the removal would be committed.
  if (!triggers) return std::unexpected(triggers.error());
  out.schedules = record_names(*schedules);
  out.data_triggers = record_names(*triggers);
  return out;
}

DeviceRecords settle_removed_records(const RecordStores& stores, const std::vector<std::string>& devices) {
  DeviceRecords out;
  if (devices.empty()) return out;
  if (stores.schedules) {
    auto removed = stores.schedules->remove_of_devices(devices);
    if (removed) {
      out.schedules = record_names(*removed);
    } else {
      // The commit already stands, so a failure here can only be logged. The schedules then stay
      // empty in the result, and the triggers are still handled below.
      BRENVO_LOG_WARN(kTarget)
          .field("error", removed.error())
          .msg("control: schedules of removed devices not removed from their store");
    }
  }
  // The trigger store hands back its list directly, with no error to test.
  if (stores.data_triggers) out.data_triggers = record_names(stores.data_triggers->remove_of_devices(devices));
  return out;
}

Result<void> restore_records_within(sqlite::Connection& conn, const RecordChanges& changes) {
  // The triggers are not tried once the schedules have failed; as with the removal, the error
  // tells the caller to give up the whole transaction.
  if (auto put = control_schedule::ControlScheduleStore::restore_within(conn, changes.restored_schedules); !put) {
    return put;
  }
  return control_data_trigger::ControlDataTriggerStore::restore_within(conn, changes.restored_triggers);
}

DeviceRecords settle_restored_records(const RecordStores& stores, const std::vector<std::string>& devices,
                                      const RecordChanges& changes) {
  DeviceRecords out;
  // There is no early return for an empty `devices`, unlike in settle_removed_records: a change
  // may put records back without any device having been removed.
  if (stores.schedules) {
    auto removed = stores.schedules->follow_restore(devices, changes.restored_schedules);
    if (removed) {
      out.schedules = record_names(*removed);
    } else {
      BRENVO_LOG_WARN(kTarget)
          .field("error", removed.error())
          .msg("control: schedules a rollback removed or put back not followed by their store");
    }
  }
  if (stores.data_triggers) {
    out.data_triggers = record_names(stores.data_triggers->follow_restore(devices, changes.restored_triggers));
  }
  return out;
}

DeviceRecords remove_unconfigured_records(const RecordStores& stores, const config::GatewayConfig& config) {
  const auto known = known_devices(config);
  // A set, because one device can own several records and appear in both stores; each id is then
  // passed on once, in id order.
  std::set<std::string> orphans;
  if (stores.schedules) {
    for (const auto& s : stores.schedules->list()) {
      if (!known.contains(s.device_id)) orphans.insert(s.device_id);
    }
  }
  if (stores.data_triggers) {
    for (const auto& t : stores.data_triggers->list()) {
      if (!known.contains(t.device_id)) orphans.insert(t.device_id);
    }
  }
  const std::vector<std::string> devices(orphans.begin(), orphans.end());
  DeviceRecords removed = settle_removed_records(stores, devices);
  // Stays silent when nothing was removed. If the schedule store refused, settle_removed_records
  // has logged that itself.
  if (!removed.empty()) {
    BRENVO_LOG_WARN(kTarget)
        .field("removed", removal_note(devices, removed))
        .msg("control: schedules and data triggers of devices no longer configured removed");
  }
  return removed;
}

std::string describe(const DeviceRecords& records) {
  std::string out = records_text("schedule", records.schedules);
  const std::string triggers = records_text("data trigger", records.data_triggers);
  // The separator goes in only when both parts hold text, so a list of schedules alone has no
  // trailing comma.
  if (!out.empty() && !triggers.empty()) out += ", ";
  return out + triggers;
}

std::string removal_note(const std::vector<std::string>& devices, const DeviceRecords& records) {
  if (records.empty()) return {};
  std::string ids;
  // Names each device passed in, including those that had no records: with a and b removed and one
  // schedule on a, the note still lists both.
  for (const std::string& d : devices) {
    if (!ids.empty()) ids += ", ";
    fmt::format_to(std::back_inserter(ids), "{}", text::Quoted{d});
  }
  return fmt::format("removed with device(s) {}: {}", ids, describe(records));
}

nlohmann::json records_json(const std::vector<ControlRecord>& records) {
  // Starts as an explicit array so that an empty list becomes [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const ControlRecord& r : records) out.push_back(nlohmann::json{{"id", r.id}, {"name", r.name}});
  return out;
}

}  // namespace brenvo::mgmt
