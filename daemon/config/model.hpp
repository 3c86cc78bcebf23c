// The gateway's configuration records. Every member initialiser is the value a record takes when
// the member is absent on reading, so `T{}` is each record's default (GatewayConfig{} is the
// default configuration; GatewaySection{} reads BRENVO_DATA_DIR for its data_dir).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/shared_list.hpp"
#include "daemon/rules/action.hpp"
#include "daemon/rules/condition.hpp"

namespace brenvo::config {

// The special members of the large records are compiled once, in model.cpp, instead of in every
// file that copies or destroys a configuration (GatewayConfig's implicit destructor alone was
// 15 KB of code in 25 objects). They are the defaulted ones; the records without this line stay
// aggregates, since code and tests build them with braces.
#define BRENVO_CONFIG_RECORD_MEMBERS(R) \
  R();                                  \
  R(const R&);                          \
  R(R&&) noexcept;                      \
  R& operator=(const R&);               \
  R& operator=(R&&) noexcept;           \
  ~R();                                 \
  bool operator==(const R&) const

// Ed25519 public key that signs update manifests unless a configuration names its own.
inline constexpr std::string_view kBuiltinSigningKeyB64 = "uTzQqLqaX9B/iH13x4mrzKRu2cau5cDo/o8XhgR9mmk=";
// Update manifest URL of older factory configurations, treated like an unset URL. Its host is
// under the reserved .invalid domain, so it can never reach a server.
inline constexpr std::string_view kLegacyManifestUrl = "http://updates.brenvo.invalid/updates/manifest";

// The data directory: BRENVO_DATA_DIR trimmed when set and not blank, else "data". Read afresh
// on every call.
std::filesystem::path data_dir();

struct CacheSection {
  std::string sqlite_path = "brenvo.db";
  std::uint64_t max_size_mb = 512;
  std::uint32_t retention_days = 7;
  bool operator==(const CacheSection&) const = default;
};

struct SecuritySection {
  std::optional<std::string> tls_cert_path;
  std::optional<std::string> tls_key_path;
  bool web_auth_enabled = true;
  bool operator==(const SecuritySection&) const = default;
};

struct OtaSection {
  bool enabled = true;
  std::optional<std::string> manifest_url;
  std::uint64_t poll_interval_secs = 3600;
  // A missing key takes the built-in key; JSON null leaves it absent.
  std::optional<std::string> signing_key_b64 = std::string(kBuiltinSigningKeyB64);
  std::uint64_t current_version = 0;
  bool operator==(const OtaSection&) const = default;
};

struct GatewaySection {
  std::string gateway_id = "gw-unset";
  std::filesystem::path data_dir = config::data_dir();
  CacheSection cache;
  SecuritySection security;
  OtaSection ota;
  BRENVO_CONFIG_RECORD_MEMBERS(GatewaySection);
};

enum class PayloadEncoding : std::uint8_t { Protobuf, Json };
// "protobuf", "json".
std::string_view payload_encoding_name(PayloadEncoding e);

struct OutletConfig {
  std::string name;
  std::string broker;
  std::string topic_prefix = "telemetry";
  std::uint8_t qos = 1;
  bool tls = false;
  std::optional<std::string> ca_cert_path;
  std::optional<std::string> client_cert_path;
  std::optional<std::string> client_key_path;
  std::optional<std::string> server_name;
  std::vector<std::string> alpn;
  PayloadEncoding encoding = PayloadEncoding::Protobuf;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> device_filter;
  std::vector<std::string> device_ids;
  BRENVO_CONFIG_RECORD_MEMBERS(OutletConfig);
};

// "physical": the point_type of a point that does not give one.
std::string default_point_type();

struct PointConfig {
  std::string device_id;
  std::string point_id;
  std::string protocol;
  std::string address;
  std::optional<std::string> endpoint;
  std::uint64_t frequency_ms = 1000;  // 1000 also stands for the device's poll interval
  bool push_enabled = true;           // also read from the key "push"
  std::optional<std::string> name;
  std::optional<std::string> data_type;
  std::optional<std::string> byte_order;
  std::optional<std::string> unit;
  std::optional<double> deadband;
  std::optional<std::string> target_key;
  std::string point_type = default_point_type();
  std::optional<std::string> formula;
  bool sim_enabled = false;
  std::optional<std::string> sim_mode;
  std::optional<double> sim_min;
  std::optional<double> sim_max;
  std::optional<std::uint32_t> sim_dec;
  std::optional<std::uint64_t> sim_period_ms;
  BRENVO_CONFIG_RECORD_MEMBERS(PointConfig);
};

struct DeviceConfig {
  std::string device_id;
  std::optional<std::string> name;
  bool enabled = true;
  std::optional<std::string> protocol;
  std::optional<std::string> group_id;
  std::optional<std::string> endpoint;
  std::optional<std::uint64_t> poll_interval_ms;
  // Protocol settings; absent and empty are different values.
  std::optional<std::map<std::string, std::string>> custom;
  // The fingerprint of the target the device's stored secrets (its secret `custom` values, the
  // user information or query of its endpoint) were given for: they are sent only while the device
  // is reached there (southbound::secret_fingerprint). Never a secret itself.
  std::optional<std::string> secret_binding;
  bool operator==(const DeviceConfig&) const = default;
};

struct DeviceGroupConfig {
  std::string id;
  std::string name;
  bool operator==(const DeviceGroupConfig&) const = default;
};

struct RuleConfig {
  std::string id;
  std::string name;
  std::optional<std::string> forwarder_id;
  std::optional<rules::RuleCondition> when;
  std::vector<rules::RuleAction> actions;
  std::vector<std::string> select;
  std::vector<std::string> depends_on;
  std::int64_t priority = 0;
  bool enabled = true;
  BRENVO_CONFIG_RECORD_MEMBERS(RuleConfig);
};

struct AlarmRuleConfig {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> level;
  std::optional<std::string> source_type;
  std::optional<std::string> condition;
  std::optional<double> threshold;
  std::optional<std::string> device_id;
  std::optional<std::string> point_id;
  std::optional<std::string> op;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> suppress_ms;
  bool enabled = true;
  BRENVO_CONFIG_RECORD_MEMBERS(AlarmRuleConfig);
};

struct AlarmsSection {
  bool enabled = false;
  std::vector<AlarmRuleConfig> rules;
  bool operator==(const AlarmsSection&) const = default;
};

struct MgmtAuthUser {
  std::string name;
  std::string role;
  std::string password_hash;
  std::optional<std::string> display_name;
  std::optional<std::string> status;
  std::optional<std::uint64_t> created_at_ms;
  std::optional<std::uint64_t> last_login_at_ms;
  // Random text renewed whenever the account's power changes (role, password, disabled, deleted
  // and made again): a token carries the one it was issued under and holds only while it matches.
  std::optional<std::string> generation = std::nullopt;
  bool operator==(const MgmtAuthUser&) const = default;
};

struct MgmtAuthRole {
  std::string id;
  std::string name;
  std::vector<std::string> permissions;
  bool builtin = false;
  bool operator==(const MgmtAuthRole&) const = default;
};

struct MgmtAuthSection {
  std::vector<MgmtAuthUser> users;
  std::vector<MgmtAuthRole> roles;
  bool operator==(const MgmtAuthSection&) const = default;
};

struct BackupPolicy {
  bool auto_before_write = true;
  std::uint32_t retention_count = 20;
  std::uint32_t interval_min = 0;
  bool operator==(const BackupPolicy&) const = default;
};

struct UpdatesSection {
  std::optional<std::string> source_url;
  std::optional<std::string> signing_key;
  bool operator==(const UpdatesSection&) const = default;
};

// Branding served by the management API.
struct OemConfig {
  std::string brand_name = "数据网关控制台";
  std::string brand_subtitle = "工业边缘数据采集网关";
  std::string brand_tagline;
  std::string brand_footer;
  std::string brand_logo;
  std::string brand_color = "#17C3B2";
  bool operator==(const OemConfig&) const = default;
};

struct SettingsSection {
  BackupPolicy backup_policy;
  UpdatesSection updates;
  OemConfig oem;
  BRENVO_CONFIG_RECORD_MEMBERS(SettingsSection);
};

struct OpsSection {
  std::string scheduled_restart_at;  // "HH:MM" local time; empty: no scheduled restart
  std::string last_restart_date;     // "YYYY-MM-DD" of the last scheduled restart; empty: none
  bool operator==(const OpsSection&) const = default;
};

struct GatewayConfig {
  GatewaySection gateway;
  std::vector<OutletConfig> outlets;
  // Shared with the configuration it was copied from until changed: most changes leave a plant's
  // points as they are.
  SharedList<PointConfig> points;
  std::vector<DeviceConfig> devices;
  std::vector<DeviceGroupConfig> device_groups;
  std::vector<RuleConfig> rules;
  std::optional<AlarmsSection> alarms;     // absent differs from an empty section
  std::optional<MgmtAuthSection> mgmt_auth;
  SettingsSection settings;
  OpsSection ops;
  BRENVO_CONFIG_RECORD_MEMBERS(GatewayConfig);
};

}  // namespace brenvo::config
