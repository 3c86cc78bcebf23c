// The history's readers: a few threads, each with its own read-only connection to telemetry.db,
// serving reads in arrival order from one queue. In write-ahead-log mode a reader never waits for
// the writer nor the writer for a reader, so no read, however long (a count over a whole
// history), delays a write; the threads bound how many reads run at once, and the reads beyond
// them wait in the queue, not on a thread. Each read passes the log's gate (see LogGate) and
// holds its snapshot only while it runs; a device's history page is read in steps and yields
// between two of them when the writer restarts the log.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "daemon/common/error.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/common/thread/channel.hpp"
#include "daemon/common/thread/named_thread.hpp"
#include "daemon/telemetry_store/key_ring.hpp"
#include "daemon/telemetry_store/log_gate.hpp"
#include "daemon/telemetry_store/types.hpp"

namespace brenvo::telemetry_store {

inline constexpr std::string_view kReaderThreadName = "telemetry-store-reader";

class ReaderPool {
public:
  // Starts `threads` readers (at least one) of the file the writer has opened; each opens its
  // connection at its first request, and again at the next one after that failed.
  static Result<std::unique_ptr<ReaderPool>> start(std::filesystem::path db_path,
                                                   std::shared_ptr<const KeyRing> ring, std::size_t threads,
                                                   std::shared_ptr<LogGate> gate);

  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;
  ~ReaderPool() { stop(); }

  // Queues the request; false when the pool is stopped, the request then destroyed unanswered.
  bool post(ReadRequest&& request);
  // No new requests, and none of those queued is served: each is answered "telemetry store is
  // closed", and the reads in progress are cut short with an error. Returns once the readers
  // have ended: a stop waits for no read.
  void stop();

private:
  ReaderPool(thread::RequestSender<ReadRequest> sender, std::shared_ptr<LogGate> gate)
      : sender_(std::move(sender)), gate_(std::move(gate)) {}

  thread::RequestSender<ReadRequest> sender_;
  std::shared_ptr<LogGate> gate_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<thread::NamedThread> threads_;
};

// The next row of a running SELECT of seq, device_id, point_key, ts_ns, value_enc, quality (by
// position); none at the end. NULL or a value of another type is an error.
Result<std::optional<TelemetryRawRow>> map_row(sqlite::Statement& stmt);

}  // namespace brenvo::telemetry_store
