// The configuration-file routes: the whole configuration downloaded as JSON (secrets redacted), and
// the rollback of the configuration to a configuration backup, fail-closed.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::settings {

// ---- Export ----
// The download of a configuration: 200 with the document as the attachment "config.json", or 200
// {"error":"export_failed",…} when it cannot be rendered.
mgmt::Response config_export_response(const config::GatewayConfig& config);
// GET /api/config/export.toml (device.write).
boost::asio::awaitable<mgmt::Response> export_config(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

// ---- Rollback ----
inline constexpr std::string_view kRollbackNote = "当前配置已在回滚前再次备份（回滚可逆）；热重载即时生效";
// When the rollback changes settings that act only from the next start (its restart_required).
inline constexpr std::string_view kRollbackRestartNote =
    "当前配置已在回滚前再次备份（回滚可逆）；restart_required 所列设置在下次启动时生效，其余热重载即时生效";

struct RollbackBody {
  std::optional<std::string> backup;
  std::optional<std::string> reason;
};
// An empty body is {}; anything else must be the object (or its array form); the reader's
// error text on refusal.
std::expected<RollbackBody, std::string> decode_rollback_body(std::string_view body);

// Where the configuration file's backups lie and what they are backups of.
struct ConfigFileLocation {
  std::filesystem::path dir;  // "." when the path has no parent
  std::string file_name;      // "config.toml" when the last component is not UTF-8
};
ConfigFileLocation config_file_location(const std::filesystem::path& config_path);

// A backup name an operator may name: no directory part, no "..", a backup of `file_name`.
bool is_rollback_name(std::string_view name, std::string_view file_name);

// 404 {"error":"no_backup","message":…} for a directory that holds no backup.
mgmt::Response no_backup_error(std::string_view file_name);

// The next entry of the listing that is a regular file (not a link) named as a backup of
// `file_name`; nothing at the end. Entries that cannot be read are skipped.
std::optional<std::string> next_backup_entry(std::filesystem::directory_iterator& it, std::string_view file_name);

// A secret a backup carries only as the download's redaction mark, with no stored value to keep:
// what it is ("account", "outlet", …), whose it is, and the field the refusal names.
struct UnkeptSecret {
  std::string what;
  std::string name;
  std::string field;
  bool operator==(const UnkeptSecret&) const = default;
};
// Puts the stored value in place of every secret of `incoming` that carries the redaction mark of
// the configuration download (account password hashes, outlet passwords, secret device settings,
// the update signing keys), and of every endpoint the download masked (user information, a query),
// matching accounts, outlets, devices and points by name. A device whose secrets are put back
// keeps the stored binding of its secrets (the target they were given for); other devices holding
// secrets keep the backup's, and are bound to the target they have in it when it has none. The
// first marked secret with no stored value to keep is returned, and `incoming` must then not be
// committed.
std::optional<UnkeptSecret> keep_redacted_secrets(config::GatewayConfig& incoming, const config::GatewayConfig& stored);

// Configuration backups that an earlier build wrote beside `old_config_path` (the working
// directory's "config.toml") are moved beside `config_path` when they belong to this installation:
// written by the gateway (the stored configuration in JSON) and naming `data_dir` as their data
// directory. Backups of other installations, and files the gateway did not write, stay where they
// are. Returns the number moved.
std::size_t adopt_backups(const std::filesystem::path& old_config_path, const std::filesystem::path& config_path,
                          const std::filesystem::path& data_dir);

// POST /api/settings/rollback (device.write; besides it, the permission of each section the backup
// changes whose own routes ask for another: point.write for points, ops.restart for the scheduled
// restart, ops.collectors for the update source and keys, account.update for accounts or roles).
boost::asio::awaitable<mgmt::Response> rollback_config(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::settings
