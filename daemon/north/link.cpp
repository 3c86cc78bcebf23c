// Connection-error texts and the publish call of the outlets.
#include "daemon/north/link.hpp"

#include <fmt/format.h>

namespace brenvo::north::mqtt {

namespace link = ::brenvo::mqtt;

// Turns what the MQTT client reports into daemon errors, keeping no state between calls. A failed
// connection is sorted by its kind and a refused one further by its CONNACK code, while a bare
// code from the event loop goes through refused_connack. A publish the client refuses is wrapped
// with its topic.
DaemonError connection_error_text(const link::LinkError& error) {
  using Kind = link::LinkError::Kind;
  switch (error.kind) {
    case Kind::timeout:
      return DaemonError::network("mqtt network timeout");
    case Kind::keepalive:
      // The broker stopped answering PINGREQ: the flush of the keep-alive never completed.
      return DaemonError::network("mqtt flush timeout");
    case Kind::tls:
      return DaemonError::security(fmt::format("mqtt tls: {}", error.detail));
    case Kind::io:
      return DaemonError::network(fmt::format("mqtt io: {}", error.detail));
    case Kind::refused:
      // In MQTT 3.1.1, 4 is a bad user name or password and 5 is not authorized; a code such as 3,
      // server unavailable, falls through to MqttError.
      if (error.connack_code == 4 || error.connack_code == 5) {
        return DaemonError::security(
            fmt::format("mqtt broker refused credentials: {}", link::connack_name(error.connack_code)));
      }
      return DaemonError::mqtt(
          fmt::format("mqtt broker refused connection: {}", link::connack_name(error.connack_code)));
    case Kind::requested:
    case Kind::protocol:
    case Kind::other:
      break;
  }
  return DaemonError::mqtt(fmt::format("mqtt connection: {}", error.describe()));
}

// Every code becomes a SecurityError here, so 3 is classed differently than by
// connection_error_text.
DaemonError refused_connack(int code) {
  return DaemonError::security(fmt::format("broker refused connection: {}", link::connack_name(code)));
}

Result<std::uint16_t> publish(link::Client& client, std::string_view topic, std::uint8_t qos,
                              std::string_view payload) {
  auto mid = client.publish(topic, payload, static_cast<link::Qos>(qos), false);
  if (!mid) {
    return std::unexpected(
        DaemonError::mqtt(fmt::format("publish `{}` failed: {}", topic, mid.error().message())));
  }
  return *mid;
}

}  // namespace brenvo::north::mqtt
