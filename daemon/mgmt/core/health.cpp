// The device heartbeat tracker and its store; opened once, lazily, and memory-only for the rest of
// the run when the database cannot be opened.
#include "daemon/mgmt/core/health.hpp"

#include <system_error>

#include <fmt/format.h>

#include "daemon/config/model.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::mgmt {

namespace {
// Records device beats in a map backed by an SQLite table and derives a status from their age.
// record_beat writes the store before the map; last_beat asks the map first and the store only for
// a device the map lacks. Both open the store on demand, and after a failed open the tracker goes
// on with the map alone. Separate mutexes guard the open flag, the store pointer and the map, and
// the store locks its own connection; open() takes the pointer's mutex while holding the flag's,
// so the reverse order must not be introduced.
constexpr std::string_view kHealthTarget = "daemon::mgmt::health";

DaemonError heartbeat_storage(std::string message) { return DaemonError(ErrorKind::StorageError, std::move(message)); }
}  // namespace

std::string_view beat_status_text(BeatStatus status) {
  switch (status) {
    case BeatStatus::online: return "online";
    case BeatStatus::stale: return "stale";
    // Leaves the switch, so a value outside the enumeration also reads as unknown.
    case BeatStatus::unknown: break;
  }
  return "unknown";
}

BeatStatus beat_status(std::optional<std::uint64_t> beat_at_ms, std::uint64_t now_ms) {
  if (!beat_at_ms) return BeatStatus::unknown;
  // The times are unsigned: without the comparison, a beat later than `now_ms` would wrap to a
  // huge age and read as stale.
  const std::uint64_t age = now_ms > *beat_at_ms ? now_ms - *beat_at_ms : 0;
  // The limit is inclusive. At now 100000, a beat at 40000 has age 60000 and is online, while one
  // at 39999 is stale.
  return age <= kBeatWindowMs ? BeatStatus::online : BeatStatus::stale;
}

Result<std::shared_ptr<HeartbeatStore>> HeartbeatStore::open(const std::filesystem::path& path) {
  // A bare file name has no parent directory to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(heartbeat_storage(fmt::format("io: {}", ec.message())));
  }
  auto conn = sqlite::Connection::open(path.string());
  if (!conn) return std::unexpected(heartbeat_storage(fmt::format("heartbeat db: {}", conn.error().message())));
  // The journal mode stays the database default (delete): the file is tiny and written rarely.
  auto made = conn->exec(
      "PRAGMA busy_timeout = 5000;"
      "CREATE TABLE IF NOT EXISTS device_beat (device_id TEXT PRIMARY KEY NOT NULL, beat_at_ms INTEGER NOT NULL)");
  if (!made) return std::unexpected(heartbeat_storage(fmt::format("heartbeat db: {}", made.error().message())));
  return std::make_shared<HeartbeatStore>(std::move(*conn));
}

Result<void> HeartbeatStore::upsert_beat(std::string_view device_id, std::uint64_t beat_at_ms) {
  // SQLite integers are signed with 64 bits, so a larger time would be stored as a negative
  // number.
  if (beat_at_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(heartbeat_storage(fmt::format("beat timestamp overflow: {}", beat_at_ms)));
  }
  std::lock_guard lock(mutex_);
  // MAX keeps a late, older beat from moving the time back: with 5000 stored, writing 3000 leaves
  // 5000.
  auto done = conn_.execute(
      "INSERT INTO device_beat (device_id, beat_at_ms) VALUES (?1, ?2) "
      "ON CONFLICT(device_id) DO UPDATE SET beat_at_ms = MAX(beat_at_ms, ?2)",
      device_id, static_cast<std::int64_t>(beat_at_ms));
  if (!done) return std::unexpected(heartbeat_storage(fmt::format("heartbeat db: {}", done.error().message())));
  return {};
}

Result<std::optional<std::uint64_t>> HeartbeatStore::read_beat(std::string_view device_id) {
  // Held until the column has been read, because the cached statement is shared by the calls on
  // this connection.
  std::lock_guard lock(mutex_);
  auto stmt = conn_.cached("SELECT beat_at_ms FROM device_beat WHERE device_id = ?1");
  if (!stmt) return std::unexpected(heartbeat_storage(fmt::format("heartbeat db: {}", stmt.error().message())));
  auto& s = **stmt;
  auto bound = s.bind(1, device_id);
  if (!bound) return std::unexpected(heartbeat_storage(fmt::format("heartbeat db: {}", bound.error().message())));
  auto step = s.step();
  if (!step) return std::unexpected(heartbeat_storage(fmt::format("heartbeat db: {}", step.error().message())));
  // No row means no beat was stored for the device, which is an empty result and not an error.
  if (*step == sqlite::Step::Done) return std::optional<std::uint64_t>();
  const std::int64_t v = s.column_i64(0);
  // Cast directly, a negative value would become a time far in the future and count as online; 0
  // reads as a very old beat.
  return std::optional<std::uint64_t>(v < 0 ? 0 : static_cast<std::uint64_t>(v));
}

HeartbeatTracker::HeartbeatTracker(DirFn dir) : dir_(dir ? std::move(dir) : DirFn([] { return config::data_dir(); })) {}

void HeartbeatTracker::open() {
  {
    std::lock_guard lock(open_mutex_);
    // The flag is set on failure only, while a success shows in the store pointer. A failed open
    // is therefore not tried again by this tracker.
    if (open_attempted_ || store()) return;
  }
  // The data directory of the other stores, so that a backup of it holds the beats as well.
  const std::filesystem::path dir = dir_();
  // With an empty directory nothing is created, and the path below is the bare file name, relative
  // to the working directory.
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      BRENVO_LOG_WARN(kHealthTarget)
          .field("error", fmt::format("io: {}", ec.message()))
          .msg("heartbeat: cannot resolve default store path");
      std::lock_guard lock(open_mutex_);
      open_attempted_ = true;
      return;
    }
  }
  const auto path = dir / kHeartbeatDbName;
  auto opened = HeartbeatStore::open(path);
  if (!opened) {
    BRENVO_LOG_WARN(kHealthTarget)
        .field("error", opened.error().to_string())
        .field("path", path.string())
        .msg("heartbeat: persistent store unavailable; beats kept in-memory only this run");
    std::lock_guard lock(open_mutex_);
    open_attempted_ = true;
    return;
  }
  std::lock_guard lock(store_mutex_);
  store_ = std::move(*opened);
}

// Hands out a shared pointer, so callers use the store without holding store_mutex_ during
// database work.
std::shared_ptr<HeartbeatStore> HeartbeatTracker::store() const {
  std::lock_guard lock(store_mutex_);
  return store_;
}

// Does not open the store, so it is false until a call that needs the store has opened it.
bool HeartbeatTracker::has_store() const { return store() != nullptr; }

Result<std::uint64_t> HeartbeatTracker::record_beat(std::string_view device_id, std::uint64_t beat_at_ms) {
  open();
  if (auto s = store()) {
    auto written = s->upsert_beat(device_id, beat_at_ms);
    // Returning here keeps a beat the store refused out of the map as well.
    if (!written) return std::unexpected(written.error());
  }
  std::lock_guard lock(beats_mutex_);
  auto [it, fresh] = beats_.try_emplace(std::string(device_id), beat_at_ms);
  // The same rule as in the table: an older beat does not replace a newer one. The return value is
  // still the time passed in.
  if (!fresh) it->second = std::max(it->second, beat_at_ms);
  return beat_at_ms;
}

Result<std::optional<std::uint64_t>> HeartbeatTracker::last_beat(std::string_view device_id) {
  {
    std::lock_guard lock(beats_mutex_);
    // A hit needs no store. The lock ends with this block, so a slow open or read does not hold up
    // other users of the map.
    if (auto it = beats_.find(std::string(device_id)); it != beats_.end()) return std::optional(it->second);
  }
  open();
  if (auto s = store()) return s->read_beat(device_id);
  return std::optional<std::uint64_t>();
}

Result<BeatStatus> HeartbeatTracker::status(std::string_view device_id, std::uint64_t now_ms) {
  auto beat = last_beat(device_id);
  // A failed read is passed on as an error; only a missing beat becomes unknown.
  if (!beat) return std::unexpected(beat.error());
  return beat_status(*beat, now_ms);
}

}  // namespace brenvo::mgmt
