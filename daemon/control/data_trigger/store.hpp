// Data triggers: stored rules that write one fixed value to a device whenever a new sample of a
// watched point arrives, at most once per cooldown. The store keeps them in brenvo.db (or in
// memory when the database cannot be prepared) and answers, for every sample, which are due.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/common/error.hpp"
#include "daemon/common/sqlite/sqlite.hpp"

namespace brenvo::control_data_trigger {

inline constexpr std::uint64_t kDefaultCooldownMs = 1000;

// One stored trigger; `value` is the compact JSON text of the value to write.
struct ControlDataTrigger {
  std::string id;
  std::string name;
  bool enabled = true;
  std::string device_id;
  std::string point_id;
  std::string op;
  std::string address;
  std::string value;
  std::uint64_t cooldown_ms = kDefaultCooldownMs;
  std::int64_t created_at_ns = 0;
  std::int64_t updated_at_ns = 0;
  // What its last firing since the start came to: "ok", or the wire name of the control error that
  // refused it, with the detail. Kept in memory only, as the firing times are; none before one.
  std::optional<std::string> last_outcome = std::nullopt;
  std::optional<std::string> last_detail = std::nullopt;

  // Never fails: a column of another type reads as its default (texts empty, enabled true,
  // cooldown 1000, times 0). Columns in table order.
  static ControlDataTrigger from_row(const sqlite::Statement& row);

  bool operator==(const ControlDataTrigger&) const = default;
};

// The API's form: `value` parsed (null when the stored text is not JSON), times as decimal texts.
struct ControlDataTriggerView {
  std::string id;
  std::string name;
  bool enabled = true;
  std::string device_id;
  std::string point_id;
  std::string op;
  std::string address;
  nlohmann::json value;
  std::uint64_t cooldown_ms = kDefaultCooldownMs;
  std::string created_at_ns;
  std::string updated_at_ns;
  std::optional<std::string> last_outcome = std::nullopt;
  std::optional<std::string> last_detail = std::nullopt;
};

ControlDataTriggerView to_view(const ControlDataTrigger& trigger);
// Members in declaration order.
nlohmann::ordered_json to_json(const ControlDataTriggerView& view);

// The body of a create or change request, taken as given (the handlers validate it).
struct ControlDataTriggerConfig {
  std::string name;
  std::string device_id;
  std::string point_id;
  std::string op;
  std::string address;
  nlohmann::json value;
  std::uint64_t cooldown_ms = kDefaultCooldownMs;
};

inline constexpr std::string_view kCreateTableSql =
    "CREATE TABLE IF NOT EXISTS control_data_trigger (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  name TEXT NOT NULL,\n"
    "  enabled INTEGER NOT NULL DEFAULT 1,\n"
    "  device_id TEXT NOT NULL,\n"
    "  point_id TEXT NOT NULL,\n"
    "  op TEXT NOT NULL,\n"
    "  address TEXT NOT NULL,\n"
    "  value TEXT NOT NULL,\n"
    "  cooldown_ms INTEGER NOT NULL DEFAULT 1000,\n"
    "  created_at_ns INTEGER NOT NULL,\n"
    "  updated_at_ns INTEGER NOT NULL\n"
    ")";

// Every operation is synchronous and never fails its caller. All but due_triggers touch SQLite:
// callers on io threads go through the blocking pool. due_triggers, called for every sample,
// reads only the in-memory list that every change through the store refreshes.
class ControlDataTriggerStore {
  struct Token {};

public:
  // Opens the database (creating its directory and the table); on failure logs WARN
  // "control_data_trigger: falling back to in-memory store" and keeps the triggers in memory.
  static std::shared_ptr<ControlDataTriggerStore> open(const std::filesystem::path& path);
  static std::shared_ptr<ControlDataTriggerStore> open_in_memory();

  ControlDataTriggerStore(Token, std::filesystem::path path, std::optional<sqlite::Connection> conn);
  ControlDataTriggerStore(const ControlDataTriggerStore&) = delete;
  ControlDataTriggerStore& operator=(const ControlDataTriggerStore&) = delete;

  // The database path, ":memory:" in memory.
  const std::string& path() const { return path_; }
  // "sqlite" or "in-memory".
  std::string_view backend() const { return conn_ ? "sqlite" : "in-memory"; }

  // Oldest first.
  std::vector<ControlDataTrigger> list();
  std::optional<ControlDataTrigger> get(std::string_view id);
  // The new id "cdt-{now_ns}-{hex}", or empty when the insert failed.
  std::string insert(const ControlDataTriggerConfig& config, std::int64_t now_ns, bool enabled = true);
  // Replaces the fields and the enabled flag (a change re-enables unless told otherwise); false
  // when no such trigger (or on failure).
  bool update(std::string_view id, const ControlDataTriggerConfig& config, std::int64_t now_ns, bool enabled = true);
  bool set_enabled(std::string_view id, bool enabled);
  // Removes the trigger and forgets when it last fired.
  bool remove(std::string_view id);
  // Reads the stored triggers again (after a change made outside this store).
  void reload_cache();

  // The triggers of these devices, removed from the store's own backend with their firing times
  // and outcomes; oldest first.
  std::vector<ControlDataTrigger> remove_of_devices(const std::vector<std::string>& device_ids);
  // The same in a transaction of the caller's on brenvo.db (none when it has no trigger table), so
  // that they go in the commit that removes their devices; remove_of_devices after the commit then
  // lets the store follow.
  static Result<std::vector<ControlDataTrigger>> remove_of_devices_within(sqlite::Connection& conn,
                                                                          const std::vector<std::string>& device_ids);

  // Triggers a rollback puts back, whole, in a transaction of the caller's on brenvo.db (the table
  // made where it has none yet; one of their ids already there fails it), so that they come back
  // in the commit that brings their devices back.
  static Result<void> restore_within(sqlite::Connection& conn, const std::vector<ControlDataTrigger>& restored);
  // After a commit that removed the triggers of `device_ids` and put `restored` back: the store's
  // own backend follows (one kept in memory or in another file does it now), never removing one
  // that was put back; the firing state of those gone is forgotten. What it removed itself.
  std::vector<ControlDataTrigger> follow_restore(const std::vector<std::string>& device_ids,
                                                 const std::vector<ControlDataTrigger>& restored);

  // Records what the trigger's firing at fired_at_ns came to; true when it differs from the last
  // one noted (the first included), so that a failure repeated at every firing is told once.
  // Firings overlap (a write still under way when the next reading fires it again): one that ends
  // after a later firing's outcome was noted is told where it differs, but never replaces it.
  bool note_outcome(std::string_view id, std::int64_t fired_at_ns, std::string outcome, std::string detail);

  // The enabled triggers of this sample's point whose cooldown has passed, oldest first; each is
  // recorded as fired at now_ns before it is returned.
  std::vector<ControlDataTrigger> due_triggers(std::string_view device_id, std::string_view point_id,
                                               std::int64_t now_ns);
  bool has_enabled() const { return has_enabled_.load(std::memory_order_acquire); }

private:
  struct Index;
  std::vector<ControlDataTrigger> load_all_locked();
  void refresh_locked();
  // The firing times and outcomes of triggers no longer stored go, and the index is read again.
  void forget_gone_locked();
  void with_outcome(ControlDataTrigger& trigger);
  std::shared_ptr<const Index> index() const;

  const std::string path_;
  std::mutex mutex_;                        // the backend
  std::optional<sqlite::Connection> conn_;  // none: `memory_` serves
  std::vector<ControlDataTrigger> memory_;

  // The enabled triggers by watched point, rebuilt under `mutex_` after every change.
  mutable std::mutex index_mutex_;
  std::shared_ptr<const Index> index_;
  std::atomic<bool> has_enabled_{false};

  std::mutex fired_mutex_;
  std::unordered_map<std::string, std::int64_t> last_fired_;
  struct Outcome {
    std::int64_t fired_at_ns = 0;
    std::string outcome;
    std::string detail;
  };
  std::unordered_map<std::string, Outcome> outcomes_;  // guarded by fired_mutex_
};

// The process-wide store: the path registered by the start-up before first use, else brenvo.db
// in the data directory. Registration is refused (false) once a path is registered or the store
// exists.
bool register_store_path(std::filesystem::path path);
std::shared_ptr<ControlDataTriggerStore> process_store();

}  // namespace brenvo::control_data_trigger
