// The MQTT control subscriber's settings: the record with its defaults, the partial save request of
// the settings API and its merge, and the shortening of observation texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::control_mqtt {

inline constexpr std::string_view kDefaultBrokerUrl = "tcp://127.0.0.1:1883";
inline constexpr std::string_view kDefaultClientId = "brenvo-control";
inline constexpr std::string_view kDefaultTopic = "brenvo/control/issue";

// Token, user name and password are secrets: nothing formats this record into a log line.
struct ControlMqttConfig {
  bool enabled = false;
  std::string broker_url{kDefaultBrokerUrl};
  std::string client_id{kDefaultClientId};
  std::string topic{kDefaultTopic};
  std::uint8_t qos = 1;  // 0 or 1; a stored other level is read as 1, a given one refused
  std::string token;
  std::string username;
  std::string password;

  bool operator==(const ControlMqttConfig&) const = default;
};

// A save or self-test body: absent fields keep the stored value.
struct SaveConfigRequest {
  std::optional<bool> enabled;
  std::optional<std::string> broker_url;
  std::optional<std::string> client_id;
  std::optional<std::string> topic;
  std::optional<std::uint8_t> qos;
  std::optional<std::string> token;
  std::optional<std::string> username;
  std::optional<std::string> password;

  // The names of the given fields, in declaration order (the audit text of a save).
  std::vector<std::string> present_fields() const;
};

// Given texts trimmed, absent ones from `stored`; a level is taken as given (validate_config
// refuses one above 1).
ControlMqttConfig merge(const SaveConfigRequest& request, const ControlMqttConfig& stored);

inline constexpr std::size_t kMaxDetailChars = 512;

// At most 512 characters (Unicode scalar values); "…" marks a cut.
std::string sanitize_detail(std::string_view detail);

}  // namespace brenvo::control_mqtt
