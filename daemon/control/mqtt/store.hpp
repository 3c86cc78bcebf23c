// The MQTT control subscriber's settings store: the key/value table control_mqtt_config in
// brenvo.db (or memory when the database cannot be prepared), the change watch that makes the
// subscriber reconnect, its status flags and the observations of the messages it decided about.
//
// Every operation is synchronous and takes the store mutex; callers on the asynchronous runtime
// run them on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/common/async/watch.hpp"
#include "daemon/common/error.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/control/mqtt/config.hpp"

namespace brenvo::control_mqtt {

inline constexpr std::size_t kRecentInbound = 3;

struct ControlMqttInboundEvent {
  std::string topic;
  std::string status;
  std::string at_ns;  // decimal nanoseconds since the Unix epoch
  bool operator==(const ControlMqttInboundEvent&) const = default;
};

struct ControlMqttStatus {
  bool running = false;
  bool connected = false;
  bool idle = true;
  // Why the subscriber idles although enabled (empty otherwise).
  std::string idle_reason;
  std::uint64_t generation = 0;
  std::string backend;
  ControlMqttConfig config;
  std::string last_message_at_ns;
  std::string last_inbound_status;
  std::string last_inbound_detail;
  std::vector<ControlMqttInboundEvent> recent;
};

// Whether the stored text of the `enabled` key switches the subscriber on ("1", "on", "yes",
// "true", trimmed).
bool decode_enabled(std::string_view stored);

class ControlMqttStore {
  struct Token {};

public:
  // Prepares `path` (parent directories, file, busy timeout, table); on any failure logs a WARN
  // and keeps everything in memory. Never fails.
  static std::shared_ptr<ControlMqttStore> open(const std::filesystem::path& path);

  ControlMqttStore(Token, std::filesystem::path path, std::optional<sqlite::Connection> conn);
  ControlMqttStore(const ControlMqttStore&) = delete;
  ControlMqttStore& operator=(const ControlMqttStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // "sqlite" or "in-memory".
  std::string_view backend_label() const;

  // A stored value; a missing key or a failed read gives nothing.
  std::optional<std::string> get_key(std::string_view key) const;
  // All pairs in one transaction, or none.
  Result<void> upsert_keys(const std::vector<std::pair<std::string, std::string>>& pairs);

  // The defaults overlaid with the stored keys.
  ControlMqttConfig load_config() const;
  // Work that commits with a save or not at all (its audit record), run on the save's connection
  // inside its write transaction.
  using WithinSave = std::function<Result<void>(sqlite::Connection&)>;

  // Writes the eight keys at once, advances the generation and reports it on the watch. `within`,
  // when given, runs in the same transaction; its failure leaves nothing saved. In memory there
  // is no transaction: `within` is not run (the caller records the change its own way).
  Result<std::uint64_t> save_config(const ControlMqttConfig& config, const WithinSave& within = {});

  // Stores the observation (detail shortened) and appends it to the ring of recent messages.
  void record_inbound(std::string_view topic, std::string_view status, std::string_view detail,
                      std::uint64_t at_ns);
  std::vector<ControlMqttInboundEvent> recent_inbound() const;

  ControlMqttStatus status() const;

  // A receiver for which the generation current now counts as seen.
  async::WatchReceiver<std::uint64_t> subscribe_config() const { return config_watch_.subscribe(); }
  std::uint64_t generation() const { return generation_.load(); }

  // The subscriber's state, written by it alone and read without a lock.
  std::atomic<bool> running{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> idle{true};
  void set_idle_reason(std::string reason);
  std::string idle_reason() const;

private:
  Result<void> upsert_locked(const std::vector<std::pair<std::string, std::string>>& pairs,
                             const WithinSave& within = {});

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  mutable std::optional<sqlite::Connection> conn_;  // none: the memory map serves
  std::map<std::string, std::string, std::less<>> memory_;
  std::atomic<std::uint64_t> generation_{0};
  async::Watch<std::uint64_t> config_watch_{0};
  mutable std::mutex recent_mutex_;
  std::deque<ControlMqttInboundEvent> recent_;
  std::string idle_reason_;  // under recent_mutex_
};

// The process-wide store: the path registered by the start-up before first use, else brenvo.db
// in the data directory. Registration is refused (false) once a path is registered or the store
// exists.
bool register_store_path(std::filesystem::path path);
std::shared_ptr<ControlMqttStore> process_store();

}  // namespace brenvo::control_mqtt
