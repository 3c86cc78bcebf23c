// Per-device poll liveness (last success and failure, counters) and the expected poll period of a
// device, which the reconnect sweep compares with it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "daemon/config/model.hpp"

namespace brenvo::dataplane {

struct DeviceLiveness {
  std::optional<std::uint64_t> last_success_ms;
  std::optional<std::uint64_t> last_failure_ms;
  std::uint64_t polls = 0;
  std::uint64_t failures = 0;
  std::uint64_t consecutive_failures = 0;
  // The error of the latest failed poll, as the log has it; kept until the next failure.
  std::string last_error;
  bool operator==(const DeviceLiveness&) const = default;
};

// Written by every poll and by the device probe, read by status views and the reconnect sweep.
// Counters saturate; stored times never move backwards, so a wall clock set back changes nothing.
class DeviceLivenessMap {
public:
  void record_success(std::string_view device_id, std::uint64_t now_ms);
  void record_failure(std::string_view device_id, std::uint64_t now_ms, std::string_view error = {});
  std::optional<DeviceLiveness> get(std::string_view device_id) const;

private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  DeviceLiveness& entry(std::string_view device_id);  // with mutex_ held

  mutable std::mutex mutex_;
  std::unordered_map<std::string, DeviceLiveness, Hash, std::equal_to<>> devices_;
};

// The interval at which the scheduler polls a device: the smallest frequency_ms of its points
// (0 counted as 1); when the device sets poll_interval_ms, a point at exactly 1000 ms stands for
// that instead. None when the device has no point. The poll groups and the liveness checks both
// use this, so "offline" means "missed the polls it was due".
std::optional<std::uint64_t> effective_poll_interval_ms(const config::GatewayConfig& config,
                                                        std::string_view device_id);

// The same for every device with points, in one pass over the configuration: asking device by
// device walks every point once per device.
std::unordered_map<std::string, std::uint64_t> effective_poll_intervals_ms(const config::GatewayConfig& config);

// The interval a device's liveness is judged against: its configured one or, while its polls
// succeed, the pace it is really polled at when that is slower. A device slower than its interval
// is polled back to back; its successes are further apart than three intervals and it is not
// offline for that. A failed last poll judges by the configured interval again, so the long polls
// of a device that stopped answering never keep it shown online. `achieved_ms` 0: not known.
std::uint64_t liveness_interval_ms(std::uint64_t configured_ms, const std::optional<DeviceLiveness>& liveness,
                                   std::uint64_t achieved_ms);

}  // namespace brenvo::dataplane
