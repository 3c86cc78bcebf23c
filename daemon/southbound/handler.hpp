// The acquisition side's single object: the device plans, the connection table, the MQTT source
// subscribers and the poll counter; it answers the scheduler's group polls and the control
// plane's writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/task.hpp"
#include "daemon/common/error.hpp"
#include "daemon/scheduler/poll_handler.hpp"
#include "daemon/southbound/connections.hpp"
#include "daemon/southbound/mqtt_settings.hpp"
#include "daemon/southbound/plan.hpp"
#include "daemon/southbound/poll_plan.hpp"
#include "daemon/southbound/write_port.hpp"

namespace brenvo::southbound {

using scheduler::GroupBuffer;
using scheduler::Sample;

// ---- MQTT source subscriber seam ------------------------------------------------------------

// One record the MQTT source queued for the device.
struct MqttSourceSample {
  std::string source;
  double value = 0;
  std::uint32_t quality = 1;  // 1 or 3, as the source assigned it
  // With quality 3: why, and which kind of failure that is (told once per point and kind).
  std::string message;
  std::uint32_t fault = 0;
  // A retained message the broker handed over again, the same as the last one of its topic: it
  // shows the value but is no new reading.
  bool repeat = false;
};

// A running subscriber's queue and broker state, as the group poll sees them.
class MqttSourceChannel {
public:
  virtual ~MqttSourceChannel() = default;
  // Every queued record in arrival order; the queue is empty afterwards.
  virtual std::vector<MqttSourceSample> drain() = 0;
  // Whether the subscriber is connected to its broker now.
  virtual bool connected() const = 0;
  // At a stop: ends the broker session cleanly (DISCONNECT) and lets the subscriber task return;
  // callable from any thread. The caller joins the task, bounded, and aborts it after.
  virtual void end_session() {}
};

struct MqttSubscriberStart {
  std::shared_ptr<MqttSourceChannel> channel;
  async::TaskHandle task;
};

inline constexpr std::size_t kMqttSourceQueueCapacity = 1024;

// Builds the device's topic map and queue and spawns its subscriber task on `executor`. `earlier`:
// the channel of the device's subscriber this one replaces on the same broker (none at a first
// start or on another broker), whose received messages the new one takes as had.
using MqttSubscriberLauncher = std::function<MqttSubscriberStart(
    const boost::asio::any_io_executor& executor, const std::string& device_id,
    const MqttInDevicePlan& plan, std::size_t queue_capacity, ReconnectBackoff backoff,
    const MqttSourceChannel* earlier)>;

enum class SubscriberHealth : std::uint8_t { Absent = 0, IdentityChanged = 1, TaskEnded = 2, Healthy = 3 };

struct MqttSubscriberEntry {
  std::string endpoint;  // the plan's endpoint, trimmed, when the subscriber started
  std::string identity;
  std::shared_ptr<MqttSourceChannel> channel;
  async::TaskHandle task;
};

// ---- Value decoding seam ---------------------------------------------------------------------

// Turns one point's raw bytes into its value by its decode specification (the value codec).
using RegisterDecoder =
    std::function<Result<double>(const DecodeSpec& spec, std::span<const std::uint8_t> bytes)>;

struct SouthboundOptions {
  // Driver plug-ins by protocol; a wired protocol without one is refused by name.
  std::shared_ptr<const DriverFactories> drivers;
  // Starts MQTT source subscribers; without it MQTT source devices fail their polls.
  MqttSubscriberLauncher mqtt_launcher;
  // Decodes read bytes; without it a poll that reads a device fails instead of guessing.
  RegisterDecoder decoder;
};

// Writes a poll's samples over the previous poll's in a reused buffer: each kept sample keeps its
// text storage, so a point id longer than the small-string buffer is copied without allocating
// once the group has been polled. Cuts the buffer to what was written when it goes.
class SampleFill {
public:
  explicit SampleFill(std::vector<Sample>& out) : out_(out) {}
  SampleFill(const SampleFill&) = delete;
  SampleFill& operator=(const SampleFill&) = delete;
  ~SampleFill() { out_.resize(used_); }

  void reserve(std::size_t n) { out_.reserve(n); }
  void add(std::string_view source, double value, std::uint32_t quality) {
    if (used_ < out_.size()) {
      Sample& s = out_[used_];
      s.timestamp_ns.reset();
      s.source.assign(source);
      s.value = value;
      s.quality = quality;
      s.repeated = false;
    } else {
      out_.push_back(Sample{std::nullopt, std::string(source), value, quality});
    }
    ++used_;
  }
  void add(std::string&& source, double value, std::uint32_t quality) {
    if (used_ < out_.size()) {
      add(std::string_view(source), value, quality);
      return;
    }
    out_.push_back(Sample{std::nullopt, std::move(source), value, quality});
    ++used_;
  }
  // The sample added last is a repeat of a reading already given (Sample::repeated).
  void mark_repeated() {
    if (used_ > 0) out_[used_ - 1].repeated = true;
  }

private:
  std::vector<Sample>& out_;
  std::size_t used_ = 0;
};

// "daemon error: {}" as ConfigError, wrapping any error's display.
DaemonError daemon_error(const DaemonError& error);

class HandlerBatch;

class SouthboundHandler final : public scheduler::DevicePollHandler,
                                public ControlWritePort,
                                public std::enable_shared_from_this<SouthboundHandler> {
public:
  // Use create(): the handler hands out weak references to itself for its write-port copies.
  SouthboundHandler(DevicePlans plans, SouthboundOptions options);
  ~SouthboundHandler() override;
  SouthboundHandler(const SouthboundHandler&) = delete;
  SouthboundHandler& operator=(const SouthboundHandler&) = delete;

  static std::shared_ptr<SouthboundHandler> create(DevicePlans plans, SouthboundOptions options = {});

  // A copy of the current plans with empty subscribers and connections and the counter at 0;
  // independent afterwards.
  std::shared_ptr<SouthboundHandler> duplicate() const;

  // A copy for the control plane that follows every reload of this handler (its plans are
  // replaced and its connections to changed devices dropped). Works with no device at all, so the
  // port can be mounted at start-up whatever the configuration holds.
  std::shared_ptr<SouthboundHandler> make_write_port();

  // ---- DevicePollHandler ----
  boost::asio::awaitable<Result<std::vector<Sample>>> poll_group(
      std::string_view group, std::span<const std::string> point_ids) override;
  boost::asio::awaitable<Result<void>> poll_group_into(std::string_view group,
                                                       std::span<const std::string> point_ids,
                                                       GroupBuffer& buffer) override;
  // With the devices the change may have touched, only those are planned again: what the others'
  // plans are made of, their own records and points, is as it was when the plans in force were
  // made. Without, every device is.
  using scheduler::DevicePollHandler::on_reload;
  boost::asio::awaitable<void> on_reload(const config::GatewayConfig& config, scheduler::ReloadScope scope) override;
  boost::asio::awaitable<void> evict_device_cache(std::string device_id) override;
  std::vector<std::string> cached_device_ids() const override;
  bool device_answers(const std::string& device_id) const override;

  // Installs already built plans as a reload does (and passes them on to the write ports).
  boost::asio::awaitable<void> apply_plans(DevicePlans plans);

  // At shutdown, once the scheduler has stopped: ends every device session of this handler and of
  // its write ports (cached drivers, drivers released before, set-ups in flight), side by side, and
  // refuses later connects. Returns the sessions still closing when `limit` passed (0: all ended).
  boost::asio::awaitable<std::size_t> close_connections(std::chrono::milliseconds limit);

  // ---- ControlWritePort ----
  // A batch that keeps the plans installed now, and the connections it checked, to its end.
  std::unique_ptr<WriteBatch> open_batch() override;
  boost::asio::awaitable<Result<void>> check_write(std::string device_id,
                                                   std::optional<std::string> point_id,
                                                   std::string address) override;
  Result<void> check_write_point(std::string_view device_id, const driver::WritePoint& point) const override;
  bool has_device(std::string_view device_id) const override;
  boost::asio::awaitable<Result<std::vector<PointWriteResult>>> write(
      std::string device_id, std::vector<driver::WritePoint> points) override;
  std::optional<PointWriteMeta> point_write_meta(std::string_view device_id,
                                                 std::string_view point_id) const override;

  // Diagnostics and tests.
  std::uint64_t poll_counter() const { return poll_counter_.load(); }
  std::optional<DevicePlan> plan(std::string_view device_id) const;
  // The device's installed plan, shared (no copy); null for an unknown device.
  std::shared_ptr<const PollPlan> poll_plan(std::string_view device_id) const;
  bool has_mqtt_subscriber(std::string_view device_id) const;

private:
  friend class HandlerBatch;
  struct ResolvedGroup;
  // What the group stands for under the current plans: the buffer's note while the plans it was
  // taken under stand, else looked up and noted. Null for a device the plans lack.
  const ResolvedGroup* resolve(std::string_view group, std::span<const std::string> point_ids,
                               GroupBuffer::Note& note) const;

  // `plan` and `samples` stay alive until the returned awaitable has completed (the poll holds
  // them); the drained records are added to `samples`.
  boost::asio::awaitable<Result<void>> poll_mqtt(std::string device_id, const PollPlan& entry,
                                                 SampleFill& samples);
  // A read result's value by the point's decode specification: in the type the device reports
  // for it where the point has none, taken by value into the point's own where they differ; the
  // device's refusal, a value that does not decode or has no type are errors.
  Result<double> decode_result(const DecodeSpec& spec, const driver::ReadResult& result) const;
  // A number no device memory held (a simulated one, one an MQTT source published) shown in the
  // point's type; one the type cannot show is BAD, told once per point while it goes on.
  void add_shown(std::string_view group, const PollPlan& entry, std::uint32_t position, std::string_view source,
                 double number, std::optional<DataType> type, SampleFill& samples) const;
  // A point that names an endpoint other than its device's: BAD, its WARN told once.
  void report_astray(std::string_view group, const PollPlan& entry, std::uint32_t position,
                     SampleFill& samples) const;
  // Writes through the device's driver as `plan` reaches it. `held`: the connection a batch checked
  // (or none), replaced by the one the write went on. `types`: what the batch's check asked the
  // device (none outside a batch: the driver asks what it needs).
  boost::asio::awaitable<Result<std::vector<PointWriteResult>>> write_driver(
      std::string device_id, std::shared_ptr<const DevicePlan> plan, std::vector<driver::WritePoint> points,
      SharedDriver& held, driver::WriteTypesBox* types = nullptr);
  boost::asio::awaitable<Result<std::vector<PointWriteResult>>> write_mqtt(
      std::string device_id, std::shared_ptr<const DevicePlan> plan, std::vector<driver::WritePoint> points);
  // The device's connection for a write, its driver lock taken: `held` when it is still open, else
  // the table's, else a new one; a connection the device ended is never used.
  struct LockedConnection {
    SharedDriver driver;
    async::AsyncMutex::Guard guard;
  };
  boost::asio::awaitable<Result<LockedConnection>> write_connection(std::string device_id,
                                                                    std::shared_ptr<const DevicePlan> plan,
                                                                    SharedDriver held);
  // Installs `next` here and in every write port: the ports share the snapshot, immutable,
  // instead of building their own (a large plant's plans are megabytes).
  boost::asio::awaitable<void> install_plans(std::shared_ptr<const PollPlans> next);
  void drop_subscribers(const PollPlans& plans);
  void abort_all_subscribers();

  SouthboundOptions options_;

  // Held only to copy or swap the snapshot pointer; plans are immutable and shared with the polls
  // that use them.
  mutable std::shared_mutex registry_mutex_;
  std::shared_ptr<const PollPlans> registry_;
  // Of the installed snapshot, unique in the process; bumped after each swap, so a poll that sees
  // the number it noted may keep using the plan it noted without taking the lock.
  std::atomic<std::uint64_t> generation_;

  mutable std::shared_mutex subscribers_mutex_;
  std::unordered_map<std::string, MqttSubscriberEntry> mqtt_subscribers_;

  ConnectionTable connections_;
  std::atomic<std::uint64_t> poll_counter_{0};

  std::mutex ports_mutex_;
  std::vector<std::weak_ptr<SouthboundHandler>> write_ports_;
};

}  // namespace brenvo::southbound
