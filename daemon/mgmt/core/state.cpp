// The management state: construction, builder steps and the event feed with its backlog.
#include "daemon/mgmt/core/state.hpp"

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "daemon/common/json/writer.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/mgmt/core/health.hpp"
#include "daemon/mgmt/core/log_target.hpp"

namespace brenvo::mgmt {

namespace {
// Joins several lambdas into one visitor for std::visit. The using-declaration puts their call
// operators in one overload set, so an event type that no lambda accepts is a compile error.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Builds the object behind both event_json and event_json_with_seq, so the two texts differ only
// by the seq key.
nlohmann::json event_object(const MgmtEvent& event) {
  return std::visit(
      Overloaded{
          [](const ConfigReloaded& e) {
            // The version goes out as a decimal string, as seq does, so values above 2^53 keep all
            // their digits in clients that read JSON numbers as doubles.
            return nlohmann::json{{"type", "config_reloaded"}, {"version", std::to_string(e.version)}};
          },
          [](const LifecycleChanged& e) {
            return nlohmann::json{{"state", bootstrap::lifecycle_text(e.state)}, {"type", "lifecycle_changed"}};
          },
          [](const DeviceChanged& e) {
            return nlohmann::json{{"device_id", e.device_id}, {"type", "device_changed"}};
          },
      },
      event);
}
}  // namespace

std::string_view event_kind(const MgmtEvent& event) {
  // The numbers follow the order of the alternatives in MgmtEvent and must change with it; a
  // fourth alternative would fall into the default and be named device_changed.
  switch (event.index()) {
    case 0: return "config_reloaded";
    case 1: return "lifecycle_changed";
    default: return "device_changed";
  }
}

std::string event_json(const MgmtEvent& event) { return json::dump(event_object(event)); }

std::string event_json_with_seq(const MgmtEvent& event, std::uint64_t seq) {
  auto object = event_object(event);
  // The JSON object keeps its keys sorted, so seq comes first here: version 3 at seq 7 gives
  // {"seq":"7","type":"config_reloaded","version":"3"}.
  object["seq"] = std::to_string(seq);
  return json::dump(object);
}

std::string sse_event(const MgmtEvent& event, std::uint64_t seq) {
  // The empty line ends the event for the client. The JSON has to stay on one line, since a raw
  // line break would cut the data field short.
  return fmt::format("event: {}\ndata: {}\n\n", event_kind(event), event_json_with_seq(event, seq));
}

Result<std::shared_ptr<MgmtState>> MgmtState::create(std::shared_ptr<bootstrap::DaemonShared> shared,
                                                     const config::GatewayConfig& config, MgmtOptions options) {
  // Without a lookup, every variable reads as unset while the login table is built.
  if (!options.env) options.env = [](std::string_view) { return std::optional<std::string>(); };
  if (!options.hasher) options.hasher = auth_login::hash_password_argon2id;
  // Covers a caller that passes a null clock over the default; clock() dereferences the pointer
  // unchecked.
  if (!options.clock) options.clock = clock::system_clock();
  // Each Argon2 run allocates 19 MiB. With glibc's sliding mmap threshold such blocks soon come
  // from per-thread arenas that keep them after use, so a login storm spread over the blocking
  // pool would grow the process by 19 MiB per pool thread. A fixed threshold maps and unmaps
  // them instead, and memory stays bounded by the Argon2 gate.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  auto table = auth_login::build_login_table(config, options.env, options.data_dir, options.hasher);
  if (!table) return std::unexpected(table.error());
  // A tracker already on the shared object is kept. This runs only once the table is built, so a
  // failed create leaves the shared object without a new one.
  if (!shared->heartbeat_tracker()) shared->set_heartbeat_tracker(std::make_shared<HeartbeatTracker>());
  // make_shared needs a public constructor; the private Token keeps other code from calling it.
  return std::make_shared<MgmtState>(Token{}, std::move(shared), std::move(*table), std::move(options));
}

// Of the options, only the permits, hasher and clock live on; env and data_dir have served their
// purpose once the table exists.
MgmtState::MgmtState(Token, std::shared_ptr<bootstrap::DaemonShared> shared, auth_login::LoginTable table,
                     MgmtOptions options)
    : shared_(std::move(shared)),
      login_table_(std::make_shared<const auth_login::LoginTable>(std::move(table))),
      argon2_gate_(std::make_shared<AsyncSemaphore>(options.argon2_permits)),
      hasher_(std::move(options.hasher)),
      clock_(std::move(options.clock)) {}

std::uint64_t MgmtState::publish_event(MgmtEvent event) {
  std::lock_guard lock(backlog_mutex_);
  return publish_locked(std::move(event));
}

// The caller must hold backlog_mutex_. The mutex is not recursive, so code already under it calls
// this and not publish_event.
std::uint64_t MgmtState::publish_locked(MgmtEvent event) {
  // fetch_add returns the old value, so the first event gets 1 and 0 stays free to mean "no event
  // yet".
  const std::uint64_t seq = event_seq_.fetch_add(1) + 1;
  // Dropping before appending caps the backlog at 256: when it holds 1 to 256, event 257 pushes
  // out 1 and leaves 2 to 257.
  if (backlog_.size() >= kEventBacklog) backlog_.pop_front();
  // The backlog takes a copy because the next line moves the event into the feed.
  backlog_.emplace_back(event, seq);
  event_tx_.send(SequencedEvent(std::move(event), seq));
  return seq;
}

std::vector<SequencedEvent> MgmtState::events_since(std::uint64_t seq) const {
  std::vector<SequencedEvent> out;
  std::lock_guard lock(backlog_mutex_);
  for (const auto& entry : backlog_) {
    // Strictly greater, as the subscriber already has seq itself. A seq older than the backlog
    // yields all that is kept, one at or past the newest yields nothing.
    if (entry.second > seq) out.push_back(entry);
  }
  return out;
}

std::vector<SequencedEvent> MgmtState::publish_current_state() {
  const auto lifecycle = shared_->lifecycle();
  std::lock_guard lock(backlog_mutex_);
  return publish_current_state_locked(lifecycle);
}

std::vector<SequencedEvent> MgmtState::publish_current_state_locked(bootstrap::LifecycleState lifecycle) {
  const auto handle = shared_->config_handle();
  // Without a configuration handle the version is reported as 0.
  const std::uint64_t version = handle ? handle->config_version() : 0;
  std::vector<SequencedEvent> out;
  // The lifecycle state is published first and so gets the lower seq: on a fresh feed it is 1 and
  // the configuration version 2.
  out.emplace_back(LifecycleChanged{lifecycle}, publish_locked(LifecycleChanged{lifecycle}));
  out.emplace_back(ConfigReloaded{version}, publish_locked(ConfigReloaded{version}));
  return out;
}

std::vector<SequencedEvent> MgmtState::replay_since(std::uint64_t seq) {
  const auto lifecycle = shared_->lifecycle();
  std::lock_guard lock(backlog_mutex_);
  // A non-zero seq with nothing kept gets an empty list, and nothing is published for it.
  if (backlog_.empty()) return seq == 0 ? publish_current_state_locked(lifecycle) : std::vector<SequencedEvent>{};
  // The state moves on with seq "0" frames, which are never kept: a state kept while the daemon
  // started would otherwise be the last word of every later replay.
  const auto kept = std::find_if(backlog_.rbegin(), backlog_.rend(), [](const SequencedEvent& entry) {
    return std::holds_alternative<LifecycleChanged>(entry.first);
  });
  // Only the newest kept lifecycle event is compared; if none is kept, nothing is added.
  if (kept != backlog_.rend() && std::get<LifecycleChanged>(kept->first).state != lifecycle) {
    // Must come before the copy loop, which then picks it up. With 1 and 2 kept and a changed
    // state, replay_since(2) publishes 3 and returns just that.
    publish_locked(LifecycleChanged{lifecycle});
  }
  std::vector<SequencedEvent> out;
  for (const auto& entry : backlog_) {
    if (entry.second > seq) out.push_back(entry);
  }
  return out;
}

std::shared_ptr<MgmtState> with_config_path(std::shared_ptr<MgmtState> state, std::filesystem::path path) {
  // The parameter itself counts as one handle, so the caller has to move its pointer in; a copy
  // makes the count 2, and the state comes back unchanged with a warning.
  if (state.use_count() != 1) {
    BRENVO_LOG_WARN(kTarget, "with_config_path must be called before cloning/sharing; write path not bound");
    return state;
  }
  state->config_path_ = std::move(path);
  return state;
}

std::shared_ptr<MgmtState> with_management_listener(std::shared_ptr<MgmtState> state,
                                                    boost::asio::ip::tcp::endpoint listener) {
  if (state.use_count() != 1) {
    BRENVO_LOG_WARN(kTarget, "with_management_listener must be called before cloning/sharing");
    return state;
  }
  // Appends, so one call per bound endpoint adds up, while the other builder steps replace their
  // value.
  state->management_listeners_.push_back(std::move(listener));
  return state;
}

std::shared_ptr<MgmtState> with_control_api(std::shared_ptr<MgmtState> state,
                                            std::shared_ptr<ctrl::ControlPlane> control) {
  if (state.use_count() != 1) {
    BRENVO_LOG_WARN(kTarget, "with_control_api must be called before cloning/sharing");
    return state;
  }
  state->control_api_ = std::move(control);
  return state;
}

std::shared_ptr<MgmtState> with_control_schedule_api(std::shared_ptr<MgmtState> state, ControlScheduleHandle handle) {
  if (state.use_count() != 1) {
    BRENVO_LOG_WARN(kTarget, "with_control_schedule_api must be called before cloning/sharing");
    return state;
  }
  // Until this step runs the optional is empty, which is how readers of control_schedule_api() can
  // tell that no store is attached.
  state->control_schedule_api_ = std::move(handle);
  return state;
}

std::shared_ptr<MgmtState> with_control_data_trigger_api(std::shared_ptr<MgmtState> state,
                                                         ControlDataTriggerHandle handle) {
  if (state.use_count() != 1) {
    BRENVO_LOG_WARN(kTarget, "with_control_data_trigger_api must be called before cloning/sharing");
    return state;
  }
  state->control_data_trigger_api_ = std::move(handle);
  return state;
}

std::shared_ptr<MgmtState> with_control_mqtt_api(std::shared_ptr<MgmtState> state, ControlMqttHandle handle) {
  if (state.use_count() != 1) {
    BRENVO_LOG_WARN(kTarget, "with_control_mqtt_api must be called before cloning/sharing");
    return state;
  }
  state->control_mqtt_api_ = std::move(handle);
  return state;
}

}  // namespace brenvo::mgmt
