// The schedules and data triggers a rollback takes along: they live in brenvo.db, outside the
// configuration, and name their device by its id alone. The copy a rollback makes of the
// configuration in force holds them (the member "device_records"), so that rolling back to that
// copy brings back those the rollback removed; and a record made for the device in force never
// acts on another device a rollback brings back under the same id (another endpoint or protocol).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/config/model.hpp"
#include "daemon/control/data_trigger/store.hpp"
#include "daemon/control/schedule/store.hpp"
#include "daemon/mgmt/core/device_records.hpp"

namespace brenvo::mgmt::settings {

inline constexpr std::string_view kBackupRecordsMember = "device_records";

// Every schedule and data trigger in force, whole, as a backup holds them.
struct BackupRecords {
  std::vector<control_schedule::ControlSchedule> schedules;
  std::vector<control_data_trigger::ControlDataTrigger> data_triggers;
};

// A backup's text (compact JSON, as config::export_backup_json writes it) with the records added.
std::string with_backup_records(std::string backup_text, const BackupRecords& records);
// The records a backup's JSON text holds; none for a backup without the member (every backup of an
// earlier build, and those not made by a rollback). The error says what is wrong with the member.
std::expected<std::optional<BackupRecords>, std::string> read_backup_records(const nlohmann::json& backup);

// Devices both configurations hold under one id that are another device in `then`: another
// protocol or another endpoint (as the views show it), in id order.
std::vector<std::string> replaced_devices(const config::GatewayConfig& now, const config::GatewayConfig& then);

// One record a rollback names in its reply.
struct NamedRecord {
  std::string kind;  // "schedule" | "data_trigger"
  std::string id;
  std::string name;
  std::string device_id;
};
nlohmann::json named_records_json(const std::vector<NamedRecord>& records);
// `schedule sch-… "name" (device "d"), …`, for the audit record.
std::string named_records_text(const std::vector<NamedRecord>& records);

// What a rollback from `now` to `then` does to the records: those of devices it removes or
// replaces go (`removed`, as the stores hold them now); those `backup` holds for a device it brings
// back (absent now, or replaced) come back (`changes`, `restored`); those `backup` holds for a
// device it keeps as it is, and that differ from the stores' (changed, deleted or made since), are
// left as they are and named (`left_changed`). A schedule put back plans its next run from
// `now_ns` on the dispatcher's passes (`next_pass_ns`), as a new one does.
struct RecordPlan {
  RecordChanges changes;
  std::vector<NamedRecord> removed;
  std::vector<NamedRecord> restored;
  std::vector<NamedRecord> left_changed;
};
RecordPlan plan_rollback_records(const config::GatewayConfig& now, const config::GatewayConfig& then,
                                 const BackupRecords& stored, const std::optional<BackupRecords>& backup,
                                 std::uint64_t now_ns, std::uint64_t next_pass_ns);

}  // namespace brenvo::mgmt::settings
