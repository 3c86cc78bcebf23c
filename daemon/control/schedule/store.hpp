// Control schedules: the table control_schedule in brenvo.db (or memory when the database cannot
// be prepared), its records and API views, and the process-wide store.
//
// Every operation is synchronous and holds the store mutex for its SQL work; callers on the
// asynchronous runtime run them on the blocking pool. Writes wait for the other writers of
// brenvo.db as the control ledger does (write lock taken up front, a busy wait of seconds).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/common/error.hpp"
#include "daemon/common/sqlite/sqlite.hpp"

namespace brenvo::control_schedule {

struct ControlSchedule {
  std::string id;
  std::string name;
  bool enabled = true;
  std::string device_id;
  std::optional<std::string> point_id;
  std::string address;
  std::string op;
  std::string value;  // compact JSON text
  std::uint64_t every_seconds = 0;
  std::uint64_t next_run_at_ns = 0;
  std::optional<std::uint64_t> last_run_at_ns;
  std::optional<std::string> last_outcome;
  std::optional<std::string> last_detail;
  std::uint64_t created_at_ns = 0;
  std::uint64_t updated_at_ns = 0;

  bool operator==(const ControlSchedule&) const = default;

  // Never fails: unreadable columns take their fallbacks.
  static ControlSchedule from_row(const sqlite::Statement& row);
  // The API view, members in the order the handlers write them; times as decimal text.
  nlohmann::ordered_json to_view() const;
};

// The body of a create or change request; validated by the handlers, taken as it is here.
struct ControlScheduleConfig {
  std::string name;
  std::string device_id;
  std::optional<std::string> point_id;
  std::string address;
  std::string op;
  nlohmann::json value;
  std::uint64_t every_seconds = 0;
  // Absent: a new schedule runs, and a changed one runs again (a change is the whole schedule).
  std::optional<bool> enabled;
};

// "sch-{now_ns as 16 hex digits}-{counter as at least 8 hex digits}".
std::string schedule_id(std::uint64_t now_ns, std::uint64_t counter);
// now + every_seconds × 10^9, saturating.
std::uint64_t next_run_after(std::uint64_t from_ns, std::uint64_t every_seconds);

// The dispatcher's passes are 30 s apart.
inline constexpr std::uint64_t kPassIntervalNs = 30'000'000'000ull;

// When a run planned every_seconds after `from_ns` comes: at the first pass at or after that time,
// passes falling every kPassIntervalNs from `next_pass_ns` (0: not known, the time itself).
// Saturating.
std::uint64_t plan_run(std::uint64_t from_ns, std::uint64_t every_seconds, std::uint64_t next_pass_ns);

class ControlScheduleStore {
  struct Token {};

public:
  // Prepares `path` (parent directories, file, busy timeout, table); on any failure logs a WARN
  // and keeps schedules in memory. Never fails.
  static std::shared_ptr<ControlScheduleStore> open(const std::filesystem::path& path);

  ControlScheduleStore(Token, std::filesystem::path path, std::optional<sqlite::Connection> conn);
  ControlScheduleStore(const ControlScheduleStore&) = delete;
  ControlScheduleStore& operator=(const ControlScheduleStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // "sqlite" or "in-memory".
  std::string_view backend_label() const;

  // Oldest first; a failed read is logged and gives the empty list.
  std::vector<ControlSchedule> list() const;
  std::optional<ControlSchedule> get(std::string_view id) const;
  // The new schedule as stored, read back in the transaction that wrote it.
  Result<ControlSchedule> insert(const ControlScheduleConfig& config, std::uint64_t now_ns);
  // A change switches the schedule on unless it says otherwise; the next run is kept only while it
  // stays on with the same period. The schedule as stored after the change, read back in its
  // transaction; none for an unknown id.
  Result<std::optional<ControlSchedule>> update(std::string_view id, const ControlScheduleConfig& config,
                                                std::uint64_t now_ns);
  // Switches the schedule on or off. Switched on from off, its next run is planned from now, so a
  // run missed while it was off is not made up. The schedule as stored; none for an unknown id.
  Result<std::optional<ControlSchedule>> set_enabled(std::string_view id, bool enabled, std::uint64_t now_ns);
  // Whether a schedule of that id was there.
  Result<bool> remove(std::string_view id);
  // Records one run; a failure is logged.
  void set_runtime(std::string_view id, std::optional<std::uint64_t> last_run_at_ns, std::string_view outcome,
                   std::string_view detail, std::uint64_t next_run_at_ns);

  // When the dispatcher's next pass comes (0: none yet): the runs planned by insert and update
  // fall on its passes.
  void note_next_pass(std::uint64_t at_ns) { next_pass_ns_.store(at_ns, std::memory_order_relaxed); }
  std::uint64_t next_pass() const { return next_pass_ns_.load(std::memory_order_relaxed); }

  // The schedules of these devices, removed from the store's own backend; oldest first.
  Result<std::vector<ControlSchedule>> remove_of_devices(const std::vector<std::string>& device_ids);
  // The same in a transaction of the caller's on brenvo.db (none when it has no schedule table),
  // so that they go in the commit that removes their devices.
  static Result<std::vector<ControlSchedule>> remove_of_devices_within(sqlite::Connection& conn,
                                                                       const std::vector<std::string>& device_ids);

  // Schedules a rollback puts back, whole, in a transaction of the caller's on brenvo.db (the table
  // made where it has none yet; one of their ids already there fails it), so that they come back
  // in the commit that brings their devices back.
  static Result<void> restore_within(sqlite::Connection& conn, const std::vector<ControlSchedule>& restored);
  // After a commit that removed the schedules of `device_ids` and put `restored` back: the store's
  // own backend follows (one kept in memory or in another file does it now), never removing one
  // that was put back. What it removed itself.
  Result<std::vector<ControlSchedule>> follow_restore(const std::vector<std::string>& device_ids,
                                                      const std::vector<ControlSchedule>& restored);

private:
  std::vector<ControlSchedule> read_all_locked() const;
  std::optional<ControlSchedule> get_locked(std::string_view id) const;

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  mutable std::optional<sqlite::Connection> conn_;  // none: the memory list serves
  std::vector<ControlSchedule> memory_;
  std::atomic<std::uint64_t> id_counter_{0};
  std::atomic<std::uint64_t> next_pass_ns_{0};
};

// The process-wide store: the path registered by the start-up before first use, else brenvo.db
// in the data directory. Registration is refused (false) once a path is registered or the store
// exists.
bool register_store_path(std::filesystem::path path);
std::shared_ptr<ControlScheduleStore> process_store();

}  // namespace brenvo::control_schedule
