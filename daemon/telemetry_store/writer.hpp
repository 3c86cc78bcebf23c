// The body of the "telemetry-store-writer" thread: it owns the one writing connection to
// telemetry.db, serves the store's writes one at a time, and between them runs retention by age
// and the trimming to the size cap in short batches.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/common/error.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/common/thread/channel.hpp"
#include "daemon/telemetry_store/key_ring.hpp"
#include "daemon/telemetry_store/log_gate.hpp"
#include "daemon/telemetry_store/types.hpp"

namespace brenvo::telemetry_store {

inline constexpr std::string_view kLogTarget = "daemon::telemetry_store";
inline constexpr int kBusyTimeoutMs = 3000;

// The pages in use have the cap less the log's room (free pages are refilled before the file
// grows): trimming begins when they pass that share less a 32nd of it, so that the rows of the
// groups written until the trim is done still fit, and removes the oldest rows until they are
// within it less a 16th, so that trims come a 32nd of it apart rather than at every commit.
inline constexpr std::uint64_t kTrimAt = 32;
inline constexpr std::uint64_t kTrimTo = 16;

// The write-ahead log beside the file is part of what the size cap bounds: the cap keeps room for
// it (an eighth of the cap, at least 256 KiB so that a cycle's commit fits, at most 16 MiB; a cap
// over 512 MiB gives it a 32nd, at most 64 MiB) and the history's pages take the rest. Whenever
// the log passes half its room it is copied into the file and started again, with the reads held
// at the gate (see LogGate) and cut short at three quarters; one group of rows is kept small
// enough for the last quarter.
// Every copy syncs the log and the file, and the writer waits for both: at 70,000 rows a second
// a 16 MiB room is copied three times a second and kept the writer off the core for 16 % of its
// time; a 64 MiB room, 5 %. A large cap pays a 32nd of itself for that.
inline constexpr std::uint64_t kMaxLogBytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kMinLogBytes = std::uint64_t{256} << 10;
inline constexpr std::uint64_t kLogShare = 8;
inline constexpr std::uint64_t kMaxLargeLogBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kLargeLogShare = 32;
std::uint64_t log_room_bytes(std::uint64_t max_db_bytes);

// Everything the writer thread owns from its start.
struct WriterSetup {
  std::filesystem::path db_path;
  std::string gateway_id;  // the configured one; see sealing_ids
  std::string key_material;
  std::shared_ptr<const TelemetryClock> clock;
  std::uint64_t max_db_bytes = kDefaultMaxDbBytes;
  std::int64_t retention_ns = kDefaultRetentionNs;
  RetentionSchedule retention;
  std::chrono::milliseconds commit_window = kDefaultCommitWindow;
  std::shared_ptr<LogGate> gate = std::make_shared<LogGate>();  // shared with the readers
};

struct WriterState;

// Opens the database, reports the outcome once on `startup` (the key ring the readers open rows
// with), then serves requests until Shutdown or until every sender is gone.
void writer_thread_main(thread::ReplySender<Result<std::shared_ptr<const KeyRing>>> startup,
                        thread::RequestReceiver<TelemetryRequest>& requests, WriterSetup setup);

// Performs one request and answers it on its reply; a caller that stopped waiting is ignored.
void serve_requests(WriterState& state, TelemetryRequest&& request);

}  // namespace brenvo::telemetry_store
