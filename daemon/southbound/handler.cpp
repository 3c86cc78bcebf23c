// The group poll (simulated points, MQTT source devices, driver reads with decoding) and the
// configuration reload of the southbound handler.
#include "daemon/southbound/handler.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "daemon/common/async/timeout.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/southbound/address.hpp"
#include "daemon/southbound/log_target.hpp"
#include "daemon/southbound/secret_binding.hpp"
#include "daemon/southbound/simulate.hpp"

namespace brenvo::southbound {

namespace asio = boost::asio;

namespace {

// What a point's fault is told once per: the device's refusal by its code, a value that does not
// decode by what the device gave (its type and length), never by the value itself.
std::uint64_t fault_key(const driver::ReadResult& result) {
  if (result.refusal) return std::uint64_t{1} << 62 | result.refusal_code;
  const std::uint64_t type = result.type ? static_cast<std::uint64_t>(*result.type) + 1 : 0;
  return std::uint64_t{2} << 62 | type << 32 | std::min<std::size_t>(result.data.size(), 0xFFFFFFFF);
}

// A point skipped before any traffic (no exact topic, an address that does not parse, a read its
// driver refuses): told once until the point or the way the device is reached changes, however
// often the device is re-planned meanwhile.
constexpr std::uint64_t kSkipped = std::uint64_t{3} << 62;

// A point that names an endpoint other than its device's: told once, as the skips are.
constexpr std::uint64_t kAstray = std::uint64_t{3} << 62 | 1;
// A number the point's type cannot show: told once, until the point shows one again.
constexpr std::uint64_t kUnshown = std::uint64_t{3} << 62 | 2;
// A published payload that gives the point no value, by the kind of failure its source tells.
constexpr std::uint64_t kPayloadFault = std::uint64_t{1} << 61;

constexpr std::string_view kAstrayText =
    "southbound poll: point names an endpoint other than its device's; it is reported BAD and never read or "
    "written (said again only when the configuration changes)";

constexpr std::uint32_t kGood = 1;
constexpr std::uint32_t kUncertain = 2;
constexpr std::uint32_t kBad = 3;

// Process-wide, so that a buffer's note can never match a snapshot it was not taken under, even of
// another handler at the same address.
std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// A group's plan and how its point list maps onto it, noted in the group's buffer.
struct SouthboundHandler::ResolvedGroup {
  std::shared_ptr<const PollPlan> plan;
  // The list it was worked out for, told apart by its storage: a group task's list never changes.
  const std::string* ids = nullptr;
  std::size_t count = 0;
  bool plan_order = false;
};

DaemonError daemon_error(const DaemonError& error) {
  return DaemonError::config(fmt::format("daemon error: {}", error.to_string()));
}

SouthboundHandler::SouthboundHandler(DevicePlans plans, SouthboundOptions options)
    : options_(std::move(options)), generation_(next_generation()), connections_(options_.drivers) {
  registry_ = make_poll_plans(std::move(plans), *connections_.factories());
}

SouthboundHandler::~SouthboundHandler() { abort_all_subscribers(); }

std::shared_ptr<SouthboundHandler> SouthboundHandler::create(DevicePlans plans,
                                                             SouthboundOptions options) {
  return std::make_shared<SouthboundHandler>(std::move(plans), std::move(options));
}

std::shared_ptr<SouthboundHandler> SouthboundHandler::duplicate() const {
  std::shared_ptr<const PollPlans> snapshot;
  {
    std::shared_lock lock(registry_mutex_);
    snapshot = registry_;
  }
  SouthboundOptions options = options_;
  options.drivers = connections_.factories();
  // Built with the same driver bindings, so the plans are the same: shared, not built again.
  auto copy = create(DevicePlans{}, std::move(options));
  copy->registry_ = std::move(snapshot);
  return copy;
}

std::shared_ptr<SouthboundHandler> SouthboundHandler::make_write_port() {
  auto port = duplicate();
  std::lock_guard lock(ports_mutex_);
  std::erase_if(write_ports_, [](const auto& w) { return w.expired(); });
  write_ports_.push_back(port);
  return port;
}

std::shared_ptr<const PollPlan> SouthboundHandler::poll_plan(std::string_view device_id) const {
  // Only the device's pointer is copied, not the snapshot's: every poll of every device would
  // otherwise count references on the one snapshot, a cache line all io threads fight over.
  std::shared_lock lock(registry_mutex_);
  const auto it = registry_->find(device_id);
  return it == registry_->end() ? nullptr : it->second;
}

std::optional<DevicePlan> SouthboundHandler::plan(std::string_view device_id) const {
  const auto entry = poll_plan(device_id);
  if (!entry) return std::nullopt;
  return entry->plan();
}

bool SouthboundHandler::has_mqtt_subscriber(std::string_view device_id) const {
  std::shared_lock lock(subscribers_mutex_);
  return mqtt_subscribers_.contains(std::string(device_id));
}

const SouthboundHandler::ResolvedGroup* SouthboundHandler::resolve(
    std::string_view group, std::span<const std::string> point_ids, GroupBuffer::Note& note) const {
  // Read before the lookup: a reload between the two leaves a newer plan noted under an older
  // number, which only costs one more lookup.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (note.owner == this && note.generation == generation) {
    const auto* noted = static_cast<const ResolvedGroup*>(note.state.get());
    if (noted->ids == point_ids.data() && noted->count == point_ids.size()) return noted;
  }
  auto entry = poll_plan(group);
  if (!entry) return nullptr;
  auto resolved = std::make_shared<ResolvedGroup>();
  resolved->plan_order = entry->is_plan_order(point_ids);
  resolved->plan = std::move(entry);
  resolved->ids = point_ids.data();
  resolved->count = point_ids.size();
  note.owner = this;
  note.generation = generation;
  note.state = resolved;
  return resolved.get();
}

asio::awaitable<Result<std::vector<Sample>>> SouthboundHandler::poll_group(
    std::string_view group, std::span<const std::string> point_ids) {
  GroupBuffer buffer;
  auto polled = co_await poll_group_into(group, point_ids, buffer);
  if (!polled) co_return std::unexpected(std::move(polled.error()));
  co_return std::move(buffer.samples);
}

asio::awaitable<Result<void>> SouthboundHandler::poll_group_into(
    std::string_view group, std::span<const std::string> point_ids, GroupBuffer& buffer) {
  SampleFill samples(buffer.samples);
  const ResolvedGroup* resolved = resolve(group, point_ids, buffer.note);
  if (resolved == nullptr) {
    co_return fail(ErrorKind::ConfigError,
                   fmt::format("southbound poll: unknown device group {}", group));
  }
  // The note keeps the plan alive for the whole poll: only the next poll into the buffer, which
  // comes after this one has ended, replaces it; a reload meanwhile only makes it stale.
  const std::shared_ptr<const PollPlan>& entry = resolved->plan;
  const DevicePlan& plan = entry->plan();
  if (plan.point_ids.empty()) co_return Result<void>{};

  // A group that lists the plan's points in plan order (every group the start-up builds) takes
  // the plan's own partition; any other list is partitioned id by id.
  std::span<const std::uint32_t> simulated = entry->simulated();
  std::span<const std::uint32_t> physical = entry->physical();
  std::vector<std::uint32_t> listed_simulated;
  std::vector<std::uint32_t> listed_physical;
  std::optional<std::uint32_t> bad_simulation;
  if (resolved->plan_order) {
    bad_simulation = entry->first_bad_simulation();
  } else {
    for (const std::string& id : point_ids) {
      const auto position = entry->position(id);
      if (!position) {
        BRENVO_LOG_WARN(kTarget)
            .field("group", group)
            .field("point_id", id)
            .msg("southbound poll: point id missing from the device plan; skipped");
        continue;
      }
      const PollSlot::Kind kind = entry->slot(*position).kind;
      if (kind == PollSlot::Kind::bad_simulation) {
        bad_simulation = position;
        break;
      }
      if (kind == PollSlot::Kind::derived) continue;
      (kind == PollSlot::Kind::simulated ? listed_simulated : listed_physical).push_back(*position);
    }
    simulated = listed_simulated;
    physical = listed_physical;
  }
  if (bad_simulation) {
    const PollSlot& bad = entry->slot(*bad_simulation);
    co_return fail(ErrorKind::ConfigError,
                   fmt::format("southbound poll: point {} has invalid simulation config: {}",
                               *bad.id, *bad.sim_error));
  }

  const std::uint64_t n = poll_counter_.fetch_add(1);
  samples.reserve(simulated.size() + physical.size());
  for (const std::uint32_t position : simulated) {
    const PollSlot& slot = entry->slot(position);
    add_shown(group, *entry, position, *slot.id, simulate_value(*slot.sim, n), slot.sim->settings.data_type, samples);
  }
  if (physical.empty()) co_return Result<void>{};

  if (entry->is_mqtt()) {
    // A point without an exact topic is never subscribed (told once); the device's other
    // points are.
    for (const std::uint32_t position : physical) {
      const PollSlot& slot = entry->slot(position);
      if (slot.kind == PollSlot::Kind::astray) {
        report_astray(group, *entry, position, samples);
        continue;
      }
      if (!slot.address && entry->note_fault(position, kSkipped)) {
        BRENVO_LOG_WARN(kTarget)
            .field("group", group)
            .field("point_id", *slot.id)
            .field("error", slot.address.error())
            .msg("southbound poll: point refused before any traffic; skipped until the configuration "
                 "changes");
      }
    }
    auto drained = co_await poll_mqtt(std::string(group), *entry, samples);
    co_return drained;
  }

  // The plan's own instance, shared: the connection table matches it by pointer.
  const std::shared_ptr<const DevicePlan> shared_plan(entry, &plan);
  auto connected = co_await connections_.connect_driver(std::string(group), shared_plan);
  if (!connected) co_return std::unexpected(connected.error());
  const SharedDriver shared = std::move(*connected);
  auto driver_guard = co_await shared->mutex.lock();

  // Addresses, decode specifications and read sizes were worked out with the plan.
  std::vector<driver::ReadPoint>& reads = shared->reads;
  std::vector<std::uint32_t> read_slots;
  read_slots.reserve(physical.size());
  for (const std::uint32_t position : physical) {
    const PollSlot& slot = entry->slot(position);
    if (slot.kind == PollSlot::Kind::astray) {
      report_astray(group, *entry, position, samples);
      continue;
    }
    // Neither is the device's fault: the point is skipped (told once) and the device's
    // other points are read on the connection it has.
    if (!slot.address) {
      if (entry->note_fault(position, kSkipped)) {
        BRENVO_LOG_WARN(kTarget)
            .field("group", group)
            .field("point_id", *slot.id)
            .field("error", slot.address.error())
            .msg("southbound poll: point id is not a parseable southbound address; skipped");
      }
      continue;
    }
    if (slot.refusal != nullptr) {
      if (entry->note_fault(position, kSkipped)) {
        BRENVO_LOG_WARN(kTarget)
            .field("group", group)
            .field("point_id", *slot.id)
            .field("error", *slot.refusal)
            .msg("southbound poll: point refused by the device's driver before any traffic; skipped "
                 "until the configuration changes");
      }
      continue;
    }
    // A point without a decode specification was warned about once when the plan was built; it
    // is left out so that the device's other points are still read.
    if (!slot.spec) continue;
    read_slots.push_back(position);
  }
  if (read_slots.empty()) co_return Result<void>{};

  // Assigned in place: a tag's text reuses the storage it had in the last poll.
  reads.resize(read_slots.size());
  for (std::size_t i = 0; i < read_slots.size(); ++i) {
    const PollSlot& slot = entry->slot(read_slots[i]);
    reads[i].address = *slot.address;
    reads[i].count = slot.count;
  }
  if (!options_.decoder) {
    co_return fail(ErrorKind::ConfigError,
                   fmt::format("southbound poll: device {} cannot be decoded: no value decoder is "
                               "installed; refusing to report undecoded values",
                               group));
  }

  // Until this poll ends with an answer: a poll cut by its time limit leaves it unanswered.
  shared->answered.store(false);
  DriverUse use(connections_, std::string(group), shared);
  auto read = co_await shared->driver->read_into(reads, shared->results);
  use.release();
  if (!read) {
    const DaemonError error = read.error();
    const driver::Fault fault = shared->driver->take_fault();
    shared->answered.store(fault != driver::Fault::transport);
    // Not awaited: a poll cut by its time limit ends here with its cancellation already requested,
    // and an await would throw before the failed driver left the table.
    if (drops_connection(error, fault)) connections_.drop_driver(std::string(group), shared);
    co_return std::unexpected(error);
  }
  shared->answered.store(true);
  const std::size_t count = std::min(shared->results.size(), read_slots.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t position = read_slots[i];
    const PollSlot& slot = entry->slot(position);
    const driver::ReadResult& result = shared->results[i];
    Result<double> value = decode_result(*slot.spec, result);
    if (!value) {
      // One point the device does not serve, or whose value does not decode, is that point's
      // fault: BAD, told once per reason, and the device's other points stand.
      const bool news = entry->note_fault(position, fault_key(result));
      if (news) {
        const std::string_view what =
            result.refusal
                ? "southbound poll: the device did not serve the point; it is reported BAD (said again only when the "
                  "reason changes)"
                : "southbound poll: sample decode failed; the point is reported BAD (said again only when the reason "
                  "changes)";
        BRENVO_LOG_WARN(kTarget)
            .field("group", group)
            .field("point_id", *slot.id)
            .field("error", value.error())
            .msg("{}", what);
      }
      samples.add(*slot.id, std::numeric_limits<double>::quiet_NaN(), kBad);
      continue;
    }
    entry->clear_fault(position);
    samples.add(*slot.id, *value, result.uncertain ? kUncertain : kGood);
  }
  co_return Result<void>{};
}

void SouthboundHandler::report_astray(std::string_view group, const PollPlan& entry, std::uint32_t position,
                                      SampleFill& samples) const {
  const PollSlot& slot = entry.slot(position);
  if (entry.note_fault(position, kAstray)) {
    BRENVO_LOG_WARN(kTarget)
        .field("group", group)
        .field("point_id", *slot.id)
        .field("error", *slot.refusal)
        .msg("{}", kAstrayText);
  }
  samples.add(*slot.id, std::numeric_limits<double>::quiet_NaN(), kBad);
}

Result<double> SouthboundHandler::decode_result(const DecodeSpec& spec, const driver::ReadResult& result) const {
  if (result.refusal) return fail(ErrorKind::ProtocolError, *result.refusal);
  if (spec.device_typed) {
    const std::optional<DataType> type = result.type ? result.type : result.address_type;
    if (!type) {
      return fail(ErrorKind::ProtocolError,
                  fmt::format("southbound poll: the device tells no type for the point's {} byte(s) and the point "
                              "has no data_type; give the point a data_type",
                              result.data.size()));
    }
    if (*type == spec.data_type) return options_.decoder(spec, result.data);
    DecodeSpec reported = spec;
    reported.data_type = *type;
    return options_.decoder(reported, result.data);
  }
  // A whole value of another width than the point's type: reading a part of it (or past it) as that
  // type would show a number the device never held.
  const std::size_t width = codec::data_type_size(spec.data_type);
  if (result.whole_value && width != 0 && width != result.data.size()) {
    return fail(ErrorKind::ProtocolError,
                fmt::format("southbound poll: the device's value is {} byte(s) and of a type it did not tell; the "
                            "point's data_type {} takes {} and would read a part of it as a number the device never "
                            "held (give the point the type of the value)",
                            result.data.size(), codec::data_type_name(spec.data_type), width));
  }
  // The value in the controller's own type, taken into the point's by value.
  if (result.type && *result.type != spec.data_type) {
    DecodeSpec held = spec;
    held.held_as = result.type;
    return options_.decoder(held, result.data);
  }
  return options_.decoder(spec, result.data);
}

asio::awaitable<Result<void>> SouthboundHandler::poll_mqtt(std::string device_id,
                                                          const PollPlan& entry,
                                                          SampleFill& samples) {
  const DevicePlan& plan = entry.plan();
  if (auto refused = refuse_endpoint_userinfo(device_id, plan); !refused) co_return std::unexpected(refused.error());
  if (auto bound = check_secret_binding(device_id, plan.secret_binding, plan.protocol, plan.endpoint, std::nullopt,
                                        std::nullopt);
      !bound) {
    // A subscriber of the device's earlier plan would go on using the secrets: it ends here.
    {
      std::unique_lock lock(subscribers_mutex_);
      if (auto it = mqtt_subscribers_.find(device_id); it != mqtt_subscribers_.end()) {
        it->second.task.abort();
        mqtt_subscribers_.erase(it);
      }
    }
    co_return std::unexpected(bound.error());
  }
  auto checked = validate_mqtt_device(device_id, plan);
  if (!checked) co_return std::unexpected(checked.error());
  const MqttInDevicePlan mqtt_plan = std::move(*checked);

  SubscriberHealth health = SubscriberHealth::Absent;
  // A subscriber replaced on the same broker hands on what it received: the broker gives its
  // retained messages to the next subscription again.
  std::shared_ptr<MqttSourceChannel> earlier;
  {
    std::shared_lock lock(subscribers_mutex_);
    if (const auto it = mqtt_subscribers_.find(device_id); it != mqtt_subscribers_.end()) {
      if (it->second.task.empty() || it->second.task.is_finished()) {
        health = SubscriberHealth::TaskEnded;
      } else if (it->second.identity != mqtt_plan.identity) {
        health = SubscriberHealth::IdentityChanged;
      } else {
        health = SubscriberHealth::Healthy;
      }
      if (health != SubscriberHealth::Healthy && it->second.endpoint == text::trim(plan.endpoint)) {
        earlier = it->second.channel;
      }
    }
  }

  if (health != SubscriberHealth::Healthy) {
    if (!options_.mqtt_launcher) {
      co_return fail(ErrorKind::ConfigError,
                     fmt::format("southbound mqtt: device {} cannot be collected: no MQTT source "
                                 "subscriber is built into this daemon",
                                 device_id));
    }
    const auto executor = co_await asio::this_coro::executor;
    MqttSubscriberStart started = options_.mqtt_launcher(executor, device_id, mqtt_plan, kMqttSourceQueueCapacity,
                                                         ReconnectBackoff{}, earlier.get());
    {
      std::unique_lock lock(subscribers_mutex_);
      if (auto it = mqtt_subscribers_.find(device_id); it != mqtt_subscribers_.end()) {
        it->second.task.abort();
        mqtt_subscribers_.erase(it);
      }
      mqtt_subscribers_.insert_or_assign(
          device_id, MqttSubscriberEntry{std::string(text::trim(plan.endpoint)), mqtt_plan.identity,
                                         std::move(started.channel), std::move(started.task)});
    }
    if (health == SubscriberHealth::TaskEnded) {
      BRENVO_LOG_WARN(kTarget)
          .field("device_id", device_id)
          .msg("southbound: mqtt subscriber task had exited; recreated it, but this tick reports "
               "failure");
      co_return fail(ErrorKind::NetworkError,
                     fmt::format("southbound mqtt: subscriber task for device {} had exited (assembly "
                                 "failure or panic; see the daemon log for the reason); refusing to "
                                 "report an empty read as success",
                                 device_id));
    }
    BRENVO_LOG_INFO(kTarget)
        .field("device_id", device_id)
        .field("reason", health == SubscriberHealth::Absent ? "first poll tick" : "configuration changed")
        .msg("southbound: mqtt subscriber (re)started; health state is enforced from the next tick");
    co_return Result<void>{};
  }

  std::shared_ptr<MqttSourceChannel> channel;
  {
    std::shared_lock lock(subscribers_mutex_);
    if (const auto it = mqtt_subscribers_.find(device_id); it != mqtt_subscribers_.end()) {
      channel = it->second.channel;
    }
  }
  if (!channel) {
    co_return fail(ErrorKind::NetworkError,
                   fmt::format("southbound mqtt: no subscriber registered for device {}", device_id));
  }
  if (!channel->connected()) {
    co_return fail(ErrorKind::NetworkError,
                   fmt::format("southbound mqtt: device {} is not connected to its broker ({})",
                               device_id, config::shown_endpoint(plan.protocol, plan.endpoint)));
  }
  for (MqttSourceSample& s : channel->drain()) {
    const std::optional<std::uint32_t> position = entry.position(s.source);
    if (position && s.quality != kGood && entry.note_fault(*position, kPayloadFault | s.fault)) {
      BRENVO_LOG_WARN(kTarget)
          .field("group", device_id)
          .field("point_id", s.source)
          .field("error", s.message)
          .msg("southbound poll: sample decode failed; the point is reported BAD (said again only when the reason "
               "changes)");
    }
    if (!position || s.quality != kGood) {
      samples.add(std::move(s.source), s.value, s.quality);
      continue;
    }
    // A point whose data_type does not parse was told of when the plan was built, and is left out.
    const PollSlot& slot = entry.slot(*position);
    if (!slot.spec) continue;
    add_shown(device_id, entry, *position, s.source, s.value, slot.spec->data_type, samples);
    if (s.repeat) samples.mark_repeated();
  }
  co_return Result<void>{};
}

void SouthboundHandler::add_shown(std::string_view group, const PollPlan& entry, std::uint32_t position,
                                  std::string_view source, double number, std::optional<DataType> type,
                                  SampleFill& samples) const {
  const Result<double> shown = codec::shown_number(type, number);
  if (shown) {
    entry.clear_fault(position);
    samples.add(source, *shown, kGood);
    return;
  }
  if (entry.note_fault(position, kUnshown)) {
    BRENVO_LOG_WARN(kTarget)
        .field("group", group)
        .field("point_id", source)
        .field("error", shown.error())
        .msg("southbound poll: sample decode failed; the point is reported BAD (said again only when the reason "
             "changes)");
  }
  samples.add(source, std::numeric_limits<double>::quiet_NaN(), kBad);
}

void SouthboundHandler::drop_subscribers(const PollPlans& plans) {
  std::unique_lock lock(subscribers_mutex_);
  std::vector<std::string> dropped;
  for (const auto& [id, entry] : mqtt_subscribers_) {
    const auto it = plans.find(id);
    // Trimmed on both sides: blanks around an endpoint must not restart a subscriber on every
    // reload.
    if (it == plans.end() || !is_mqtt_protocol(it->second->plan().protocol) ||
        text::trim(it->second->plan().endpoint) != entry.endpoint) {
      dropped.push_back(id);
    }
  }
  std::sort(dropped.begin(), dropped.end());
  for (const std::string& id : dropped) {
    mqtt_subscribers_.at(id).task.abort();
    mqtt_subscribers_.erase(id);
    BRENVO_LOG_INFO(kTarget)
        .field("device_id", id)
        .msg("southbound: mqtt subscriber dropped (device removed or re-addressed by reload)");
  }
}

void SouthboundHandler::abort_all_subscribers() {
  std::unique_lock lock(subscribers_mutex_);
  for (auto& [id, entry] : mqtt_subscribers_) entry.task.abort();
  mqtt_subscribers_.clear();
}

asio::awaitable<void> SouthboundHandler::on_reload(const config::GatewayConfig& config, scheduler::ReloadScope scope) {
  if (scope.devices == nullptr) {
    co_await apply_plans(build_device_plans(config));
    co_return;
  }
  std::shared_ptr<const PollPlans> in_force;
  {
    std::shared_lock lock(registry_mutex_);
    in_force = registry_;
  }
  std::shared_ptr<const PollPlans> next =
      replace_poll_plans(*in_force, build_device_plans(config, *scope.devices), *scope.devices, *connections_.factories());
  in_force.reset();
  co_await install_plans(std::move(next));
}

asio::awaitable<void> SouthboundHandler::apply_plans(DevicePlans plans) {
  std::shared_ptr<const PollPlans> in_force;
  {
    std::shared_lock lock(registry_mutex_);
    in_force = registry_;
  }
  // Devices whose plan did not change keep theirs: a reload re-plans only what it changed.
  std::shared_ptr<const PollPlans> next = make_poll_plans(std::move(plans), *connections_.factories(), in_force.get());
  in_force.reset();
  co_await install_plans(std::move(next));
}

asio::awaitable<void> SouthboundHandler::install_plans(std::shared_ptr<const PollPlans> next) {
  drop_subscribers(*next);
  std::shared_ptr<const PollPlans> previous = next;
  {
    std::unique_lock lock(registry_mutex_);
    registry_.swap(previous);
  }
  generation_.store(next_generation(), std::memory_order_release);
  previous.reset();  // the old snapshot, released outside the lock
  co_await connections_.retain_matching(*next);

  std::vector<std::shared_ptr<SouthboundHandler>> ports;
  {
    std::lock_guard lock(ports_mutex_);
    std::erase_if(write_ports_, [](const auto& w) { return w.expired(); });
    for (const auto& w : write_ports_) {
      if (auto p = w.lock()) ports.push_back(std::move(p));
    }
  }
  for (const auto& port : ports) co_await port->install_plans(next);
}

namespace {

// `handlers` keeps the tables alive, and `subscribers` the tasks, while a time limit may abandon
// the wait.
asio::awaitable<void> drain_tables(std::vector<std::shared_ptr<SouthboundHandler>> handlers,
                                   std::vector<ConnectionTable*> tables,
                                   std::shared_ptr<std::vector<async::TaskHandle>> subscribers) {
  (void)handlers;
  for (ConnectionTable* table : tables) co_await table->drained();
  for (const async::TaskHandle& task : *subscribers) {
    const async::TaskExit exit = co_await task.join();
    (void)exit;
  }
}

}  // namespace

asio::awaitable<std::size_t> SouthboundHandler::close_connections(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<SouthboundHandler>> handlers{shared_from_this()};
  {
    std::lock_guard lock(ports_mutex_);
    for (const auto& w : write_ports_) {
      if (auto p = w.lock()) handlers.push_back(std::move(p));
    }
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::vector<ConnectionTable*> tables;
  for (const auto& h : handlers) {
    h->connections_.begin_close(executor);
    tables.push_back(&h->connections_);
  }
  // MQTT source subscribers end their broker sessions with a DISCONNECT in the same window: a
  // connection that just closes is an unclean end to the broker, which publishes the client's will.
  auto subscribers = std::make_shared<std::vector<async::TaskHandle>>();
  for (const auto& h : handlers) {
    std::unique_lock lock(h->subscribers_mutex_);
    for (auto& [id, entry] : h->mqtt_subscribers_) {
      if (entry.channel) entry.channel->end_session();
      subscribers->push_back(std::move(entry.task));
    }
    h->mqtt_subscribers_.clear();
  }
  auto drained = co_await async::with_timeout(drain_tables(handlers, tables, subscribers), limit);
  std::size_t left = 0;
  if (!drained) {
    for (ConnectionTable* table : tables) left += table->closing();
    for (const async::TaskHandle& task : *subscribers) left += task.is_finished() ? 0 : 1;
  }
  // Those that did not end in time go now (the broker times them out).
  for (const async::TaskHandle& task : *subscribers) task.abort();
  if (left == 0) {
    BRENVO_LOG_INFO(kTarget, "southbound: device sessions closed");
  } else {
    BRENVO_LOG_WARN(kTarget)
        .field("sessions", left)
        .msg("southbound: device sessions still closing at shutdown; left to the devices' own timeouts");
  }
  co_return left;
}

asio::awaitable<void> SouthboundHandler::evict_device_cache(std::string device_id) {
  co_await connections_.evict(std::move(device_id));
}

std::vector<std::string> SouthboundHandler::cached_device_ids() const {
  return connections_.cached_device_ids();
}

bool SouthboundHandler::device_answers(const std::string& device_id) const {
  return connections_.answered(device_id);
}

}  // namespace brenvo::southbound
