// Device, point and outlet views: one configuration snapshot and the liveness map per request,
// no lock held while the JSON is written.
#include "daemon/mgmt/views.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "daemon/common/json/writer.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/secret.hpp"
#include "daemon/mgmt/router.hpp"
#include "daemon/mgmt/state.hpp"

namespace brenvo::mgmt {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// Builds the JSON bodies for the management read requests from configuration records and polling
// history. The handlers take a configuration snapshot, fold the points of a device into its
// DeviceSummary, and pass that entry with its liveness to device_view, which derives interval,
// status and reason text. Entries and lookup tables hold pointers and views into the snapshot, so
// each handler keeps the snapshot in a local until its response is built. Status and offline
// reason use the same interval and the same "now", so they cannot contradict each other within one
// view.
Json view_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// JSON has no form for NaN or infinity, so a non-finite number goes out as null, the same as an
// unset one.
Json view_finite(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? Json(*value) : Json(nullptr);
}

// Triples without wrapping: the test divides before multiplying, and anything above kMax / 3 gives
// kMax. A wrapped product would turn a huge interval into a tiny liveness window and show a
// working device as offline.
std::uint64_t view_times3(std::uint64_t v) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return v > kMax / 3 ? kMax : v * 3;
}

// Folds one point into the running summary of its device. Call it once per point, in configuration
// order, since the first point supplies the protocol and the fallback endpoint. Pass the same
// record each time, because effective_interval_ms relies on min_with_poll_interval having been
// filled from it. The summary keeps a pointer to the first point, which has to outlive it.
void summarize_point(DeviceSummary& summary, const config::PointConfig& point, const config::DeviceConfig* record) {
  // A frequency of 0 counts as 1 ms for the liveness interval, while min_frequency_ms keeps the
  // raw 0.
  const std::uint64_t at_least_one = std::max<std::uint64_t>(point.frequency_ms, 1);
  // A count of 0 marks the first point, which seeds the minima instead of being compared with
  // their initial values. That is why the count is raised last.
  if (summary.point_count == 0) {
    summary.first_protocol = point.protocol;
    summary.first_point = &point;
    summary.liveness_interval_ms = at_least_one;
    summary.min_frequency_ms = point.frequency_ms;
  } else {
    summary.liveness_interval_ms = std::min(summary.liveness_interval_ms, at_least_one);
    summary.min_frequency_ms = std::min(summary.min_frequency_ms, point.frequency_ms);
  }
  if (record != nullptr && record->poll_interval_ms) {
    // A point at exactly 1000 ms takes the device's poll interval instead, and any other frequency
    // stands. With a poll interval of 5000 and points at 1000 and 2000, the candidates are 5000
    // and 2000, so the minimum is 2000.
    const std::uint64_t f = point.frequency_ms == 1000 ? *record->poll_interval_ms : point.frequency_ms;
    summary.min_with_poll_interval = summary.min_with_poll_interval ? std::min(*summary.min_with_poll_interval, f) : f;
  }
  ++summary.point_count;
}

using ViewRecordIndex = std::unordered_map<std::string_view, const config::DeviceConfig*>;

// The keys are views of the device ids inside the configuration and the values point at its
// records, so the index is valid only while that configuration lives and stays unchanged.
ViewRecordIndex view_record_index(const config::GatewayConfig& config) {
  ViewRecordIndex records;
  records.reserve(config.devices.size());
  for (const auto& device : config.devices) records.emplace(device.device_id, &device);  // the first wins
  return records;
}

// Null means that the id is known from points alone, a case the views accept as a device without a
// record.
const config::DeviceConfig* view_record(const ViewRecordIndex& records, std::string_view id) {
  const auto it = records.find(id);
  return it == records.end() ? nullptr : it->second;
}

// The last of several equal names wins: "device_id=a&device_id=b" gives b. The flag tells an
// absent name from an empty value, which a view alone could not. The result points into the pairs,
// which must outlive it.
std::string_view last_query_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                  std::string_view name, bool& found) {
  std::string_view value;
  found = false;
  for (const auto& [k, v] : pairs) {
    if (k == name) {
      value = v;
      found = true;
    }
  }
  return value;
}

}  // namespace

Json point_view(const config::PointConfig& p) {
  std::string_view push_value = "实时值";
  // Simulation outranks a formula: a point with both is labelled as simulated. A formula of
  // nothing but blanks counts as none.
  if (p.sim_enabled) push_value = "模拟值";
  else if (p.formula && !text::is_blank(*p.formula)) push_value = "公式计算值";
  Json view = Json::object();
  view["address"] = p.address;
  view["byte_order"] = view_text(p.byte_order);
  view["data_type"] = view_text(p.data_type);
  view["deadband"] = view_finite(p.deadband);
  view["device_id"] = p.device_id;
  view["endpoint"] = view_text(p.endpoint);
  view["formula"] = view_text(p.formula);
  // Sent as a decimal string, so a client that reads JSON numbers as doubles loses no digits above
  // 2^53.
  view["frequency_ms"] = std::to_string(p.frequency_ms);
  view["name"] = view_text(p.name);
  view["point_id"] = p.point_id;
  view["point_type"] = p.point_type;
  view["protocol"] = p.protocol;
  view["push_enabled"] = p.push_enabled;
  view["push_value"] = push_value;
  view["sim_dec"] = p.sim_dec ? Json(*p.sim_dec) : Json(nullptr);
  view["sim_enabled"] = p.sim_enabled;
  view["sim_max"] = view_finite(p.sim_max);
  view["sim_min"] = view_finite(p.sim_min);
  view["sim_mode"] = view_text(p.sim_mode);
  view["sim_period_ms"] = p.sim_period_ms ? Json(std::to_string(*p.sim_period_ms)) : Json(nullptr);
  view["target_key"] = view_text(p.target_key);
  view["unit"] = view_text(p.unit);
  return view;
}

// Three intervals, but at least five seconds: 1000 ms gives 5000, and 10000 ms gives 30000. The
// floor keeps fast-polled devices from flickering offline after a short delay.
std::uint64_t liveness_window_ms(std::uint64_t interval_ms) {
  return std::max<std::uint64_t>(view_times3(interval_ms), 5000);
}

namespace {
// A timestamp ahead of now, as after the system clock is set back, counts as zero elapsed. The
// plain unsigned subtraction would wrap to an enormous age.
std::uint64_t view_elapsed(std::uint64_t then_ms, std::uint64_t now_ms) { return now_ms > then_ms ? now_ms - then_ms : 0; }
}  // namespace

// Returns an empty text when the last success lies inside the window, the same test is_online
// makes. Otherwise the wording depends on whether there was ever a success and on the length of
// the failure streak. Failures that follow a recent success stay unreported until the window has
// passed.
std::string collection_health_text(const std::optional<dataplane::DeviceLiveness>& liveness,
                                   std::uint64_t interval_ms, std::uint64_t now_ms) {
  if (!liveness) return std::string(kNeverPolled);
  if (liveness->last_success_ms) {
    const std::uint64_t elapsed = view_elapsed(*liveness->last_success_ms, now_ms);
    if (elapsed <= liveness_window_ms(interval_ms)) return {};
    // One more than the whole seconds elapsed, so 5001 ms reads as 6 and 6000 ms as 7.
    const std::uint64_t secs = elapsed / 1000 + 1;
    // Three failures in a row change the wording from unstable to failed. A shorter streak past
    // the window is reported as unstable.
    if (liveness->consecutive_failures >= 3) {
      return fmt::format("采集失败：连续 {} 次未成功，距上次成功 {} 秒", liveness->consecutive_failures, secs);
    }
    return fmt::format("连接不稳：距上次成功采集 {} 秒", secs);
  }
  if (liveness->consecutive_failures >= 3) {
    return fmt::format("采集失败：连续 {} 次采集未成功", liveness->consecutive_failures);
  }
  return fmt::format("尚未采集：{} 次采集尝试均未成功", liveness->polls);
}

// The largest non-zero unit picks the shape, and smaller units are printed even when zero: 3600
// gives "1h 0m 0s". From one day on the seconds are dropped: 90061 gives "1d 1h 1m".
std::string format_uptime(std::uint64_t secs) {
  const auto days = secs / 86400;
  const auto hours = secs % 86400 / 3600;
  const auto minutes = secs % 3600 / 60;
  const auto seconds = secs % 60;
  if (secs >= 86400) return fmt::format("{}d {}h {}m", days, hours, minutes);
  if (secs >= 3600) return fmt::format("{}h {}m {}s", hours, minutes, seconds);
  if (secs >= 60) return fmt::format("{}m {}s", minutes, seconds);
  return fmt::format("{}s", seconds);
}

std::string format_value(double value) { return ::brenvo::json::format_f64_plain(value); }

bool is_online(const std::optional<dataplane::DeviceLiveness>& liveness, std::uint64_t interval_ms,
               std::uint64_t now_ms) {
  if (!liveness || !liveness->last_success_ms) return false;
  return view_elapsed(*liveness->last_success_ms, now_ms) <= liveness_window_ms(interval_ms);
}

// Percentage with one decimal: 3 polls with 1 failure give 66.7. A device without polls gets 0.0,
// which also avoids dividing by zero, and a failure count above the polls is taken as no success
// rather than wrapping.
double success_rate(const std::optional<dataplane::DeviceLiveness>& liveness) {
  if (!liveness || liveness->polls == 0) return 0.0;
  const auto n = liveness->polls;
  const auto ok = n > liveness->failures ? n - liveness->failures : 0;
  return std::round(static_cast<double>(ok) / static_cast<double>(n) * 100.0 * 10.0) / 10.0;
}

// Lists each device id once: first those with points, in the order their first point appears, then
// the records without points. Points of b, a, b with records a, b, c give b, a, c.
std::vector<DeviceEntry> device_entries(const config::GatewayConfig& config) {
  const ViewRecordIndex records = view_record_index(config);
  std::vector<DeviceEntry> entries;
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(config.devices.size() + 16);
  for (const auto& point : config.points) {
    // The map stores an index, since growing the vector would invalidate a pointer to an entry.
    // Its keys view the configuration's strings, as text held inside entries could move along with
    // them. The size read here is the position the new entry is about to take.
    auto [it, fresh] = at.try_emplace(point.device_id, entries.size());
    if (fresh) {
      // The record goes in before the point is summarized, because summarize_point reads its poll
      // interval.
      entries.push_back(DeviceEntry{point.device_id, view_record(records, point.device_id), {}});
    }
    auto& entry = entries[it->second];
    summarize_point(entry.summary, point, entry.record);
  }
  for (const auto& device : config.devices) {
    auto [it, fresh] = at.try_emplace(device.device_id, entries.size());
    // A second record with the same id finds its key taken and is ignored, which matches the rule
    // of view_record_index.
    if (fresh) entries.push_back(DeviceEntry{device.device_id, &device, {}});
  }
  return entries;
}

std::uint64_t effective_interval_ms(const DeviceEntry& entry) {
  if (entry.record != nullptr && entry.record->poll_interval_ms) {
    if (entry.summary.point_count == 0) return *entry.record->poll_interval_ms;
    // Has a value here: the record has a poll interval and at least one point was summarized with
    // it. An entry whose points were summarized with a null record would break this.
    return *entry.summary.min_with_poll_interval;
  }
  return entry.summary.liveness_interval_ms;
}

// A null points argument leaves the "points" key out, as in the device list. An empty vector gives
// an empty array.
Json device_view(const DeviceEntry& entry, const std::optional<dataplane::DeviceLiveness>& liveness,
                 std::uint64_t now_ms, const std::vector<const config::PointConfig*>* points) {
  const auto* record = entry.record;
  const auto& summary = entry.summary;
  const std::uint64_t interval = effective_interval_ms(entry);
  Json view = Json::object();

  Json custom = Json::object();
  if (record != nullptr && record->custom) {
    // Secrets keep their key, so that the console can show that one is set, never their value.
    for (const auto& [key, value] : *record->custom) {
      custom[key] = config::is_secret_key(key) ? std::string(config::kMaskedSecret) : value;
    }
  }
  view["custom"] = std::move(custom);
  // A device known from its points alone counts as enabled.
  view["enabled"] = record == nullptr || record->enabled;
  // The record's endpoint comes first, then the first point's endpoint, then that point's address;
  // null is left for a device with neither a record endpoint nor points.
  if (record != nullptr && record->endpoint) view["endpoint"] = *record->endpoint;
  else if (summary.first_point != nullptr)
    view["endpoint"] = summary.first_point->endpoint ? *summary.first_point->endpoint : summary.first_point->address;
  else view["endpoint"] = nullptr;
  view["fail_streak"] = liveness ? liveness->consecutive_failures : 0;
  if (record != nullptr && record->group_id && !text::is_blank(*record->group_id)) view["group_id"] = *record->group_id;
  else view["group_id"] = "default";
  view["id"] = entry.id;
  view["last_sample_at"] = liveness && liveness->last_success_ms ? std::to_string(*liveness->last_success_ms) : "";
  view["name"] = record != nullptr && record->name ? *record->name : entry.id;
  view["offline_reason"] = collection_health_text(liveness, interval, now_ms);
  view["point_count"] = std::to_string(summary.point_count);
  if (points != nullptr) {
    Json list = Json::array();
    for (const auto* p : *points) list.push_back(point_view(*p));
    view["points"] = std::move(list);
  }
  view["poll_interval_ms"] = std::to_string(interval);
  // The order is the reverse of the endpoint's: the first point's protocol outranks the record's,
  // which is used only for a device without points.
  if (summary.point_count > 0) view["protocol"] = summary.first_protocol;
  else if (record != nullptr && record->protocol) view["protocol"] = *record->protocol;
  else view["protocol"] = nullptr;
  view["status"] = is_online(liveness, interval, now_ms) ? "online" : "offline";
  view["success_rate"] = success_rate(liveness);
  return view;
}

// Splits at '&' and then at the first '=', and decodes afterwards, so an encoded separator stays
// part of its value. "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y). No query gives an empty
// list; nullopt is kept for text that fails to decode.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::optional<std::string_view> query) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!query || query->empty()) return out;
  std::string_view rest = *query;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      auto name = percent_decode(piece.substr(0, eq), true);
      auto value = eq == std::string_view::npos ? std::optional<std::string>(std::string())
                                                : percent_decode(piece.substr(eq + 1), true);
      // One undecodable piece rejects the whole query, even when its name is one the handler would
      // not look at.
      if (!name || !value) return std::nullopt;
      out.emplace_back(std::move(*name), std::move(*value));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

Response bad_query_response(std::string_view reason) {
  Response r;
  r.status = 400;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = fmt::format("Failed to deserialize query string: {}", reason);
  return r;
}

std::uint64_t now_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock before 1970 gives 0, not the huge number a negative count would become as unsigned.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Response device_not_found(std::string_view id) {
  return json_response(404, Json{{"error", fmt::format("device {} not found", id)}});
}

asio::awaitable<Response> list_devices(std::shared_ptr<MgmtState> state, Request&) {
  const auto config = state->shared()->config_snapshot();
  // Read once, so that all devices in the list are judged against the same instant.
  const std::uint64_t now = now_unix_ms();
  const auto& liveness = *state->shared()->device_liveness();
  Json list = Json::array();
  for (const auto& entry : device_entries(*config)) {
    list.push_back(device_view(entry, liveness.get(entry.id), now, nullptr));
  }
  co_return json_response(200, list);
}

asio::awaitable<Response> get_device(std::shared_ptr<MgmtState> state, Request& request) {
  const std::string id = request.param("id") ? *request.param("id") : std::string();
  const auto config = state->shared()->config_snapshot();
  const std::uint64_t now = now_unix_ms();
  DeviceEntry entry{id, nullptr, {}};
  // The record is looked up before the points are walked, since summarize_point needs it. The
  // first match wins, as in the device list, so both requests show the same record for a repeated
  // id.
  for (const auto& device : config->devices) {
    if (device.device_id == id) {
      entry.record = &device;
      break;
    }
  }
  std::vector<const config::PointConfig*> points;
  for (const auto& point : config->points) {
    if (point.device_id != id) continue;
    points.push_back(&point);
    summarize_point(entry.summary, point, entry.record);
  }
  // A device exists when it has a record or at least one point; 404 is left for an id with
  // neither.
  if (entry.record == nullptr && points.empty()) co_return device_not_found(id);
  co_return json_response(200, device_view(entry, state->shared()->device_liveness()->get(id), now, &points));
}

asio::awaitable<Response> list_points(std::shared_ptr<MgmtState> state, Request& request) {
  const auto pairs = parse_query(request.query());
  if (!pairs) co_return bad_query_response("invalid percent-encoding");
  bool filtered = false;
  // This view points into the parsed pairs, which stay alive until the loop is done. An unknown
  // device id is no error: it gives an empty array with status 200.
  const std::string_view device_id = last_query_value(*pairs, "device_id", filtered);
  const auto config = state->shared()->config_snapshot();
  Json list = Json::array();
  for (const auto& point : config->points) {
    if (filtered && point.device_id != device_id) continue;
    list.push_back(point_view(point));
  }
  co_return json_response(200, list);
}

asio::awaitable<Response> list_outlets(std::shared_ptr<MgmtState> state, Request&) {
  const auto config = state->shared()->config_snapshot();
  Json list = Json::array();
  for (const auto& outlet : config->outlets) {
    // An outlet has no separate id, so its name fills both "id" and "name".
    list.push_back(Json{{"encoding", config::payload_encoding_name(outlet.encoding)},
                        {"id", outlet.name},
                        {"name", outlet.name},
                        {"qos", std::to_string(outlet.qos)},
                        {"target", outlet.broker},
                        {"tls", outlet.tls},
                        {"topic_prefix", outlet.topic_prefix}});
  }
  co_return json_response(200, list);
}

}  // namespace brenvo::mgmt
