// The data-plane cycle and its stages.
#include "daemon/dataplane/dataplane.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "daemon/codec/payload.hpp"
#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/task.hpp"
#include "daemon/common/json/reader.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/metrics/metrics.hpp"

namespace asio = boost::asio;

namespace brenvo::dataplane {

using codec::DataPoint;
using codec::MappedSample;
using scheduler::Sample;
using telemetry_store::TelemetryRow;

namespace {

constexpr std::string_view kTriggerActor = "data-trigger";
// Each with the cycles and rows left out and how many of those cycles the outlets took
// (`forwarded`): a cycle left out of the history reaches a broker only if an outlet took it.
constexpr std::string_view kHistoryBehindWarning =
    "dataplane: history writer cannot keep up; whole cycles left out of the history";
constexpr std::string_view kHistoryRefusedWarning =
    "dataplane: telemetry write_batch failed; whole cycles left out of the history";

// Splits "{device}/{point}" at the first "/"; none unless both parts are non-empty.
std::optional<std::pair<std::string_view, std::string_view>> split_source(std::string_view source) {
  const auto slash = source.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == source.size()) return std::nullopt;
  return std::pair{source.substr(0, slash), source.substr(slash + 1)};
}

std::uint64_t wall_ms(const clock::Clock& clock) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock.now_ms()));
}

// The devices map of every batch of one configuration: names and custom settings, secrets and
// scripts left out (codec::kept_in_payloads) so that no payload carries them.
std::shared_ptr<const codec::DeviceMetaMap> devices_map(const config::GatewayConfig& config) {
  auto map = std::make_shared<codec::DeviceMetaMap>();
  for (const auto& d : config.devices) {
    codec::DeviceMeta meta;
    meta.name = d.name.value_or("");
    if (d.custom) {
      for (const auto& [key, value] : *d.custom) {
        if (codec::kept_in_payloads(key)) meta.custom.emplace(key, value);
      }
    }
    map->insert_or_assign(d.device_id, std::move(meta));
  }
  return map;
}

std::shared_ptr<const codec::PayloadCodec> codec_for(config::PayloadEncoding encoding) {
  static const auto json = std::make_shared<const codec::JsonCodec>();
  static const auto protobuf = std::make_shared<const codec::ProtobufCodec>();
  if (encoding == config::PayloadEncoding::Json) return json;
  return protobuf;
}

std::function<Result<std::int64_t>()> max_seq_job(std::shared_ptr<HistoryPort> history) {
  return [history = std::move(history)] { return history->max_seq(); };
}

asio::awaitable<void> trigger_task(std::shared_ptr<ControlPort> control, TriggerRequest request, std::string trigger_id) {
  auto issued = co_await control->issue(std::move(request), std::string(kTriggerActor));
  if (issued || issued.error().told) co_return;
  if (issued.error().step == TriggerFailure::Step::parse) {
    BRENVO_LOG_WARN(kLogTarget)
        .field("trigger", trigger_id)
        .field("error", issued.error().error)
        .msg("dataplane: data-trigger parse failed");
  } else {
    BRENVO_LOG_WARN(kLogTarget)
        .field("trigger", trigger_id)
        .field("error", issued.error().error)
        .msg("dataplane: data-trigger issue failed");
  }
}

// Reserves n consecutive sequence numbers after the current one and returns the first; numbers
// stop at the largest value instead of wrapping.
std::int64_t take_seqs(std::atomic<std::int64_t>& seq, std::int64_t n) {
  std::int64_t old = seq.load();
  for (;;) {
    const std::int64_t next =
        old > std::numeric_limits<std::int64_t>::max() - n ? std::numeric_limits<std::int64_t>::max() : old + n;
    if (seq.compare_exchange_weak(old, next)) return old;
  }
}

std::int64_t step_seq(std::int64_t s) { return s == std::numeric_limits<std::int64_t>::max() ? s : s + 1; }

// The points a device is read for, as the live view marks them while nothing of them is known: no
// value, stamped `ts_ns`. Derived points are reported by their formulas.
std::vector<LastPoint> unread_points(const config::GatewayConfig& config, std::string_view device_id,
                                     std::uint64_t ts_ns) {
  std::vector<LastPoint> out;
  for (const auto& p : config.points) {
    if (p.device_id != device_id || p.point_type == "derived") continue;
    LastPoint& last = out.emplace_back();
    last.point_id = p.point_id;
    last.unit = p.unit.value_or("");
    last.ts = ts_ns;
  }
  return out;
}

// Whether two point lists hold alike records, by `same`. The records both share are alike without a
// look; only the stretch between their common ends is compared.
template <class Same>
bool points_alike(const config::SharedList<config::PointConfig>& a, const config::SharedList<config::PointConfig>& b,
                  Same same) {
  if (a.shares(b)) return true;
  const auto differ = config::SharedList<config::PointConfig>::between(a, b);
  return std::equal(differ.first_a, differ.last_a, differ.first_b, differ.last_b, same);
}

// Whether the point pipeline and the devices map built from `a` serve `b` as they are: the same
// points, and the devices as those read them (name and settings, enabled, where and how they are
// read). A device's poll interval, group and secret binding are not among them.
bool same_point_inputs(const config::GatewayConfig& a, const config::GatewayConfig& b) {
  const auto read_alike = [](const config::DeviceConfig& x, const config::DeviceConfig& y) {
    return x.device_id == y.device_id && x.name == y.name && x.enabled == y.enabled && x.protocol == y.protocol &&
           x.endpoint == y.endpoint && x.custom == y.custom;
  };
  // Field by field: a list made anew with the same points rebuilds nothing.
  return std::equal(a.devices.begin(), a.devices.end(), b.devices.begin(), b.devices.end(), read_alike) &&
         points_alike(a.points, b.points, std::equal_to<>{});
}

// Whether the alarm engine built from `a` serves `b`: the same rules, and the same points (by device
// and point id) under the same gateway id for the alerts it keeps.
bool same_alarm_inputs(const config::GatewayConfig& a, const config::GatewayConfig& b) {
  const auto same_key = [](const config::PointConfig& x, const config::PointConfig& y) {
    return x.device_id == y.device_id && x.point_id == y.point_id;
  };
  return a.alarms == b.alarms && a.gateway.gateway_id == b.gateway.gateway_id &&
         points_alike(a.points, b.points, same_key);
}

// Metrics once per cycle: the samples, and per device their count.
void record_cycle_metrics(const std::vector<Sample>& samples) {
  metrics::record_batch(samples.size());
  std::string_view run_device;
  std::uint64_t run = 0;
  for (const Sample& s : samples) {
    const auto slash = s.source.find('/');
    const std::string_view device =
        slash == std::string::npos || slash == 0 ? std::string_view() : std::string_view(s.source).substr(0, slash);
    if (device != run_device) {
      metrics::record_points(run_device, run);
      run_device = device;
      run = 0;
    }
    ++run;
  }
  metrics::record_points(run_device, run);
}

}  // namespace

DeviceRoute device_route(const config::OutletConfig& outlet) {
  DeviceRoute r;
  if (!outlet.device_filter) return r;
  const std::string_view filter = text::trim(*outlet.device_filter);
  if (filter.empty() || text::to_ascii_lower(filter) == "all") return r;
  r.all = false;
  r.devices.insert(outlet.device_ids.begin(), outlet.device_ids.end());
  return r;
}

nlohmann::json trigger_value(std::string_view text) {
  auto parsed = json::parse_value(text);
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

// What one cycle accumulates.
struct Dataplane::Cycle {
  std::int64_t ts = 0;
  bool collect = false;
  // The devices polled in this cycle: only their formula points are computed.
  std::vector<std::string_view> devices;
  bool answered = true;  // the devices answered; otherwise the cycle of their failed poll
  Points points;  // the build the cycle runs on; keeps the texts of `evaluation` alive
  std::vector<DataPoint> out;
  std::vector<MappedSample> evaluation;
  std::vector<MappedSample> aside;
  std::shared_ptr<const codec::PointBatch> batch;
};

// The rows handed to the history writer and not yet answered. A cycle goes in whole or not at
// all: when its rows do not fit, the history leaves the cycle out (its outlets still get it) and
// the writer catches up on later cycles, so the rows held never pass the bound and polls never
// wait for the disk. A cycle bigger than the bound still goes in when nothing else is held.
// Shared with the writer's answers, which may come after the data plane has gone.
struct Dataplane::HistoryQueue {
  explicit HistoryQueue(std::uint64_t capacity) : capacity(capacity) {}

  bool admit(std::uint64_t n) {
    std::uint64_t held = rows.load();
    do {
      if (held != 0 && (held > capacity || n > capacity - held)) return false;
    } while (!rows.compare_exchange_weak(held, held + n));
    return true;
  }
  void release(std::uint64_t n) { rows.fetch_sub(n); }

  // What one WARN tells: the cycles left out, their rows, and how many of them the outlets took.
  struct Told {
    std::uint64_t cycles = 0;
    std::uint64_t rows = 0;
    std::uint64_t forwarded = 0;
  };
  // The cycles left out for one reason since its last WARN.
  struct Unwarned {
    bool warned = false;
    std::int64_t last_warn_ns = 0;
    Told since;
    std::string error;  // the store's last refusal
  };

  // The counts since the last WARN, which is now; mutex held.
  static Told take(Unwarned& u, std::int64_t mono_ns) {
    u.warned = true;
    u.last_warn_ns = mono_ns;
    return std::exchange(u.since, Told{});
  }

  // Counts a dropped cycle of `n` rows (`forwarded`: the outlets took it); the counts since the
  // reason's last WARN when one is due now.
  std::optional<Told> drop(std::uint64_t n, std::int64_t mono_ns, bool forwarded, bool refused = false,
                           std::string error = {}) {
    std::lock_guard lock(mutex);
    Unwarned& u = refused ? unwarned_refused : unwarned_full;
    ++u.since.cycles;
    u.since.rows += n;
    if (forwarded) ++u.since.forwarded;
    if (refused) u.error = std::move(error);
    if (u.warned && mono_ns - u.last_warn_ns < kHistoryDropWarnNs) {
      unwarned.store(true);
      return std::nullopt;
    }
    return take(u, mono_ns);
  }

  // The cycles left out for each reason and not yet told, once their minute has ended (or at
  // once, `now_or_never`): drops stop when the writer catches up, and a count kept for the next
  // drop's WARN would then never be told.
  struct Rest {
    std::optional<Told> full;
    std::optional<Told> refused;
    std::string error;
  };
  std::optional<Rest> rest_due(std::int64_t mono_ns, bool now_or_never = false) {
    if (!unwarned.load()) return std::nullopt;
    std::lock_guard lock(mutex);
    const auto due = [&](Unwarned& u) -> std::optional<Told> {
      if (u.since.cycles == 0 || (!now_or_never && mono_ns - u.last_warn_ns < kHistoryDropWarnNs)) return std::nullopt;
      return take(u, mono_ns);
    };
    Rest rest{due(unwarned_full), due(unwarned_refused), unwarned_refused.error};
    unwarned.store(unwarned_full.since.cycles > 0 || unwarned_refused.since.cycles > 0);
    if (!rest.full && !rest.refused) return std::nullopt;
    return rest;
  }

  const std::uint64_t capacity;
  std::atomic<std::uint64_t> rows{0};
  std::mutex mutex;
  Unwarned unwarned_full;     // guarded by mutex: the writer was behind
  Unwarned unwarned_refused;  // guarded by mutex: the store refused the write
  std::atomic<bool> unwarned{false};  // some count waits for its minute to end
};

std::shared_ptr<Dataplane> Dataplane::create(DataplaneDeps deps) {
  return std::make_shared<Dataplane>(Token{}, std::move(deps));
}

Dataplane::Dataplane(Token, DataplaneDeps deps)
    : inner_(std::move(deps.inner)),
      config_(std::move(deps.config)),
      live_(std::move(deps.live)),
      liveness_(std::move(deps.liveness)),
      history_(std::move(deps.history)),
      history_queue_(std::make_shared<HistoryQueue>(deps.history_queue_rows)),
      alerts_(std::move(deps.alerts)),
      clock_(std::move(deps.clock)) {
  const std::uint64_t version = config_->config_version();
  const auto snapshot = config_->snapshot();
  gateway_id_ = snapshot->gateway.gateway_id;
  rebuild_rules(version, *snapshot);
  rebuild_points(version, snapshot);
  alarm_engine_ = alarm::AlarmEngine::build(*snapshot).engine;
  alarm_rules_ = alarm_engine_.rule_count();
  alarms_version_ = version;
  built_from_ = snapshot;
}

// ---- Attachments ---------------------------------------------------------------------------

void Dataplane::attach(std::shared_ptr<NorthPort> runtime) {
  const auto names = runtime->outlet_names();
  std::uint64_t detached = 0;
  for (const auto& o : config_->snapshot()->outlets) {
    if (std::find(names.begin(), names.end(), o.name) == names.end()) ++detached;
  }
  if (detached > 0) {
    BRENVO_LOG_WARN(kLogTarget)
        .field("detached", detached)
        .msg("dataplane: lanes for outlets rejected at north startup are detached");
  }
  // Cycles of the same moment wait on the lanes until the held ones are forwarded before them.
  std::lock_guard lanes(lanes_mutex_);
  std::deque<std::shared_ptr<const codec::PointBatch>> held;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(state_mutex_);
    if (runtime_) {
      BRENVO_LOG_DEBUG(kLogTarget, "dataplane: attach called twice; keeping the first runtime handle");
      return;
    }
    runtime_ = runtime;
    held.swap(unattached_);
    dropped = std::exchange(unattached_dropped_, 0);
  }
  if (dropped > 0) {
    BRENVO_LOG_WARN(kLogTarget)
        .field("dropped", dropped)
        .msg("dataplane: cycles made before the north runtime was attached exceeded the hold; the oldest were not forwarded");
  }
  for (const auto& batch : held) forward(*runtime, batch);
}

void Dataplane::attach_control(std::shared_ptr<ControlPort> control) {
  std::lock_guard lock(state_mutex_);
  if (control_) {
    BRENVO_LOG_DEBUG(kLogTarget, "dataplane: attach_control called twice; keeping the first context");
    return;
  }
  control_ = std::move(control);
}

// ---- Poll ----------------------------------------------------------------------------------

asio::awaitable<Result<std::vector<Sample>>> Dataplane::poll_group(std::string_view group,
                                                                     std::span<const std::string> point_ids) {
  scheduler::GroupBuffer buffer;
  auto polled = co_await poll_group_into(group, point_ids, buffer);
  if (!polled) co_return std::unexpected(std::move(polled.error()));
  co_return std::move(buffer.samples);
}

asio::awaitable<Result<void>> Dataplane::poll_group_into(std::string_view group,
                                                         std::span<const std::string> point_ids,
                                                         scheduler::GroupBuffer& buffer) {
  if (!has_executor_.load(std::memory_order_acquire)) {
    auto executor = co_await asio::this_coro::executor;
    std::lock_guard lock(state_mutex_);
    if (!executor_) executor_ = std::move(executor);
    has_executor_.store(true, std::memory_order_release);
  }
  Result<void> polled;
  try {
    polled = co_await inner_->poll_group_into(group, point_ids, buffer);
  } catch (...) {
    // A poll cut by its time limit ends here: the device did not answer in time. The rest of a
    // failed poll follows once the scheduler reports the cut (on_poll_timeout): an abort of the
    // polling task (a rebuild, the stop) ends here the same way and is no failure of the device.
    mark_inputs_bad(group);
    throw;
  }
  const std::uint64_t now_ms = wall_ms(*clock_);
  const std::vector<std::string_view> devices{group};
  if (!polled) {
    record_failed_poll(group, now_ms, polled.error().to_string());
    const std::vector<Sample> none;
    co_await run_cycle(devices, none, false);
    co_return polled;
  }
  liveness_->record_success(group, now_ms);
  // In place: a sample kept from the last poll already has room for its prefixed source.
  for (Sample& s : buffer.samples) {
    s.source.insert(0, 1, '/');
    s.source.insert(0, group);
  }
  // Also without samples: a device of derived points only has its cycle for them.
  co_await run_cycle(devices, buffer.samples);
  co_return polled;
}

void Dataplane::on_poll_timeout(std::string_view group, const DaemonError& error) {
  record_failed_poll(group, wall_ms(*clock_), error.to_string());
  std::optional<asio::any_io_executor> executor;
  {
    std::lock_guard lock(state_mutex_);
    executor = executor_;
  }
  if (!executor) return;
  auto self = shared_from_this();
  std::string device(group);
  async::spawn(*executor, failed_poll_cycle(std::move(self), std::move(device)), async::OnDrop::detach);
}

asio::awaitable<void> Dataplane::on_disabled_tick(std::string_view group) {
  resend_bad(group);
  const std::vector<std::string_view> devices{group};
  const std::vector<Sample> none;
  co_await run_cycle(devices, none, false);
}

asio::awaitable<void> Dataplane::failed_poll_cycle(std::shared_ptr<Dataplane> self, std::string device_id) {
  const std::vector<std::string_view> devices{device_id};
  const std::vector<Sample> none;
  co_await self->run_cycle(devices, none, false);
}

void Dataplane::record_failed_poll(std::string_view device_id, std::uint64_t now_ms, std::string_view error) {
  liveness_->record_failure(device_id, now_ms, error);
  resend_bad(device_id);
  std::lock_guard lock(pipeline_mutex_);
  if (points_.pipeline) points_.pipeline->device_failed(device_id);
}

asio::awaitable<void> Dataplane::on_reload(const config::GatewayConfig& config, scheduler::ReloadScope scope) {
  co_await inner_->on_reload(config, scope);
}

void Dataplane::mark_inputs_bad(std::string_view device_id) {
  std::lock_guard lock(pipeline_mutex_);
  if (points_.pipeline) points_.pipeline->mark_device_bad(device_id);
}

void Dataplane::resend_bad(std::string_view device_id) {
  if (live_.receiver_count() == 0) return;
  const std::string device(device_id);
  std::vector<LastPoint> last;
  {
    std::lock_guard lock(state_mutex_);
    if (const auto it = last_live_.find(device_id); it != last_live_.end()) last = it->second.points;
  }
  // Nanoseconds like every other live batch, so a consumer orders the BAD marks correctly.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock_->now_ns()));
  if (last.empty()) last = unread_points(*config_->snapshot(), device_id, now);
  if (last.empty()) return;
  LiveBatch bad;
  bad.points.reserve(last.size());
  for (const LastPoint& p : last) bad.points.push_back(bad_live_point(device, p));
  bad.ts = std::to_string(now);
  bad.gateway_id = gateway_id_;
  live_.send(std::move(bad));
}

// ---- Rebuild -------------------------------------------------------------------------------

void Dataplane::rebuild_rules(std::uint64_t version, const config::GatewayConfig& config) {
  auto engine = rules::build_rule_engine(config.rules);
  std::shared_ptr<const rules::RuleEngine> next;
  if (engine) next = std::make_shared<const rules::RuleEngine>(std::move(*engine));
  {
    std::lock_guard lock(state_mutex_);
    rules_ = next;
  }
  if (next) {
    BRENVO_LOG_INFO(kLogTarget)
        .field("config_version", version)
        .field("rules", static_cast<std::uint64_t>(next->rules().size()))
        .msg("dataplane: forwarding rule engine (re)built from [[rules]]");
  } else {
    BRENVO_LOG_DEBUG(kLogTarget)
        .field("config_version", version)
        .msg("dataplane: no enabled forwarding rule; rule stage is idle");
  }
  rules_version_ = version;
}

void Dataplane::rebuild_points(std::uint64_t version, const std::shared_ptr<const config::GatewayConfig>& snapshot) {
  std::shared_ptr<PointPipeline> previous;
  {
    std::lock_guard lock(state_mutex_);
    previous = points_.pipeline;
  }
  // Only what a build never changes afterwards is read of it, so its cycles may go on meanwhile.
  auto built = PointPipeline::build(snapshot->points, previous.get());
  Points next;
  next.pipeline = std::make_shared<PointPipeline>(std::move(built.pipeline));
  next.derived = std::make_shared<const DerivedPoints>(std::move(built.derived_points));
  next.push_disabled = std::make_shared<const PushDisabled>(std::move(built.push_disabled));
  next.held_aside = std::make_shared<const std::set<std::string, std::less<>>>(std::move(built.held_aside));
  auto devices = devices_map(*snapshot);
  // A change elsewhere must not make formulas wait for the next poll of every device they read
  // (nor a device that publishes only now and then look gone until its next message).
  const PointKeys changed =
      built_from_ && next.pipeline->formula() != nullptr ? changed_points(*built_from_, *snapshot) : PointKeys{};
  {
    std::lock_guard lock(pipeline_mutex_);
    if (points_.pipeline && built_from_) next.pipeline->carry_from(*points_.pipeline, changed);
    mark_devices_down(*snapshot, *next.pipeline);
    std::lock_guard state(state_mutex_);
    points_ = std::move(next);
    devices_ = std::move(devices);
  }
  {
    std::lock_guard lock(raw_last_mutex_);
    raw_last_.clear();
  }
  points_version_ = version;
  BRENVO_LOG_INFO(kLogTarget)
      .field("config_version", version)
      .msg("dataplane: acquisition pipeline rebuilt from [[points]] (hot reload; new/changed points and formulas "
           "take effect next cycle)");
}

void Dataplane::mark_devices_down(const config::GatewayConfig& config, PointPipeline& pipeline) const {
  if (pipeline.formula() == nullptr) return;
  for (const auto& d : config.devices) {
    if (!d.enabled) pipeline.device_disabled(d.device_id);
  }
  // Its next poll may be a long time coming (a silent device waits out its time limit).
  pipeline.for_each_device([&](std::string_view device_id) {
    const auto liveness = liveness_->get(device_id);
    if (liveness && liveness->consecutive_failures > 0) pipeline.device_failed(device_id);
  });
}

void Dataplane::rebuild_alarms(std::uint64_t version, const config::GatewayConfig& config, std::int64_t now_ns) {
  std::size_t count = 0;
  {
    std::lock_guard lock(alarm_mutex_);
    alarm::AlarmRebuild rebuilt = alarm_engine_.rebuild(config, now_ns);
    count = alarm_engine_.rule_count();
    alarm_rules_ = count;
    // Alerts of rules that went away or changed are closed rather than left open for ever. They
    // reach the registry before the lock opens, so that a cycle's new occurrence of the same
    // alert can never be overwritten by this older "resolved".
    if (!rebuilt.resolved.empty()) alerts_->upsert(std::move(rebuilt.resolved));
  }
  alarms_version_ = version;
  BRENVO_LOG_INFO(kLogTarget)
      .field("config_version", version)
      .field("rules", static_cast<std::uint64_t>(count))
      .msg("dataplane: alarm engine (re)built from [alarms]");
}

void Dataplane::rebuild(std::int64_t now_ns) {
  if (config_->config_version() == rules_version_ && config_->config_version() == points_version_ &&
      config_->config_version() == alarms_version_) {
    return;
  }
  std::lock_guard lock(rebuild_mutex_);
  // The version first: the snapshot taken after it is of that version or a later one, and a later
  // one is found alike at the next look.
  const std::uint64_t v = config_->config_version();
  const auto snapshot = config_->snapshot();
  const config::GatewayConfig* built = built_from_.get();
  // A stage whose part of the configuration is as it was keeps what it has built and knows (a
  // device's poll interval or a setting changes none of them).
  if (v != rules_version_) {
    if (built == nullptr || !(built->rules == snapshot->rules)) rebuild_rules(v, *snapshot);
    rules_version_ = v;
  }
  if (v != points_version_) {
    if (built == nullptr || !same_point_inputs(*built, *snapshot)) rebuild_points(v, snapshot);
    points_version_ = v;
  }
  if (v != alarms_version_) {
    if (built == nullptr || !same_alarm_inputs(*built, *snapshot)) rebuild_alarms(v, *snapshot, now_ns);
    alarms_version_ = v;
  }
  built_from_ = snapshot;
}

// ---- Stages --------------------------------------------------------------------------------

void Dataplane::trigger_stage(const std::vector<Sample>& samples, const asio::any_io_executor& executor) {
  std::shared_ptr<ControlPort> control;
  {
    std::lock_guard lock(state_mutex_);
    control = control_;
  }
  if (!control) return;
  const std::int64_t now = clock_->now_ns();
  for (const Sample& s : samples) {
    // A write to the plant follows a new reading: never the BAD mark of a point that could not be
    // read, nor a reading handed over again (a retained message when a device subscribes anew).
    if (!is_reading(s) || s.repeated) continue;
    const auto parts = split_source(s.source);
    if (!parts) continue;
    for (auto& due : control->due_triggers(parts->first, parts->second, now)) {
      TriggerCommand command;
      command.device_id = std::move(due.device_id);
      command.point_id = std::move(due.point_id);
      command.address = std::move(due.address);
      command.op = std::move(due.op);
      command.value = trigger_value(due.value);
      TriggerRequest request;
      request.commands.push_back(std::move(command));
      request.idempotency_key = fmt::format("data-trigger:{}:{}", due.id, now);
      request.reason = fmt::format("数据触发: {}", due.name);
      request.trigger_id = due.id;
      request.fired_at_ns = now;
      async::spawn(executor, trigger_task(control, std::move(request), std::move(due.id)), async::OnDrop::detach);
    }
  }
}

bool Dataplane::point_stage(const std::vector<Sample>& samples, Cycle& cycle) {
  std::lock_guard lock(pipeline_mutex_);
  cycle.points = points_;  // replaced only under pipeline_mutex_
  PointPipeline& pipeline = *cycle.points.pipeline;
  if (pipeline.failed()) return false;
  const auto& held = *cycle.points.held_aside;
  cycle.out.reserve(samples.size());
  for (const Sample& s : samples) {
    auto outcome = pipeline.ingest_sample(s, cycle.ts);
    if (auto* rejected = std::get_if<Rejected>(&outcome)) {
      BRENVO_LOG_WARN(kLogTarget)
          .field("point_id", s.source)
          .field("error", rejected->error)
          .msg("dataplane: point pipeline rejected the sample; point skipped");
      continue;
    }
    auto* mapped = std::get_if<MappedSample>(&outcome);
    if (mapped == nullptr) continue;
    if (!held.empty() && held.contains(s.source)) {
      cycle.aside.push_back(*mapped);
      continue;
    }
    if (cycle.collect) cycle.evaluation.push_back(*mapped);
    cycle.out.push_back(codec::point_from_sample(*mapped));
  }
  if (cycle.answered) {
    for (const std::string_view device : cycle.devices) pipeline.device_answered(device);
  }

  if (auto* engine = pipeline.formula()) {
    // A formula point belongs to its device's cycles: computed in another device's cycle, it would
    // repeat its last inputs as a fresh value, also while its own device is offline. Other
    // devices' values it reads are their latest, with their quality.
    const DerivedPoints& derived = *cycle.points.derived;
    const auto due = [&](const formula::FormulaDef& def) {
      if (std::find(cycle.devices.begin(), cycle.devices.end(), def.device_id) == cycle.devices.end()) return false;
      const auto info = derived.find(def.point_id);
      if (info == derived.end() || !info->second.from_reading) return true;
      return std::any_of(cycle.aside.begin(), cycle.aside.end(), [&](const MappedSample& m) {
        return m.point_id == info->second.point_id && m.device_id == def.device_id;
      });
    };
    engine->evaluate(pipeline.inputs(), cycle.ts, engine->elapsed_since_last(cycle.ts), derived_scratch_, due);
    for (const auto& r : derived_scratch_) emit_derived(r, cycle);
  }
  return true;
}

// One formula result to at most one data point: no value is ever invented for a derived point.
void Dataplane::emit_derived(const formula::DerivedResult& r, Cycle& cycle) {
  const std::string_view key = r.point_id;  // "{device}/{point}"
  const std::string_view reason = r.failure ? formula::failure_kind_name(*r.failure) : "unknown";
  const std::uint32_t code = r.quality == formula::kQualityGood ? 1 : r.quality == formula::kQualityUncertain ? 2 : 3;
  const auto info = cycle.points.derived->find(key);
  const DerivedInfo* derived = info == cycle.points.derived->end() ? nullptr : &info->second;
  const std::string_view p = derived != nullptr ? std::string_view(derived->point_id) : key;
  const std::string_view device = derived != nullptr ? std::string_view(derived->device_id) : gateway_id_;
  const MappedSample* s = nullptr;
  for (const auto& m : cycle.aside) {
    if (m.point_id == p && (derived == nullptr || m.device_id == derived->device_id)) {
      s = &m;
      break;
    }
  }
  auto record = [&](double value) {
    MappedSample d;
    d.point_id = p;
    d.value = value;
    d.cycle_ts_ns = cycle.ts;
    d.quality = code;
    d.device_id = device;
    if (derived != nullptr) {
      d.unit = derived->unit;
      d.name = derived->name;
      d.target_key = derived->target_key;
    }
    return d;
  };
  // A formula failing pass after pass is said once per reason, not once a cycle.
  const auto warn_failed = [&] {
    if (!r.failure_changed) return;
    BRENVO_LOG_WARN(kLogTarget)
        .field("device_id", device)
        .field("point_id", p)
        .field("reason", reason)
        .msg("dataplane: formula evaluation failed; the point is reported BAD until it computes again (said again "
             "only when the reason changes)");
  };

  if (!r.emit && !r.failed) {
    BRENVO_LOG_DEBUG(kLogTarget)
        .field("device_id", device)
        .field("point_id", p)
        .field("has_value", r.value.has_value())
        .msg("dataplane: derived point not emitted this cycle (deps unchanged or output deadband suppressed)");
    // Reported by exception, yet alarms (their durations) and forwarding rules see the point's
    // current value in every cycle of its device, as they see a physical point's.
    if (r.value && cycle.collect) cycle.evaluation.push_back(record(*r.value));
    return;
  }
  if (!r.emit) {
    if (r.failure_changed) {
      BRENVO_LOG_WARN(kLogTarget)
          .field("device_id", device)
          .field("point_id", p)
          .field("reason", reason)
          .msg("dataplane: formula evaluation failed; emitting raw sample only (current value shown, push value left "
               "empty — no fabricated value)");
    }
    if (s == nullptr) return;
    MappedSample m;
    m.device_id = s->device_id;
    m.point_id = p;
    m.name = s->name;
    m.target_key = s->target_key;
    m.unit = s->unit;
    m.value = std::nan("");
    m.cycle_ts_ns = cycle.ts;
    m.quality = code;
    DataPoint dp = codec::point_from_sample(m);
    dp.raw_value = s->value;
    cycle.out.push_back(std::move(dp));
    return;
  }
  if (!r.value) {
    // BAD without a value rather than nothing: outlets and history would otherwise keep showing the
    // point's last GOOD value while its inputs are gone.
    warn_failed();
    const MappedSample d = record(std::nan(""));
    DataPoint dp = codec::point_from_sample(d);
    if (s != nullptr) dp.raw_value = s->value;
    cycle.out.push_back(std::move(dp));
    if (cycle.collect) cycle.evaluation.push_back(d);
    return;
  }
  if (r.failed) {
    warn_failed();
    BRENVO_LOG_DEBUG(kLogTarget)
        .field("device_id", device)
        .field("point_id", p)
        .field("reason", reason)
        .msg("dataplane: formula evaluation failed; emitting held-last value with failure quality");
  }
  const MappedSample d = record(*r.value);
  DataPoint dp = codec::point_from_sample(d);
  if (s != nullptr) {
    dp.raw_value = s->value;
    std::lock_guard lock(raw_last_mutex_);
    raw_last_.insert_or_assign(std::string(key), s->value);
  } else {
    std::lock_guard lock(raw_last_mutex_);
    auto it = raw_last_.find(key);
    dp.raw_value = it == raw_last_.end() ? std::nullopt : std::optional<double>(it->second);
  }
  if (cycle.collect) cycle.evaluation.push_back(d);
  cycle.out.push_back(std::move(dp));
}

void Dataplane::alarm_stage(const Cycle& cycle) {
  if (alarm_rules_ == 0 || cycle.evaluation.empty()) return;
  std::vector<alarm::AlertRecord> records;
  // The registry gets the records in the engine's order: upserted under the same lock.
  std::lock_guard lock(alarm_mutex_);
  for (const MappedSample& m : cycle.evaluation) {
    alarm::AlarmPoint point;
    point.device_id = m.device_id;
    point.point_id = m.point_id;
    point.value = m.value;
    point.unit = m.unit;
    point.good = std::isfinite(m.value) && codec::data_point_quality(m.quality) == 1;
    alarm_engine_.evaluate(point, cycle.ts, records);
  }
  if (!records.empty()) alerts_->upsert(std::move(records));
}

void Dataplane::rule_stage(const Cycle& cycle) {
  std::shared_ptr<const rules::RuleEngine> engine;
  {
    std::lock_guard lock(state_mutex_);
    engine = rules_;
  }
  if (!engine || cycle.evaluation.empty()) return;
  std::uint64_t routed = 0;
  for (const MappedSample& m : cycle.evaluation) {
    rules::RulePoint rp;
    rp.device_id = m.device_id;
    rp.point_id = m.point_id;
    rp.unit = m.unit;
    rp.value = m.value;
    rp.quality = static_cast<std::uint8_t>(std::min<std::uint32_t>(m.quality, 255));
    if (m.timestamp_ns) rp.ts_ns = static_cast<std::int64_t>(*m.timestamp_ns);
    rp.cycle_ts_ns = m.cycle_ts_ns;
    // Routed messages are only counted: building them would be thrown away.
    routed += engine->routed_count(rp);
  }
  if (routed > 0) {
    BRENVO_LOG_DEBUG(kLogTarget)
        .field("count", routed)
        .msg("dataplane: forwarding rules produced routed messages (counted, not                      delivered to "
             "the outlet topic by design — see evaluate_rules)");
  }
}

void Dataplane::warn_history_drops(bool now) {
  const auto rest = history_queue_->rest_due(clock_->mono_ns(), now);
  if (!rest) return;
  if (rest->full) {
    BRENVO_LOG_WARN(kLogTarget)
        .field("cycles", rest->full->cycles)
        .field("rows", rest->full->rows)
        .field("forwarded", rest->full->forwarded)
        .field("queued_rows", history_queue_->rows.load())
        .msg("{}", kHistoryBehindWarning);
  }
  if (rest->refused) {
    BRENVO_LOG_WARN(kLogTarget)
        .field("cycles", rest->refused->cycles)
        .field("rows", rest->refused->rows)
        .field("forwarded", rest->refused->forwarded)
        .field("error", rest->error)
        .msg("{}", kHistoryRefusedWarning);
  }
}

asio::awaitable<void> Dataplane::history_stage(const Cycle& cycle, bool forwarded) {
  if (!history_) co_return;
  if (telemetry_seq_.load() == kUnprimed) {
    auto base = co_await async::spawn_blocking(max_seq_job(history_),
                                               async::JoinFailure::task(ErrorKind::StorageError, "telemetry max_seq"));
    if (base && !*base) base = std::unexpected(base->error());
    if (!base) {
      BRENVO_LOG_WARN(kLogTarget)
          .field("error", base.error())
          .msg("dataplane: telemetry seq prime failed; history skipped this cycle (not fatal)");
      co_return;
    }
    std::int64_t expected = kUnprimed;
    if (telemetry_seq_.compare_exchange_strong(expected, **base)) {
      BRENVO_LOG_INFO(kLogTarget)
          .field("base_seq", **base)
          .msg("dataplane: telemetry seq primed from store MAX(seq) (restart resume)");
    }
  }

  std::int64_t count = 0;
  for (const DataPoint& p : cycle.batch->points) {
    const auto v = codec::point_value(p);
    if (!v) continue;
    ++count;
    if (p.raw_value && !(*p.raw_value == *v)) ++count;  // a NaN on either side differs
  }
  const auto n = static_cast<std::uint64_t>(count);
  if (n > 0 && !history_queue_->admit(n)) {
    metrics::record_history_drop(n);
    if (const auto due = history_queue_->drop(n, clock_->mono_ns(), forwarded)) {
      BRENVO_LOG_WARN(kLogTarget)
          .field("cycles", due->cycles)
          .field("rows", due->rows)
          .field("forwarded", due->forwarded)
          .field("queued_rows", history_queue_->rows.load())
          .msg("{}", kHistoryBehindWarning);
    }
    co_return;
  }
  // A drop tells what is due itself; a cycle that goes in tells what the last drops left.
  warn_history_drops(false);
  auto rows = std::make_shared<std::vector<TelemetryRow>>();
  rows->reserve(static_cast<std::size_t>(count));
  std::int64_t seq = count > 0 ? take_seqs(telemetry_seq_, count) : 0;
  for (const DataPoint& p : cycle.batch->points) {
    const auto v = codec::point_value(p);
    if (!v) {
      BRENVO_LOG_WARN(kLogTarget)
          .field("device_id", p.device_id)
          .field("point_id", p.point_id)
          .field("len", static_cast<std::uint64_t>(p.value.size()))
          .msg("dataplane: telemetry row skipped; DataPoint.value is not 8-byte LE f64");
      continue;
    }
    const std::string_view quality = codec::quality_name(p.quality);
    seq = step_seq(seq);
    rows->push_back(TelemetryRow{seq, p.device_id, p.point_id, cycle.ts, *v, std::string(quality)});
    if (p.raw_value && !(*p.raw_value == *v)) {
      seq = step_seq(seq);
      rows->push_back(TelemetryRow{seq, p.device_id, p.point_id + "#raw", cycle.ts, *p.raw_value, std::string(quality)});
    }
  }
  if (rows->empty()) {
    history_queue_->release(n);
    co_return;
  }
  history_->submit(std::move(*rows), [queue = history_queue_, clock = clock_, n,
                                      forwarded](Result<telemetry_store::WriteOutcome> written) {
    queue->release(n);
    if (!written) {
      // A cycle the store refused (telemetry.db locked past its busy timeout, a full disk) is
      // left out like one the writer could not take: counted, and warned at most once a minute.
      metrics::record_history_drop(n);
      if (const auto due = queue->drop(n, clock->mono_ns(), forwarded, true, written.error().to_string())) {
        BRENVO_LOG_WARN(kLogTarget)
            .field("cycles", due->cycles)
            .field("rows", due->rows)
            .field("forwarded", due->forwarded)
            .field("error", written.error())
            .msg("{}", kHistoryRefusedWarning);
      }
      return;
    }
    const std::uint64_t skipped = written->nonce_conflicts + written->existing_seq;
    if (skipped > 0) {
      BRENVO_LOG_WARN(kLogTarget)
          .field("inserted", written->inserted)
          .field("skipped", skipped)
          .msg("dataplane: telemetry write reported nonce uniqueness conflict");
    }
  });
}

void Dataplane::refresh_lanes(NorthPort& runtime) {
  const std::uint64_t version = config_->config_version();
  auto names = runtime.outlet_names();
  if (version == lanes_version_ && names == lane_outlets_) return;
  const auto snapshot = config_->snapshot();
  std::vector<Lane> next;
  for (const auto& o : snapshot->outlets) {
    if (std::find(names.begin(), names.end(), o.name) == names.end()) continue;
    if (std::any_of(next.begin(), next.end(), [&](const Lane& l) { return l.name == o.name; })) continue;
    Lane lane;
    lane.name = o.name;
    lane.codec = codec_for(o.encoding);
    lane.route = device_route(o);
    // Topics carry the sequence number: a lane whose outlet keeps its name continues its count.
    for (const Lane& old : lanes_) {
      if (old.name == o.name) lane.batch_seq = old.batch_seq;
    }
    next.push_back(std::move(lane));
  }
  if (!lanes_.empty() || !next.empty()) {
    BRENVO_LOG_INFO(kLogTarget)
        .field("config_version", version)
        .field("lanes", static_cast<std::uint64_t>(next.size()))
        .msg("dataplane: outlet lanes rebuilt (configuration or north outlets changed)");
  }
  lanes_ = std::move(next);
  lanes_version_ = version;
  lane_outlets_ = std::move(names);
}

bool Dataplane::outlet_stage(const Cycle& cycle) {
  const auto& all = cycle.batch->points;
  const PushDisabled& push_disabled = *cycle.points.push_disabled;
  std::shared_ptr<const codec::PointBatch> pushed = cycle.batch;
  if (!push_disabled.empty()) {
    auto kept = std::make_shared<codec::PointBatch>();
    for (const DataPoint& p : all) {
      auto it = push_disabled.find(p.device_id);
      if (it == push_disabled.end() || !it->second.contains(p.point_id)) kept->points.push_back(p);
    }
    if (kept->points.size() != all.size()) {
      kept->gateway_id = cycle.batch->gateway_id;
      kept->devices = cycle.batch->devices;
      kept->ts = cycle.batch->ts;
      pushed = std::move(kept);
    }
  }
  if (pushed->points.empty()) {
    BRENVO_LOG_DEBUG(kLogTarget, "dataplane: all emitted points have push disabled; no northbound batch this cycle");
    return false;
  }

  std::shared_ptr<NorthPort> runtime;
  {
    std::lock_guard lock(state_mutex_);
    runtime = runtime_;
    // The scheduler starts before the outlets are built: the cycles of that gap wait here for
    // attach, or they would be in the history and never at the broker.
    if (!runtime) {
      if (config_->snapshot()->outlets.empty()) return false;
      if (unattached_.size() == kMaxUnattached) {
        unattached_.pop_front();
        ++unattached_dropped_;
      }
      unattached_.push_back(std::move(pushed));
      return true;
    }
  }
  std::lock_guard lock(lanes_mutex_);
  return forward(*runtime, pushed);
}

namespace {

// The records each payload of a lane's batch holds: the whole batch in one payload, or one
// device's points each, in the order the devices first appear (as the per-device encoder makes
// them). A device whose payload could not be built leaves the rest unknown: counted as none.
std::vector<std::uint64_t> payload_records(const codec::PointBatch& batch, std::size_t payloads) {
  if (payloads <= 1) return std::vector<std::uint64_t>(payloads, batch.points.size());
  std::vector<std::string_view> devices;
  std::vector<std::uint64_t> counts;
  for (const DataPoint& p : batch.points) {
    const auto it = std::find(devices.begin(), devices.end(), p.device_id);
    if (it == devices.end()) {
      devices.push_back(p.device_id);
      counts.push_back(1);
    } else {
      ++counts[static_cast<std::size_t>(it - devices.begin())];
    }
  }
  if (counts.size() != payloads) counts.assign(payloads, 0);
  return counts;
}

}  // namespace

bool Dataplane::forward(NorthPort& runtime, const std::shared_ptr<const codec::PointBatch>& pushed) {
  refresh_lanes(runtime);
  bool taken = false;
  bool refused = false;
  for (Lane& lane : lanes_) {
    std::shared_ptr<const codec::PointBatch> batch = pushed;
    if (!lane.route.all) {
      auto routed = std::make_shared<codec::PointBatch>();
      for (const DataPoint& p : pushed->points) {
        if (lane.route.routes(p.device_id)) routed->points.push_back(p);
      }
      if (routed->points.empty()) continue;  // nothing of this cycle goes to this outlet
      routed->gateway_id = pushed->gateway_id;
      routed->devices = pushed->devices;
      routed->ts = pushed->ts;
      batch = std::move(routed);
    }
    std::vector<codec::Payload> payloads;
    if (lane.codec->per_device_payloads()) {
      payloads = codec::encode_json_per_device(*batch);
    } else {
      auto encoded = lane.codec->encode(*batch);
      if (!encoded) {
        BRENVO_LOG_WARN(kLogTarget)
            .field("outlet", lane.name)
            .field("error", encoded.error())
            .msg("dataplane: batch encode failed for the outlet; outlet skipped this cycle");
        refused = true;
        continue;
      }
      payloads.push_back(std::move(*encoded));
    }
    const std::vector<std::uint64_t> records = payload_records(*batch, payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      const std::uint64_t seq = ++lane.batch_seq;
      // A batch the runtime does not take is counted and told there, by its cause, once a minute.
      auto outcome = runtime.submit(lane.name, seq, std::move(payloads[i]));
      if (!outcome || outcome->kind == SubmitOutcome::Kind::handed_back) {
        refused = true;
        continue;
      }
      metrics::record_forwarded(records[i]);
      taken = true;
      if (outcome->kind == SubmitOutcome::Kind::spilled) {
        BRENVO_LOG_DEBUG(kLogTarget)
            .field("outlet", lane.name)
            .field("count", outcome->count)
            .msg("dataplane: send queue high-water exceeded; batch spilled to queue.db");
      }
    }
  }
  return taken && !refused;
}

// ---- The cycle -----------------------------------------------------------------------------

asio::awaitable<void> Dataplane::process_batch(const std::vector<Sample>& samples) {
  if (samples.empty()) co_return;
  std::vector<std::string_view> devices;
  for (const Sample& s : samples) {
    const auto parts = split_source(s.source);
    if (parts && std::find(devices.begin(), devices.end(), parts->first) == devices.end()) {
      devices.push_back(parts->first);
    }
  }
  co_await run_cycle(devices, samples);
}

asio::awaitable<void> Dataplane::run_cycle(const std::vector<std::string_view>& devices,
                                           const std::vector<Sample>& samples, bool answered) {
  const auto executor = co_await asio::this_coro::executor;
  if (!samples.empty()) {
    trigger_stage(samples, executor);
    record_cycle_metrics(samples);
  }
  rebuild(clock_->now_ns());

  Cycle cycle;
  cycle.devices = devices;
  cycle.answered = answered;
  {
    std::lock_guard lock(state_mutex_);
    cycle.collect = rules_ != nullptr || alarm_rules_ > 0;
  }
  cycle.ts = clock_->now_ns();
  if (!point_stage(samples, cycle)) co_return;

  alarm_stage(cycle);
  rule_stage(cycle);
  if (cycle.out.empty()) co_return;

  auto batch = std::make_shared<codec::PointBatch>();
  batch->points = std::move(cycle.out);
  batch->gateway_id = gateway_id_;
  batch->ts = static_cast<std::uint64_t>(std::max<std::int64_t>(0, cycle.ts));
  // The cycle of a failed poll leaves the device's last points as they were: the next failure
  // re-sends them.
  if (answered) {
    std::lock_guard lock(state_mutex_);
    batch->devices = devices_;
    // A device's entry is emptied the first time this cycle reaches it and then filled with its
    // points of the cycle; its room is kept from cycle to cycle.
    const std::uint64_t stamp = ++last_live_cycle_;
    const std::string* device = nullptr;
    LastLive* entry = nullptr;
    for (const auto& p : batch->points) {
      if (device == nullptr || *device != p.device_id) {
        auto it = last_live_.find(p.device_id);
        if (it == last_live_.end()) it = last_live_.emplace(p.device_id, LastLive{}).first;
        device = &it->first;
        entry = &it->second;
        if (entry->cycle != stamp) {
          entry->cycle = stamp;
          entry->points.clear();
        }
      }
      keep_last_point(p, entry->points.emplace_back());
    }
  } else {
    std::lock_guard lock(state_mutex_);
    batch->devices = devices_;
  }
  cycle.batch = batch;
  if (live_.receiver_count() > 0) live_.send(live_batch(batch->points, cycle.ts, gateway_id_));

  // The outlets first: the history's WARN for a cycle it leaves out tells whether they took it, and
  // a poll cut short by its time limit in the history stage (which awaits nothing but the one-time
  // priming of the sequence) has forwarded its cycle already.
  const bool forwarded = outlet_stage(cycle);
  co_await history_stage(cycle, forwarded);
}

bool Dataplane::is_push_disabled(std::string_view device_id, std::string_view point_id) const {
  std::shared_ptr<const PushDisabled> map;
  {
    std::lock_guard lock(state_mutex_);
    map = points_.push_disabled;
  }
  if (!map) return false;
  auto it = map->find(device_id);
  return it != map->end() && it->second.contains(point_id);
}

std::unordered_map<std::string, std::uint64_t> Dataplane::min_point_intervals_ms() const {
  return effective_poll_intervals_ms(*config_->snapshot());
}

}  // namespace brenvo::dataplane
