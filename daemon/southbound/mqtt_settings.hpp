// MQTT source devices: client settings from a device's `custom` map, the device check that turns a
// plan into the subscriber's plan, the identity key that tells whether a running subscriber still
// matches, and the connection records of the device probe and of control writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/common/error.hpp"
#include "daemon/southbound/settings.hpp"

namespace brenvo::southbound {

struct DevicePlan;

enum class MqttQos : std::uint8_t { at_most_once = 0, at_least_once = 1, exactly_once = 2 };

// "AtMostOnce", "AtLeastOnce", "ExactlyOnce".
std::string_view mqtt_qos_name(MqttQos qos);

struct MqttInSettings {
  std::string client_id;                // trimmed; empty when missing or blank
  std::optional<std::string> username;  // trimmed; blank counts as missing
  std::optional<std::string> password;  // trimmed; present (maybe empty) whenever the key is
  MqttQos qos = MqttQos::at_least_once;
  bool retain = false;
  std::uint64_t keep_alive_ms = 30000;
  std::string json_path;  // trimmed, as written
  bool operator==(const MqttInSettings&) const = default;
};

// Never fails: bad values give the defaults above.
MqttInSettings mqtt_settings_from_custom(const CustomMap& custom);

struct MqttInSubscription {
  std::string topic;      // the point id, trimmed
  std::string json_path;  // the device's (translated) path; empty when none
  std::string point_id;   // as configured
  bool operator==(const MqttInSubscription&) const = default;
};

struct MqttInDevicePlan {
  std::string host;
  std::string client_id;
  std::vector<MqttInSubscription> subscriptions;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::chrono::seconds keep_alive{30};  // at most 65535 s
  std::uint16_t port = 1883;
  std::string identity;
  bool operator==(const MqttInDevicePlan&) const = default;
};

struct BrokerAddress {
  std::string host;
  std::uint16_t port = 1883;
  bool operator==(const BrokerAddress&) const = default;
};

// Plain-TCP broker address: "host", "host:port", with an optional tcp:// or mqtt:// prefix;
// TLS schemes are refused. ConfigError "mqtt broker {} …".
Result<BrokerAddress> parse_broker_url(std::string_view url);

// A point's topic is one exact topic: not blank, no `+` or `#` wildcard (each point is one
// subscription, and a wildcard would feed it the values of many topics).
bool is_exact_topic(std::string_view topic);

// Checks an MQTT source device's plan (run on every poll; the binding of its stored secrets
// first, check_secret_binding) and derives the subscriber's plan:
// one exact-topic subscription per point that is not simulated or derived. A point without an
// exact topic is left out (the poll warns about it once); the device's other points are
// subscribed.
Result<MqttInDevicePlan> validate_mqtt_device(std::string_view device_id, const DevicePlan& plan);

// Equal identities need no new subscriber. Credentials take part only as a digest, so a changed
// user name or password restarts the subscriber without the key ever holding them in clear.
std::string mqtt_in_identity(std::string_view device_id, std::string_view endpoint,
                             const MqttInSettings& settings,
                             const std::vector<MqttInSubscription>& subscriptions);

// Client ids of the short-lived probe and write connections. A broker drops the older session of
// a repeated client id, so these must never equal the subscriber's id (mqtt_client_id), and each
// probe and write connection gets an id of its own ("-probe-" or "-w" and a process-wide counter).
std::string mqtt_probe_client_id(std::string_view device_id, const MqttInSettings& settings);
std::string mqtt_write_client_id(std::string_view device_id, const MqttInSettings& settings);

struct MqttProbeConnection {
  std::string broker_url;  // "tcp://host:port"
  std::string client_id;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::chrono::milliseconds time_limit{0};
  std::uint16_t keep_alive_s = 30;
  bool operator==(const MqttProbeConnection&) const = default;
};

struct MqttWriteConnection {
  std::string broker_url;  // "tcp://host:port"
  std::string client_id;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::uint16_t keep_alive_s = 30;
  std::string topic;
  std::vector<std::uint8_t> payload;
  std::chrono::milliseconds ack_wait{0};
  bool retain = false;
  MqttQos qos = MqttQos::at_least_once;
  bool operator==(const MqttWriteConnection&) const = default;
};

// Fail when the endpoint does not parse or the keep-alive exceeds 65535 s.
Result<MqttProbeConnection> mqtt_in_connection(std::string_view device_id,
                                               std::string_view endpoint,
                                               const MqttInSettings& settings,
                                               std::chrono::milliseconds time_limit);
Result<MqttWriteConnection> mqtt_write_connection(std::string_view device_id,
                                                  std::string_view endpoint,
                                                  const MqttInSettings& settings,
                                                  std::string topic,
                                                  std::vector<std::uint8_t> payload,
                                                  std::chrono::milliseconds ack_wait);

}  // namespace brenvo::southbound
