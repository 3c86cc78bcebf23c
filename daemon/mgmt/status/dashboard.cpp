// Dashboard reads: each takes what it shows from the shared daemon state and the configuration
// snapshot; store and queue figures come from their own threads, awaited off the io threads.
#include "daemon/mgmt/status/dashboard.hpp"

#include <chrono>
#include <functional>
#include <limits>
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/metrics/metrics.hpp"
#include "daemon/mgmt/core/log_target.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/devices/views.hpp"
#include "daemon/mgmt/core/request_readers.hpp"
#include "daemon/north/runtime.hpp"
#include "daemon/north/outlet.hpp"
#include "daemon/offline_queue/queue.hpp"
#include "daemon/platform/platform.hpp"
#include "daemon/script/vars_store.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"

namespace brenvo::mgmt::status {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// Nanoseconds since the Unix epoch by the wall clock. A clock set before 1970 reads as 0, so the
// default end of a history window is not negative.
std::int64_t dashboard_now_ns() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

// Milliseconds to nanoseconds, held at the ends of the 64-bit range. The bounds are divided rather
// than the input multiplied first, because signed overflow is undefined: 9'223'372'036'854 ms
// still multiplies exactly, one more gives the maximum.
std::int64_t ms_to_ns_saturating(std::int64_t ms) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (ms > kMax / 1'000'000) return kMax;
  if (ms < kMin / 1'000'000) return kMin;
  return ms * 1'000'000;
}

// Unsigned decimal digits only (at least one) that fit 64 bits; anything else counts as absent.
std::optional<std::uint64_t> history_digits(std::string_view text) {
  // Without this an empty text would pass the loop and read as 0. It also makes a lone sign count
  // as absent, since the callers strip the sign first.
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, as unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161 a digit 5 still fits and gives the 64-bit maximum, while a digit 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// Signed decimal with an optional sign; anything else counts as absent.
std::optional<std::int64_t> history_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    // One sign is taken off and no more, so "+-5" leaves "-5", which history_digits refuses.
    text.remove_prefix(1);
  }
  const std::optional<std::uint64_t> digits = history_digits(text);
  if (!digits) return std::nullopt;
  const std::uint64_t v = *digits;
  // The negative side reaches one further than the positive: 2^63 is accepted after a minus, 2^63
  // - 1 otherwise.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (v > limit) return std::nullopt;
  // A magnitude of 2^63 has no positive signed counterpart to negate, so the minimum is returned
  // directly.
  if (negative) return v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

// "+5" reads as 5; "-5" and "+" count as absent.
std::optional<std::uint64_t> history_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return history_digits(text);
}

// How many different ids; one sort of views instead of a tree node per id.
std::size_t distinct_count(std::vector<std::string_view>& ids) {
  // Sorts the caller's vector in place, so its order is lost afterwards. The views must still
  // point at living strings here.
  std::sort(ids.begin(), ids.end());
  // std::unique drops only neighbouring repeats, which is why the sort comes first: b, a, b
  // becomes a, b, b and counts 2.
  return static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
}

// A failed figure is shown as "0", so the reply does not tell a failed read from an empty queue.
template <typename T>
std::string figure_text(const Result<T>& r) {
  return r ? std::to_string(*r) : std::string("0");
}

}  // namespace

// The average over the whole uptime, not a current rate: 125 samples in 50 seconds give "2.5".
// Zero uptime is answered first to avoid the division by zero.
std::string sample_rate_text(std::uint64_t samples, std::uint64_t uptime_secs) {
  if (uptime_secs == 0) return "0.0";
  return fmt::format("{:.1f}", static_cast<double>(samples) / static_cast<double>(uptime_secs));
}

// Reads nothing from the daemon state, so the answer does not depend on the lifecycle; get_status
// reports that.
asio::awaitable<Response> get_health(std::shared_ptr<MgmtState>, Request&) {
  co_return json_response(200, Json{{"status", "ok"}, {"version", devices::kProgramVersion}});
}

// Devices are counted by the ids their points carry. A device configured without points is
// therefore not in this count, while get_overview includes it.
asio::awaitable<Response> get_status(std::shared_ptr<MgmtState> state, Request&) {
  const auto& shared = *state->shared();
  const auto config = shared.config_snapshot();
  // The views point into the strings of the configuration snapshot, so `config` must be held until
  // the count is done.
  std::vector<std::string_view> devices;
  devices.reserve(config->points.size());
  for (const auto& p : config->points) devices.push_back(p.device_id);
  const auto handle = shared.config_handle();
  // Without a configuration handle the version reads 0. Numbers go out as decimal text, so a
  // client that keeps numbers as doubles loses no digits of a 64-bit value.
  Json reply{{"config_version", std::to_string(handle ? handle->config_version() : 0)},
             {"device_count", std::to_string(distinct_count(devices))},
             {"last_heartbeat_ns", std::to_string(shared.last_heartbeat_ns())},
             {"outlet_count", std::to_string(config->outlets.size())},
             {"status", bootstrap::lifecycle_text(shared.lifecycle())},
             {"uptime_secs", std::to_string(shared.uptime_secs())},
             {"version", devices::kProgramVersion}};
  co_return json_response(200, reply);
}

// Combines the device index, liveness, the forwarded counter and the scheduler's samples. Both
// rates divide a total by the same `uptime` reading, and the start time is derived from it too.
asio::awaitable<Response> get_overview(std::shared_ptr<MgmtState> state, Request&) {
  auto& shared = *state->shared();
  // The counts and the online rule read one snapshot.
  const auto index = devices::current_device_index(*state);
  const auto& config = index->config;
  const std::uint64_t uptime = shared.uptime_secs();
  // Ids come from points and from device entries; one present in both counts once. The views
  // borrow from the configuration held by `index`.
  std::vector<std::string_view> ids;
  ids.reserve(config->points.size() + config->devices.size());
  for (const auto& p : config->points) ids.push_back(p.device_id);
  for (const auto& d : config->devices) ids.push_back(d.device_id);
  // Read once, so that every device is judged against the same moment.
  const std::uint64_t now_ms = now_unix_ms();
  std::uint64_t online = 0;
  std::uint64_t failed_points = 0;
  const auto& liveness = *shared.device_liveness();
  for (const auto& entry : index->entries) {
    // With no points there is nothing to judge: the device stays in deviceCount but adds to
    // neither the online nor the failed figure.
    if (entry.summary.point_count == 0) continue;
    // The same rule as the device views, so that the two never disagree about a device.
    const auto seen = liveness.get(entry.id);
    const auto status = devices::device_status(entry, seen, devices::judged_interval_ms(entry, seen), now_ms).status;
    // A disabled device is not polled by choice: neither online nor failing.
    if (status == "online") ++online;
    else if (status != "disabled") failed_points += entry.summary.point_count;
  }
  // The port shown is the first listener's, or 0 when there are none.
  const auto& listeners = state->management_listeners();
  // Records (points) the outlets took, counted for the process: an outlet rebuilt keeps them.
  const std::uint64_t forwarded = metrics::forwarded_records();
  const auto now_secs = static_cast<std::int64_t>(now_unix_ms() / 1000);
  // Start time as now minus uptime. If the wall clock stands at 1000 s and the uptime is 1500 s,
  // the result is held at 0 instead of going negative.
  const std::int64_t started = std::max<std::int64_t>(now_secs - static_cast<std::int64_t>(uptime), 0);
  std::uint64_t samples = 0;
  // The callback may get a null scheduler. Its return value tells that case apart from a scheduler
  // with no samples yet, and sampleRateSource passes the difference on.
  const bool has_scheduler = shared.read_scheduler([&](const scheduler::Scheduler* s) {
    if (s == nullptr) return false;
    for (const auto& name : s->group_names()) {
      // A group that yields no statistics is left out of the sum and does not fail the request.
      if (auto stats = s->group_stats(name)) samples += stats->samples();
    }
    return true;
  });
  Json reply{{"deployMode", platform::run_form_text(platform::run_form().form)},
             {"deviceCount", std::to_string(distinct_count(ids))},
             {"failedPointCount", std::to_string(failed_points)},
             {"forwardRatePerSec", sample_rate_text(forwarded, uptime)},
             {"hostname", platform::host_name()},
             {"manageUrl", ""},
             {"name", config->gateway.gateway_id},
             {"onlineCount", std::to_string(online)},
             {"pointCount", std::to_string(config->points.size())},
             {"port", std::to_string(listeners.empty() ? 0 : listeners.front().port())},
             {"queueCapacityGb", "0"},
             {"queueDrainDays", "0"},
             {"queueUsedGb", "0"},
             {"sampleRatePerSec", sample_rate_text(samples, uptime)},
             {"sampleRateSource", has_scheduler ? "scheduler-samples-avg-since-start" : "unavailable-no-scheduler"},
             {"startedAt", std::to_string(started)},
             {"totalForwardedRecords", std::to_string(forwarded)},
             {"uptimeText", devices::format_uptime(uptime)},
             {"version", devices::kProgramVersion}};
  co_return json_response(200, reply);
}

asio::awaitable<Response> get_metrics(std::shared_ptr<MgmtState>, Request&) {
  Json doc = metrics::snapshot();
  // What device scripts keep in their variables: only devices of the configuration in force.
  const script::VarsStore::Figures vars = script::process_vars_store()->figures();
  // Assigned into the metrics document, so a "scripts" key already in the snapshot would be
  // replaced.
  doc["scripts"] = Json{{"vars_bytes", std::to_string(vars.device_bytes)},
                        {"vars_devices", std::to_string(vars.device_scopes)}};
  co_return json_response(200, std::move(doc));
}

namespace {
// Filled by position in queue_job and in the fallback of get_queue_status: a change in the order
// of the fields has to be made in both. Each Result can fail without the others.
struct QueueFigures {
  Result<std::uint64_t> total;
  Result<offline_queue::Backlog> backlog;
  std::uint64_t memory = 0;
  bool online = true;
  Result<offline_queue::OutletCounts> outlets;
};

// Jobs for the blocking pool are built outside the coroutines (g++ 12 mis-destroys the captures
// of lambdas made inside one).
std::function<QueueFigures()> queue_job(std::shared_ptr<offline_queue::OfflineQueue> queue) {
  // The closure owns a share of the queue, so the queue outlives the job even if the other owners
  // let go meanwhile.
  return [queue = std::move(queue)] {
    // Five separate calls, made from left to right. Nothing here ties them to one moment, so the
    // total need not equal disk plus memory.
    return QueueFigures{queue->status(), queue->disk_backlog(), queue->memory_rows(), queue->online(),
                        queue->pending_by_outlet()};
  };
}
}  // namespace

// Gets the queue, reads its figures on the blocking pool, then formats them. Failures on the way
// show as zeros in a 200 reply, not as an error status.
asio::awaitable<Response> get_queue_status(std::shared_ptr<MgmtState> state, Request&) {
  std::shared_ptr<offline_queue::OfflineQueue> queue;
  if (auto runtime = state->shared()->north_runtime()) {
    // Opened here when no outlet did: batches of outlets deleted or gone with a restore wait there.
    auto opened = co_await runtime->open_offline_queue();
    if (opened) queue = std::move(*opened);
  }
  // Reached without a north runtime as well as after a failed open. The reply has the same fields
  // as the full one, so clients need no special case.
  if (!queue) {
    co_return json_response(200, Json{{"disk_bytes", "0"}, {"online", true}, {"outlets", Json::object()},
                                      {"pending_disk", "0"}, {"pending_mem", "0"}, {"pending_total", "0"},
                                      {"unnumbered", "0"}});
  }
  // `queue` is moved from here on; only the job may use it.
  auto job = queue_job(std::move(queue));
  auto figures = co_await async::spawn_blocking(std::move(job),
      async::JoinFailure::task(ErrorKind::StorageError, "queue status"));
  // When the job itself failed, its error is spread over the three results, so the formatting
  // below needs no second path. Memory then reads 0 and online reads true.
  QueueFigures f = figures ? std::move(*figures)
                           : QueueFigures{std::unexpected(figures.error()), std::unexpected(figures.error()), 0, true,
                                          std::unexpected(figures.error())};
  // Per outlet name, running or not; rows of older files that name none are in the totals only.
  Json outlets = Json::object();
  if (f.outlets) {
    for (const auto& [name, rows] : *f.outlets) {
      if (!name.empty()) outlets[name] = std::to_string(rows);
    }
  }
  // Batches the running outlets hold without a number (none stored ahead), in neither figure above.
  std::uint64_t unnumbered = 0;
  // The runtime is fetched again after the waits instead of being held across them. If there is
  // none now, the figure stays 0.
  if (auto runtime = state->shared()->north_runtime()) unnumbered = runtime->stats().unnumbered;
  Json reply{{"disk_bytes", f.backlog ? std::to_string(f.backlog->bytes) : "0"},
             {"online", f.online},
             {"outlets", std::move(outlets)},
             {"pending_disk", f.backlog ? std::to_string(f.backlog->count) : "0"},
             {"pending_mem", std::to_string(f.memory)},
             {"pending_total", figure_text(f.total)},
             {"unnumbered", std::to_string(unnumbered)}};
  co_return json_response(200, reply);
}

asio::awaitable<Response> get_system_network(std::shared_ptr<MgmtState>, Request&) {
  // This lambda captures nothing, so it can be made inside the coroutine, unlike the queue job.
  auto info = co_await async::spawn_blocking([] { return platform::network_interfaces(); },
                                             async::JoinFailure::task(ErrorKind::NetworkError, "network query"));
  platform::NetworkInfo net;
  // A failed query still answers 200: the lists stay empty and the note carries the error's text.
  if (info) net = std::move(*info);
  else net.note = info.error().message();
  Json interfaces = Json::array();
  for (const auto& a : net.interfaces) {
    interfaces.push_back(Json{{"ipv4", a.ipv4}, {"ipv6", a.ipv6}, {"mac", a.mac}, {"name", a.name},
                              {"netmask", a.netmask}, {"up", a.up}});
  }
  // Covers both a failed query and one that returned no host name.
  if (net.hostname.empty()) net.hostname = platform::host_name();
  co_return json_response(200, Json{{"dns", net.dns}, {"gateways", net.gateways}, {"hostname", net.hostname},
                                    {"interfaces", std::move(interfaces)}, {"note", net.note}});
}

// Turns the query string into a window with its defaults and limits applied. A malformed limit or
// offset refuses the request, whereas a malformed from or to is treated as if it had not been
// sent.
std::expected<HistoryWindow, std::string> device_history_query(std::optional<std::string_view> query,
                                                               std::int64_t now_ns) {
  const auto pairs = parse_query(query);
  if (!pairs) return std::unexpected(std::string("invalid percent-encoding"));
  std::optional<std::string> from, to, point, limit, offset;
  for (const auto& [name, value] : *pairs) {
    // Points at the variable for this name, so one duplicate check serves the five fields.
    std::optional<std::string>* slot = nullptr;
    if (name == "from") slot = &from;
    else if (name == "to") slot = &to;
    else if (name == "point_id") slot = &point;
    else if (name == "limit") slot = &limit;
    else if (name == "offset") slot = &offset;
    // Unknown names are ignored, even when repeated.
    if (slot == nullptr) continue;
    // Repeats are refused even with equal values, as in limit=5&limit=5.
    if (*slot) return std::unexpected(fmt::format("duplicate field `{}`", name));
    *slot = value;
  }
  HistoryWindow w;
  if (limit) {
    auto v = history_unsigned(*limit);
    if (!v) return std::unexpected(fmt::format("limit: invalid digit found in string"));
    // Out-of-range numbers are adjusted, not refused: 0 becomes 1 and 50000 becomes 10000. Without
    // the field the default of HistoryWindow stays.
    w.limit = std::clamp<std::uint64_t>(*v, 1, 10'000);
  }
  if (offset) {
    auto v = history_unsigned(*offset);
    if (!v) return std::unexpected(fmt::format("offset: invalid digit found in string"));
    // Offsets beyond the cap all read from the cap.
    w.offset = std::min<std::uint64_t>(*v, 1'000'000);
  }
  const auto to_ms = to ? history_signed(*to) : std::nullopt;
  // The end must be settled before the start, because the default start is derived from it.
  w.to_ns = to_ms ? ms_to_ns_saturating(*to_ms) : now_ns;
  const auto from_ms = from ? history_signed(*from) : std::nullopt;
  // A start later than the end is passed on as it is.
  if (from_ms) w.from_ns = ms_to_ns_saturating(*from_ms);
  else {
    constexpr std::int64_t kDay = 86'400'000'000'000;
    // One day before the end. The comparison comes first because subtracting from an end near the
    // minimum would overflow; such a window starts at the minimum.
    w.from_ns = w.to_ns < std::numeric_limits<std::int64_t>::min() + kDay ? std::numeric_limits<std::int64_t>::min()
                                                                          : w.to_ns - kDay;
  }
  w.point_id = std::move(point);
  return w;
}

namespace {
// `keys` selects the log line only; the client gets the same wording for both kinds of failure.
Response history_failed(bool keys, const DaemonError& error) {
  if (keys) BRENVO_LOG_WARN(kTarget).field("error", error.to_string()).msg("mgmt: device history point keys query failed");
  else BRENVO_LOG_WARN(kTarget).field("error", error.to_string()).msg("mgmt: device history query failed");
  // A read the store cut short to keep its log bounded, or turned away at a stop, is worth asking
  // again; nothing is broken.
  const bool passing = error.message().starts_with(telemetry_store::kReadCutShortText) ||
                       error.message().starts_with(telemetry_store::kStoreClosedText);
  return json_response(passing ? 503 : 500, Json{{"error", fmt::format("history query failed: {}", error.to_string())}});
}
}  // namespace

// Checks run in a fixed order: query, device, store, then the read. A bad query on an unknown
// device is thus answered as a bad query.
asio::awaitable<Response> get_device_history(std::shared_ptr<MgmtState> state, Request& request) {
  const std::string id = request.param("id") ? *request.param("id") : std::string();
  // The query is the HTTP layer's to refuse, before anything else is looked at.
  auto window = device_history_query(request.query(), dashboard_now_ns());
  if (!window) co_return bad_query_response(window.error());
  const auto config = state->shared()->config_snapshot();
  bool known = false;
  // An id is known if a device entry or a point names it. Stored rows of a device that is no
  // longer in the configuration are not served.
  for (const auto& d : config->devices) known = known || d.device_id == id;
  for (const auto& p : config->points) known = known || p.device_id == id;
  if (!known) co_return devices::device_not_found(id);
  auto store = state->shared()->telemetry_store();
  // A missing store is not an error: archiveAvailable tells the client, and the window and the
  // point keys are left out of the reply.
  if (!store) {
    co_return json_response(200, Json{{"archiveAvailable", false}, {"count", "0"}, {"deviceId", id},
                                      {"points", Json::array()}});
  }
  const HistoryWindow w = *window;
  // Built from copies, since the query is moved into the read while `w` is needed again for the
  // reply's from and to.
  telemetry_store::HistoryQuery query{id, w.point_id, w.from_ns, w.to_ns, w.limit, w.offset};
  // Served by the store's reader threads, never its writer: no read delays the history's writes.
  auto answered = co_await store->read_history(std::move(query));
  if (!answered) co_return history_failed(false, answered.error());
  // The point keys carry their own result inside a successful answer. If they failed, the rows are
  // dropped too and the whole request fails.
  if (!answered->point_keys) co_return history_failed(true, answered->point_keys.error());
  const telemetry_store::HistoryPage& a = *answered;
  Json rows = Json::array();
  for (const auto& row : a.page.rows) {
    // A key such as "temp#raw" is marked raw, and pointKey keeps the suffix.
    const bool raw = row.point_key.size() >= 4 && row.point_key.ends_with("#raw");
    // The timestamp goes from nanoseconds to milliseconds with the fraction cut off: 1'999'999 ns
    // shows as 1.
    rows.push_back(Json{{"kind", raw ? "raw" : "push"},
                        {"pointKey", row.point_key},
                        {"quality", row.quality},
                        {"seq", std::to_string(row.seq)},
                        {"ts", std::to_string(row.ts_ns / 1'000'000)},
                        {"value", devices::format_value(row.value)}});
  }
  // from and to are the window as used, after defaults and saturation, so a client that sent
  // neither can see which day it got. The count is the store's own figure, not the number of rows
  // listed here.
  co_return json_response(200, Json{{"archiveAvailable", true},
                                    {"count", std::to_string(a.count)},
                                    {"deviceId", id},
                                    {"from", std::to_string(w.from_ns / 1'000'000)},
                                    {"pointKeys", *a.point_keys},
                                    {"points", std::move(rows)},
                                    {"skippedUndecryptable", std::to_string(a.page.skipped_undecryptable)},
                                    {"to", std::to_string(w.to_ns / 1'000'000)}});
}

}  // namespace brenvo::mgmt::status
