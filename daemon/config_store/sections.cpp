// Encoding and decoding of the configuration's section rows.
#include "daemon/config_store/sections.hpp"

#include <fmt/format.h>

#include <exception>

#include "daemon/config/codec.hpp"
#include "daemon/config_store/log_target.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::config_store {
namespace {

// Turns a GatewayConfig into a list of section rows and back, without touching the database. On
// the way out, encode converts a throw of the JSON writer into an error result, and
// encode_sections strings the sections together. On the way in, decode_sections picks the target
// by row name and decode_into parses the text. Both directions stop at the first failing section
// and return its error alone, so a caller gets a complete result or none.
std::unexpected<DaemonError> serialize_error(std::string_view section, std::string_view reason) {
  return fail(ErrorKind::ConfigError,
              fmt::format("config_store: serialize {}: {}", section, reason));
}

// The JSON writer throws only on values it cannot represent; that is this section's failure.
template <class T>
Result<std::string> encode(std::string_view section, const T& value) {
  try {
    return config::to_json_text(value);
  } catch (const std::exception& e) {
    return serialize_error(section, e.what());
  }
}

// `out` is assigned after the parse has succeeded, so text that fails to parse leaves it as it
// was.
template <class T>
Result<void> decode_into(std::string_view section, std::string_view data, T& out) {
  auto v = config::from_json_text<T>(data);
  if (!v) {
    return fail(ErrorKind::ConfigError, fmt::format("config_store: deserialize {}: {}", section,
                                                    v.error().to_string()));
  }
  out = std::move(*v);
  return {};
}

}  // namespace

Result<std::string> encode_settings(const config::SettingsSection& settings) {
  return encode("settings", settings);
}

Result<std::string> encode_ops(const config::OpsSection& ops) { return encode("ops", ops); }

Result<std::string> encode_alarms(const config::AlarmsSection& alarms) {
  return encode("alarms", alarms);
}

Result<std::string> encode_mgmt_roles(const std::vector<config::MgmtAuthRole>& roles) {
  return encode("mgmt_roles", roles);
}

Result<std::vector<SectionRow>> encode_sections(const config::GatewayConfig& config) {
  std::vector<SectionRow> rows;
  rows.reserve(8);
  // Takes the Result of an encoding as it is, so a failure passes through and adds no row.
  auto add = [&](std::string_view section, Result<std::string> data) -> Result<void> {
    if (!data) return std::unexpected(std::move(data.error()));
    rows.push_back({std::string(section), std::move(*data)});
    return {};
  };

  if (auto p = config::path_text(config.gateway.data_dir); !p) {
    return serialize_error("gateway", p.error().message());
  }
  // Each further step runs only while `r` holds. After a failure the rest are skipped and the rows
  // gathered so far are dropped.
  Result<void> r = add("gateway", encode("gateway", config.gateway));
  if (r) r = add("device_groups", encode("device_groups", config.device_groups));
  if (r) r = add("outlets", encode("outlets", config.outlets));
  if (r) r = add("rules", encode("rules", config.rules));
  if (r) r = add("alarms", config.alarms ? encode_alarms(*config.alarms) : std::string("null"));
  if (r) r = add("settings", encode_settings(config.settings));
  if (r) r = add("ops", encode_ops(config.ops));
  if (r) {
    // A present mgmt_auth with users but no roles also gives "null", since the users have a table
    // of their own.
    const bool has_roles = config.mgmt_auth && !config.mgmt_auth->roles.empty();
    r = add("mgmt_roles", has_roles ? encode_mgmt_roles(config.mgmt_auth->roles)
                                    : std::string("null"));
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return rows;
}

Result<config::GatewayConfig> decode_sections(const std::vector<SectionRow>& rows) {
  config::GatewayConfig config;
  std::vector<config::MgmtAuthRole> roles;
  for (const SectionRow& row : rows) {
    const std::string_view name = row.section;
    // "null" in a row of another section, say rules, is no marker of absence and goes to the
    // parser.
    const bool nullable = name == "alarms" || name == "mgmt_roles";
    if (nullable && row.data == "null") continue;

    Result<void> r;
    if (name == "gateway") {
      r = decode_into(name, row.data, config.gateway);
    } else if (name == "device_groups") {
      r = decode_into(name, row.data, config.device_groups);
    } else if (name == "outlets") {
      r = decode_into(name, row.data, config.outlets);
    } else if (name == "rules") {
      r = decode_into(name, row.data, config.rules);
    } else if (name == "alarms") {
      // emplace makes the section before the parse; if that fails, the whole `config` is dropped
      // with it.
      r = decode_into(name, row.data, config.alarms.emplace());
    } else if (name == "settings") {
      r = decode_into(name, row.data, config.settings);
    } else if (name == "ops") {
      r = decode_into(name, row.data, config.ops);
    } else if (name == "mgmt_roles") {
      r = decode_into(name, row.data, roles);
    } else {
      BRENVO_LOG_WARN(kTarget)
          .field("section", name)
          .msg("config_store: unknown section, skipping");
      // Legacy rows such as devices pass here too; load hands the same rows to move_legacy_rows
      // afterwards.
      continue;
    }
    if (!r) return std::unexpected(std::move(r.error()));
  }
  // The roles wait in a list of their own because mgmt_auth is optional: an empty list must not
  // create the section. load adds the users.
  if (!roles.empty()) config.mgmt_auth = config::MgmtAuthSection{{}, std::move(roles)};
  return config;
}

}  // namespace brenvo::config_store
