// The read side of the management API over the configuration and what the poll path observed:
// device, point and outlet views, the collection-health and uptime texts, the online rule.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/config/model.hpp"
#include "daemon/dataplane/liveness.hpp"
#include "daemon/mgmt/core/http.hpp"
#include "daemon/mgmt/core/state.hpp"

namespace brenvo::mgmt::devices {

// The program version every dashboard read reports.
inline constexpr std::string_view kProgramVersion = "0.2.11";
inline constexpr std::string_view kNeverPolled = "尚未采集：设备从未被轮询";
// The reason a disabled device shows: it is not polled by choice, whatever it last answered.
inline constexpr std::string_view kDisabledText = "已停用：设备未启用采集";
// Put between the collection-health text and the last poll error.
inline constexpr std::string_view kLastErrorText = "；最近一次错误：";

// The JSON view of one point (sorted members, frequency and sim period as digit strings).
std::string point_view(const config::PointConfig& point);
// With `reached_at`, the endpoint the point's device is reached at (`device` its record, if any),
// the point's `address` is where it is read: there, or what it names where that is another.
void append_point_view(std::string& out, const config::PointConfig& point, const config::DeviceConfig* device = nullptr,
                       const std::string* reached_at = nullptr);

// Why a device is not collecting, "" while it is healthy; `interval_ms` is the device's effective
// poll interval.
std::string collection_health_text(const std::optional<dataplane::DeviceLiveness>& liveness,
                                   std::uint64_t interval_ms, std::uint64_t now_ms);
// "1d 1h 1m", "1h 0m 0s", "1m 0s", "59s".
std::string format_uptime(std::uint64_t secs);
// A history value: integral values without decimals, never an exponent, "null" when not finite.
std::string format_value(double value);

// max(3 × interval, 5000), the product saturating.
std::uint64_t liveness_window_ms(std::uint64_t interval_ms);
// Online while the last success is at most one window old (a success in the future counts as now).
bool is_online(const std::optional<dataplane::DeviceLiveness>& liveness, std::uint64_t interval_ms,
               std::uint64_t now_ms);
// Successful polls in percent with one decimal, rounded half away from zero; 0 without polls.
double success_rate(const std::optional<dataplane::DeviceLiveness>& liveness);

// What the views need of one device's points.
struct DeviceSummary {
  std::string first_protocol;
  const config::PointConfig* first_point = nullptr;
  std::uint64_t point_count = 0;
  std::uint64_t liveness_interval_ms = 0;  // smallest frequency_ms, each at least 1
  // Smallest frequency_ms with 1000 standing for the device's poll_interval_ms (no lower bound).
  std::optional<std::uint64_t> min_with_poll_interval;
  std::uint64_t min_frequency_ms = 0;  // smallest raw frequency_ms
};

// The devices of a configuration in view order (devices with points in order of their first
// point, then the records without points), each with its first record and point summary.
struct DeviceEntry {
  std::string id;
  const config::DeviceConfig* record = nullptr;
  DeviceSummary summary;
};
std::vector<DeviceEntry> device_entries(const config::GatewayConfig& config);

// The entries of one configuration snapshot, which they point into and keep alive.
struct DeviceIndex : SnapshotIndex {
  std::shared_ptr<const config::GatewayConfig> config;
  std::vector<DeviceEntry> entries;
};
// The entries of the current snapshot: built once per configuration, since device lists are read
// far more often than the configuration changes.
std::shared_ptr<const DeviceIndex> current_device_index(const MgmtState& state);

// "online", "offline" or "disabled", and why the device is not collecting ("" while online): the
// collection-health text, then the last poll error while polls fail, with the endpoint's secrets
// masked. `judged_ms` is the interval the online rule judges by. The device views and the
// overview's counts both read it, so they never disagree about a device.
struct DeviceStatus {
  std::string_view status;
  std::string reason;
};
DeviceStatus device_status(const DeviceEntry& entry, const std::optional<dataplane::DeviceLiveness>& liveness,
                           std::uint64_t judged_ms, std::uint64_t now_ms);
// The interval a device's liveness is judged by: the view's interval, or the pace it is polled at.
std::uint64_t judged_interval_ms(const DeviceEntry& entry, const std::optional<dataplane::DeviceLiveness>& liveness);

// The poll interval the device view shows, which is also the interval the online rule judges by:
// a record's poll_interval_ms replaces the 1000 ms default of its points.
std::uint64_t effective_interval_ms(const DeviceEntry& entry);

// One device view as JSON text; `points` adds the device's point views (`reached_at` the
// endpoint the device is reached at, see append_point_view). Written straight into the reply: a
// list of hundreds of devices never builds a document tree.
std::string device_view(const DeviceEntry& entry, const std::optional<dataplane::DeviceLiveness>& liveness,
                        std::uint64_t now_ms, const std::vector<const config::PointConfig*>* points,
                        const std::string* reached_at = nullptr);
void append_device_view(std::string& out, const DeviceEntry& entry,
                        const std::optional<dataplane::DeviceLiveness>& liveness, std::uint64_t now_ms,
                        const std::vector<const config::PointConfig*>* points, const std::string* reached_at = nullptr);

// GET /api/devices, /api/devices/:id, /api/points, /api/outlets.
boost::asio::awaitable<Response> list_devices(std::shared_ptr<MgmtState> state, Request& request);
boost::asio::awaitable<Response> get_device(std::shared_ptr<MgmtState> state, Request& request);
boost::asio::awaitable<Response> list_points(std::shared_ptr<MgmtState> state, Request& request);
boost::asio::awaitable<Response> list_outlets(std::shared_ptr<MgmtState> state, Request& request);

// 404 {"error":"device {} not found"}.
Response device_not_found(std::string_view id);

}  // namespace brenvo::mgmt::devices
