// The configuration export: the whole configuration as one pretty-printed JSON document for
// operators, with every secret redacted (nothing reads it back); and the configuration backup, the
// stored configuration whole with its secrets, which a rollback reads back.
#pragma once

#include <cstddef>
#include <memory>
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
// before, or change a few of them; and the rest of that backup. Used by one writer at a time.
struct BackupPointsText {
  SharedList<PointConfig> points;
  std::vector<std::string> texts;  // each of `points` as the backup holds it
  // The points as the backup holds them, in runs of consecutive points ("a,b,c") with how many
  // each holds: a change writes again only the runs it touches. Shared with the pieces of the
  // backups written from them. None: none kept yet.
  struct Run {
    std::size_t count = 0;
    std::shared_ptr<const std::string> text;
  };
  std::vector<Run> runs;
  // The rest of the configuration of the last backup (its points left out) and its text with a
  // stand-in in the points' place, from `around_points_at` to `around_points_end`: written again
  // only when the rest changed, most changes of a plant being changes of its points. Empty: none.
  GatewayConfig rest;
  std::string around;
  std::size_t around_points_at = 0;
  std::size_t around_points_end = 0;
};
// Points per run of a backup's points text: a change copies a run or two (some 20 KB), and a plant's
// backup is written with a few hundred pieces.
inline constexpr std::size_t kPointsPerRun = 64;

// A backup's text in the pieces it is written from, one after the other: the configuration before
// its points, the points' runs as `BackupPointsText` keeps them, and the configuration after them.
// The points are most of a plant's backup: written from where they are kept, they are not copied on
// their way to the file.
struct BackupPieces {
  // The configuration written with a stand-in in the points' place (from `points_at` to
  // `points_end`), the final line break included.
  std::string around;
  std::size_t points_at = 0;
  std::size_t points_end = 0;
  std::vector<std::shared_ptr<const std::string>> points;  // the runs; none: no points
  std::string_view head() const { return std::string_view(around).substr(0, points_at); }
  std::string_view tail() const { return std::string_view(around).substr(points_end); }
  // Every piece in order: the head, "[" and the runs separated by "," and "]" when there are
  // points, the tail.
  std::vector<std::string_view> views() const;
  std::size_t size() const;
  // The whole text, for a reader that needs it in one piece.
  std::string joined() const;
};
// The same text as export_backup_json in pieces, the points written again only when `kept` holds
// other ones, and then only those that differ from the kept ones before and after them.
Result<BackupPieces> export_backup_pieces(const GatewayConfig& config, BackupPointsText& kept);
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
