// The SQLite tier of the offline queue: the requests its one writer thread serves, the thread's
// body, and the statements it runs on the `queue` and `queue_meta` tables of brenvo.db.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/common/error.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/common/thread/channel.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/offline_queue/types.hpp"

namespace brenvo::offline_queue {

inline constexpr std::string_view kWriterThreadName = "offline-queue-writer";
inline constexpr int kBusyTimeoutMs = 3000;
// Every 256th persist without a requested retention pass runs one anyway.
inline constexpr std::uint64_t kRetentionEveryPersists = 256;

struct Backlog {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Backlog&) const = default;
};

// Shared rather than moved so that the rows stay with the caller when the writer fails or dies.
// The writer only reads them, and only before it replies.
using RowBatch = std::shared_ptr<std::vector<QueueRow>>;

// An outlet's last batch number as a clean stop leaves it.
using OutletNumber = std::pair<std::string, std::uint64_t>;

struct PersistRequest {
  RowBatch rows;
  bool run_retention = false;
  thread::ReplySender<Result<std::uint64_t>> reply;  // rows written
  // Stored in the same transaction as the rows.
  std::vector<OutletNumber> numbers{};
};
// Claims the rows without an outlet for `outlet`, then answers its rows with seq > after.
struct PeekRequest {
  std::string outlet;
  std::uint64_t after = 0;
  std::uint64_t limit = 0;
  thread::ReplySender<Result<std::vector<QueueRow>>> reply;
};
// Rows per outlet (rows of older files that name none under "").
using OutletCounts = std::map<std::string, std::uint64_t, std::less<>>;
// Deletes the outlet's rows with seq <= n.
struct AckRequest {
  std::string outlet;
  std::uint64_t n = 0;
  thread::ReplySender<Result<void>> reply;
};
// The outlet's highest batch number: the stored one or the highest of its rows.
struct LastNumberRequest {
  std::string outlet;
  thread::ReplySender<Result<std::uint64_t>> reply;
};
struct StoreNumberRequest {
  std::string outlet;
  std::uint64_t number = 0;
  thread::ReplySender<Result<void>> reply;
};
struct NumberCopiesRequest {
  bool mark = false;  // brenvo.db is to go with the number file from now on
  thread::ReplySender<Result<NumberCopies>> reply;
};
struct StopRequest {
  thread::ReplySender<Result<void>> reply;
};
using QueueRequest = std::variant<PersistRequest, PeekRequest, AckRequest, LastNumberRequest, StoreNumberRequest,
                                  NumberCopiesRequest, StopRequest>;

// Set in queue_meta with the first copy of a number stored: brenvo.db goes with a number file.
inline constexpr std::string_view kNumbersInFileKey = "batch_numbers_file";
// The schema of brenvo.db the first versions with the number file wrote, before that mark existed.
inline constexpr std::uint32_t kSchemaWithNumberFile = 5;

// What the writer found at start-up: the stored acknowledgement floor that holds for every outlet,
// the highest seq ever stored or acknowledged, the highest seq a row on disk has, and the gateway's
// client tag (made at the first start).
struct StartReport {
  std::uint64_t ack_seq = 0;
  std::uint64_t last_seq = 0;
  std::uint64_t max_disk_seq = 0;
  std::uint32_t client_tag = 0;
  bool unnamed_rows = false;  // rows that name no outlet may be on disk
};

struct WriterSettings {
  std::filesystem::path db_path;
  std::shared_ptr<const clock::Clock> clock;
  std::shared_ptr<OfflineQueueStats> journal;
  std::uint64_t max_db_bytes = 0;
  std::int64_t retention_ns = 0;
};

struct WriterState {
  sqlite::Connection conn;
  WriterSettings settings;
  std::uint64_t db_bytes = 0;       // payload bytes believed to be in `queue`
  std::uint64_t persist_count = 0;  // persist requests served
  std::uint64_t ack_seq = 0;        // acknowledged for every outlet
  std::uint64_t last_seq = 0;
  std::uint64_t max_disk_seq = 0;   // at start-up
  std::uint32_t client_tag = 0;
  // Rows that name no outlet may be in `queue` (rows of older files, until a replay claims them).
  bool unnamed_rows = true;
  // Acknowledged per outlet since start-up. Acknowledged rows are deleted in the same
  // transaction, so the table holds only unacknowledged rows and these need no storing.
  std::map<std::string, std::uint64_t, std::less<>> outlet_ack{};
  // When a write last synced the log (a power cut rolls back only what was committed since).
  std::chrono::steady_clock::time_point synced_at{};
  // Outlets whose last number a stop stored: no later copy replaces it.
  std::set<std::string, std::less<>> final_numbers{};
  // kNumbersInFileKey is stored.
  bool numbers_in_file = false;
  // brenvo.db went with a number file although it bears no mark of it (kSchemaWithNumberFile).
  bool went_with_file = false;
};

// The thread body: start-up, the report on `startup`, then requests until Stop or the end of
// the queue. Logs only retention deletions; every other outcome goes back in a reply.
void writer_thread_main(thread::ReplySender<Result<StartReport>> startup,
                        thread::RequestReceiver<QueueRequest>& requests, WriterSettings settings);

// Serves one request other than Stop and sends its reply.
void serve_requests(WriterState& state, QueueRequest&& request);

// "SELECT v FROM queue_meta WHERE k = ?1": absent, or the decimal value; a value that is not a
// decimal signed 64-bit number is "corrupt meta `{key}`: {reason}".
Result<std::optional<std::int64_t>> meta_get(sqlite::Connection& conn, std::string_view key);
Result<void> meta_set(sqlite::Connection& conn, std::string_view key, std::int64_t value);

// brenvo.db's part of the outlets' batch numbers (NumberCopies); nothing for a database without the
// queue's tables.
Result<NumberCopies> number_copies(sqlite::Connection& conn);

// Adds the `outlet` and `batch_seq` columns to a `queue` of an older file, and the outlet index.
Result<void> ensure_queue_columns(sqlite::Connection& conn);

// Up to `limit` of the outlet's rows with seq > after, ascending (`outlet` empty: the rows that
// name none). Reads only.
Result<std::vector<QueueRow>> select_after(sqlite::Connection& conn, std::string_view outlet, std::uint64_t after,
                                           std::uint64_t limit);

// Count and payload bytes of the rows with seq > after. Reads only.
Result<Backlog> backlog_after(sqlite::Connection& conn, std::uint64_t after);
// Rows per outlet, leaving out those whose seq is in `counted` (rows the caller counted in memory
// already that may have reached the disk since). Reads only.
Result<OutletCounts> outlet_counts(sqlite::Connection& conn, const std::vector<std::uint64_t>& counted);

// queue_meta's key for an outlet's highest batch number: "batch_seq:{outlet}".
std::string batch_number_key(std::string_view outlet);

// queue_meta's key for the gateway's client tag, a random number made once per database: the
// outlets' MQTT client ids carry it, so two gateways never share one.
inline constexpr std::string_view kClientTagKey = "client_tag";

// What a retention pass removed, to be journalled and logged once its transaction committed.
struct RetentionOutcome {
  std::uint64_t db_bytes = 0;
  std::vector<Trimmed> trims;
};

// Age pass, then size pass, inside the caller's transaction.
Result<RetentionOutcome> apply_retention(sqlite::Connection& conn, const clock::Clock& clock,
                                         std::int64_t retention_ns, std::uint64_t max_db_bytes,
                                         std::uint64_t db_bytes);

// Journals and logs (WARN) each deletion of a committed retention pass.
void report_trims(OfflineQueueStats& journal, std::vector<Trimmed>& trims);

}  // namespace brenvo::offline_queue
