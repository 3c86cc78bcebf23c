// The device side of control writes: the port interface the control plane writes through, the
// table of what each protocol's devices take (operations, address forms), the batch that keeps the
// device plans it was checked against, and the MQTT publish that waits for the broker's
// acknowledgement.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

// ---- What each protocol's devices take ---------------------------------------------------------

// The operations of a control command, as the write table tells them apart.
enum class WriteOp : std::uint8_t { write_register, write_coil, write_value, publish_mqtt };

// "write_register", "write_coil", "write_value", "publish_mqtt".
std::string_view write_op_name(WriteOp op);

// One protocol's row of the write table: the one place that says which operations its devices
// take and the form of the address each is written at. The batch check before a batch's first
// write, the check at each command's turn, and the schedule and trigger saves all read it.
struct ProtocolWrites {
  std::string_view word;      // the protocol word (trimmed, lower case)
  std::string_view expected;  // the address form, as a refusal names it
  bool registers = false;     // write_register and write_coil: raw Modbus holding registers and coils
  bool values = false;        // write_value: a configured point, encoded by its data_type
  bool publishes = false;     // publish_mqtt: a configured point's topic on the device's broker
};

// The row of a protocol (trimmed, ASCII case folded); null for one no control write reaches.
const ProtocolWrites* protocol_writes(std::string_view protocol);

// Whether a device of `protocol` takes `op`: ConfigError naming the device, its protocol and what
// the operation writes where it does not (a Modbus register operation at an HTTP meter, say), or
// where the protocol takes no control writes at all.
Result<void> check_write_op(std::string_view device_id, std::string_view protocol, WriteOp op);

// The outcome of one written point: reason "ok" and delivered, or the failure text.
struct PointWriteResult {
  std::string reason;
  bool delivered = false;
  bool operator==(const PointWriteResult&) const = default;
};

// One command of a batch as the device side checks it before the batch's first write.
struct BatchCommand {
  std::string device_id;
  std::optional<std::string> point_id;
  std::string address;  // as written at the device: a raw address, or the point's own id
  WriteOp op = WriteOp::write_register;
  driver::WritePoint point;
};

// A batch's hold on the devices, from its checks to its last write: the device plans in force when
// it was opened, which it keeps to its end whatever is committed meanwhile, so that no batch is
// checked against one configuration and written, in part, at the devices of another. The devices'
// connections it made or checked are kept for it as well.
class WriteBatch {
public:
  virtual ~WriteBatch() = default;

  virtual bool has_device(std::string_view device_id) const = 0;
  virtual std::optional<PointWriteMeta> point_write_meta(std::string_view device_id,
                                                         std::string_view point_id) const = 0;

  // Every check the gateway makes of the batch before its first write, one refusal (or none) per
  // command: what the configuration and the write table refuse, what each device's driver refuses
  // without traffic, and only when all of that passes, what only the devices can tell (the type a
  // controller keeps a value in, whether a device keeps a connection made for the batch), asked of
  // every device at once and writing nothing. A refusal of the request is a ConfigError; a device
  // that cannot be reached, or answers the question with an error, fails its commands with that.
  virtual boost::asio::awaitable<std::vector<std::optional<DaemonError>>> check(
      std::vector<BatchCommand> commands) = 0;

  // As ControlWritePort::write, at the device the batch was checked against.
  virtual boost::asio::awaitable<Result<std::vector<PointWriteResult>>> write(
      std::string device_id, std::vector<driver::WritePoint> points) = 0;

  // Ends what the batch holds at its devices once its last command is written (a broker's session
  // says goodbye); a batch dropped without it drops what it holds.
  virtual boost::asio::awaitable<void> finish();
};

// How the control plane reaches devices. Implementations take any number of calls at once.
class ControlWritePort {
public:
  virtual ~ControlWritePort() = default;

  // A batch over this port. By default its calls are the port's own below, which follow every
  // change as it is applied; the southbound handler's batch keeps the plans it was opened with.
  virtual std::unique_ptr<WriteBatch> open_batch();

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
// take the operation (the write table), the address be no stored point's that names another
// endpoint (compared as parsed) nor one of the registers such a point spans, and of the form the
// protocol accepts. fins, ads, ethernet-ip and opcua addresses are checked by their driver binding.
// Without an operation, any the protocol takes.
Result<void> check_write_address(std::string_view device_id, const DevicePlan& plan,
                                 std::string_view address, const DriverFactories& drivers,
                                 std::optional<WriteOp> op = std::nullopt);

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

// A batch's session with an MQTT device's broker, made at the batch's check as the other protocols'
// connections are, so that a broker down or refusing the gateway's login refuses the batch before
// anything is sent; the batch's publishes to the device go on it.
class MqttWriteSession {
public:
  // Connects as the job says (its topic and payload unused), the handshake within its bound.
  static boost::asio::awaitable<Result<std::shared_ptr<MqttWriteSession>>> open(MqttPublishJob job);
  // Publishes as the job says and waits as publish_control_write does.
  boost::asio::awaitable<Result<void>> publish(MqttPublishJob job);
  // Says goodbye, bounded; a session dropped without it drops its connection, on its strand.
  boost::asio::awaitable<void> finish();

  struct State;
  explicit MqttWriteSession(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~MqttWriteSession();
  MqttWriteSession(const MqttWriteSession&) = delete;
  MqttWriteSession& operator=(const MqttWriteSession&) = delete;

private:
  std::shared_ptr<State> state_;
};

// "3s", "1500ms": how the time-out texts show a bound.
std::string duration_text(std::chrono::milliseconds d);

}  // namespace brenvo::southbound
