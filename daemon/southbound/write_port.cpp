// Control-write address checks by protocol and the acknowledged MQTT publish of a control write.
#include "daemon/southbound/write_port.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/common/mqtt/client.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/driver/mqtt_out/connect.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/southbound/address.hpp"
#include "daemon/southbound/connections.hpp"
#include "daemon/southbound/poll_plan.hpp"

namespace brenvo::southbound {

namespace asio = boost::asio;

namespace {

// Every protocol a control write reaches, with what its devices take. Only Modbus has raw
// registers and coils; a point of any other protocol is written through its configured point,
// encoded by its data_type; only an MQTT device's broker takes a payload published as it is.
constexpr ProtocolWrites kWriteTable[] = {
    {"modbus-tcp", "0xxxx coil or 4xxxx holding register", true, true, false},
    {"modbus-rtu", "0xxxx coil or 4xxxx holding register", true, true, false},
    {"s7", "an S7 address like DB1.DBW2 or DB1.DBX0.0", false, true, false},
    {"mc", "a MC address like D100 / M50 / X0 / Y40", false, true, false},
    {"fins", "a FINS address like DM100 / CIO0.5 / WR10 / HR5 / AR3", false, true, false},
    {"ads", "an ADS symbol like Main.var1", false, true, false},
    {"ethernet-ip", "a CIP tag like MyTag1 or Program:Main.MyTag", false, true, false},
    {"opcua", "an OPC UA node id like ns=1;i=5", false, true, false},
    {"http", "a non-empty JSONPath or URL path", false, true, false},
    {"https", "a non-empty JSONPath or URL path", false, true, false},
    {"mqtt", "an exact mqtt topic without `+` / `#` wildcards", false, true, true},
};

constexpr std::string_view kWriteOpNames[] = {"write_register", "write_coil", "write_value", "publish_mqtt"};

mqtt::Qos to_qos(MqttQos qos) {
  switch (qos) {
    case MqttQos::at_most_once: return mqtt::Qos::at_most_once;
    case MqttQos::exactly_once: return mqtt::Qos::exactly_once;
    case MqttQos::at_least_once: break;
  }
  return mqtt::Qos::at_least_once;
}

asio::awaitable<Result<mqtt::Client>> mqtt_write_connect(const MqttPublishJob& job) {
  const auto keep_alive = static_cast<std::uint16_t>(std::min<std::int64_t>(job.keep_alive.count(), 65535));
  co_return co_await driver::mqtt_out::connect_broker(job.host, job.port, job.client_id, job.username, job.password,
                                                      keep_alive, job.wait_bound);
}

// On the client's own strand: publishes and waits for the acknowledgement within the job's bound.
asio::awaitable<Result<void>> mqtt_write_publish_acked(mqtt::Client& client, const MqttPublishJob& job) {
  const auto mid = client.publish(job.topic, job.payload, to_qos(job.qos), job.retain);
  if (!mid) {
    client.abort();
    co_return fail(ErrorKind::ProtocolError,
                   fmt::format("mqtt publish {} failed: {}", job.topic, mid.error().message()));
  }
  // From here the broker may have the message: a failure is no answer, not a refusal.
  const auto deadline = std::chrono::steady_clock::now() + job.wait_bound;
  for (;;) {
    const std::optional<mqtt::Event> event = co_await client.next_event(deadline);
    if (!event) {
      client.abort();
      co_return std::unexpected(DaemonError::unanswered(DaemonError::protocol(
          fmt::format("mqtt publish ack timed out after {} (qos {})", duration_text(job.wait_bound),
                      mqtt_qos_name(job.qos)))));
    }
    if (const auto* gone = std::get_if<mqtt::Disconnected>(&*event)) {
      co_return std::unexpected(DaemonError::unanswered(DaemonError::network(
          fmt::format("mqtt broker dropped the session while waiting for publish ack: {}", gone->error.describe()))));
    }
    // QoS 0 reports once the PUBLISH is written, QoS 1 on its PUBACK, QoS 2 on its PUBCOMP.
    if (const auto* done = std::get_if<mqtt::Published>(&*event); done != nullptr && done->mid == *mid) {
      co_return Result<void>{};
    }
  }
}

// Say goodbye so the broker does not count an abrupt loss; bounded and best effort.
asio::awaitable<void> mqtt_write_goodbye(mqtt::Client& client) {
  if (!client.connected()) co_return;
  client.disconnect();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    const std::optional<mqtt::Event> event = co_await client.next_event(limit);
    if (!event || std::holds_alternative<mqtt::Disconnected>(*event)) break;
  }
}

// Runs on the client's own strand: the client must see every call on one executor.
asio::awaitable<Result<void>> publish_on_strand(MqttPublishJob job) {
  auto connected = co_await mqtt_write_connect(job);
  if (!connected) co_return std::unexpected(connected.error());
  mqtt::Client client = std::move(*connected);
  auto published = co_await mqtt_write_publish_acked(client, job);
  if (!published) co_return published;
  co_await mqtt_write_goodbye(client);
  co_return Result<void>{};
}

// The location a write address or a point id names under the protocol's address grammar, so that
// two spellings of one register compare equal; none where it does not parse or the protocol has
// no such grammar (HTTP paths and MQTT topics are compared as written).
std::optional<driver::PointAddress> write_location(std::string_view word, std::string_view text,
                                                   const DriverFactories& drivers) {
  const bool modbus = word == "modbus-tcp" || word == "modbus-rtu";
  if (modbus || word == "s7" || word == "mc") {
    if (auto parsed = PointAddressParser::parse(text)) return std::move(*parsed);
    if (!modbus) return std::nullopt;
    auto coil = PointAddressParser::parse_coil(text);
    return coil ? std::optional(std::move(*coil)) : std::nullopt;
  }
  const DriverBinding* binding = drivers.find(word);
  if (binding == nullptr || !binding->read_address) return std::nullopt;
  auto parsed = binding->read_address(text);
  return parsed ? std::optional(std::move(*parsed)) : std::nullopt;
}

// The 16-bit units a location spans from its start: by the decode specification of the stored point
// of that id, where there is one, else one (a raw write takes one register).
std::uint32_t spanned_units(const DevicePlan& plan, std::string_view id, const driver::PointAddress& at) {
  const auto spec = plan.decode_specs.find(id);
  return spec == plan.decode_specs.end() ? 1 : read_unit_count(plan.protocol, at, spec->second);
}

// Whether two runs of words share one, in one area (and data block) of word-addressed memory.
bool runs_overlap(const driver::PointAddress& a, std::uint32_t a_units, const driver::PointAddress& b,
                  std::uint32_t b_units) {
  if (a.area != b.area || a.db != b.db || a.tag || b.tag) return false;
  return std::uint64_t{a.start} < std::uint64_t{b.start} + b_units &&
         std::uint64_t{b.start} < std::uint64_t{a.start} + a_units;
}

}  // namespace

std::string_view write_op_name(WriteOp op) { return kWriteOpNames[static_cast<std::size_t>(op)]; }

const ProtocolWrites* protocol_writes(std::string_view protocol) {
  const std::string word = text::to_ascii_lower(text::trim(protocol));
  for (const ProtocolWrites& row : kWriteTable) {
    if (row.word == word) return &row;
  }
  return nullptr;
}

Result<void> check_write_op(std::string_view device_id, std::string_view protocol, WriteOp op) {
  const ProtocolWrites* row = protocol_writes(protocol);
  if (row == nullptr) {
    return fail(ErrorKind::ConfigError,
                fmt::format("device {} protocol {} does not support control writes (writable: "
                            "modbus-tcp, modbus-rtu, s7, fins, ads, mc, ethernet-ip, opcua, http, mqtt)",
                            device_id, protocol));
  }
  const std::string_view name = write_op_name(op);
  switch (op) {
    case WriteOp::write_register:
    case WriteOp::write_coil:
      if (row->registers) return {};
      return fail(ErrorKind::ConfigError,
                  fmt::format("device {} (protocol {}) takes no {}: write_register and write_coil write Modbus "
                              "holding registers and coils only; a point of another protocol is written with "
                              "write_value and its point_id",
                              device_id, text::trim(protocol), name));
    case WriteOp::write_value:
      if (row->values) return {};
      break;
    case WriteOp::publish_mqtt:
      if (row->publishes) return {};
      return fail(ErrorKind::ConfigError,
                  fmt::format("device {} (protocol {}) takes no publish_mqtt: it publishes to a point of an mqtt "
                              "device; a point of another protocol is written with write_value",
                              device_id, text::trim(protocol)));
  }
  return fail(ErrorKind::ConfigError,
              fmt::format("device {} (protocol {}) takes no {}", device_id, text::trim(protocol), name));
}

namespace {

// A batch over the port's own calls: for ports that keep no plans of their own.
class PortBatch final : public WriteBatch {
public:
  explicit PortBatch(ControlWritePort& port) : port_(port) {}

  bool has_device(std::string_view device_id) const override { return port_.has_device(device_id); }
  std::optional<PointWriteMeta> point_write_meta(std::string_view device_id,
                                                 std::string_view point_id) const override {
    return port_.point_write_meta(device_id, point_id);
  }
  asio::awaitable<std::vector<std::optional<DaemonError>>> check(std::vector<BatchCommand> commands) override {
    std::vector<std::optional<DaemonError>> refusals(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      BatchCommand& c = commands[i];
      auto checked = co_await port_.check_write(c.device_id, c.point_id, c.address);
      if (!checked) {
        refusals[i] = std::move(checked.error());
      } else if (auto fits = port_.check_write_point(c.device_id, c.point); !fits) {
        refusals[i] = std::move(fits.error());
      }
    }
    co_return refusals;
  }
  asio::awaitable<Result<std::vector<PointWriteResult>>> write(std::string device_id,
                                                               std::vector<driver::WritePoint> points) override {
    co_return co_await port_.write(std::move(device_id), std::move(points));
  }

private:
  ControlWritePort& port_;
};

}  // namespace

std::unique_ptr<WriteBatch> ControlWritePort::open_batch() { return std::make_unique<PortBatch>(*this); }

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

Result<void> check_write_address(std::string_view device_id, const DevicePlan& plan,
                                 std::string_view address, const DriverFactories& drivers,
                                 std::optional<WriteOp> op) {
  if (!plan.enabled) {
    return fail(ErrorKind::ConfigError,
                fmt::format("device {} is disabled (enabled: false): it is neither polled nor written; enable it "
                            "to write to it",
                            device_id));
  }
  const ProtocolWrites* row = protocol_writes(plan.protocol);
  if (row == nullptr) return check_write_op(device_id, plan.protocol, WriteOp::write_value);
  if (op) {
    if (auto taken = check_write_op(device_id, plan.protocol, *op); !taken) return taken;
  }
  // Written at the device's endpoint, such a point would land on another controller's register.
  if (const auto named = plan.astray.find(address); named != plan.astray.end()) {
    return fail(ErrorKind::ConfigError,
                fmt::format("device {}: {}", device_id, astray_text(plan, address, named->second)));
  }
  const std::string word = text::to_ascii_lower(text::trim(plan.protocol));
  // However the address is spelled ("400010", " 40010"): the location it parses to is compared, and
  // the registers a point spans (a float32's two) are all its own, not only its first.
  if (!plan.astray.empty()) {
    if (const auto at = write_location(word, address, drivers)) {
      const std::uint32_t write_units = spanned_units(plan, address, *at);
      for (const auto& [point_id, named] : plan.astray) {
        const auto location = write_location(word, point_id, drivers);
        if (!location) continue;
        if (*location == *at) {
          return fail(ErrorKind::ConfigError,
                      fmt::format("device {}: write address {} is the location of point {}; {}", device_id,
                                  text::Quoted{address}, text::Quoted{point_id}, astray_text(plan, point_id, named)));
        }
        const std::uint32_t units = spanned_units(plan, point_id, *location);
        // Where neither spans more than one unit, the exact comparison above is the whole of it:
        // two bits of one S7 byte are two places.
        if (std::max(units, write_units) < 2 || !runs_overlap(*at, write_units, *location, units)) continue;
        const std::string_view unit = word.starts_with("modbus") ? "registers" : "words";
        const bool inside = at->start >= location->start && at->start - location->start < units;
        return fail(ErrorKind::ConfigError,
                    inside ? fmt::format("device {}: write address {} is within the {} {} of point {}; {}", device_id,
                                         text::Quoted{address}, units, unit, text::Quoted{point_id},
                                         astray_text(plan, point_id, named))
                           : fmt::format("device {}: the {} {} written at {} overlap the {} {} of point {}; {}",
                                         device_id, write_units, unit, text::Quoted{address}, units, unit,
                                         text::Quoted{point_id}, astray_text(plan, point_id, named)));
      }
    }
  }
  bool accepted = false;
  if (word == "modbus-tcp" || word == "modbus-rtu") {
    if (PointAddressParser::parse_coil(address)) {
      accepted = true;
    } else {
      const auto reg = PointAddressParser::parse(address);
      accepted = reg && reg->area == U'4';
    }
  } else if (word == "s7" || word == "mc") {
    accepted = PointAddressParser::parse(address).has_value();
  } else if (word == "http" || word == "https") {
    accepted = !text::is_blank(address);
  } else if (word == "mqtt") {
    accepted = is_exact_topic(address);
  } else {
    // fins, ads, ethernet-ip, opcua: their address grammars belong to their drivers.
    const DriverBinding* binding = drivers.find(word);
    if (binding == nullptr || !binding->write_address) {
      return fail(ErrorKind::ConfigError,
                  fmt::format("device {} protocol {} has no driver in this build; control writes "
                              "are refused",
                              device_id, plan.protocol));
    }
    accepted = binding->write_address(address);
  }
  if (!accepted) {
    return fail(ErrorKind::ConfigError,
                fmt::format("device {} protocol {} write address {} is invalid (expected {})", device_id,
                            plan.protocol, address, row->expected));
  }
  return {};
}

asio::awaitable<Result<void>> publish_control_write(MqttPublishJob job) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, publish_on_strand(std::move(job)), asio::use_awaitable);
}

// The session's strand and client; every call of the client is made on the strand.
struct MqttWriteSession::State {
  asio::any_io_executor strand;
  std::optional<mqtt::Client> client;
};

namespace {

asio::awaitable<Result<void>> mqtt_session_open(std::shared_ptr<MqttWriteSession::State> state,
                                                MqttPublishJob job) {
  auto connected = co_await mqtt_write_connect(job);
  if (!connected) co_return std::unexpected(connected.error());
  state->client.emplace(std::move(*connected));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> mqtt_session_publish(std::shared_ptr<MqttWriteSession::State> state,
                                                   MqttPublishJob job) {
  if (!state->client) co_return fail(ErrorKind::NetworkError, "mqtt write session is not connected");
  co_return co_await mqtt_write_publish_acked(*state->client, job);
}

asio::awaitable<void> mqtt_session_finish(std::shared_ptr<MqttWriteSession::State> state) {
  if (state->client) co_await mqtt_write_goodbye(*state->client);
  state->client.reset();
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<MqttWriteSession>>> MqttWriteSession::open(MqttPublishJob job) {
  auto state = std::make_shared<State>();
  state->strand = asio::make_strand(co_await asio::this_coro::executor);
  // Owned by a session from the start: a connect cut short by an abort still ends on the strand.
  auto session = std::make_shared<MqttWriteSession>(state);
  auto opened = co_await asio::co_spawn(state->strand, mqtt_session_open(state, std::move(job)), asio::use_awaitable);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return session;
}

MqttWriteSession::~MqttWriteSession() {
  if (!state_) return;
  // Dropped without finish() (a batch the stop aborted): the last reference may go on any thread,
  // and the client takes no locks of its own (not even whether it is there may be read here), so
  // it is ended on its strand, after whatever of it is still queued there. A runtime already
  // stopped ends it as it drops the handler.
  const asio::any_io_executor strand = state_->strand;
  asio::post(strand, [state = std::move(state_)] { state->client.reset(); });
}

asio::awaitable<Result<void>> MqttWriteSession::publish(MqttPublishJob job) {
  co_return co_await asio::co_spawn(state_->strand, mqtt_session_publish(state_, std::move(job)), asio::use_awaitable);
}

asio::awaitable<void> MqttWriteSession::finish() {
  co_await asio::co_spawn(state_->strand, mqtt_session_finish(state_), asio::use_awaitable);
}

asio::awaitable<void> WriteBatch::finish() { co_return; }

}  // namespace brenvo::southbound
