// Device protocol settings read from a device's `custom` map, and the checks shared by the
// connection step, the plan builder and the management API (HTTP auth, OPC UA auth, JSONPath
// addresses, simulation settings, Modbus unit identifier).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/codec/value.hpp"
#include "daemon/common/error.hpp"

namespace brenvo::southbound {

// A device's `custom` map: every value is text, numbers as decimal text.
using CustomMap = std::map<std::string, std::string>;

// Reading is lenient and never fails: a missing key, a blank value or a value that does not parse
// gives the key's default. Refusals are taken where a setting is used, before any traffic.

struct FinsSettings {
  std::uint8_t source_node = 1;
  std::uint8_t dest_node = 0;
  // Lower case; "udp" when the key is missing, empty when its value is blank.
  std::string transport = "udp";
  bool operator==(const FinsSettings&) const = default;
};

struct AdsSettings {
  // Absent when the key is missing; empty when its value is blank.
  std::optional<std::string> ams_net_id;
  std::uint16_t ams_port = 851;
  bool operator==(const AdsSettings&) const = default;
};

struct S7Settings {
  std::uint8_t rack = 0;
  std::uint8_t slot = 0;
  bool operator==(const S7Settings&) const = default;
};

struct HttpDeviceSettings {
  std::string auth;  // lower case
  std::string token;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string read_method = "GET";
  std::string write_method = "POST";
  std::optional<std::string> pre_script;
  std::optional<std::string> post_script;
  // "host:port;host:port" that the device's scripts may reach besides the device itself.
  std::optional<std::string> script_http_allow;
  std::chrono::milliseconds timeout{3000};
  bool operator==(const HttpDeviceSettings&) const = default;
};

struct OpcUaSettings {
  // Each absent when its key is missing, empty when its value is blank.
  std::optional<std::string> security_policy;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const OpcUaSettings&) const = default;
};

struct ModbusSettings {
  // The trimmed `unit_id` text; absent when missing or blank. Kept as written so that a wrong
  // value is refused with the device's name where the driver is built (modbus_unit_id).
  std::optional<std::string> unit_id;
  // The trimmed `max_outstanding` text, kept as written likewise (modbus_max_outstanding).
  std::optional<std::string> max_outstanding;
  bool operator==(const ModbusSettings&) const = default;
};

inline constexpr std::uint8_t kDefaultModbusUnitId = 255;
inline constexpr std::uint32_t kMaxModbusOutstanding = 16;

enum class SimMode : std::uint8_t { random = 0, fixed = 1, ramp = 2 };

struct SimSettings {
  double sim_min = 0.0;
  double sim_max = 100.0;
  std::uint32_t decimals = 2;  // 0..=6
  SimMode mode = SimMode::random;
  // The point's own data_type, which each simulated number is shown in (codec::shown_number); none:
  // the number as it is.
  std::optional<codec::DataType> data_type = std::nullopt;
  bool operator==(const SimSettings&) const = default;
};

// The value with white space trimmed; absent when the key is missing or the value blank.
std::optional<std::string> text_setting(const CustomMap& custom, std::string_view key);

FinsSettings fins_settings_from_custom(const CustomMap& custom);
AdsSettings ads_settings_from_custom(const CustomMap& custom);
S7Settings s7_settings_from_custom(const CustomMap& custom);
HttpDeviceSettings http_settings_from_custom(const CustomMap& custom);
HttpDeviceSettings default_http_settings();
OpcUaSettings opcua_settings_from_custom(const CustomMap& custom);
ModbusSettings modbus_settings_from_custom(const CustomMap& custom);

// Empty or "none" is valid; "basic" and "bearer" need a token; anything else is invalid.
bool http_auth_is_valid(std::string_view auth, std::string_view token);

// Absent means anonymous access with security policy None (the only supported form); otherwise
// the authentication the callers refuse: "username" or the policy text.
std::optional<std::string> opcua_auth_method(const OpcUaSettings& settings);

// The unit identifier (MBAP unit or RTU slave address) of a Modbus device: 255 without a setting,
// else 0..=255 for modbus-tcp and 1..=247 for modbus-rtu (0 is an RTU broadcast that no slave
// answers). Anything else is a ConfigError naming the device.
Result<std::uint8_t> modbus_unit_id(std::string_view device_id, std::string_view protocol,
                                    const std::optional<ModbusSettings>& settings);

// How many of a Modbus device's reads may be sent and unanswered at once: 1 without a setting,
// else 1..=16 for modbus-tcp; modbus-rtu frames carry no transaction id, so only 1 there.
// Anything else is a ConfigError naming the device.
Result<std::uint32_t> modbus_max_outstanding(std::string_view device_id, std::string_view protocol,
                                             const std::optional<ModbusSettings>& settings);

// Translates a JSONPath such as "$.data.items[2].value" into the dotted path
// "data.items.2.value"; `label` names the address in messages (for example "http point x").
Result<std::string> validate_json_path_address(std::string_view address, std::string_view label);

// The MQTT source subscriber's client id: the trimmed text, or "brenvo-sb-{device id}".
std::string mqtt_client_id(std::string_view device_id, std::string_view client_id);

// Absent or blank is random; otherwise "random", "fixed" or "ramp" in any letter case.
std::optional<SimMode> sim_mode_name(const std::optional<std::string>& sim_mode);

// Validated simulation settings, or the error text the plan stores for the point.
std::expected<SimSettings, std::string> validate_sim_config(
    const std::optional<std::string>& sim_mode, std::optional<double> sim_min,
    std::optional<double> sim_max, std::optional<std::uint32_t> sim_dec);

}  // namespace brenvo::southbound
