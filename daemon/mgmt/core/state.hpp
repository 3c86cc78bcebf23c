// The management server's one shared state: the daemon's shared object, the login table and token
// key, the control handles, the configuration path, and the sequence-numbered event feed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/bootstrap/shared.hpp"
#include "daemon/common/async/broadcast.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/mgmt/core/auth_jwt.hpp"
#include "daemon/mgmt/core/auth_login.hpp"
#include "daemon/mgmt/core/login_throttle.hpp"
#include "daemon/mgmt/core/refusal_bursts.hpp"
#include "daemon/mgmt/core/section_check.hpp"
#include "daemon/mgmt/core/semaphore.hpp"

namespace brenvo::control_schedule {
class ControlScheduleStore;
}
namespace brenvo::control_data_trigger {
class ControlDataTriggerStore;
}
namespace brenvo::control_mqtt {
class ControlMqttStore;
}

namespace brenvo::mgmt {

// What the control routes of schedules, data triggers and control MQTT reach: their store and the
// daemon's shared state.
template <class Store>
struct ControlStoreHandle {
  std::shared_ptr<Store> store;
  std::shared_ptr<bootstrap::DaemonShared> shared;
};
using ControlScheduleHandle = ControlStoreHandle<control_schedule::ControlScheduleStore>;
using ControlDataTriggerHandle = ControlStoreHandle<control_data_trigger::ControlDataTriggerStore>;
using ControlMqttHandle = ControlStoreHandle<control_mqtt::ControlMqttStore>;

struct ConfigReloaded {
  std::uint64_t version = 0;
  bool operator==(const ConfigReloaded&) const = default;
};
struct LifecycleChanged {
  bootstrap::LifecycleState state = bootstrap::LifecycleState::starting;
  bool operator==(const LifecycleChanged&) const = default;
};
struct DeviceChanged {
  std::string device_id;
  bool operator==(const DeviceChanged&) const = default;
};
using MgmtEvent = std::variant<ConfigReloaded, LifecycleChanged, DeviceChanged>;
using SequencedEvent = std::pair<MgmtEvent, std::uint64_t>;

// "config_reloaded", "lifecycle_changed", "device_changed".
std::string_view event_kind(const MgmtEvent& event);
// Compact JSON without the sequence number.
std::string event_json(const MgmtEvent& event);
std::string event_json_with_seq(const MgmtEvent& event, std::uint64_t seq);
// One Server-Sent Event: "event: {kind}\ndata: {json}\n\n".
std::string sse_event(const MgmtEvent& event, std::uint64_t seq);

inline constexpr std::size_t kEventBacklog = 256;
inline constexpr std::size_t kEventChannel = 64;

struct MgmtOptions {
  auth_login::EnvLookup env;
  // Where jwt.key lives.
  std::filesystem::path data_dir;
  std::size_t argon2_permits = default_argon2_permits();
  auth_login::PasswordHasher hasher;  // default: auth_login::hash_password_argon2id
  // What token times are checked against, by requests and by the streams they open alike.
  std::shared_ptr<const clock::Clock> clock = clock::system_clock();
};

// What a route folder derives from one configuration snapshot and keeps for the next reader of
// the same snapshot (the device index); the state holds it without knowing its type.
struct SnapshotIndex {
  virtual ~SnapshotIndex() = default;
};
enum class OpsAction : std::uint8_t;
class MgmtState;

// What a configuration write runs under the write lock before it stores the new configuration (the
// pre-write backup); it never stops the write.
using BeforeConfigWrite = boost::asio::awaitable<void> (*)(std::shared_ptr<MgmtState>, OpsAction);
// What a configuration write starts before its checks, without waiting for it, so that the work
// before it stores the new configuration finds it done (the flush of the backup made ahead).
using AheadOfConfigWrite = void (*)(const MgmtState&);

class MgmtState {
  struct Token {};

public:
  // Builds the login table (which may hash the development administrator's password and read or
  // create the key file): run it off the io threads. Fails only when no key can be made at all.
  static Result<std::shared_ptr<MgmtState>> create(std::shared_ptr<bootstrap::DaemonShared> shared,
                                                   const config::GatewayConfig& config,
                                                   MgmtOptions options);
  MgmtState(Token, std::shared_ptr<bootstrap::DaemonShared> shared, auth_login::LoginTable table,
            MgmtOptions options);

  const std::shared_ptr<bootstrap::DaemonShared>& shared() const { return shared_; }
  const auth_login::LoginTable& login_table() const { return *login_table_; }
  const auth_jwt::Key& jwt_key() const { return login_table_->signing_key; }
  std::uint64_t clock_leeway_secs() const { return 60; }
  const clock::Clock& clock() const { return *clock_; }
  // Tokens already verified against `jwt_key()`.
  auth_jwt::VerifiedTokens& verified_tokens() const { return verified_tokens_; }
  AsyncSemaphore& argon2_gate() const { return *argon2_gate_; }
  LoginThrottle& login_throttle() const { return login_throttle_; }
  // Refusals of permission (and of a closed bootstrap) by actor and route, and logins without
  // credentials to check by address: each recorded once a minute with the count of the others.
  RefusalBursts& refused_writes() const { return refused_writes_; }
  RefusalBursts& unchecked_logins() const { return unchecked_logins_; }
  const auth_login::PasswordHasher& hasher() const { return hasher_; }

  // The device index built for the newest configuration snapshot a view has read, if any.
  std::shared_ptr<const SnapshotIndex> cached_device_index() const {
    std::lock_guard lock(device_index_mutex_);
    return device_index_;
  }
  void cache_device_index(std::shared_ptr<const SnapshotIndex> index) const {
    std::lock_guard lock(device_index_mutex_);
    device_index_ = std::move(index);
  }

  std::optional<std::filesystem::path> config_path() const { return config_path_; }
  const std::shared_ptr<ctrl::ControlPlane>& control_api() const { return control_api_; }
  const std::optional<ControlScheduleHandle>& control_schedule_api() const { return control_schedule_api_; }
  const std::optional<ControlDataTriggerHandle>& control_data_trigger_api() const { return control_data_trigger_api_; }
  const std::optional<ControlMqttHandle>& control_mqtt_api() const { return control_mqtt_api_; }
  // Where the management API itself listens, as bound: a probe never targets it unless a
  // configured device lists it. Empty where nothing was bound (tests).
  const std::vector<boost::asio::ip::tcp::endpoint>& management_listeners() const { return management_listeners_; }
  // Set once when the routes are wired, before the first request; none in a state without routes.
  BeforeConfigWrite before_config_write() const { return before_config_write_.load(); }
  void set_before_config_write(BeforeConfigWrite hook) { before_config_write_.store(hook); }
  AheadOfConfigWrite ahead_of_config_write() const { return ahead_of_config_write_.load(); }
  void set_ahead_of_config_write(AheadOfConfigWrite hook) { ahead_of_config_write_.store(hook); }
  // The sections' validators every commit runs; set with the routes, none without them.
  SectionCheck section_check() const { return section_check_.load(); }
  void set_section_check(SectionCheck hook) { section_check_.store(hook); }

  // ---- Event feed ----
  // The newest seq issued in this run; 0 before the first event.
  std::uint64_t last_event_seq() const { return event_seq_.load(); }
  // Gives the event the next seq and puts it in the backlog and on the feed under one lock, so
  // that backlog and feed hold events in seq order and a subscriber that takes the backlog and
  // then the feed never misses one. Returns the seq.
  std::uint64_t publish_event(MgmtEvent event);
  std::vector<SequencedEvent> events_since(std::uint64_t seq) const;
  std::vector<SequencedEvent> publish_current_state();
  // What a subscriber resuming after `seq` (0: none) is sent first: the kept events after it, and
  // never a lifecycle state the daemon has left. Without any kept event, a fresh subscriber gets
  // the current lifecycle state and configuration version; when the newest kept lifecycle state is
  // not the present one, the present one is kept first. Either way the new events reach every
  // connected subscriber too.
  std::vector<SequencedEvent> replay_since(std::uint64_t seq);
  async::BroadcastReceiver<SequencedEvent> subscribe() const { return event_tx_.subscribe(); }

private:
  friend std::shared_ptr<MgmtState> with_config_path(std::shared_ptr<MgmtState>, std::filesystem::path);
  friend std::shared_ptr<MgmtState> with_control_api(std::shared_ptr<MgmtState>,
                                                     std::shared_ptr<ctrl::ControlPlane>);
  friend std::shared_ptr<MgmtState> with_control_schedule_api(std::shared_ptr<MgmtState>, ControlScheduleHandle);
  friend std::shared_ptr<MgmtState> with_control_data_trigger_api(std::shared_ptr<MgmtState>, ControlDataTriggerHandle);
  friend std::shared_ptr<MgmtState> with_control_mqtt_api(std::shared_ptr<MgmtState>, ControlMqttHandle);
  friend std::shared_ptr<MgmtState> with_management_listener(std::shared_ptr<MgmtState>,
                                                             boost::asio::ip::tcp::endpoint);

  std::shared_ptr<bootstrap::DaemonShared> shared_;
  std::shared_ptr<const auth_login::LoginTable> login_table_;
  mutable auth_jwt::VerifiedTokens verified_tokens_;
  mutable LoginThrottle login_throttle_;
  mutable RefusalBursts refused_writes_;
  mutable RefusalBursts unchecked_logins_;
  mutable std::mutex device_index_mutex_;
  mutable std::shared_ptr<const SnapshotIndex> device_index_;
  std::shared_ptr<AsyncSemaphore> argon2_gate_;
  auth_login::PasswordHasher hasher_;
  std::shared_ptr<const clock::Clock> clock_;
  std::optional<std::filesystem::path> config_path_;
  std::shared_ptr<ctrl::ControlPlane> control_api_;
  std::optional<ControlScheduleHandle> control_schedule_api_;
  std::optional<ControlDataTriggerHandle> control_data_trigger_api_;
  std::optional<ControlMqttHandle> control_mqtt_api_;
  std::vector<boost::asio::ip::tcp::endpoint> management_listeners_;
  std::atomic<BeforeConfigWrite> before_config_write_{nullptr};
  std::atomic<AheadOfConfigWrite> ahead_of_config_write_{nullptr};
  std::atomic<SectionCheck> section_check_{nullptr};
  async::Broadcast<SequencedEvent> event_tx_{kEventChannel};
  std::uint64_t publish_locked(MgmtEvent event);
  std::vector<SequencedEvent> publish_current_state_locked(bootstrap::LifecycleState lifecycle);
  mutable std::mutex backlog_mutex_;
  std::deque<SequencedEvent> backlog_;
  std::atomic<std::uint64_t> event_seq_{0};
};

// Builder steps: they change the state only while the caller holds its only handle.
std::shared_ptr<MgmtState> with_config_path(std::shared_ptr<MgmtState> state, std::filesystem::path path);
std::shared_ptr<MgmtState> with_control_api(std::shared_ptr<MgmtState> state,
                                            std::shared_ptr<ctrl::ControlPlane> control);
std::shared_ptr<MgmtState> with_control_schedule_api(std::shared_ptr<MgmtState> state, ControlScheduleHandle handle);
std::shared_ptr<MgmtState> with_control_data_trigger_api(std::shared_ptr<MgmtState> state,
                                                         ControlDataTriggerHandle handle);
std::shared_ptr<MgmtState> with_control_mqtt_api(std::shared_ptr<MgmtState> state, ControlMqttHandle handle);
std::shared_ptr<MgmtState> with_management_listener(std::shared_ptr<MgmtState> state,
                                                    boost::asio::ip::tcp::endpoint listener);

}  // namespace brenvo::mgmt
