// Device heartbeats: the newest beat time of every device, in memory and in device_heartbeat.db in
// the data directory, and the beat status derived from it. Blocking (SQLite): call it off the io
// threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "daemon/common/error.hpp"
#include "daemon/common/sqlite/sqlite.hpp"

namespace brenvo::mgmt {

inline constexpr std::string_view kHeartbeatDbName = "device_heartbeat.db";
inline constexpr std::uint64_t kBeatWindowMs = 60000;

enum class BeatStatus : std::uint8_t { online, stale, unknown };
std::string_view beat_status_text(BeatStatus status);

// One connection to device_heartbeat.db, used under its own mutex.
class HeartbeatStore {
public:
  // Creates the parent directory and the table; StorageError "io: {}" or "heartbeat db: {}".
  static Result<std::shared_ptr<HeartbeatStore>> open(const std::filesystem::path& path);
  explicit HeartbeatStore(sqlite::Connection conn) : conn_(std::move(conn)) {}
  // Keeps the larger of the stored and the new time; "beat timestamp overflow: {}" from 2^63 on.
  Result<void> upsert_beat(std::string_view device_id, std::uint64_t beat_at_ms);
  Result<std::optional<std::uint64_t>> read_beat(std::string_view device_id);

private:
  std::mutex mutex_;
  sqlite::Connection conn_;
};

class HeartbeatTracker {
public:
  using DirFn = std::function<std::filesystem::path()>;
  // `dir` resolves the data directory when the store is first needed (default config::data_dir).
  explicit HeartbeatTracker(DirFn dir = {});

  Result<std::uint64_t> record_beat(std::string_view device_id, std::uint64_t beat_at_ms);
  Result<std::optional<std::uint64_t>> last_beat(std::string_view device_id);
  Result<BeatStatus> status(std::string_view device_id, std::uint64_t now_ms);
  bool has_store() const;

private:
  void open();
  std::shared_ptr<HeartbeatStore> store() const;

  DirFn dir_;
  mutable std::mutex store_mutex_;
  std::shared_ptr<HeartbeatStore> store_;
  std::mutex beats_mutex_;
  std::unordered_map<std::string, std::uint64_t> beats_;
  std::mutex open_mutex_;
  bool open_attempted_ = false;
};

// "online" within 60 s of the newest beat (a beat in the future counts as age 0), else "stale".
BeatStatus beat_status(std::optional<std::uint64_t> beat_at_ms, std::uint64_t now_ms);

}  // namespace brenvo::mgmt
