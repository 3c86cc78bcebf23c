// The pure half of the device and point writes: reading their bodies and planning each change on
// a copy of a configuration. No I/O, no locks, so every refusal and change can be tested alone.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/common/record/record.hpp"
#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/http.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"

namespace brenvo::mgmt::devices {

// A planned commit: the new configuration and what the pipeline records and answers.
struct Commit {
  config::GatewayConfig config;
  std::string summary;
  std::string device_id;
  std::optional<std::string> point_id;
};
using Planned = std::expected<Commit, Refusal>;

struct DeviceCreateBody {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> protocol;
  std::optional<bool> enabled;
  std::optional<std::string> group_id;
  std::optional<std::string> endpoint;
  std::optional<CustomMap> custom;
  std::optional<std::uint64_t> poll_interval_ms;
};

struct DeviceUpdateBody {
  std::optional<std::string> name;
  std::optional<std::string> protocol;
  std::optional<std::string> endpoint;
  std::optional<bool> enabled;
  std::optional<std::string> group_id;
  std::optional<std::uint64_t> poll_interval_ms;
  std::optional<CustomMap> custom;
};

struct PointCreateBody {
  std::string device_id;
  std::string point_id;
  std::string protocol;
  std::string address;
  std::optional<std::string> endpoint;
  std::optional<nlohmann::json> frequency_ms;
  std::optional<bool> push_enabled;
  std::optional<std::string> name;
  std::optional<std::string> data_type;
  std::optional<std::string> byte_order;
  std::optional<std::string> unit;
  std::optional<nlohmann::json> deadband;
  std::optional<std::string> target_key;
  std::optional<std::string> point_type;
  std::optional<std::string> formula;
};

struct PointUpdateBody {
  std::optional<std::string> protocol;
  std::optional<std::string> endpoint;
  std::optional<std::string> address;
  std::optional<std::string> point_id;
  std::optional<nlohmann::json> frequency_ms;
  std::optional<bool> push_enabled;
  std::optional<std::string> name;
  std::optional<std::string> data_type;
  std::optional<std::string> byte_order;
  std::optional<std::string> unit;
  std::optional<nlohmann::json> deadband;
  std::optional<std::string> target_key;
  std::optional<std::string> point_type;
  std::optional<std::string> formula;
  std::optional<bool> sim_enabled;
  std::optional<std::string> sim_mode;
  std::optional<nlohmann::json> sim_min;
  std::optional<nlohmann::json> sim_max;
  std::optional<nlohmann::json> sim_dec;
  std::optional<nlohmann::json> sim_period_ms;
};

// Field tables of the body records (found by argument-dependent lookup).
const record::Table<DeviceCreateBody>& record_table(std::type_identity<DeviceCreateBody>);
const record::Table<DeviceUpdateBody>& record_table(std::type_identity<DeviceUpdateBody>);
const record::Table<PointCreateBody>& record_table(std::type_identity<PointCreateBody>);
const record::Table<PointUpdateBody>& record_table(std::type_identity<PointUpdateBody>);

// Body reading plus the checks that need no configuration.
std::expected<DeviceCreateBody, Refusal> read_device_create(std::string_view body);
std::expected<DeviceUpdateBody, Refusal> read_device_update(std::string_view body);
std::expected<PointCreateBody, Refusal> read_point_create(std::string_view body);
std::expected<PointUpdateBody, Refusal> read_point_update(std::string_view body);

// True only for a last `cascade` query parameter whose decoded value is exactly "true".
bool cascade_confirmed(std::optional<std::string_view> query);

// The changes, on a copy of `current`; ids are already trimmed.
Planned plan_create_device(const config::GatewayConfig& current, const DeviceCreateBody& body);
Planned plan_update_device(const config::GatewayConfig& current, const std::string& id, const DeviceUpdateBody& body);
Planned plan_delete_device(const config::GatewayConfig& current, const std::string& id, bool cascade,
                           std::string_view reason, std::size_t& removed_points);
Planned plan_create_point(const config::GatewayConfig& current, const PointCreateBody& body);
Planned plan_update_point(const config::GatewayConfig& current, const std::string& device_id,
                          const std::string& point_id, const PointUpdateBody& body);
Planned plan_delete_point(const config::GatewayConfig& current, const std::string& device_id,
                          const std::string& point_id, std::string_view reason);

}  // namespace brenvo::mgmt::devices
