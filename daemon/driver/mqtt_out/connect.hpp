// The connection to an MQTT device's own broker, opened for one control write or one probe: plain
// TCP, a CONNECT handshake within the caller's time limit, fixed error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/error.hpp"
#include "daemon/common/mqtt/client.hpp"

namespace brenvo::driver::mqtt_out {

// Connects to host:port (the caller parsed the device's broker URL) on the calling coroutine's
// executor and returns the client once the broker accepted; the caller keeps driving it. The
// keep-alive is at least 1 s; credentials go out only when both parts are given. Errors:
// ProtocolError "mqtt broker refused the connection: connack {name}", NetworkError
// "mqtt broker handshake timed out after {limit}" or "mqtt broker connection failed: {reason}".
boost::asio::awaitable<Result<::brenvo::mqtt::Client>> connect_broker(std::string host, std::uint16_t port,
                                                                      std::string client_id,
                                                                      std::optional<std::string> username,
                                                                      std::optional<std::string> password,
                                                                      std::uint16_t keep_alive_s,
                                                                      std::chrono::milliseconds limit);

// "3s" for whole seconds, "1500ms" otherwise.
std::string limit_text(std::chrono::milliseconds limit);

}  // namespace brenvo::driver::mqtt_out
