// The configuration export: the whole configuration as one pretty-printed JSON document for
// operators, with every secret redacted (nothing reads it back); and the configuration backup, the
// stored configuration whole with its secrets, which a rollback reads back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/common/error.hpp"
#include "daemon/config/model.hpp"

namespace brenvo::config {

// Written in place of a secret that is set: the download leaves the gateway, often as a file kept
// beside other documents, so it carries no credential.
inline constexpr std::string_view kExportRedacted = "<redacted>";

// The document text (two-space indentation, no final line break). Outlet passwords, account
// password hashes, the update signing keys and the values of secret `custom` keys (is_secret_key)
// are written as kExportRedacted; endpoints as the views show them (user information and an HTTP
// query masked, shown_endpoint). Fails only for a data directory that is not valid UTF-8
// (ConfigError "path contains invalid UTF-8 characters").
Result<std::string> export_json(const GatewayConfig& config);

// The text of a configuration backup: the configuration as the configuration store keeps it,
// every secret included (a backup must restore the accounts and credentials it saw), as compact
// JSON with a final line break. Fails like export_json.
Result<std::string> export_backup_json(const GatewayConfig& config);
// The points of the last backup text made through it, kept with the points they were written from:
// a plant's points are most of its backup, and most changes leave them shared with the version
// before, or change a few of them. Used by one writer at a time.
struct BackupPointsText {
  SharedList<PointConfig> points;
  std::vector<std::string> texts;  // each of `points` as the backup holds it
  std::string text;                // the points as the backup holds them; empty: none kept yet
};
// The same text as export_backup_json, the points written again only when `kept` holds other ones,
// and then only those that differ from the kept ones before and after them.
Result<std::string> export_backup_json(const GatewayConfig& config, BackupPointsText& kept);
// A backup written by export_backup_json, with the environment overrides applied as at every
// load. Fails with ConfigError "backup parse: {reason} at line L column C".
Result<GatewayConfig> parse_backup_json(std::string_view text);

// Section writers: each adds its member (key and value) to `parent`, in the export's form. The
// caller decides which members are written at all.
void export_outlets_json(nlohmann::ordered_json& parent, const std::vector<OutletConfig>& outlets);
void export_points_json(nlohmann::ordered_json& parent, const std::vector<PointConfig>& points);
void export_devices_json(nlohmann::ordered_json& parent, const std::vector<DeviceConfig>& devices);
void export_device_groups_json(nlohmann::ordered_json& parent,
                               const std::vector<DeviceGroupConfig>& groups);
void export_rules_json(nlohmann::ordered_json& parent, const std::vector<RuleConfig>& rules);
void export_alarms_json(nlohmann::ordered_json& parent, const AlarmsSection& alarms);
void export_mgmt_auth_json(nlohmann::ordered_json& parent, const MgmtAuthSection& auth);
void export_settings_json(nlohmann::ordered_json& parent, const SettingsSection& settings);
void export_ops_json(nlohmann::ordered_json& parent, const OpsSection& ops);
void export_security_json(nlohmann::ordered_json& parent, const SecuritySection& security);
void export_ota_json(nlohmann::ordered_json& parent, const OtaSection& ota);

}  // namespace brenvo::config
