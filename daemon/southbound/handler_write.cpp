// The southbound handler as the control plane's write port: device lookups, address checks, the
// batches that keep the plans they were checked against, and writes through the device's driver
// or, for MQTT devices, an acknowledged publish.
#include <map>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "daemon/common/async/task.hpp"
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

std::unexpected<DaemonError> unregistered(std::string_view device_id) {
  return std::unexpected(
      DaemonError::config(fmt::format("device {} is not registered (no device or point row)", device_id)));
}

// The device plan inside a poll plan, shared with it.
std::shared_ptr<const DevicePlan> shared_plan(const std::shared_ptr<const PollPlan>& entry) {
  return std::shared_ptr<const DevicePlan>(entry, &entry->plan());
}

// The driver's own refusal of an encoded write before any traffic: the request's fault.
Result<void> driver_refusal(const DriverFactories& drivers, std::string_view protocol, const driver::WritePoint& point) {
  const DriverBinding* binding = drivers.find(protocol_word(protocol));
  if (binding == nullptr || !binding->check_write) return {};
  if (Result<void> ok = binding->check_write(point); !ok) return std::unexpected(DaemonError::config(ok.error().message()));
  return {};
}

// What an MQTT write publishes, one job per point, or the gateway's own refusal of it (an endpoint
// never connected to, a secret bound elsewhere, no publish topic): a batch asks it at its check,
// before its first command is sent, and the write at the command's turn makes its jobs by it.
Result<std::vector<MqttPublishJob>> mqtt_publish_jobs(std::string_view device_id, const DevicePlan& plan,
                                                      std::vector<driver::WritePoint> points) {
  if (auto refused = refuse_endpoint_userinfo(device_id, plan); !refused) return std::unexpected(refused.error());
  if (auto bound = check_secret_binding(device_id, plan.secret_binding, plan.protocol, plan.endpoint, std::nullopt,
                                        std::nullopt);
      !bound) {
    return std::unexpected(bound.error());
  }
  if (!plan.mqtt) {
    return fail(ErrorKind::ConfigError,
                fmt::format("device {} has protocol {} but no mqtt device configuration (check the "
                            "device endpoint and custom.client_id)",
                            device_id, plan.protocol));
  }
  std::vector<MqttPublishJob> jobs;
  jobs.reserve(points.size());
  for (driver::WritePoint& point : points) {
    if (!point.address.tag || text::is_blank(*point.address.tag)) {
      return fail(ErrorKind::ConfigError,
                  fmt::format("device {} mqtt write point has no publish topic (the point's "
                              "identifier — the row's address field in the UI — must hold the "
                              "MQTT topic, e.g. sensor/temp)",
                              device_id));
    }
    auto record = mqtt_write_connection(device_id, plan.endpoint, *plan.mqtt, *point.address.tag,
                                        std::move(point.value), kMqttWriteBound);
    if (!record) return std::unexpected(record.error());
    auto broker = parse_broker_url(record->broker_url);
    if (!broker) return std::unexpected(broker.error());

    MqttPublishJob& job = jobs.emplace_back();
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
  }
  return jobs;
}

}  // namespace

// A batch over the plans installed when it was opened. Its device checks run side by side, one
// task per device, and the connections they made or found are the ones its writes go on, with what
// the checks asked each device (the types its controller keeps the values in): a command is
// written at its turn in the type its check judged, and nothing is asked twice.
class HandlerBatch final : public WriteBatch {
public:
  HandlerBatch(std::shared_ptr<SouthboundHandler> handler, std::shared_ptr<const PollPlans> plans)
      : handler_(std::move(handler)), plans_(std::move(plans)) {}

  // A connection the batch made for a device the configuration has since moved or removed is no
  // longer the device's: it closes with the batch rather than staying in the table.
  ~HandlerBatch() override {
    for (const auto& [device_id, held] : held_) {
      const SharedDriver& driver = held.driver;
      if (!driver) continue;
      const auto now = handler_->poll_plan(device_id);
      const auto then = entry(device_id);
      if (now && then && (now == then || same_connection(now->plan(), then->plan()))) continue;
      handler_->connections_.drop_driver(device_id, driver);
    }
  }

  bool has_device(std::string_view device_id) const override { return entry(device_id) != nullptr; }

  std::optional<PointWriteMeta> point_write_meta(std::string_view device_id,
                                                 std::string_view point_id) const override {
    const auto found = entry(device_id);
    if (!found) return std::nullopt;
    const auto meta = found->plan().write_meta.find(point_id);
    if (meta == found->plan().write_meta.end()) return std::nullopt;
    return meta->second;
  }

  asio::awaitable<std::vector<std::optional<DaemonError>>> check(std::vector<BatchCommand> commands) override {
    std::vector<std::optional<DaemonError>> refusals(commands.size());
    const DriverFactories& drivers = *handler_->connections_.factories();
    bool refused = false;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const BatchCommand& c = commands[i];
      const auto found = entry(c.device_id);
      Result<void> ok = found ? check_write_address(c.device_id, found->plan(), c.address, drivers, c.op)
                              : Result<void>(unregistered(c.device_id));
      if (ok) ok = driver_refusal(drivers, found->plan().protocol, c.point);
      if (ok && is_mqtt_protocol(found->plan().protocol)) {
        std::vector<driver::WritePoint> published{c.point};
        if (auto jobs = mqtt_publish_jobs(c.device_id, found->plan(), std::move(published)); !jobs) {
          ok = std::unexpected(std::move(jobs.error()));
        }
      }
      if (!ok) {
        refusals[i] = std::move(ok.error());
        refused = true;
      }
    }
    // What only the devices can tell is asked only of a batch that would otherwise be written.
    if (refused) co_return refusals;

    auto devices = std::make_shared<std::vector<DeviceCheck>>();
    auto brokers = std::make_shared<std::vector<BrokerCheck>>();
    std::map<std::string, std::size_t, std::less<>> slot;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      BatchCommand& c = commands[i];
      const auto found = entry(c.device_id);
      // An MQTT device's broker takes the batch's session, connected now, once per device.
      if (is_mqtt_protocol(found->plan().protocol)) {
        if (sessions_.contains(c.device_id) || !slot.try_emplace(c.device_id, brokers->size()).second) continue;
        std::vector<driver::WritePoint> published{c.point};
        auto jobs = mqtt_publish_jobs(c.device_id, found->plan(), std::move(published));
        if (jobs && !jobs->empty()) brokers->push_back(BrokerCheck{c.device_id, i, std::move(jobs->front())});
        continue;
      }
      auto [at, fresh] = slot.try_emplace(c.device_id, devices->size());
      if (fresh) {
        Held& held = held_[c.device_id];
        devices->push_back(DeviceCheck{c.device_id, shared_plan(found), held.driver, std::move(held.types)});
      }
      DeviceCheck& d = (*devices)[at->second];
      d.commands.push_back(i);
      d.points.push_back(std::move(c.point));
    }
    for (DeviceCheck& d : *devices) d.refusals.resize(d.points.size());
    // Side by side: a batch reaching ten devices waits for the slowest, not for all in turn.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::vector<async::TaskHandle> tasks;
    tasks.reserve(devices->size());
    for (std::size_t k = 0; k < devices->size(); ++k) {
      tasks.push_back(async::spawn(executor, check_device(handler_, devices, k), async::OnDrop::abort));
    }
    for (std::size_t k = 0; k < brokers->size(); ++k) {
      tasks.push_back(async::spawn(executor, check_broker(brokers, k), async::OnDrop::abort));
    }
    for (const async::TaskHandle& task : tasks) {
      const async::TaskExit exit = co_await task.join();
      (void)exit;
    }
    for (DeviceCheck& d : *devices) {
      held_[d.device_id] = Held{d.held, std::move(d.types)};
      for (std::size_t j = 0; j < d.commands.size(); ++j) refusals[d.commands[j]] = std::move(d.refusals[j]);
    }
    for (BrokerCheck& b : *brokers) {
      if (b.session) sessions_.insert_or_assign(b.device_id, std::move(b.session));
      if (b.refusal) refusals[b.command] = std::move(b.refusal);
    }
    co_return refusals;
  }

  asio::awaitable<void> finish() override {
    for (auto& [device_id, session] : sessions_) co_await session->finish();
    sessions_.clear();
  }

  asio::awaitable<Result<std::vector<PointWriteResult>>> write(std::string device_id,
                                                               std::vector<driver::WritePoint> points) override {
    if (points.empty()) co_return std::vector<PointWriteResult>{};
    const auto found = entry(device_id);
    if (!found) co_return fail(ErrorKind::ConfigError, fmt::format("unknown device group {}", device_id));
    if (is_mqtt_protocol(found->plan().protocol)) {
      const auto session = sessions_.find(device_id);
      if (session == sessions_.end()) {
        co_return co_await handler_->write_mqtt(std::move(device_id), shared_plan(found), std::move(points));
      }
      co_return co_await publish_in_session(session->second, device_id, found->plan(), std::move(points));
    }
    Held& held = held_[device_id];
    co_return co_await handler_->write_driver(std::move(device_id), shared_plan(found), std::move(points), held.driver,
                                              &held.types);
  }

private:
  // A device's connection for the batch, and what the batch asked the device on it.
  struct Held {
    SharedDriver driver;
    driver::WriteTypesBox types;
  };

  // One device's part of the check: its connection and its commands' points.
  struct DeviceCheck {
    std::string device_id;
    std::shared_ptr<const DevicePlan> plan;
    SharedDriver held;  // the connection the check went on, for the batch's writes
    driver::WriteTypesBox types;  // what the check asked the device, for the batch's writes
    std::vector<std::size_t> commands = {};
    std::vector<driver::WritePoint> points = {};
    std::vector<std::optional<DaemonError>> refusals = {};
  };

  // One MQTT device's part of the check: the session with its broker, made for the batch.
  struct BrokerCheck {
    std::string device_id;
    std::size_t command = 0;  // the device's first command, which a refusal of the session fails
    MqttPublishJob job;
    std::shared_ptr<MqttWriteSession> session = nullptr;
    std::optional<DaemonError> refusal = std::nullopt;
  };

  static asio::awaitable<void> check_broker(std::shared_ptr<std::vector<BrokerCheck>> brokers, std::size_t k) {
    BrokerCheck& b = (*brokers)[k];
    auto opened = co_await MqttWriteSession::open(std::move(b.job));
    if (!opened) {
      b.refusal = std::move(opened.error());
      co_return;
    }
    b.session = std::move(*opened);
  }

  static asio::awaitable<Result<std::vector<PointWriteResult>>> publish_in_session(
      std::shared_ptr<MqttWriteSession> session, std::string device_id, const DevicePlan& plan,
      std::vector<driver::WritePoint> points) {
    auto jobs = mqtt_publish_jobs(device_id, plan, std::move(points));
    if (!jobs) co_return std::unexpected(std::move(jobs.error()));
    std::vector<PointWriteResult> results;
    results.reserve(jobs->size());
    for (MqttPublishJob& job : *jobs) {
      auto published = co_await session->publish(std::move(job));
      if (!published) co_return std::unexpected(published.error());
      results.push_back(PointWriteResult{"ok", true});
    }
    co_return results;
  }

  static asio::awaitable<void> check_device(std::shared_ptr<SouthboundHandler> handler,
                                            std::shared_ptr<std::vector<DeviceCheck>> devices, std::size_t k) {
    DeviceCheck& d = (*devices)[k];
    auto locked = co_await handler->write_connection(d.device_id, d.plan, d.held);
    if (!locked) {
      d.refusals.front() = std::move(locked.error());
      d.held = nullptr;
      co_return;
    }
    const SharedDriver shared = locked->driver;
    const async::AsyncMutex::Guard guard = std::move(locked->guard);
    DriverUse use(handler->connections_, d.device_id, shared);
    for (std::size_t j = 0; j < d.points.size(); ++j) {
      Result<void> ok = co_await shared->driver->precheck_in_batch(d.points[j], d.types);
      if (ok) continue;
      DaemonError error = std::move(ok.error());
      const bool request_fault = error.kind() == ErrorKind::ConfigError;
      if (!request_fault && drops_connection(error, shared->driver->take_fault())) {
        handler->connections_.drop_driver(d.device_id, shared);
      }
      d.refusals[j] = std::move(error);
      // A connection that failed fails every command after it the same way.
      if (!request_fault) break;
    }
    use.release();
    d.held = shared;
  }

  std::shared_ptr<const PollPlan> entry(std::string_view device_id) const {
    const auto it = plans_->find(device_id);
    return it == plans_->end() ? nullptr : it->second;
  }

  std::shared_ptr<SouthboundHandler> handler_;
  const std::shared_ptr<const PollPlans> plans_;
  std::map<std::string, Held, std::less<>> held_;
  std::map<std::string, std::shared_ptr<MqttWriteSession>, std::less<>> sessions_;
};

std::unique_ptr<WriteBatch> SouthboundHandler::open_batch() {
  std::shared_ptr<const PollPlans> plans;
  {
    std::shared_lock lock(registry_mutex_);
    plans = registry_;
  }
  return std::make_unique<HandlerBatch>(shared_from_this(), std::move(plans));
}

asio::awaitable<Result<void>> SouthboundHandler::check_write(std::string device_id,
                                                             std::optional<std::string> point_id,
                                                             std::string address) {
  (void)point_id;
  Result<void> outcome;
  if (const auto entry = poll_plan(device_id); !entry) {
    outcome = unregistered(device_id);
  } else {
    outcome = check_write_address(device_id, entry->plan(), address, *connections_.factories());
  }
  co_return outcome;
}

Result<void> SouthboundHandler::check_write_point(std::string_view device_id, const driver::WritePoint& point) const {
  const auto entry = poll_plan(device_id);
  if (!entry) return {};  // check_write names the unknown device
  return driver_refusal(*connections_.factories(), entry->plan().protocol, point);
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
  const auto entry = poll_plan(device_id);
  if (!entry) co_return fail(ErrorKind::ConfigError, fmt::format("unknown device group {}", device_id));
  if (is_mqtt_protocol(entry->plan().protocol)) {
    co_return co_await write_mqtt(std::move(device_id), shared_plan(entry), std::move(points));
  }
  SharedDriver held;
  co_return co_await write_driver(std::move(device_id), shared_plan(entry), std::move(points), held);
}

asio::awaitable<Result<SouthboundHandler::LockedConnection>> SouthboundHandler::write_connection(
    std::string device_id, std::shared_ptr<const DevicePlan> plan, SharedDriver held) {
  SharedDriver shared = std::move(held);
  if (!shared) {
    auto connected = co_await connections_.connect_driver(device_id, plan);
    if (!connected) co_return std::unexpected(connected.error());
    shared = std::move(*connected);
  }
  auto guard = co_await shared->mutex.lock();
  // A device that restarted ended the connection held for it (nothing is read on it between
  // writes): the write goes on a new one, and a device still down refuses that connection.
  if (shared->driver->connection_ended()) {
    BRENVO_LOG_INFO(kTarget)
        .field("device_id", device_id)
        .msg("southbound: the device ended its connection; the write opens a new one");
    connections_.drop_driver(device_id, shared);
    { auto released = std::move(guard); }
    auto connected = co_await connections_.connect_driver(device_id, plan);
    if (!connected) co_return std::unexpected(connected.error());
    shared = std::move(*connected);
    auto relocked = co_await shared->mutex.lock();
    guard = std::move(relocked);
  }
  co_return LockedConnection{std::move(shared), std::move(guard)};
}

asio::awaitable<Result<std::vector<PointWriteResult>>> SouthboundHandler::write_driver(
    std::string device_id, std::shared_ptr<const DevicePlan> plan, std::vector<driver::WritePoint> points,
    SharedDriver& held, driver::WriteTypesBox* types) {
  // A write the driver would refuse before any traffic is the request's or the configuration's
  // fault: refused here, before a connection is made or a held one is put at risk.
  for (const driver::WritePoint& point : points) {
    if (Result<void> ok = driver_refusal(*connections_.factories(), plan->protocol, point); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
  }

  auto locked = co_await write_connection(device_id, plan, held);
  if (!locked) {
    held = nullptr;
    co_return std::unexpected(locked.error());
  }
  const SharedDriver shared = locked->driver;
  const async::AsyncMutex::Guard driver_guard = std::move(locked->guard);
  held = shared;

  const std::size_t count = points.size();
  DriverUse use(connections_, device_id, shared);
  Result<void> written;
  if (types != nullptr) {
    written = co_await shared->driver->write_in_batch(std::move(points), *types);
  } else {
    written = co_await shared->driver->write(std::move(points));
  }
  use.release();
  if (written) co_return std::vector<PointWriteResult>(count, PointWriteResult{"ok", true});

  const DaemonError error = written.error();
  BRENVO_LOG_WARN(kTarget)
      .field("device_id", device_id)
      .field("address", config::shown_endpoint(plan->protocol, plan->endpoint))
      .field("protocol", plan->protocol)
      .field("error", error)
      .msg("southbound control dispatch failed");
  if (drops_connection(error, shared->driver->take_fault())) {
    connections_.drop_driver(device_id, shared);
    held = nullptr;
  }
  // The driver refused the value before writing it (a value the device's type cannot hold): the
  // request's fault, as a refusal before connecting is. A write sent and never answered is no
  // refusal either: the device may have carried it out, and the control plane says so.
  if (error.kind() == ErrorKind::ConfigError || error.is_unanswered()) co_return std::unexpected(error);
  co_return std::vector<PointWriteResult>(
      count, PointWriteResult{fmt::format("dispatch failed: {}", error.to_string()), false});
}

asio::awaitable<Result<std::vector<PointWriteResult>>> SouthboundHandler::write_mqtt(
    std::string device_id, std::shared_ptr<const DevicePlan> found, std::vector<driver::WritePoint> points) {
  auto jobs = mqtt_publish_jobs(device_id, *found, std::move(points));
  if (!jobs) co_return std::unexpected(std::move(jobs.error()));
  std::vector<PointWriteResult> results;
  results.reserve(jobs->size());
  for (MqttPublishJob& job : *jobs) {
    auto published = co_await publish_control_write(std::move(job));
    if (!published) co_return std::unexpected(published.error());
    results.push_back(PointWriteResult{"ok", true});
  }
  co_return results;
}

}  // namespace brenvo::southbound
