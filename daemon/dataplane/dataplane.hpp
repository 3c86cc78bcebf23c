// The data plane: the poll handler the scheduler calls. It polls through the southbound handler,
// records the device's liveness, and runs one cycle over the samples: data triggers, metrics,
// hot rebuild, point mapping, formulas, alarms, forwarding rules, then the outputs (live view,
// history, one encoded batch per outlet lane).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/alarm/engine.hpp"
#include "daemon/alarm/registry.hpp"
#include "daemon/codec/data_point.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/config/model.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/dataplane/live.hpp"
#include "daemon/dataplane/liveness.hpp"
#include "daemon/dataplane/pipeline.hpp"
#include "daemon/dataplane/ports.hpp"
#include "daemon/rules/engine.hpp"
#include "daemon/scheduler/poll_handler.hpp"

namespace brenvo::dataplane {

inline constexpr std::string_view kLogTarget = "daemon::dataplane";
// About 15 MB of rows: several seconds of 15,000 points a second, while the writer can take
// twenty times that.
inline constexpr std::uint64_t kHistoryQueueRows = 100'000;
// At most one WARN about cycles left out of the history in this period.
inline constexpr std::int64_t kHistoryDropWarnNs = 60'000'000'000;

struct DataplaneDeps {
  std::shared_ptr<scheduler::DevicePollHandler> inner;      // the southbound handler
  std::shared_ptr<config_store::ConfigHandle> config;
  LiveSender live{kLiveCapacity};
  std::shared_ptr<DeviceLivenessMap> liveness = std::make_shared<DeviceLivenessMap>();
  std::shared_ptr<HistoryPort> history;                      // none: no history store
  // Rows handed to the history and not yet written, at most; see Dataplane::HistoryQueue.
  std::uint64_t history_queue_rows = kHistoryQueueRows;
  std::shared_ptr<alarm::AlertRegistry> alerts = std::make_shared<alarm::AlertRegistry>();
  std::shared_ptr<const clock::Clock> clock = clock::system_clock();
};

// How an outlet chooses devices: every device, or those listed.
struct DeviceRoute {
  bool all = true;
  std::set<std::string, std::less<>> devices;
  bool routes(std::string_view device_id) const { return all || devices.contains(device_id); }
};
// device_filter absent, blank or "all" (any case, trimmed): every device; otherwise device_ids.
DeviceRoute device_route(const config::OutletConfig& outlet);

// The JSON value of a trigger: its text read as JSON, white space
// after it allowed; anything that does not read is null.
nlohmann::json trigger_value(std::string_view text);

class Dataplane final : public scheduler::DevicePollHandler,
                        public std::enable_shared_from_this<Dataplane> {
  struct Token {};

public:
  // Builds the engines from the handle's current configuration. Never fails: what cannot be built
  // is logged and left out, and collection goes on.
  static std::shared_ptr<Dataplane> create(DataplaneDeps deps);
  Dataplane(Token, DataplaneDeps deps);
  Dataplane(const Dataplane&) = delete;
  Dataplane& operator=(const Dataplane&) = delete;

  // The north runtime; the first one stays. Lanes follow the runtime's outlets and the
  // configuration from then on.
  void attach(std::shared_ptr<NorthPort> runtime);
  // The control plane for data triggers; the first one stays.
  void attach_control(std::shared_ptr<ControlPort> control);

  // ---- DevicePollHandler ----
  boost::asio::awaitable<Result<std::vector<scheduler::Sample>>> poll_group(
      std::string_view group, std::span<const std::string> point_ids) override;
  // The group task's path: the southbound fills the task's buffer, which the cycle then reads.
  boost::asio::awaitable<Result<void>> poll_group_into(std::string_view group,
                                                       std::span<const std::string> point_ids,
                                                       scheduler::GroupBuffer& buffer) override;
  // A cut poll is a failed poll: the device's liveness counts it and its points go BAD.
  void on_poll_timeout(std::string_view group, const DaemonError& error) override;
  // A disabled device gets the BAD marks of a failed poll at each tick, its liveness left alone.
  boost::asio::awaitable<void> on_disabled_tick(std::string_view group) override;
  using scheduler::DevicePollHandler::on_reload;
  boost::asio::awaitable<void> on_reload(const config::GatewayConfig& config, scheduler::ReloadScope scope) override;

  // One cycle over samples whose sources are "{device}/{point}", as a cycle of every device they
  // name. Never fails.
  boost::asio::awaitable<void> process_batch(const std::vector<scheduler::Sample>& samples);

  // Tells the cycles left out of the history since the last WARN once that WARN's minute has
  // ended, or at once with `now` (at the stop, when no later cycle would).
  void warn_history_drops(bool now);

  bool is_push_disabled(std::string_view device_id, std::string_view point_id) const;
  // The device's expected poll period (the scheduler's interval); none without points.
  // Each device's shortest point interval in the configuration in force (devices with points).
  std::unordered_map<std::string, std::uint64_t> min_point_intervals_ms() const;

  // The southbound handler, for the reconnect sweep.
  const std::shared_ptr<scheduler::DevicePollHandler>& inner() const { return inner_; }
  const std::shared_ptr<DeviceLivenessMap>& liveness() const { return liveness_; }
  const std::shared_ptr<alarm::AlertRegistry>& alerts() const { return alerts_; }
  const std::string& gateway_id() const { return gateway_id_; }

private:
  struct Lane {
    std::string name;
    std::shared_ptr<const codec::PayloadCodec> codec;
    DeviceRoute route;
    std::uint64_t batch_seq = 0;  // last used; guarded by lanes_mutex_
  };
  // What one build of the point pipeline yields; replaced whole on a configuration change.
  struct Points {
    std::shared_ptr<PointPipeline> pipeline;  // guarded by pipeline_mutex_ while used
    std::shared_ptr<const DerivedPoints> derived;
    std::shared_ptr<const PushDisabled> push_disabled;
    // Sources of the formula points that are not simulated: their samples wait for the formula stage.
    std::shared_ptr<const std::set<std::string, std::less<>>> held_aside;
  };
  struct Cycle;
  struct HistoryQueue;

  // One cycle of the given devices over their samples (which may be none). `answered`: the devices
  // answered the poll; otherwise it is the cycle of a failed poll, which computes the devices'
  // derived points from what is left of their inputs.
  boost::asio::awaitable<void> run_cycle(const std::vector<std::string_view>& devices,
                                         const std::vector<scheduler::Sample>& samples, bool answered = true);
  static boost::asio::awaitable<void> failed_poll_cycle(std::shared_ptr<Dataplane> self, std::string device_id);
  // Builds again only the stages whose part of the configuration changed since the last build.
  void rebuild(std::int64_t now_ns);
  void rebuild_rules(std::uint64_t version, const config::GatewayConfig& config);
  void rebuild_points(std::uint64_t version, const std::shared_ptr<const config::GatewayConfig>& config);
  void rebuild_alarms(std::uint64_t version, const config::GatewayConfig& config, std::int64_t now_ns);
  void alarm_stage(const Cycle& cycle);
  void trigger_stage(const std::vector<scheduler::Sample>& samples, const boost::asio::any_io_executor& executor);
  bool point_stage(const std::vector<scheduler::Sample>& samples, Cycle& cycle);
  void emit_derived(const formula::DerivedResult& r, Cycle& cycle);
  void rule_stage(const Cycle& cycle);
  // `forwarded`: the outlets took the cycle (outlet_stage), as its WARN says if it is left out.
  boost::asio::awaitable<void> history_stage(const Cycle& cycle, bool forwarded);
  // Whether the outlets took the cycle: each outlet it goes to queued it (or it waits for the
  // outlets to start); false when it goes to none, or one refused or handed it back.
  bool outlet_stage(const Cycle& cycle);
  // Encodes and submits one cycle on every lane, whether every lane it goes to took it;
  // lanes_mutex_ held.
  bool forward(NorthPort& runtime, const std::shared_ptr<const codec::PointBatch>& pushed);
  void refresh_lanes(NorthPort& runtime);
  // A failed or cut poll of the device: its liveness, BAD marks on the live view for its last
  // points, and its values as formula inputs. Its cycle (failed_poll_cycle) comes after.
  void record_failed_poll(std::string_view device_id, std::uint64_t now_ms, std::string_view error);
  // The device's points of its latest cycle as BAD on the live view; those it is configured with,
  // without a value, when it has brought none since the start.
  void resend_bad(std::string_view device_id);
  // The device's latest values, as other devices' formulas read them, no longer GOOD.
  void mark_inputs_bad(std::string_view device_id);
  // What a new pipeline knows from the start: the devices that are not polled (disabled) or whose
  // last poll failed have no fresh values; pipeline_mutex_ held.
  void mark_devices_down(const config::GatewayConfig& config, PointPipeline& pipeline) const;

  std::shared_ptr<scheduler::DevicePollHandler> inner_;
  std::shared_ptr<config_store::ConfigHandle> config_;
  LiveSender live_;
  std::shared_ptr<DeviceLivenessMap> liveness_;
  std::shared_ptr<HistoryPort> history_;
  std::shared_ptr<HistoryQueue> history_queue_;
  std::shared_ptr<alarm::AlertRegistry> alerts_;
  std::shared_ptr<const clock::Clock> clock_;
  std::string gateway_id_;

  std::mutex rebuild_mutex_;  // one rebuild at a time; never held across an await
  std::atomic<std::uint64_t> rules_version_{0};
  std::atomic<std::uint64_t> points_version_{0};
  std::atomic<std::uint64_t> alarms_version_{0};

  mutable std::mutex state_mutex_;  // held only to copy or replace the handles below
  Points points_;
  std::shared_ptr<const rules::RuleEngine> rules_;
  std::shared_ptr<const codec::DeviceMetaMap> devices_;
  // Each device's points of its most recent cycle with points: a failed poll re-sends them as BAD
  // whichever device polled last. Copied out of the cycle's batch rather than keeping the batch,
  // which is twice the size and would otherwise stay alive after the outlets are done with it.
  struct LastLive {
    std::uint64_t cycle = 0;  // the cycle that wrote `points`
    std::vector<LastPoint> points;
  };
  std::map<std::string, LastLive, std::less<>> last_live_;
  std::uint64_t last_live_cycle_ = 0;
  std::shared_ptr<NorthPort> runtime_;
  // Pushed batches of cycles made before attach, oldest first; attach forwards them.
  static constexpr std::size_t kMaxUnattached = 1024;
  std::deque<std::shared_ptr<const codec::PointBatch>> unattached_;
  std::uint64_t unattached_dropped_ = 0;
  std::shared_ptr<ControlPort> control_;
  // Where the cycle of a poll the scheduler cut short runs: the scheduler reports the cut outside
  // the poll, on no coroutine. Set by the first poll.
  std::optional<boost::asio::any_io_executor> executor_;
  std::atomic<bool> has_executor_{false};

  // The configuration the stages were last built from (or found alike): the next build carries
  // over what the point pipeline knows of the points that stay alike, and a stage whose part of
  // the configuration is as it was is not built again. Guarded by rebuild_mutex_.
  std::shared_ptr<const config::GatewayConfig> built_from_;

  std::mutex pipeline_mutex_;  // point and formula stages of one cycle at a time
  std::vector<formula::DerivedResult> derived_scratch_;  // guarded by pipeline_mutex_

  std::mutex alarm_mutex_;  // the whole alarm stage and a rebuild, each with its registry upsert
  alarm::AlarmEngine alarm_engine_;
  std::atomic<std::size_t> alarm_rules_{0};

  std::mutex raw_last_mutex_;
  formula::TextMap<double> raw_last_;  // derived point -> raw value of its last emitted sample

  static constexpr std::int64_t kUnprimed = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> telemetry_seq_{kUnprimed};

  std::mutex lanes_mutex_;  // encode and submit of all lanes of one cycle at a time
  std::vector<Lane> lanes_;
  std::uint64_t lanes_version_ = 0;  // configuration the lanes were built from
  std::vector<std::string> lane_outlets_;  // the runtime's outlet names they were built for
};

}  // namespace brenvo::dataplane
