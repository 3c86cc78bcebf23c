// Device probe: one bounded connect and at most one read against a configured device or an
// explicit protocol and endpoint, answered as a JSON verdict (POST /api/devices/test).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "daemon/common/error.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::devices {

struct DeviceTestBody {
  std::string device_id;
  std::string protocol;
  std::string address;
  std::string register_;
  std::optional<nlohmann::json> slave;
  std::optional<nlohmann::json> rack;
  std::optional<nlohmann::json> slot;
  std::optional<nlohmann::json> timeout_ms;
  std::optional<std::string> ams_net_id;
  std::optional<std::string> ams_port;
  std::optional<std::map<std::string, std::string>> custom;
};

using CustomMap = std::map<std::string, std::string>;

// The reader's message on refusal (duplicate member, wrong type, malformed JSON).
std::expected<DeviceTestBody, std::string> decode_device_test_body(std::string_view body);

// The budget base in ms (3000 when absent, clamped to 100..=10000), or the finished 400 reply.
std::expected<std::uint64_t, mgmt::Response> parse_probe_timeout(const std::optional<nlohmann::json>& value);
// min(value, maximum) of a non-negative integer or a "+digits" text; `fallback` for anything else.
std::uint32_t parse_u64_field(const std::optional<nlohmann::json>& value, std::uint32_t fallback, std::uint8_t maximum);
// The Modbus unit id of the body's `slave`.
std::uint8_t parse_slave(const std::optional<nlohmann::json>& value, std::string_view protocol);

const CustomMap* find_device_config(const config::GatewayConfig& config, std::string_view device_id);
std::pair<std::uint8_t, std::uint8_t> parse_s7_rack_slot(const config::GatewayConfig& config, std::string_view device_id);
std::tuple<std::uint8_t, std::uint8_t, std::string> parse_device_custom(const config::GatewayConfig& config,
                                                                        std::string_view device_id);
std::pair<std::optional<std::string>, std::uint16_t> parse_ads_target(const config::GatewayConfig& config,
                                                                      std::string_view device_id);
bool is_s7_probe_address(std::string_view text);
// The first of the device's point ids usable as the probe register for `protocol`.
std::optional<std::string> probe_address_for_device(const config::GatewayConfig& config, std::string_view device_id,
                                                    std::string_view protocol);

// The resolved target every protocol step reads.
struct ProbeContext {
  std::string protocol;
  std::string endpoint;
  std::string register_;
  bool register_explicit = false;
  std::optional<boost::asio::ip::address> resolved_host;
  std::uint16_t resolved_port = 0;
  // A URL-addressed explicit target (http, mqtt, opcua): every address the URL's host named when it
  // was checked against the management listener. The step connects only to these, never to a second
  // answer for the host. Empty: the step looks the host up itself (a configured device).
  std::vector<boost::asio::ip::address> checked_addresses;
  std::string device_id;
  const CustomMap* custom = nullptr;
  // `custom` came with the request, not from the configuration: its scripts are the caller's.
  bool custom_brought = false;
  // What the stored secrets the probe would send were given for (southbound::stored_secret_binding):
  // none when it sends none of the configuration's.
  std::optional<std::string> secret_binding;
  std::uint64_t timeout_ms = 3000;
  std::chrono::steady_clock::time_point start;
  std::uint8_t rack = 0;
  std::uint8_t slot = 0;
  std::uint8_t slave = 255;
  std::uint8_t source_node = 1;
  std::uint8_t dest_node = 0;
  std::string transport = "udp";
  std::optional<std::string> ams_net_id;
  std::uint16_t ams_port = 851;

  // The endpoint as replies and records quote it: user information and query masked.
  std::string shown() const { return config::shown_endpoint(protocol, endpoint); }
  // 2 × timeout_ms + 2000 ms from `start`: the deadline of the connect or handshake phase.
  std::chrono::milliseconds guard() const { return std::chrono::milliseconds(2 * timeout_ms + 2000); }
};

// A protocol step's verdict: the reply object and whether the device answered.
struct ProbeOutcome {
  nlohmann::json body;
  bool ok = false;
};

// Whole milliseconds since `start` as decimal text (0 when the clock went backwards).
std::string probe_elapsed_ms(std::chrono::steady_clock::time_point start);
// "unreachable", "protocol_error" or "error" for a driver error.
std::string_view probe_error_kind(const DaemonError& error);
nlohmann::json probe_failure_object(std::string_view kind, std::string_view reason, std::string_view elapsed_ms);

boost::asio::awaitable<ProbeOutcome> probe_modbus(const ProbeContext& ctx);

boost::asio::awaitable<mgmt::Response> probe_device(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> test_device(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::devices
