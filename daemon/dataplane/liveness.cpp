// Device liveness and the effective poll interval.
#include "daemon/dataplane/liveness.hpp"

#include <algorithm>
#include <limits>

namespace brenvo::dataplane {

namespace {

// Stops at the maximum instead of wrapping to 0, which for consecutive_failures would read as a
// device that has recovered.
void bump(std::uint64_t& counter) {
  if (counter < std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// The first call stores now_ms as it is; later ones keep the larger, so 5000 stored and 4000 given
// leaves 5000.
void keep_latest(std::optional<std::uint64_t>& stored, std::uint64_t now_ms) {
  stored = stored ? std::max(*stored, now_ms) : now_ms;
}

}  // namespace

// Looks up by view and builds a string only when a device is first seen. The reference points into
// the map, so callers use it only while they hold the lock.
DeviceLiveness& DeviceLivenessMap::entry(std::string_view device_id) {
  auto it = devices_.find(device_id);
  if (it == devices_.end()) it = devices_.emplace(std::string(device_id), DeviceLiveness{}).first;
  return it->second;
}

void DeviceLivenessMap::record_success(std::string_view device_id, std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  DeviceLiveness& e = entry(device_id);
  bump(e.polls);
  // Ends the failure streak, which lets liveness_interval_ms consider the achieved pace again; the
  // failure total and last_error stay.
  e.consecutive_failures = 0;
  keep_latest(e.last_success_ms, now_ms);
}

void DeviceLivenessMap::record_failure(std::string_view device_id, std::uint64_t now_ms, std::string_view error) {
  std::lock_guard lock(mutex_);
  DeviceLiveness& e = entry(device_id);
  // An omitted error clears the previous text. The copy may throw on allocation, so it comes
  // before the counters change.
  e.last_error.assign(error);
  bump(e.polls);
  bump(e.failures);
  bump(e.consecutive_failures);
  keep_latest(e.last_failure_ms, now_ms);
}

std::optional<DeviceLiveness> DeviceLivenessMap::get(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller reads one consistent state while polls go
  // on.
  return it->second;
}

namespace {

// The device's own interval replaces the 1000 ms default as given (0 included).
std::uint64_t point_poll_interval_ms(std::optional<std::uint64_t> device_interval, std::uint64_t frequency_ms) {
  // With a device interval of 5000, points at 1000 and 2000 give 5000 and 2000, so the device is
  // polled every 2000 ms.
  return device_interval ? (frequency_ms == 1000 ? *device_interval : frequency_ms)
                         : std::max<std::uint64_t>(frequency_ms, 1);
}

}  // namespace

std::optional<std::uint64_t> effective_poll_interval_ms(const config::GatewayConfig& config,
                                                        std::string_view device_id) {
  std::optional<std::uint64_t> device_interval;
  for (const auto& d : config.devices) {
    if (d.device_id == device_id) {
      device_interval = d.poll_interval_ms;
      break;
    }
  }
  std::optional<std::uint64_t> shortest;
  for (const auto& p : config.points) {
    if (p.device_id != device_id) continue;
    const std::uint64_t v = point_poll_interval_ms(device_interval, p.frequency_ms);
    shortest = shortest ? std::min(*shortest, v) : v;
  }
  return shortest;
}

std::unordered_map<std::string, std::uint64_t> effective_poll_intervals_ms(const config::GatewayConfig& config) {
  std::unordered_map<std::string_view, std::optional<std::uint64_t>> device_intervals;
  device_intervals.reserve(config.devices.size());
  // The first entry of an id counts, as above.
  for (const auto& d : config.devices) device_intervals.try_emplace(d.device_id, d.poll_interval_ms);
  std::unordered_map<std::string, std::uint64_t> out;
  out.reserve(config.devices.size());
  for (const auto& p : config.points) {
    const auto device = device_intervals.find(p.device_id);
    // A point whose device has no entry is treated like one whose device sets no interval,
    // matching effective_poll_interval_ms.
    const std::uint64_t v =
        point_poll_interval_ms(device == device_intervals.end() ? std::nullopt : device->second, p.frequency_ms);
    const auto [it, fresh] = out.try_emplace(p.device_id, v);
    // try_emplace leaves an existing entry alone, so the minimum is taken here.
    if (!fresh) it->second = std::min(it->second, v);
  }
  return out;
}

std::uint64_t liveness_interval_ms(std::uint64_t configured_ms, const std::optional<DeviceLiveness>& liveness,
                                   std::uint64_t achieved_ms) {
  // With 1000 configured and 4000 achieved, a succeeding device is judged by 4000, and after one
  // failure by 1000.
  if (!liveness || !liveness->last_success_ms || liveness->consecutive_failures > 0) return configured_ms;
  return std::max(configured_ms, achieved_ms);
}

}  // namespace brenvo::dataplane
