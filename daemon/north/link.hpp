// The outlet's view of its MQTT client: connection failures as daemon errors with fixed texts, and
// the publication of one batch.
#pragma once

#include <cstdint>
#include <string_view>

#include "daemon/common/error.hpp"
#include "daemon/common/mqtt/client.hpp"

namespace brenvo::north::mqtt {

// The daemon error of a failed or lost connection: timeouts and socket failures are
// NetworkError, TLS failures and refused credentials SecurityError, the rest MqttError.
DaemonError connection_error_text(const ::brenvo::mqtt::LinkError& error);

// The error of a refused CONNACK as the outlet's event loop reports it (any return code 1 to 5).
DaemonError refused_connack(int code);

// Hands one PUBLISH (retain off) to the client and returns its packet id; MqttError
// "publish `{topic}` failed: {reason}" when the client refuses it (not connected, bad topic).
Result<std::uint16_t> publish(::brenvo::mqtt::Client& client, std::string_view topic, std::uint8_t qos,
                              std::string_view payload);

}  // namespace brenvo::north::mqtt
