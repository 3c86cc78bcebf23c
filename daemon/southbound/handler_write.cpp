// The southbound handler as the control plane's write port: device lookups, address checks, and
// writes through the device's driver or, for MQTT devices, an acknowledged publish.
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "daemon/common/text/trim.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/southbound/handler.hpp"
#include "daemon/southbound/log_target.hpp"
#include "daemon/southbound/secret_binding.hpp"

namespace brenvo::southbound {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kMqttWriteBound{3000};

}  // namespace

asio::awaitable<Result<void>> SouthboundHandler::check_write(std::string device_id,
                                                             std::optional<std::string> point_id,
                                                             std::string address) {
  (void)point_id;
  Result<void> outcome;
  if (const auto entry = poll_plan(device_id); !entry) {
    outcome = fail(ErrorKind::ConfigError,
                   fmt::format("device {} is not registered (no device or point row)", device_id));
  } else {
    outcome = check_write_address(device_id, entry->plan(), address, *connections_.factories());
  }
  co_return outcome;
}

Result<void> SouthboundHandler::check_write_point(std::string_view device_id, const driver::WritePoint& point) const {
  const auto entry = poll_plan(device_id);
  if (!entry) return {};  // check_write names the unknown device
  const DriverBinding* binding = connections_.factories()->find(protocol_word(entry->plan().protocol));
  if (binding == nullptr || !binding->check_write) return {};
  // Refused as the write itself refuses it: the request's fault, before any traffic.
  if (Result<void> ok = binding->check_write(point); !ok) {
    return std::unexpected(DaemonError::config(ok.error().message()));
  }
  return {};
}

bool SouthboundHandler::has_device(std::string_view device_id) const {
  return poll_plan(device_id) != nullptr;
}

std::optional<PointWriteMeta> SouthboundHandler::point_write_meta(std::string_view device_id,
                                                                  std::string_view point_id) const {
  const auto entry = poll_plan(device_id);
  if (!entry) return std::nullopt;
  const auto& write_meta = entry->plan().write_meta;
  const auto meta = write_meta.find(point_id);
  if (meta == write_meta.end()) return std::nullopt;
  return meta->second;
}

asio::awaitable<Result<std::vector<PointWriteResult>>> SouthboundHandler::write(
    std::string device_id, std::vector<driver::WritePoint> points) {
  if (points.empty()) co_return std::vector<PointWriteResult>{};
  std::optional<std::string> protocol;
  if (const auto entry = poll_plan(device_id)) protocol = entry->plan().protocol;
  if (!protocol) {
    co_return fail(ErrorKind::ConfigError, fmt::format("unknown device group {}", device_id));
  }
  if (is_mqtt_protocol(*protocol)) {
    co_return co_await write_mqtt(std::move(device_id), std::move(points));
  }
  co_return co_await write_driver(std::move(device_id), std::move(points));
}

asio::awaitable<Result<std::vector<PointWriteResult>>> SouthboundHandler::write_driver(
    std::string device_id, std::vector<driver::WritePoint> points) {
  std::optional<DevicePlan> found = plan(device_id);
  if (!found) co_return fail(ErrorKind::ConfigError, fmt::format("device {} not found", device_id));
  const DevicePlan plan = std::move(*found);

  // A write the driver would refuse before any traffic is the request's or the configuration's
  // fault: refused here, before a connection is made or a held one is put at risk.
  const DriverBinding* binding = connections_.factories()->find(protocol_word(plan.protocol));
  if (binding != nullptr && binding->check_write) {
    for (const driver::WritePoint& point : points) {
      if (Result<void> ok = binding->check_write(point); !ok) {
        co_return std::unexpected(DaemonError::config(ok.error().message()));
      }
    }
  }

  auto connected = co_await connections_.connect_driver(device_id, plan);
  if (!connected) co_return std::unexpected(connected.error());
  SharedDriver shared = std::move(*connected);
  auto driver_guard = co_await shared->mutex.lock();
  // A device that restarted ended the connection held for it (nothing is read on it between
  // writes): the write goes on a new one, and a device still down refuses that connection.
  if (shared->driver->connection_ended()) {
    BRENVO_LOG_INFO(kTarget)
        .field("device_id", device_id)
        .msg("southbound: the device ended its connection; the write opens a new one");
    connections_.drop_driver(device_id, shared);
    { auto released = std::move(driver_guard); }
    connected = co_await connections_.connect_driver(device_id, plan);
    if (!connected) co_return std::unexpected(connected.error());
    shared = std::move(*connected);
    driver_guard = co_await shared->mutex.lock();
  }

  const std::size_t count = points.size();
  DriverUse use(connections_, device_id, shared);
  auto written = co_await shared->driver->write(std::move(points));
  use.release();
  if (written) co_return std::vector<PointWriteResult>(count, PointWriteResult{"ok", true});

  const DaemonError error = written.error();
  BRENVO_LOG_WARN(kTarget)
      .field("device_id", device_id)
      .field("address", config::shown_endpoint(plan.protocol, plan.endpoint))
      .field("protocol", plan.protocol)
      .field("error", error)
      .msg("southbound control dispatch failed");
  if (drops_connection(error, shared->driver->take_fault())) connections_.drop_driver(device_id, shared);
  // The driver refused the value before writing it (a value the device's type cannot hold): the
  // request's fault, as a refusal before connecting is. A write sent and never answered is no
  // refusal either: the device may have carried it out, and the control plane says so.
  if (error.kind() == ErrorKind::ConfigError || error.is_unanswered()) co_return std::unexpected(error);
  co_return std::vector<PointWriteResult>(
      count, PointWriteResult{fmt::format("dispatch failed: {}", error.to_string()), false});
}

asio::awaitable<Result<std::vector<PointWriteResult>>> SouthboundHandler::write_mqtt(
    std::string device_id, std::vector<driver::WritePoint> points) {
  std::optional<DevicePlan> found = plan(device_id);
  if (!found) co_return fail(ErrorKind::ConfigError, fmt::format("device {} not found", device_id));
  const DevicePlan plan = std::move(*found);
  if (auto refused = refuse_endpoint_userinfo(device_id, plan); !refused) co_return std::unexpected(refused.error());
  if (auto bound = check_secret_binding(device_id, plan.secret_binding, plan.protocol, plan.endpoint, std::nullopt,
                                        std::nullopt);
      !bound) {
    co_return std::unexpected(bound.error());
  }
  if (!plan.mqtt) {
    co_return fail(ErrorKind::ConfigError,
                   fmt::format("device {} has protocol {} but no mqtt device configuration (check the "
                               "device endpoint and custom.client_id)",
                               device_id, plan.protocol));
  }

  std::vector<PointWriteResult> results;
  results.reserve(points.size());
  for (driver::WritePoint& point : points) {
    if (!point.address.tag || text::is_blank(*point.address.tag)) {
      co_return fail(ErrorKind::ConfigError,
                     fmt::format("device {} mqtt write point has no publish topic (the point's "
                                 "identifier — the row's address field in the UI — must hold the "
                                 "MQTT topic, e.g. sensor/temp)",
                                 device_id));
    }
    auto record = mqtt_write_connection(device_id, plan.endpoint, *plan.mqtt, *point.address.tag,
                                        std::move(point.value), kMqttWriteBound);
    if (!record) co_return std::unexpected(record.error());
    auto broker = parse_broker_url(record->broker_url);
    if (!broker) co_return std::unexpected(broker.error());

    MqttPublishJob job;
    job.host = broker->host;
    job.port = broker->port;
    job.client_id = record->client_id;
    job.username = record->username;
    job.password = record->password;
    job.keep_alive = std::chrono::seconds(record->keep_alive_s);
    job.topic = record->topic;
    job.payload.assign(record->payload.begin(), record->payload.end());
    job.qos = record->qos;
    job.retain = record->retain;
    job.wait_bound = record->ack_wait;
    auto published = co_await publish_control_write(std::move(job));
    if (!published) co_return std::unexpected(published.error());
    results.push_back(PointWriteResult{"ok", true});
  }
  co_return results;
}

}  // namespace brenvo::southbound
