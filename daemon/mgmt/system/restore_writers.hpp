// What a database restore brings back that writes to devices on its own: data triggers,
// schedules and the control-MQTT subscriber the backup holds enabled and the gateway now does not
// (deleted or switched off since the backup). Once the restore is applied they write at once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/common/error.hpp"

namespace brenvo::mgmt::system {

struct RestoredWriter {
  std::string id;
  std::string name;
  bool operator==(const RestoredWriter&) const = default;
};

struct RestoredWriters {
  std::vector<RestoredWriter> data_triggers;
  std::vector<RestoredWriter> schedules;
  bool control_mqtt = false;  // the subscriber is enabled in the backup and not now
  // Enabled in both, but the backup sets them otherwise (another value, address, period…): the
  // restore puts the backup's settings back, and they write those.
  std::vector<RestoredWriter> changed_data_triggers;
  std::vector<RestoredWriter> changed_schedules;

  bool empty() const { return data_triggers.empty() && schedules.empty() && !control_mqtt; }
  bool changes_any() const { return !changed_data_triggers.empty() || !changed_schedules.empty(); }
  // {"data_triggers": [{"id", "name"}], "schedules": [...]} of those changed.
  nlohmann::json changed_json() const;
  // "data triggers cdt-1 (cool), …; schedules …" of those changed.
  std::string changed_text() const;
  // {"data_triggers": [{"id", "name"}], "schedules": [...], "control_mqtt": bool}
  nlohmann::json to_json() const;
  // "data triggers cdt-1 (cool), …; schedules …; the control-MQTT subscriber", the parts it has.
  std::string text() const;
  bool operator==(const RestoredWriters&) const = default;
};

// Reads both databases without changing them; a table either lacks counts as empty. A current
// database that does not exist holds nothing.
Result<RestoredWriters> restored_writers(const std::filesystem::path& restored_db,
                                         const std::filesystem::path& current_db);

}  // namespace brenvo::mgmt::system
