// The MQTT control subscriber's settings store over control_mqtt_config.
#include "daemon/control/mqtt/store.hpp"

#include <system_error>

#include <fmt/format.h>

#include "daemon/common/text/number.hpp"
#include "daemon/common/sqlite/open_store.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/process_store.hpp"
#include "daemon/control/mqtt/log_target.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::control_mqtt {

namespace fs = std::filesystem;

namespace {

// Settings and the last inbound observation share this table as key and text value, so a new
// setting needs no schema change.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS control_mqtt_config (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
constexpr std::string_view kSelectKey = "SELECT value FROM control_mqtt_config WHERE key = ?1";
// The conflict clause depends on key being the primary key: a second save of "topic" replaces its
// value, and rows for other keys stay as they are.
constexpr std::string_view kUpsertKey =
    "INSERT INTO control_mqtt_config (key, value) VALUES (?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

constexpr sqlite::StoreTexts kStoreTexts{
    .create_dir = "control mqtt store: create dir",
    .open = "control mqtt store open",
    .busy_timeout = "control mqtt store busy_timeout",
    .schema = "control mqtt store migrate",
};

// Shared with the offline queue's, the audit log's and the configuration's writers: a save waits
// for their lock as the control ledger does, rather than failing with "database is locked".
constexpr std::chrono::milliseconds kMqttStoreBusyTimeout{5000};

Result<sqlite::Connection> prepare_database(const fs::path& path) {
  return sqlite::open_store(path, kCreateTable, kStoreTexts, kMqttStoreBusyTimeout);
}

// The trimmed text, or the default when that is empty.
void overlay_text(std::string& field, const std::optional<std::string>& stored) {
  // A missing or blank row leaves the field untouched, so the default already in the config
  // stands.
  if (!stored) return;
  const std::string_view v = text::trim(*stored);
  if (!v.empty()) field = std::string(v);
}

}  // namespace

// The comparison is exact after trimming: " on " is true, while "True", an empty text or anything
// unknown is false. save_config itself writes "true" or "false".
bool decode_enabled(std::string_view stored) {
  const std::string_view v = text::trim(stored);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// A store is returned even when the database cannot be opened. The absent connection then sends
// every read and write to memory_, so callers need no separate error path.
std::shared_ptr<ControlMqttStore> ControlMqttStore::open(const fs::path& path) {
  auto conn = prepare_database(path);
  if (!conn) {
    BRENVO_LOG_WARN(kTarget)
        .field("error", conn.error())
        .field("path", path.string())
        .msg("control mqtt store: SQLite unavailable; falling back to in-memory config (settings will NOT "
             "survive a restart)");
    return std::make_shared<ControlMqttStore>(Token{}, path, std::nullopt);
  }
  return std::make_shared<ControlMqttStore>(Token{}, path, std::move(*conn));
}

ControlMqttStore::ControlMqttStore(Token, fs::path path, std::optional<sqlite::Connection> conn)
    : path_(std::move(path)), conn_(std::move(conn)) {}

// The label follows from whether a connection is held, the same test that get_key and
// upsert_locked use to choose where they work.
std::string_view ControlMqttStore::backend_label() const {
  std::lock_guard lock(mutex_);
  return conn_ ? "sqlite" : "in-memory";
}

// An empty optional stands for a missing key as well as for a failed prepare, bind or step, so
// load_config falls back to the default in each case.
std::optional<std::string> ControlMqttStore::get_key(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (!conn_) {
    const auto it = memory_.find(key);
    if (it == memory_.end()) return std::nullopt;
    return it->second;
  }
  auto stmt = conn_->cached(kSelectKey);
  if (!stmt) return std::nullopt;
  if (!(*stmt)->bind(1, key)) return std::nullopt;
  auto step = (*stmt)->step();
  if (!step || *step != sqlite::Step::Row) return std::nullopt;
  // The text is copied while the lock is still held, because SQLite's column text is valid only
  // until the statement is stepped, reset or finalized.
  return std::string((*stmt)->column_text(0));
}

Result<void> ControlMqttStore::upsert_keys(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::lock_guard lock(mutex_);
  return upsert_locked(pairs);
}

// The caller must already hold mutex_; this is what lets save_config and upsert_keys share the
// body without locking twice.
Result<void> ControlMqttStore::upsert_locked(const std::vector<std::pair<std::string, std::string>>& pairs,
                                             const WithinSave& within) {
  // In memory there is no transaction, and `within` is not called since it needs a connection.
  if (!conn_) {
    for (const auto& [key, value] : pairs) memory_[key] = value;
    return {};
  }
  // IMMEDIATE takes the write lock up front, where the busy timeout applies: a deferred
  // transaction that read first fails at once when another connection committed meanwhile.
  auto tx = sqlite::Transaction::begin(*conn_, sqlite::TxKind::Immediate);
  if (!tx) return fail(ErrorKind::StorageError, fmt::format("control mqtt store tx: {}", tx.error().message()));
  for (const auto& [key, value] : pairs) {
    // Returning here skips the commit below, so the pairs written before the failing one are not
    // committed on their own.
    if (auto written = conn_->execute(kUpsertKey, key, value); !written) {
      return fail(ErrorKind::StorageError,
                  fmt::format("control mqtt store upsert {}: {}", key, written.error().message()));
    }
  }
  // The hook runs inside the open transaction, after the pairs and before the commit, so its
  // writes on this connection are committed together with the settings, and its error keeps both
  // from being committed.
  if (within) {
    if (auto done = within(*conn_); !done) return std::unexpected(done.error());
  }
  if (auto committed = tx->commit(); !committed) {
    return fail(ErrorKind::StorageError, fmt::format("control mqtt store commit: {}", committed.error().message()));
  }
  return {};
}

// Starts from the defaults of ControlMqttConfig and replaces only what is stored. It takes no lock
// itself because get_key locks for each key.
ControlMqttConfig ControlMqttStore::load_config() const {
  ControlMqttConfig config;
  if (auto v = get_key("enabled")) config.enabled = decode_enabled(*v);
  overlay_text(config.broker_url, get_key("broker_url"));
  overlay_text(config.client_id, get_key("client_id"));
  overlay_text(config.topic, get_key("topic"));
  if (auto v = get_key("qos")) {
    const auto level = text::parse_int<std::uint8_t>(text::trim(*v));
    // Any stored level other than 0 becomes 1, so "2" reads as 1. Text that is not a number
    // fitting eight bits, such as "high" or "300", leaves the default.
    if (level) config.qos = *level == 0 ? 0 : 1;
  }
  // The three credentials are taken exactly as stored, without trimming, and a stored empty value
  // replaces the default as well.
  if (auto v = get_key("token")) config.token = std::move(*v);
  if (auto v = get_key("username")) config.username = std::move(*v);
  if (auto v = get_key("password")) config.password = std::move(*v);
  return config;
}

// Writes all eight settings at once, then announces them. `within` runs while mutex_ is held, so
// it must not call get_key, load_config or another method that takes that lock.
Result<std::uint64_t> ControlMqttStore::save_config(const ControlMqttConfig& config, const WithinSave& within) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"enabled", config.enabled ? "true" : "false"},
      {"broker_url", config.broker_url},
      {"client_id", config.client_id},
      {"topic", config.topic},
      {"qos", std::to_string(config.qos)},
      {"token", config.token},
      {"username", config.username},
      {"password", config.password},
  };
  {
    // The inner block releases the lock before watchers are told, so one that reads the settings
    // at once does not have to wait for this call.
    std::lock_guard lock(mutex_);
    if (auto written = upsert_locked(pairs, within); !written) return std::unexpected(written.error());
  }
  // The number grows only after the write succeeded, so whoever sees the new generation finds the
  // saved settings. fetch_add returns the old value: from 4 the counter goes to 5, and 5 is sent
  // and returned.
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  config_watch_.send(generation);
  BRENVO_LOG_INFO(kTarget)
      .field("generation", generation)
      .field("enabled", config.enabled)
      .msg("control mqtt: config saved (broker credentials stored in plaintext)");
  return generation;
}

// Keeps the latest observation in the key table and a short history in recent_. The three keys go
// through one upsert, so time, status and detail belong to the same message.
void ControlMqttStore::record_inbound(std::string_view topic, std::string_view status, std::string_view detail,
                                      std::uint64_t at_ns) {
  const std::string at = std::to_string(at_ns);
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"last_message_at_ns", at},
      {"last_inbound_status", std::string(status)},
      {"last_inbound_detail", sanitize_detail(detail)},
  };
  // A failed write is logged and not returned, and the event still enters the history below.
  if (auto written = upsert_keys(pairs); !written) {
    BRENVO_LOG_WARN(kTarget).field("error", written.error()).msg("control mqtt: failed to persist inbound observation");
  }
  // upsert_keys has released mutex_ by now, so the two locks are never held together here and
  // cannot be taken in conflicting orders.
  std::lock_guard lock(recent_mutex_);
  // New events go to the back and surplus ones leave from the front, so the list runs from oldest
  // to newest.
  recent_.push_back({std::string(topic), std::string(status), at});
  while (recent_.size() > kRecentInbound) recent_.pop_front();
}

std::vector<ControlMqttInboundEvent> ControlMqttStore::recent_inbound() const {
  std::lock_guard lock(recent_mutex_);
  return {recent_.begin(), recent_.end()};
}

// The reason is guarded by recent_mutex_ and not by mutex_, so setting it does not wait for a save
// in progress.
void ControlMqttStore::set_idle_reason(std::string reason) {
  std::lock_guard lock(recent_mutex_);
  idle_reason_ = std::move(reason);
}

std::string ControlMqttStore::idle_reason() const {
  std::lock_guard lock(recent_mutex_);
  return idle_reason_;
}

// Each getter takes its own lock, and holding one here would lock it twice. The parts are
// therefore read one after another, and a save in between can show in some of them only.
ControlMqttStatus ControlMqttStore::status() const {
  ControlMqttStatus s;
  s.running = running.load();
  s.connected = connected.load();
  s.idle = idle.load();
  s.idle_reason = idle_reason();
  s.generation = generation_.load();
  s.backend = std::string(backend_label());
  s.config = load_config();
  s.last_message_at_ns = get_key("last_message_at_ns").value_or("");
  s.last_inbound_status = get_key("last_inbound_status").value_or("");
  s.last_inbound_detail = get_key("last_inbound_detail").value_or("");
  s.recent = recent_inbound();
  return s;
}

// Registration and process_store go through the same slot instance, so the path given here is the
// one that slot works with.
bool register_store_path(fs::path path) {
  return config::ProcessStoreSlot<ControlMqttStore>::instance().register_path(std::move(path));
}

std::shared_ptr<ControlMqttStore> process_store() {
  return config::ProcessStoreSlot<ControlMqttStore>::instance().store();
}

}  // namespace brenvo::control_mqtt
