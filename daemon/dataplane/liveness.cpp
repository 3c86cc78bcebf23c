// Device liveness and the effective poll interval.
#include "daemon/dataplane/liveness.hpp"

#include <algorithm>
#include <limits>

namespace brenvo::dataplane {

namespace {

void bump(std::uint64_t& counter) {
  if (counter < std::numeric_limits<std::uint64_t>::max()) ++counter;
}

void keep_latest(std::optional<std::uint64_t>& stored, std::uint64_t now_ms) {
  stored = stored ? std::max(*stored, now_ms) : now_ms;
}

}  // namespace

DeviceLiveness& DeviceLivenessMap::entry(std::string_view device_id) {
  auto it = devices_.find(device_id);
  if (it == devices_.end()) it = devices_.emplace(std::string(device_id), DeviceLiveness{}).first;
  return it->second;
}

void DeviceLivenessMap::record_success(std::string_view device_id, std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  DeviceLiveness& e = entry(device_id);
  bump(e.polls);
  e.consecutive_failures = 0;
  keep_latest(e.last_success_ms, now_ms);
}

void DeviceLivenessMap::record_failure(std::string_view device_id, std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  DeviceLiveness& e = entry(device_id);
  bump(e.polls);
  bump(e.failures);
  bump(e.consecutive_failures);
  keep_latest(e.last_failure_ms, now_ms);
}

std::optional<DeviceLiveness> DeviceLivenessMap::get(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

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
    // The device's own interval replaces the 1000 ms default as given (0 included).
    const std::uint64_t v = device_interval ? (p.frequency_ms == 1000 ? *device_interval : p.frequency_ms)
                                            : std::max<std::uint64_t>(p.frequency_ms, 1);
    shortest = shortest ? std::min(*shortest, v) : v;
  }
  return shortest;
}

}  // namespace brenvo::dataplane
