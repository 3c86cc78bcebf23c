// The MQTT control subscriber's session operations: broker URL and settings checks, the client
// session built from the settings, and its handshake, subscription and end. None of them logs,
// retries or keeps state; the subscriber and the settings API decide what a failure means.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/common/error.hpp"
#include "daemon/common/mqtt/client.hpp"
#include "daemon/control/mqtt/config.hpp"

namespace brenvo::control_mqtt {

struct BrokerAddress {
  std::string host;  // an IPv6 literal without brackets
  std::uint16_t port = 0;
  bool tls = false;
  bool operator==(const BrokerAddress&) const = default;
};

inline constexpr std::string_view kBrokerUserinfoRefused =
    "control mqtt: broker_url must not carry user information (user:pass@); set `username` and `password` instead";
inline constexpr std::string_view kBrokerQueryRefused =
    "control mqtt: broker_url must not hold a query or fragment (`?`, `#`), which no broker connection takes; set "
    "`username` and `password` for credentials";

inline constexpr std::string_view kBrokerPathRefused =
    "control mqtt: broker_url must end after the host and port: a path or a `;` parameter is taken by no broker "
    "connection; set `username` and `password` for credentials";

// tcp:// and mqtt:// (1883), mqtts://, ssl:// and tls:// (8883), the host and port read by the
// one parser of broker URLs (nothing after the port but trailing slashes); ConfigError otherwise.
Result<BrokerAddress> parse_broker_url(std::string_view url);

// The most characters a topic or a client id may hold: both travel in every packet of the
// connection, and a client id beyond what a CONNECT can carry would never connect.
inline constexpr std::size_t kMaxSettingChars = 256;

// Topic and client id (not blank, bounded) and credentials without CR, LF or NUL; ConfigError
// with the first fault.
Result<void> validate_fields(const ControlMqttConfig& config);

// The credentials a request gives, as given (a save trims them, so one at the edge of a value
// would be stored as another text): none holds CR, LF or NUL.
Result<void> validate_given_credentials(const SaveConfigRequest& request);

// validate_fields, then no user information, query or text after the port in the broker URL
// and, when enabled, the rest of the broker URL; ConfigError with the first fault.
Result<void> validate_config(const ControlMqttConfig& config);

// The topic trimmed, without trailing slashes, trimmed again.
std::string normalized_topic(const ControlMqttConfig& config);

// The client id a self-test connects with: the tested one followed by "-test-{n}" (n counts the
// tests of the process), never `subscriber`'s. A broker ends the older of two connections with one
// client id: the test would cut the running subscriber off, and a request published before it is
// back would be lost with its clean session.
std::string self_test_client_id(std::string_view tested, std::string_view subscriber);

// One client session. The client is shared so that acknowledgements can be published through it
// while the subscriber drives it; both happen on the session's executor.
struct ControlMqttSession {
  std::shared_ptr<mqtt::Client> client;
  std::string endpoint;  // "host:port", for log lines only
};

// How long one handshake may take before it counts as a network time-out.
inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::chrono::seconds kSubackLimit{5};

// Builds the session on `executor`; touches no network.
Result<ControlMqttSession> client_settings(const ControlMqttConfig& config, boost::asio::any_io_executor executor);

// Opens the connection and waits for the broker to accept it.
boost::asio::awaitable<Result<void>> await_connack(ControlMqttSession& session,
                                                   std::chrono::milliseconds limit = kConnectLimit);

// Subscribes the one filter and drives the session until its SUBACK, a failure or 5 s.
boost::asio::awaitable<Result<void>> subscribe_and_wait(ControlMqttSession& session, std::string_view topic,
                                                        bool qos1,
                                                        std::chrono::milliseconds limit = kSubackLimit);

// Queues DISCONNECT; the caller drops the session afterwards.
Result<void> disconnect(ControlMqttSession& session);

// The daemon error that stands for a failed or lost connection.
DaemonError connection_error_text(const mqtt::LinkError& error);

}  // namespace brenvo::control_mqtt
