// Schedules and data triggers name the device they write to by its id alone. They go with their
// device: every commit that removes a device from the configuration removes them in its own
// transaction, so that a device made later under the same id never inherits them.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/common/error.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/config/model.hpp"
#include "daemon/control/data_trigger/store.hpp"
#include "daemon/control/schedule/store.hpp"

namespace brenvo::mgmt {

class MgmtState;

struct ControlRecord {
  std::string id;
  std::string name;
  bool operator==(const ControlRecord&) const = default;
};

// The schedules and data triggers of some devices, oldest first.
struct DeviceRecords {
  std::vector<ControlRecord> schedules;
  std::vector<ControlRecord> data_triggers;

  bool empty() const { return schedules.empty() && data_triggers.empty(); }
  // Adds those of `other` not listed yet (by id).
  void merge(const DeviceRecords& other);
  bool operator==(const DeviceRecords&) const = default;
};

// The stores the records live in; either may be absent.
struct RecordStores {
  std::shared_ptr<control_schedule::ControlScheduleStore> schedules;
  std::shared_ptr<control_data_trigger::ControlDataTriggerStore> data_triggers;
};
RecordStores record_stores(const MgmtState& state);

// The ids a configuration knows as devices: its device records and the devices its points name.
std::set<std::string, std::less<>> known_devices(const config::GatewayConfig& config);
// Known to `before` and not to `after`, in id order.
std::vector<std::string> removed_devices(const config::GatewayConfig& before, const config::GatewayConfig& after);

// Blocking: the records of one device.
DeviceRecords records_of(const RecordStores& stores, std::string_view device_id);

// The records of `devices`, removed in the caller's transaction on brenvo.db.
Result<DeviceRecords> remove_records_within(sqlite::Connection& conn, const std::vector<std::string>& devices);
// Blocking, after that transaction committed: the stores follow (a store kept in memory, or in
// another file, removes them itself; the trigger store forgets their firing state). What they
// removed themselves.
DeviceRecords settle_removed_records(const RecordStores& stores, const std::vector<std::string>& devices);

// Blocking, at the start: the records of devices the configuration does not have, which an earlier
// build left behind, removed and logged.
DeviceRecords remove_unconfigured_records(const RecordStores& stores, const config::GatewayConfig& config);

// What a commit does to the records besides removing those of the devices it removes (a rollback
// and its undo): devices it keeps under their ids that are another device now (another endpoint or
// protocol), whose records go as a removed device's do, and records it puts back whole.
struct RecordChanges {
  std::vector<std::string> replaced_devices;
  std::vector<control_schedule::ControlSchedule> restored_schedules;
  std::vector<control_data_trigger::ControlDataTrigger> restored_triggers;
  bool empty() const { return replaced_devices.empty() && restored_schedules.empty() && restored_triggers.empty(); }
};

// The records of `changes` put back in the caller's transaction on brenvo.db, after the removal.
Result<void> restore_records_within(sqlite::Connection& conn, const RecordChanges& changes);
// Blocking, after that transaction committed: the stores follow (removing the records of
// `devices` that were not put back, and putting back those a store in memory or in another file
// lacks). What they removed themselves.
DeviceRecords settle_restored_records(const RecordStores& stores, const std::vector<std::string>& devices,
                                      const RecordChanges& changes);

// `schedule sch-… "name", data trigger cdt-… "name"`.
std::string describe(const DeviceRecords& records);
// What an audit record of a commit adds for them: "" when none.
std::string removal_note(const std::vector<std::string>& devices, const DeviceRecords& records);
// [{"id", "name"}, …]
nlohmann::json records_json(const std::vector<ControlRecord>& records);

}  // namespace brenvo::mgmt
