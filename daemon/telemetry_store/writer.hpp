// The body of the "telemetry-store-writer" thread: it owns the one connection to telemetry.db,
// serves the store's requests one at a time and runs retention in short batches between them.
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
#include "daemon/telemetry_store/sealing.hpp"
#include "daemon/telemetry_store/types.hpp"

namespace brenvo::telemetry_store {

inline constexpr std::string_view kLogTarget = "daemon::telemetry_store";
inline constexpr int kBusyTimeoutMs = 3000;
// Per-row overhead added to the length of value_enc in the size estimate.
inline constexpr std::int64_t kRowOverheadBytes = 64;

// Everything the writer thread owns from its start.
struct WriterSetup {
  std::filesystem::path db_path;
  std::string gateway_id;
  std::shared_ptr<const TelemetryClock> clock;
  TelemetryKeys keys;
  std::uint64_t max_db_bytes = kDefaultMaxDbBytes;
  std::int64_t retention_ns = kDefaultRetentionNs;
  RetentionSchedule retention;
  std::chrono::milliseconds commit_window = kDefaultCommitWindow;
};

struct WriterState;

// Opens the database, reports the outcome once on `startup`, then serves requests until Shutdown
// or until every sender is gone.
void writer_thread_main(thread::ReplySender<Result<std::monostate>> startup,
                        thread::RequestReceiver<TelemetryRequest>& requests, WriterSetup setup);

// Performs one request and answers it on its reply; a caller that stopped waiting is ignored.
void serve_requests(WriterState& state, TelemetryRequest&& request);

// The next row of a running SELECT of seq, device_id, point_key, ts_ns, value_enc, quality (by
// position); none at the end. NULL or a value of another type is an error.
Result<std::optional<TelemetryRawRow>> map_row(sqlite::Statement& stmt);

}  // namespace brenvo::telemetry_store
