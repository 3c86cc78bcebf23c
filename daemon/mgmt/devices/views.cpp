// Device, point and outlet views: one configuration snapshot and the liveness map per request,
// no lock held while the JSON is written.
#include "daemon/mgmt/devices/views.hpp"

#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/request_readers.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "daemon/common/json/writer.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/broker_url.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/config/secret.hpp"
#include "daemon/metrics/metrics.hpp"
#include "daemon/mgmt/core/router.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/southbound/plan.hpp"

namespace brenvo::mgmt::devices {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// Turns one configuration snapshot and the recorded poll liveness into the JSON replies of the
// device, point and outlet reads. The device list takes its entries from an index kept per
// configuration, while a single-device read scans the snapshot itself; both then go through
// append_device_view. Entries point into the snapshot, so its shared pointer has to outlive them.
// Interval, online rule and reason text build on one another: effective_interval_ms feeds the
// judged interval, which is_online and collection_health_text both measure against. Device and
// point views are appended to one string, and the order of members is simply the order of the
// calls.
std::uint64_t view_times3(std::uint64_t v) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return v > kMax / 3 ? kMax : v * 3;
}

// Folds one point into its device's summary. The first call fixes the protocol and first_point, so
// points have to arrive in configuration order, and every call for a device needs the same
// `record`, or min_with_poll_interval mixes two rules. The point is kept by address and must
// outlive the summary.
void summarize_point(DeviceSummary& summary, const config::PointConfig& point, const config::DeviceConfig* record) {
  const std::uint64_t at_least_one = std::max<std::uint64_t>(point.frequency_ms, 1);
  // The minima start at 0, which would win every std::min, so the first point assigns instead of
  // comparing. The count is raised at the end for this test to work.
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
    // With poll_interval_ms 5000 and points at 1000 and 2000, the first counts as 5000 and the
    // second stays 2000, so the minimum is 2000. A frequency written out as 1000 cannot be told
    // from the default and is replaced too.
    const std::uint64_t f = point.frequency_ms == 1000 ? *record->poll_interval_ms : point.frequency_ms;
    summary.min_with_poll_interval = summary.min_with_poll_interval ? std::min(*summary.min_with_poll_interval, f) : f;
  }
  ++summary.point_count;
}

// One JSON object written member by member. The views name their members in ascending byte
// order, the order in which every generic object of the API comes out.
class ViewMembers {
public:
  // Keeps a reference to the output, so a second writer can nest an object in the same string; the
  // inner one has to be closed before the outer one goes on.
  explicit ViewMembers(std::string& out) : out_(out) {}
  // A member name that needs no escaping (the views' own names).
  void name(std::string_view name) {
    // sep_ starts as the opening brace, so the first member opens the object and later ones get a
    // comma. No separate open call exists.
    out_.push_back(sep_);
    sep_ = ',';
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
  }
  // For keys that come from the configuration and may hold quotes or control characters; name()
  // copies its argument unescaped.
  void quoted_name(std::string_view name) {
    out_.push_back(sep_);
    sep_ = ',';
    json::append_quoted(out_, name);
    out_.push_back(':');
  }
  void null() { out_.append("null"); }
  void number(std::uint64_t v) { append_view_digits(v); }
  // A count or a time as a decimal string: "1000".
  void digits(std::uint64_t v) {
    out_.push_back('"');
    append_view_digits(v);
    out_.push_back('"');
  }
  void text(std::string_view n, std::string_view v) {
    name(n);
    json::append_quoted(out_, v);
  }
  // Without this overload a literal would convert equally well to string_view, std::string and the
  // optional, and the call would be ambiguous. The std::string overload below settles the same
  // tie.
  void text(std::string_view n, const char* v) { text(n, std::string_view(v)); }
  void text(std::string_view n, const std::string& v) { text(n, std::string_view(v)); }
  // An absent text becomes null, while a present but empty one stays "".
  void text(std::string_view n, const std::optional<std::string>& v) {
    name(n);
    if (v) json::append_quoted(out_, *v);
    else null();
  }
  // JSON has no spelling for infinity or NaN, so a stored value that is not finite is shown as
  // null, like an absent one.
  void finite(std::string_view n, const std::optional<double>& v) {
    name(n);
    if (v && std::isfinite(*v)) json::append_f64(out_, *v);
    else null();
  }
  void boolean(std::string_view n, bool v) {
    name(n);
    out_.append(v ? "true" : "false");
  }
  void digits(std::string_view n, std::uint64_t v) {
    name(n);
    digits(v);
  }
  // A separator that is still the brace means no member was written, so both braces are due here.
  void close() { out_.append(sep_ == '{' ? "{}" : "}"); }

private:
  void append_view_digits(std::uint64_t v) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room. It writes no
    // terminator, hence the append by range.
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out_.append(buf, end);
  }
  std::string& out_;
  char sep_ = '{';
};

using ViewRecordIndex = std::unordered_map<std::string_view, const config::DeviceConfig*>;

// The keys are views of the ids inside `config`, so the map must not outlive that snapshot.
ViewRecordIndex view_record_index(const config::GatewayConfig& config) {
  ViewRecordIndex records;
  records.reserve(config.devices.size());
  for (const auto& device : config.devices) records.emplace(device.device_id, &device);  // the first wins
  return records;
}

// Null is a normal answer: a device can exist through its points alone, without a record.
const config::DeviceConfig* view_record(const ViewRecordIndex& records, std::string_view id) {
  const auto it = records.find(id);
  return it == records.end() ? nullptr : it->second;
}

// For device_id=a&device_id=b this answers b. `found` separates a parameter given as empty from
// one that is absent, and the result is a view into `pairs`.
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

void append_point_view(std::string& out, const config::PointConfig& p, const config::DeviceConfig* device,
                       const std::string* reached_at) {
  std::string_view push_value = "实时值";
  // Simulation is tested first, so a simulated point that also has a formula is labelled as
  // simulated.
  if (p.sim_enabled) push_value = "模拟值";
  else if (p.formula && !text::is_blank(*p.formula)) push_value = "公式计算值";
  // A point is read where its device is reached; one that names another endpoint is not read
  // there, and its address says what it names.
  const bool own = p.endpoint && !text::is_blank(*p.endpoint);
  std::string at = own ? *p.endpoint : p.address;
  // With the reached endpoint known, the choice above is dropped: the address is the astray
  // endpoint where the point has one, otherwise the reached one. The choice above stands for
  // callers that pass no `reached_at`.
  if (reached_at != nullptr) at = southbound::astray_endpoint(p, device, *reached_at).value_or(*reached_at);
  ViewMembers m{out};
  m.text("address", config::shown_endpoint(p.protocol, at));
  m.text("byte_order", p.byte_order);
  m.text("data_type", p.data_type);
  m.finite("deadband", p.deadband);
  m.text("device_id", p.device_id);
  if (p.endpoint) m.text("endpoint", config::shown_endpoint(p.protocol, *p.endpoint));
  else m.text("endpoint", std::nullopt);
  m.text("formula", p.formula);
  m.digits("frequency_ms", p.frequency_ms);
  m.text("name", p.name);
  m.text("point_id", p.point_id);
  m.text("point_type", p.point_type);
  m.text("protocol", p.protocol);
  m.boolean("push_enabled", p.push_enabled);
  m.text("push_value", push_value);
  m.name("sim_dec");
  // The decimals are a bare JSON number, while the periods are digit strings: 2 is written as 2, a
  // period of 60000 as "60000".
  if (p.sim_dec) m.number(*p.sim_dec);
  else m.null();
  m.boolean("sim_enabled", p.sim_enabled);
  m.finite("sim_max", p.sim_max);
  m.finite("sim_min", p.sim_min);
  m.text("sim_mode", p.sim_mode);
  m.name("sim_period_ms");
  if (p.sim_period_ms) m.digits(*p.sim_period_ms);
  else m.null();
  m.text("target_key", p.target_key);
  m.text("unit", p.unit);
  m.close();
}

std::string point_view(const config::PointConfig& point) {
  std::string out;
  append_point_view(out, point);
  return out;
}

// An interval of 1000 gives 3000, which the floor raises to 5000; 2000 gives 6000.
std::uint64_t liveness_window_ms(std::uint64_t interval_ms) {
  return std::max<std::uint64_t>(view_times3(interval_ms), 5000);
}

namespace {
// Times are unsigned, so a success stamped later than `now_ms` would wrap to a huge age; it counts
// as age 0 instead.
std::uint64_t view_elapsed(std::uint64_t then_ms, std::uint64_t now_ms) { return now_ms > then_ms ? now_ms - then_ms : 0; }
}  // namespace

// Only a recorded success inside the window yields the empty text. A device without any success
// gets a text from its first poll on, whatever its interval.
std::string collection_health_text(const std::optional<dataplane::DeviceLiveness>& liveness,
                                   std::uint64_t interval_ms, std::uint64_t now_ms) {
  if (!liveness) return std::string(kNeverPolled);
  if (liveness->last_success_ms) {
    const std::uint64_t elapsed = view_elapsed(*liveness->last_success_ms, now_ms);
    if (elapsed <= liveness_window_ms(interval_ms)) return {};
    // Whole seconds plus one: an age of 6000 ms reads as 7 seconds, so the text never understates
    // the age.
    const std::uint64_t secs = elapsed / 1000 + 1;
    // The window has already passed here; three failures in a row only choose between the failed
    // and the unstable wording.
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

std::string format_uptime(std::uint64_t secs) {
  const auto days = secs / 86400;
  const auto hours = secs % 86400 / 3600;
  const auto minutes = secs % 3600 / 60;
  const auto seconds = secs % 60;
  // Tested from the largest unit down, and seconds are dropped from one day on: 90061 gives "1d 1h
  // 1m", 3600 gives "1h 0m 0s".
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

double success_rate(const std::optional<dataplane::DeviceLiveness>& liveness) {
  if (!liveness || liveness->polls == 0) return 0.0;
  const auto n = liveness->polls;
  // The difference is held at 0 should failures exceed polls, since the unsigned subtraction would
  // wrap. With 3 polls and 1 failure, 2 of 3 is 66.67 percent, scaled to 667 and returned as 66.7.
  const auto ok = n > liveness->failures ? n - liveness->failures : 0;
  return std::round(static_cast<double>(ok) / static_cast<double>(n) * 100.0 * 10.0) / 10.0;
}

// Two passes give the view order: points first, each new device id opening an entry, then the
// records whose id has no entry yet. A second record with the same id adds nothing.
std::vector<DeviceEntry> device_entries(const config::GatewayConfig& config) {
  const ViewRecordIndex records = view_record_index(config);
  std::vector<DeviceEntry> entries;
  // Maps an id to its position in `entries`. Positions survive the vector's growth where pointers
  // would not, and the keys view the configuration's strings rather than the entries' own.
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(config.devices.size() + 16);
  for (const auto& point : config.points) {
    // The size before the push is the slot a new entry will take; for a known id the argument is
    // ignored.
    auto [it, fresh] = at.try_emplace(point.device_id, entries.size());
    if (fresh) {
      entries.push_back(DeviceEntry{point.device_id, view_record(records, point.device_id), {}});
    }
    auto& entry = entries[it->second];
    summarize_point(entry.summary, point, entry.record);
  }
  for (const auto& device : config.devices) {
    auto [it, fresh] = at.try_emplace(device.device_id, entries.size());
    if (fresh) entries.push_back(DeviceEntry{device.device_id, &device, {}});
  }
  return entries;
}

std::shared_ptr<const DeviceIndex> current_device_index(const MgmtState& state) {
  auto config = state.shared()->config_snapshot();
  // Only this function stores a device index in the state.
  auto cached = std::static_pointer_cast<const DeviceIndex>(state.cached_device_index());
  // Compares snapshot pointers, not contents. The cached index owns its snapshot, so a new
  // configuration cannot appear at the same address while the old index is still cached.
  if (cached && cached->config == config) return cached;
  auto index = std::make_shared<DeviceIndex>();
  index->entries = device_entries(*config);
  // Moved only after device_entries has read it. The entries' pointers stay valid, as ownership
  // moves and the configuration itself does not.
  index->config = std::move(config);
  state.cache_device_index(index);
  return index;
}

namespace {

// Points win over the record, and "" stands for a protocol that neither gives. The result views
// the entry or its record.
std::string_view view_protocol(const DeviceEntry& entry) {
  if (entry.summary.point_count > 0) return entry.summary.first_protocol;
  return entry.record != nullptr && entry.record->protocol ? std::string_view(*entry.record->protocol) : "";
}

}  // namespace

std::uint64_t judged_interval_ms(const DeviceEntry& entry, const std::optional<dataplane::DeviceLiveness>& liveness) {
  const std::optional<metrics::PollPace> pace = metrics::poll_pace(entry.id);
  // A device without a recorded pace passes 0. append_device_view makes the same call with the
  // pace it already holds, so a change here belongs there too.
  return dataplane::liveness_interval_ms(effective_interval_ms(entry), liveness, pace ? pace->achieved_interval_ms : 0);
}

DeviceStatus device_status(const DeviceEntry& entry, const std::optional<dataplane::DeviceLiveness>& liveness,
                           std::uint64_t judged_ms, std::uint64_t now_ms) {
  // Decided before liveness is looked at, so a device switched off a moment ago does not show as
  // online while its last success is still fresh.
  if (entry.record != nullptr && !entry.record->enabled) return {"disabled", std::string(kDisabledText)};
  if (is_online(liveness, judged_ms, now_ms)) return {"online", {}};
  std::string reason = collection_health_text(liveness, judged_ms, now_ms);
  // The error is added only during a failure streak, so one left over from before the last success
  // is not blamed for the present silence.
  if (liveness && liveness->consecutive_failures > 0 && !liveness->last_error.empty()) {
    const std::string_view protocol = view_protocol(entry);
    std::string error = liveness->last_error;
    if (entry.record != nullptr && entry.record->endpoint) {
      error = config::mask_endpoint_in(error, protocol, *entry.record->endpoint);
    }
    // The error may quote the endpoint as the first point resolves it rather than as the record
    // spells it, so both forms are masked.
    if (entry.summary.first_point != nullptr) {
      error = config::mask_endpoint_in(error, protocol, southbound::resolve_endpoint(*entry.summary.first_point, entry.record));
    }
    reason += kLastErrorText;
    reason += error;
  }
  return {"offline", std::move(reason)};
}

std::uint64_t effective_interval_ms(const DeviceEntry& entry) {
  if (entry.record != nullptr && entry.record->poll_interval_ms) {
    if (entry.summary.point_count == 0) return *entry.record->poll_interval_ms;
    // Set whenever a point was folded in with this same record, because summarize_point fills it
    // when the record has poll_interval_ms. An entry summarized with another record would break
    // this dereference.
    return *entry.summary.min_with_poll_interval;
  }
  return entry.summary.liveness_interval_ms;
}

// A null `points` leaves the member out, which is how the list differs from the single view; an
// empty vector writes "[]".
void append_device_view(std::string& out, const DeviceEntry& entry,
                        const std::optional<dataplane::DeviceLiveness>& liveness, std::uint64_t now_ms,
                        const std::vector<const config::PointConfig*>* points, const std::string* reached_at) {
  const auto* record = entry.record;
  const auto& summary = entry.summary;
  const std::uint64_t interval = effective_interval_ms(entry);
  // A device slower than its interval is polled back to back: how often it really is, and the
  // ticks that fell due while its polls still ran.
  const std::optional<metrics::PollPace> pace = metrics::poll_pace(entry.id);
  ViewMembers m{out};

  m.name("achieved_interval_ms");
  if (pace && pace->achieved_interval_ms > 0) m.digits(pace->achieved_interval_ms);
  else out.append("\"\"");
  m.name("custom");
  // Writes into the same string while `m` waits after its member name; nothing may go through `m`
  // until custom.close().
  ViewMembers custom{out};
  if (record != nullptr && record->custom) {
    // Secrets keep their key, so that the console can show that one is set, never their value.
    // The map iterates in ascending byte order, the order of every generic object we write.
    for (const auto& [key, value] : *record->custom) {
      custom.quoted_name(key);
      json::append_quoted(out, config::is_secret_key(key) ? std::string_view(config::kMaskedSecret) : value);
    }
  }
  custom.close();
  m.boolean("enabled", record == nullptr || record->enabled);
  const std::string_view protocol = view_protocol(entry);
  // The record's endpoint comes first, then the first point's endpoint, then that point's address,
  // and null when there is neither.
  if (record != nullptr && record->endpoint) m.text("endpoint", config::shown_endpoint(protocol, *record->endpoint));
  else if (summary.first_point != nullptr)
    m.text("endpoint", config::shown_endpoint(protocol, summary.first_point->endpoint ? *summary.first_point->endpoint
                                                                                      : summary.first_point->address));
  else m.text("endpoint", std::nullopt);
  m.name("fail_streak");
  m.number(liveness ? liveness->consecutive_failures : 0);
  if (record != nullptr && record->group_id && !text::is_blank(*record->group_id)) m.text("group_id", *record->group_id);
  else m.text("group_id", "default");
  m.text("id", entry.id);
  m.name("last_sample_at");
  if (liveness && liveness->last_success_ms) m.digits(*liveness->last_success_ms);
  else out.append("\"\"");
  m.text("name", record != nullptr && record->name ? std::string_view(*record->name) : std::string_view(entry.id));
  // Uses the interval and pace read above, so the status is judged by the same figures the view
  // prints.
  const std::uint64_t judged = dataplane::liveness_interval_ms(interval, liveness, pace ? pace->achieved_interval_ms : 0);
  const DeviceStatus status = device_status(entry, liveness, judged, now_ms);
  m.text("offline_reason", status.reason);
  m.digits("point_count", summary.point_count);
  if (points != nullptr) {
    m.name("points");
    char sep = '[';
    for (const auto* p : *points) {
      out.push_back(sep);
      sep = ',';
      append_point_view(out, *p, record, reached_at);
    }
    out.append(sep == '[' ? "[]" : "]");
  }
  m.digits("poll_interval_ms", interval);
  // Not view_protocol(), which answers "" for an unknown protocol where this member has to be
  // null.
  if (summary.point_count > 0) m.text("protocol", summary.first_protocol);
  else m.text("protocol", record != nullptr ? record->protocol : std::nullopt);
  m.digits("skipped_ticks", pace ? pace->skipped_ticks : 0);
  m.text("status", status.status);
  m.name("success_rate");
  json::append_f64(out, success_rate(liveness));
  m.close();
}

std::string device_view(const DeviceEntry& entry, const std::optional<dataplane::DeviceLiveness>& liveness,
                        std::uint64_t now_ms, const std::vector<const config::PointConfig*>* points,
                        const std::string* reached_at) {
  std::string out;
  append_device_view(out, entry, liveness, now_ms, points, reached_at);
  return out;
}

Response device_not_found(std::string_view id) {
  return json_response(404, Json{{"error", fmt::format("device {} not found", text_excerpt(id))}});
}

asio::awaitable<Response> list_devices(std::shared_ptr<MgmtState> state, Request&) {
  const auto index = current_device_index(*state);
  const auto& entries = index->entries;
  const std::uint64_t now = now_unix_ms();
  const auto& liveness = *state->shared()->device_liveness();
  std::string body;
  body.reserve(64 + entries.size() * 400);
  body.push_back('[');
  for (const auto& entry : entries) {
    // More than the opening bracket means an element has been written.
    if (body.size() > 1) body.push_back(',');
    append_device_view(body, entry, liveness.get(entry.id), now, nullptr);
  }
  body.push_back(']');
  co_return json_text_response(200, std::move(body));
}

asio::awaitable<Response> get_device(std::shared_ptr<MgmtState> state, Request& request) {
  const std::string id = request.param("id") ? *request.param("id") : std::string();
  const auto config = state->shared()->config_snapshot();
  const std::uint64_t now = now_unix_ms();
  DeviceEntry entry{id, nullptr, {}};
  for (const auto& device : config->devices) {
    if (device.device_id == id) {
      entry.record = &device;
      break;
    }
  }
  std::vector<const config::PointConfig*> points;
  // The record has to be found before this loop, since summarize_point reads its poll interval.
  for (const auto& point : config->points) {
    if (point.device_id != id) continue;
    points.push_back(&point);
    summarize_point(entry.summary, point, entry.record);
  }
  if (entry.record == nullptr && points.empty()) co_return device_not_found(id);
  const auto reached = southbound::device_connection_endpoint(*config, id);
  co_return json_text_response(200, device_view(entry, state->shared()->device_liveness()->get(id), now, &points,
                                                reached ? &*reached : nullptr));
}

asio::awaitable<Response> list_points(std::shared_ptr<MgmtState> state, Request& request) {
  const auto pairs = parse_query(request.query());
  if (!pairs) co_return bad_query_response("invalid percent-encoding");
  bool filtered = false;
  const std::string_view device_id = last_query_value(*pairs, "device_id", filtered);
  const auto config = state->shared()->config_snapshot();
  const auto records = view_record_index(*config);
  const auto reached = southbound::device_connection_endpoints(*config);
  std::string body = "[";
  for (const auto& point : config->points) {
    // An empty device_id still filters, so it matches only points with an empty id; an unknown
    // device gives "[]" rather than a 404.
    if (filtered && point.device_id != device_id) continue;
    if (body.size() > 1) body.push_back(',');
    const auto at = reached.find(point.device_id);
    append_point_view(body, point, view_record(records, point.device_id), at == reached.end() ? nullptr : &at->second);
  }
  body.push_back(']');
  co_return json_text_response(200, std::move(body));
}

// Builds a document tree, unlike the other views. The number for `qos` goes out as text, and the
// outlet's name serves as its id too.
asio::awaitable<Response> list_outlets(std::shared_ptr<MgmtState> state, Request&) {
  const auto config = state->shared()->config_snapshot();
  Json list = Json::array();
  for (const auto& outlet : config->outlets) {
    list.push_back(Json{{"encoding", config::payload_encoding_name(outlet.encoding)},
                        {"id", outlet.name},
                        {"name", outlet.name},
                        {"qos", std::to_string(outlet.qos)},
                        {"target", config::shown_broker_url(outlet.broker)},
                        {"tls", outlet.tls},
                        {"topic_prefix", outlet.topic_prefix}});
  }
  co_return json_response(200, list);
}

}  // namespace brenvo::mgmt::devices
