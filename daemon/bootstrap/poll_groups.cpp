// Poll-group assembly and the start of the scheduler.
#include "daemon/bootstrap/poll_groups.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "daemon/bootstrap/log_target.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/device_changes.hpp"
#include "daemon/dataplane/liveness.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/southbound/settings.hpp"

namespace asio = boost::asio;

namespace brenvo::bootstrap {

using scheduler::DevicePollHandler;
using scheduler::PollGroup;
using scheduler::Sample;

namespace {

// A poll's time limit is its own, not its interval: a device slower than its interval is polled
// back to back instead of cut off. The drivers bound each request themselves (3 s, and one
// reconnect and retry after a time-out), so the limit only has to outlast them: at least 10 s, the
// interval where that is longer, and never more than 30 s, which stays under the watchdog's
// threshold for a stuck poll.
constexpr std::uint64_t kMinPollTimeoutMs = 10000;
constexpr std::uint64_t kMaxPollTimeoutMs = 30000;

struct DeviceEntry {
  std::string device_id;
  std::vector<std::string> point_ids;
  std::uint64_t shortest = std::numeric_limits<std::uint64_t>::max();
  std::string protocol;
};

std::chrono::milliseconds as_millis(std::uint64_t ms) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, max)));
}

// A device that never answers a wrong Modbus unit id looks like one that is down: the timeout
// names the unit id the poll used. An invalid one fails the poll with its own message instead.
std::string timeout_detail(const config::DeviceConfig* device, std::string_view protocol) {
  const std::string_view word = text::trim(protocol);
  if (!text::eq_ignore_ascii_case(word, "modbus-tcp") && !text::eq_ignore_ascii_case(word, "modbus-rtu")) {
    return {};
  }
  if (device == nullptr) return {};
  std::optional<southbound::ModbusSettings> settings;
  if (device->custom) settings = southbound::modbus_settings_from_custom(*device->custom);
  const auto unit = southbound::modbus_unit_id(device->device_id, word, settings);
  return unit ? fmt::format("unit id {}", *unit) : std::string();
}

// The per-device step: the device's group, polled at `interval`, or none when it fails the checks.
std::optional<PollGroup> plan_group(const config::DeviceConfig* device, std::uint64_t interval, const DeviceEntry& entry) {
  PollGroup group;
  group.name = entry.device_id;
  group.point_ids = entry.point_ids;
  group.interval = as_millis(interval);
  if (auto checked = scheduler::validate_group_config(group); !checked) {
    BRENVO_LOG_WARN(kTarget)
        .field("device_id", entry.device_id)
        .field("error", checked.error())
        .msg("bootstrap: skip invalid group");
    return std::nullopt;
  }
  group.poll_timeout = as_millis(std::clamp<std::uint64_t>(interval, kMinPollTimeoutMs, kMaxPollTimeoutMs));
  group.protocol = entry.protocol;
  group.enabled = device == nullptr || device->enabled;
  group.timeout_detail = timeout_detail(device, entry.protocol);
  return group;
}

// The first record of the id, as the liveness checks take it.
const config::DeviceConfig* device_record(const config::GatewayConfig& config, std::string_view device_id) {
  for (const auto& d : config.devices) {
    if (d.device_id == device_id) return &d;
  }
  return nullptr;
}

}  // namespace

std::vector<PollGroup> build_poll_groups(const config::GatewayConfig& config) {
  std::vector<DeviceEntry> entries;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& p : config.points) {
    auto [it, inserted] = index.try_emplace(p.device_id, entries.size());
    if (inserted) entries.push_back(DeviceEntry{p.device_id, {}, std::numeric_limits<std::uint64_t>::max(), {}});
    DeviceEntry& e = entries[it->second];
    e.shortest = std::min(e.shortest, std::max<std::uint64_t>(p.frequency_ms, 1));
    if (e.point_ids.empty()) e.protocol = p.protocol;
    if (std::find(e.point_ids.begin(), e.point_ids.end(), p.point_id) == e.point_ids.end()) {
      e.point_ids.push_back(p.point_id);
    }
  }
  std::unordered_map<std::string_view, const config::DeviceConfig*> records;
  for (const auto& d : config.devices) records.try_emplace(d.device_id, &d);
  // The same interval the liveness checks expect each device to be polled at.
  const auto intervals = dataplane::effective_poll_intervals_ms(config);
  std::vector<PollGroup> groups;
  for (const auto& e : entries) {
    const auto record = records.find(e.device_id);
    const auto interval = intervals.find(e.device_id);
    if (auto g = plan_group(record == records.end() ? nullptr : record->second,
                            interval == intervals.end() ? e.shortest : interval->second, e)) {
      groups.push_back(std::move(*g));
    }
  }
  return groups;
}

namespace {

// The groups again after a change of points that touched `touched` alone: one pass over the
// points for the devices' order and the touched devices' points, the others' groups kept as
// planned. None where a group of an untouched device is not found among them.
std::optional<std::vector<PollGroup>> replan_with_points(std::vector<PollGroup> planned,
                                                         const config::GatewayConfig& config,
                                                         const config::DeviceIds& touched) {
  std::vector<std::string_view> order;
  std::unordered_map<std::string_view, DeviceEntry> entries;
  std::unordered_map<std::string_view, bool> seen;
  std::string_view last;
  bool last_touched = false;
  for (const auto& p : config.points) {
    // A device's points mostly follow one another: a new device id is looked up only where it
    // differs from the point before's.
    if (order.empty() || p.device_id != last) {
      last = p.device_id;
      if (seen.try_emplace(last, true).second) order.push_back(last);
      last_touched = touched.contains(last);
    }
    if (!last_touched) continue;
    auto [it, inserted] = entries.try_emplace(p.device_id);
    DeviceEntry& e = it->second;
    if (inserted) e.device_id = p.device_id;
    e.shortest = std::min(e.shortest, std::max<std::uint64_t>(p.frequency_ms, 1));
    if (e.point_ids.empty()) e.protocol = p.protocol;
    if (std::find(e.point_ids.begin(), e.point_ids.end(), p.point_id) == e.point_ids.end()) {
      e.point_ids.push_back(p.point_id);
    }
  }
  std::unordered_map<std::string_view, PollGroup*> by_name;
  for (auto& g : planned) by_name.try_emplace(g.name, &g);
  // Each group found first and moved after: the names looked up are those of the planned groups.
  struct Pick {
    PollGroup* kept = nullptr;
    std::optional<PollGroup> again;
  };
  std::vector<Pick> picks;
  picks.reserve(order.size());
  for (const std::string_view id : order) {
    if (const auto entry = entries.find(id); entry != entries.end()) {
      const auto interval = dataplane::effective_poll_interval_ms(config, id);
      picks.push_back({nullptr, plan_group(device_record(config, id), interval.value_or(entry->second.shortest),
                                           entry->second)});
      continue;
    }
    const auto group = by_name.find(id);
    // Left out as invalid before, and as it was since: a whole plan tells again why.
    if (group == by_name.end()) return std::nullopt;
    picks.push_back({group->second, std::nullopt});
  }
  std::vector<PollGroup> groups;
  groups.reserve(picks.size());
  for (Pick& pick : picks) {
    if (pick.kept != nullptr) {
      groups.push_back(std::move(*pick.kept));
    } else if (pick.again) {
      groups.push_back(std::move(*pick.again));
    }
  }
  return groups;
}

}  // namespace

std::vector<PollGroup> replan_poll_groups(const config::GatewayConfig& from, std::vector<PollGroup> planned,
                                          const config::GatewayConfig& config, const config::DeviceIds& touched) {
  if (touched.size() > kFewDevices) return build_poll_groups(config);
  if (!from.points.shares(config.points)) {
    auto groups = replan_with_points(std::move(planned), config, touched);
    return groups ? std::move(*groups) : build_poll_groups(config);
  }
  for (const std::string& id : touched) {
    const auto interval = dataplane::effective_poll_interval_ms(config, id);
    const auto group = std::find_if(planned.begin(), planned.end(), [&](const PollGroup& g) { return g.name == id; });
    if (!interval) continue;  // a record without points has no group
    // A group left out as invalid may be valid now: its place among the others is the points'.
    if (group == planned.end()) return build_poll_groups(config);
    auto again = plan_group(device_record(config, id), *interval, DeviceEntry{id, group->point_ids, *interval, group->protocol});
    if (!again) return build_poll_groups(config);
    *group = std::move(*again);
  }
  return planned;
}

std::unordered_set<std::string> changed_devices(const config::GatewayConfig& before,
                                                const config::GatewayConfig& after) {
  const config::DeviceIds touched = config::touched_devices(before, after);
  return {touched.begin(), touched.end()};
}

asio::awaitable<Result<std::vector<Sample>>> ClosurePollHandler::poll_group(
    std::string_view group, std::span<const std::string> point_ids) {
  const PollLiveness::InFlight in_flight = PollLiveness::begin(liveness_);
  auto polled = co_await inner_->poll_group(group, point_ids);
  co_return polled;
}

asio::awaitable<Result<void>> ClosurePollHandler::poll_group_into(std::string_view group,
                                                                  std::span<const std::string> point_ids,
                                                                  scheduler::GroupBuffer& buffer) {
  const PollLiveness::InFlight in_flight = PollLiveness::begin(liveness_);
  auto polled = co_await inner_->poll_group_into(group, point_ids, buffer);
  co_return polled;
}

void ClosurePollHandler::on_poll_timeout(std::string_view group, const DaemonError& error) {
  inner_->on_poll_timeout(group, error);
}

asio::awaitable<void> ClosurePollHandler::on_disabled_tick(std::string_view group) {
  const PollLiveness::InFlight in_flight = PollLiveness::begin(liveness_);
  co_await inner_->on_disabled_tick(group);
}

std::optional<scheduler::Scheduler> start_scheduler(const asio::any_io_executor& executor,
                                                    std::shared_ptr<DevicePollHandler> handler,
                                                    const std::vector<PollGroup>& groups,
                                                    scheduler::CycleHook on_cycle,
                                                    std::shared_ptr<PollLiveness> liveness) {
  auto closure = std::make_shared<ClosurePollHandler>(std::move(handler), std::move(liveness));
  scheduler::Scheduler::Options options;
  options.on_cycle = std::move(on_cycle);
  auto started = scheduler::Scheduler::start(executor, std::move(closure), groups, std::move(options));
  if (!started) {
    BRENVO_LOG_ERROR(kTarget)
        .field("error", started.error())
        .msg("bootstrap: scheduler build failed; running without scheduler");
    return std::nullopt;
  }
  BRENVO_LOG_INFO(kTarget)
      .field("groups", scheduler::render_names(started->group_names()))
      .msg("bootstrap: scheduler started");
  return std::move(*started);
}

}  // namespace brenvo::bootstrap
