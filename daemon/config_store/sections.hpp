// The section rows of brenvo.db's `config` table: one compact JSON text per top-level section of
// the configuration, and the codec between a GatewayConfig and that list of rows. Devices, points,
// users and branding have tables of their own (tables.hpp); no row holds them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/common/error.hpp"
#include "daemon/config/model.hpp"

namespace brenvo::config_store {

struct SectionRow {
  std::string section;
  std::string data;
  bool operator==(const SectionRow&) const = default;
};

// The eight rows, always all of them and in this order: gateway, device_groups, outlets, rules,
// alarms ("null" when absent), settings, ops, mgmt_roles ("null" without roles). Fails with the
// ConfigError "config_store: serialize {section}: {reason}" and then returns no row at all.
Result<std::vector<SectionRow>> encode_sections(const config::GatewayConfig& config);

Result<std::string> encode_settings(const config::SettingsSection& settings);
Result<std::string> encode_ops(const config::OpsSection& ops);
// Only for a present section; encode_sections writes "null" for an absent one.
Result<std::string> encode_alarms(const config::AlarmsSection& alarms);
// Only for a non-empty list; encode_sections writes "null" for none.
Result<std::string> encode_mgmt_roles(const std::vector<config::MgmtAuthRole>& roles);

// Rows as read, in that order; the later of two rows of one name wins. Unknown names (the legacy
// rows devices, points and mgmt_auth among them) are logged and skipped; `devices`, `points` and
// the users of `mgmt_auth` stay empty. The first bad row of a known section fails the whole
// decoding with the ConfigError "config_store: deserialize {section}: {reason}".
Result<config::GatewayConfig> decode_sections(const std::vector<SectionRow>& rows);

}  // namespace brenvo::config_store
