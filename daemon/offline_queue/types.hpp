// Records of the offline queue shared by its handle, its writer thread and its replay cursors:
// one stored batch, the configuration, and the event journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "daemon/common/error.hpp"

namespace brenvo::config {
struct GatewayConfig;
}

namespace brenvo::offline_queue {

using Payload = std::vector<std::uint8_t>;

// One batch as the queue keeps it, in memory and as a row of the `queue` table.
struct QueueRow {
  std::string gateway_id;
  Payload payload;
  std::uint64_t seq = 0;
  std::int64_t enqueued_ns = 0;
  // The outlet that spilled the batch; empty for rows written before rows named their outlet
  // (NULL in the table): the first outlet that replays claims them.
  std::string outlet;
  // The number the outlet gave the batch when it was made, which it is published under (0: none,
  // a row of an older file or one enqueued without: published under its seq).
  std::uint64_t number = 0;

  bool operator==(const QueueRow&) const = default;
};

// What brenvo.db holds of the outlets' batch numbers: whether it went with a number file (a copy
// was stored since the numbers were kept in one), and each outlet's highest number it knows of:
// the copy stored for it, or a higher one a queued batch carries.
struct NumberCopies {
  bool kept_in_file = false;
  std::map<std::string, std::uint64_t, std::less<>> numbers;
};

struct OfflineQueueConfig {
  std::filesystem::path db_path;
  std::string gateway_id;
  std::uint64_t max_mem_rows = 65536;
  std::uint64_t mem_high_water_rows = 8192;
  std::uint64_t max_mem_bytes = 268435456;      // 256 MiB
  std::uint64_t max_db_bytes = 10737418240;     // 10 GiB of payload in `queue`
  std::int64_t retention_ns = 604800000000000;  // 7 days

  // The queue of a loaded configuration: brenvo.db in the gateway's data_dir, its gateway_id
  // as written, every limit at the values above.
  static OfflineQueueConfig from_gateway(const config::GatewayConfig& gateway);

  // ConfigError with the first setting that cannot work.
  Result<void> validate() const;
};

// The event journal: the newest kMaxEvents things the queue did, for diagnostics.
struct Persisted {
  std::uint64_t rows = 0;
  bool operator==(const Persisted&) const = default;
};
struct Trimmed {
  std::string reason;
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Trimmed&) const = default;
};
struct Rejected {
  std::string reason;
  std::uint64_t batch_seq = 0;
  bool operator==(const Rejected&) const = default;
};
using QueueEvent = std::variant<Persisted, Trimmed, Rejected>;

class OfflineQueueStats {
 public:
  static constexpr std::size_t kMaxEvents = 10000;

  void update(QueueEvent event);
  std::vector<QueueEvent> events() const;

 private:
  mutable std::mutex mutex_;
  std::deque<QueueEvent> events_;
};

}  // namespace brenvo::offline_queue
