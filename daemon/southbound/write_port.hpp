// The device side of control writes: the port interface the control plane writes through, the
// per-protocol address checks, and the MQTT publish that waits for the broker's acknowledgement.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/error.hpp"
#include "daemon/driver/driver.hpp"
#include "daemon/southbound/plan.hpp"

namespace brenvo::southbound {

class DriverFactories;

// The outcome of one written point: reason "ok" and delivered, or the failure text.
struct PointWriteResult {
  std::string reason;
  bool delivered = false;
  bool operator==(const PointWriteResult&) const = default;
};

// How the control plane reaches devices. Implementations take any number of calls at once.
class ControlWritePort {
public:
  virtual ~ControlWritePort() = default;

  // Whether the device accepts writes at `address` (the point id is not consulted); ConfigError
  // when it does not.
  virtual boost::asio::awaitable<Result<void>> check_write(std::string device_id,
                                                           std::optional<std::string> point_id,
                                                           std::string address) = 0;

  // The device driver's own check of an encoded write (an operation its address cannot take, a
  // value wider than the write it makes), so that a batch is refused before any of it is sent;
  // ConfigError when it refuses. A port without drivers accepts every write.
  virtual Result<void> check_write_point(std::string_view device_id, const driver::WritePoint& point) const {
    (void)device_id;
    (void)point;
    return {};
  }

  virtual bool has_device(std::string_view device_id) const = 0;

  // One result per point, in order. A device that refuses the write is a result with delivered
  // false; failures before the device is reached, a value the driver refuses before writing it
  // (ConfigError), and a write sent and never answered (DaemonError::is_unanswered) fail the call.
  virtual boost::asio::awaitable<Result<std::vector<PointWriteResult>>> write(
      std::string device_id, std::vector<driver::WritePoint> points) = 0;

  virtual std::optional<PointWriteMeta> point_write_meta(std::string_view device_id,
                                                         std::string_view point_id) const = 0;
};

// The address check of check_write for a device whose plan is known: the device must be enabled,
// the address no stored point's that names another endpoint (compared as parsed) nor one of the
// registers such a point spans, the protocol writable and the address of the form it accepts.
// fins, ads, ethernet-ip and opcua addresses are checked by their driver binding.
Result<void> check_write_address(std::string_view device_id, const DevicePlan& plan,
                                 std::string_view address, const DriverFactories& drivers);

// One control write to an MQTT device's broker: its own connection, one publish, one wait.
struct MqttPublishJob {
  std::string host;
  std::uint16_t port = 1883;
  std::string client_id;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::chrono::seconds keep_alive{30};
  std::string topic;
  std::string payload;
  MqttQos qos = MqttQos::at_least_once;
  bool retain = false;
  // Bounds the CONNECT handshake and, separately, the wait for the acknowledgement.
  std::chrono::milliseconds wait_bound{3000};
};

// Connects (handshake within the bound), publishes, and waits until the PUBLISH is written
// (QoS 0), its PUBACK (QoS 1) or its PUBCOMP (QoS 2) arrives, within the bound after the publish.
boost::asio::awaitable<Result<void>> publish_control_write(MqttPublishJob job);

// "3s", "1500ms": how the time-out texts show a bound.
std::string duration_text(std::chrono::milliseconds d);

}  // namespace brenvo::southbound
