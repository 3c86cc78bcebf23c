// The message path of the MQTT control subscriber: topic match, token check, the idempotency key
// in effect, the acknowledgement and the observation of every message it decides about.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/error.hpp"
#include "daemon/common/json/node.hpp"
#include "daemon/common/mqtt/client.hpp"

namespace brenvo::ctrl {
class ControlPlane;
}

namespace brenvo::control_mqtt {

class ControlMqttStore;

// Publishes acknowledgements through the session's client, at the connection's QoS, never retained.
struct AckPublisher {
  std::shared_ptr<mqtt::Client> client;
  bool qos1 = true;
};

// Queues one PUBLISH; MqttError "control mqtt ack `{topic}` failed: {reason}" when refused.
Result<void> publish_ack(const AckPublisher& publisher, std::string_view topic, std::string_view payload);

using WallClock = std::function<std::uint64_t()>;

// Nanoseconds since the Unix epoch from the system clock (0 before 1970).
std::uint64_t system_now_ns();

struct InboundContext {
  std::string client_id;
  std::string topic;  // the subscription topic without trailing slashes
  std::string token;  // empty: no token check
  WallClock clock;
  AckPublisher publisher;
};

InboundContext inbound_context(std::string client_id, std::string_view topic, std::string token,
                               AckPublisher publisher);

// The received topic without trailing slashes equals the context's topic, byte for byte.
bool topic_matches(std::string_view received, std::string_view subscribed);

// The offered token: the top-level string member "token" of an object (the last one when
// repeated), else the empty text.
std::string_view offered_token(const json::Node& value);
// Removes every top-level member "token" of an object.
void remove_token(json::Node& value);
// Same length and same bytes, every byte examined.
bool token_matches(std::string_view offered, std::string_view configured);

// "mqtt:{unix seconds}:{sha256 of the payload in lower-case hex}".
std::string default_idempotency_key(std::uint64_t message_ns, std::string_view payload);

// An MQTT key ends up in the acknowledgement topic, so it must not add levels or wildcards.
inline constexpr std::size_t kMaxMqttKeyBytes = 128;
inline constexpr std::string_view kBadMqttKey =
    "idempotency_key must not contain `/`, `+`, `#` or NUL and must be at most 128 bytes";
bool mqtt_key_usable(std::string_view key);

// What a retained message is recorded as: the broker hands it over on every subscription (each
// reconnect, settings save, restart), so it is an old request, never carried out (again).
inline constexpr std::string_view kRetainedStatus = "retained";
inline constexpr std::string_view kRetainedDetail =
    "retained message handed over by the broker on subscribing: an old request, not carried out (publish requests "
    "without the retain flag; an empty retained message clears it)";

// Hands the observation to the store on the blocking pool (the store logs its own failures).
boost::asio::awaitable<void> record_observation(std::shared_ptr<ControlMqttStore> store, std::string topic,
                                                std::string status, std::string detail, std::uint64_t at_ns);

// Handles one PUBLISH: decides, issues through `control` (none: not mounted), acknowledges and
// records the observation. Never throws for a message's content.
boost::asio::awaitable<void> handle_message(const InboundContext& context,
                                            const std::shared_ptr<ControlMqttStore>& store,
                                            const std::shared_ptr<ctrl::ControlPlane>& control,
                                            const mqtt::Message& message);

}  // namespace brenvo::control_mqtt
