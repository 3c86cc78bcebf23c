// The telemetry store's configuration, rows, replies and the requests its writer thread serves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/common/async/oneshot.hpp"
#include "daemon/common/error.hpp"
#include "daemon/common/thread/channel.hpp"
#include "daemon/common/time/clock.hpp"

namespace brenvo::telemetry_store {

inline constexpr std::uint64_t kDefaultMaxDbBytes = 2'147'483'648ULL;      // 2 GiB
inline constexpr std::int64_t kDefaultRetentionNs = 604'800'000'000'000LL;  // 7 days
inline constexpr std::int64_t kNsPerDay = 86'400'000'000'000LL;

// How long the writer keeps gathering batches that are handed over without waiting (submit_batch),
// counted from the first, before it commits them in one transaction: each device's cycle comes on
// its own, and one commit for many of them writes the table's and the indexes' shared pages once.
// Their callers hear back only once it has committed. At 500 devices x 30 points a second the
// writer's CPU per row fell by about a third with a window of 50 to 250 ms against none (a commit
// for whatever was queued), least at 250 ms; a window past that no longer pays, as each device's
// index leaf is rewritten once a cycle whatever the window.
inline constexpr std::chrono::milliseconds kDefaultCommitWindow{250};

// Threads that serve reads of the history, each with a read-only connection of its own: reads
// never wait for the writer nor the writer for them (write-ahead log), and at most this many run
// at once, so that the history's readers cannot take every core from the writer.
inline constexpr std::size_t kDefaultReaders = 2;

struct TelemetryStoreConfig {
  std::filesystem::path db_path;  // file name must be telemetry.db
  std::string gateway_id;         // the configured one; a file seals under its first (see sealing_ids)
  std::string key_material;       // per-installation secret; never logged
  std::uint64_t max_db_bytes = kDefaultMaxDbBytes;  // what telemetry.db may hold
  std::int64_t retention_ns = kDefaultRetentionNs;
  std::chrono::milliseconds commit_window = kDefaultCommitWindow;  // zero: commit what is queued
  std::size_t readers = kDefaultReaders;                            // at least one
};

// When and how retention by age runs, and the size of its batches. Each batch is one short
// transaction; while a run is in progress the writer serves at most one waiting request between
// batches, so writes never wait long.
struct RetentionSchedule {
  std::chrono::nanoseconds period = std::chrono::hours(1);  // measured on the monotonic clock
  std::uint64_t batch_rows = 2000;
};

struct TelemetryRow {
  std::int64_t seq = 0;
  std::string device_id;
  std::string point_key;
  std::int64_t ts_ns = 0;
  double value = 0.0;
  std::string quality;
  bool operator==(const TelemetryRow&) const = default;
};

struct TelemetryRawRow {
  std::int64_t seq = 0;
  std::string device_id;
  std::string point_key;
  std::int64_t ts_ns = 0;
  std::string value_enc;
  std::string quality;
};

struct WriteOutcome {
  std::uint64_t inserted = 0;
  std::uint64_t nonce_conflicts = 0;  // refused by the unique (device_id, point_key, ts_ns) index
  std::uint64_t existing_seq = 0;     // skipped: a row with that seq is already stored
  bool operator==(const WriteOutcome&) const = default;
};

struct RangePage {
  std::vector<TelemetryRow> rows;  // ts_ns ascending, then seq ascending
  std::uint64_t skipped_undecryptable = 0;
};

// One page of a device's history (a point's, when point_key is set), from_ns <= ts_ns <= to_ns.
struct HistoryQuery {
  std::string device_id;
  std::optional<std::string> point_key;
  std::int64_t from_ns = 0;
  std::int64_t to_ns = 0;
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
};

// The page, the number of rows of the window and the device's point keys in it (whatever
// point_key says), read from one snapshot of the file.
struct HistoryPage {
  RangePage page;
  std::uint64_t count = 0;
  Result<std::vector<std::string>> point_keys = std::vector<std::string>{};
};

// What telemetry.db takes on disk: its pages, and those of them that hold data (the others are
// free and are reused before the file grows).
struct DbSize {
  std::uint64_t file_bytes = 0;
  std::uint64_t used_bytes = 0;
};

// The store's time source: wall time for retention cut-offs, monotonic time for its period.
using TelemetryClock = clock::Clock;
using SystemClock = clock::SystemClock;

// ---- Requests of the writer thread, each with its own one-shot reply ------------------------

// A function called once with the answer, on the writer thread; nobody waits for it. Destroyed
// unsent (the writer gone, the store closed with the request still queued), it is called with
// kNoAnswerText, so that whoever counts what is in flight always hears back.
inline constexpr std::string_view kNoAnswerText = "telemetry writer thread did not respond";

template <typename T>
class CallbackSender {
public:
  explicit CallbackSender(std::function<void(Result<T>)> done) : done_(std::move(done)) {}
  CallbackSender(CallbackSender&& other) noexcept : done_(std::exchange(other.done_, nullptr)) {}
  CallbackSender& operator=(CallbackSender&& other) noexcept {
    std::swap(done_, other.done_);  // the one given up is answered when `other` goes
    return *this;
  }
  CallbackSender(const CallbackSender&) = delete;
  ~CallbackSender() {
    if (done_) done_(std::unexpected(DaemonError(ErrorKind::StorageError, std::string(kNoAnswerText))));
  }
  bool send(Result<T> value) {
    if (auto done = std::exchange(done_, nullptr)) done(std::move(value));
    return true;
  }

private:
  std::function<void(Result<T>)> done_;
};

// The reply end a request carries: a blocked thread's reply channel, the one-shot that an
// awaiting task parks on (so that no thread waits for the writer), or a callback. Each is answered
// once from the writer thread; destroying it unsent tells its caller that no answer comes.
template <typename T>
class Reply {
public:
  // NOLINTNEXTLINE(google-explicit-constructor): built straight from either channel's sender
  Reply(thread::ReplySender<Result<T>> sender) : sender_(std::move(sender)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  Reply(async::OneShotSender<Result<T>> sender) : sender_(std::move(sender)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  Reply(CallbackSender<T> sender) : sender_(std::move(sender)) {}

  // Whether a caller waits for this answer (a blocked thread or a parked task), rather than
  // having handed the request over.
  bool caller_waits() const { return !std::holds_alternative<CallbackSender<T>>(sender_); }

  // false when the caller stopped waiting (the answer is dropped).
  bool send(Result<T> value) {
    return std::visit([&value](auto& s) { return s.send(std::move(value)); }, sender_);
  }

private:
  std::variant<thread::ReplySender<Result<T>>, async::OneShotSender<Result<T>>, CallbackSender<T>> sender_;
};

// The rows handed to the writer and not yet committed: what the process would lose were it to end
// now. Atomics, so that the watch of the stop's deadline reads them without waiting for the writer,
// which may hang in a sync for longer than the deadline.
struct RowsInFlight {
  std::atomic<std::uint64_t> waiting{0};    // queued for the writer
  std::atomic<std::uint64_t> gathering{0};  // taken into the group the writer is committing
};

// One batch's rows in RowsInFlight, from its hand-over until its transaction committed, or until
// it is dropped unwritten (then its reply says so, and its caller counts it).
class InFlight {
public:
  InFlight() = default;
  InFlight(std::shared_ptr<RowsInFlight> counts, std::uint64_t rows) : counts_(std::move(counts)), rows_(rows) {
    if (counts_) counts_->waiting.fetch_add(rows_, std::memory_order_relaxed);
  }
  InFlight(InFlight&& other) noexcept
      : counts_(std::exchange(other.counts_, nullptr)), rows_(other.rows_), taken_(other.taken_) {}
  InFlight& operator=(InFlight&& other) noexcept {
    if (this != &other) {
      settle();
      counts_ = std::exchange(other.counts_, nullptr);
      rows_ = other.rows_;
      taken_ = other.taken_;
    }
    return *this;
  }
  InFlight(const InFlight&) = delete;
  ~InFlight() { settle(); }

  // The writer took the batch off its queue.
  void taken() {
    if (!counts_ || taken_) return;
    taken_ = true;
    counts_->gathering.fetch_add(rows_, std::memory_order_relaxed);
    counts_->waiting.fetch_sub(rows_, std::memory_order_relaxed);
  }
  // Committed, or answered without being written: no longer the process's to lose.
  void settle() {
    if (!counts_) return;
    (taken_ ? counts_->gathering : counts_->waiting).fetch_sub(rows_, std::memory_order_relaxed);
    counts_.reset();
  }

private:
  std::shared_ptr<RowsInFlight> counts_;
  std::uint64_t rows_ = 0;
  bool taken_ = false;
};

namespace request {
struct WriteBatch {
  std::vector<TelemetryRow> rows;
  Reply<WriteOutcome> reply;
  InFlight flight;
};
struct QueryRange {
  std::string device_id;
  std::optional<std::string> point_key;
  std::int64_t from_ns = 0;
  std::int64_t to_ns = 0;  // inclusive
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  Reply<RangePage> reply;
};
struct CountRange {
  std::string device_id;
  std::optional<std::string> point_key;
  std::int64_t from_ns = 0;
  std::int64_t to_ns = 0;
  Reply<std::uint64_t> reply;
};
struct PointKeys {
  std::string device_id;
  std::int64_t from_ns = 0;
  std::int64_t to_ns = 0;
  Reply<std::vector<std::string>> reply;
};
struct MaxSeq {
  Reply<std::int64_t> reply;
};
struct Latest {
  std::string device_id;
  std::string point_key;
  Reply<std::optional<TelemetryRow>> reply;
};
struct ReadHistory {
  HistoryQuery query;
  Reply<HistoryPage> reply;
};
struct RowCount {
  Reply<std::uint64_t> reply;
};
struct ApplyRetention {
  Reply<std::uint64_t> reply;
};
struct Size {
  Reply<DbSize> reply;
};
struct Shutdown {
  Reply<std::monostate> reply;
};
// The last read in progress has left the gate the writer shut (see LogGate); nobody waits for it.
struct ReadsDrained {};
}  // namespace request

// What the writer serves: writes, and what must be seen in order with them.
using TelemetryRequest = std::variant<request::WriteBatch, request::MaxSeq, request::RowCount,
                                      request::ApplyRetention, request::Size, request::Shutdown,
                                      request::ReadsDrained>;
// What the readers serve.
using ReadRequest = std::variant<request::QueryRange, request::CountRange, request::PointKeys,
                                 request::Latest, request::ReadHistory>;

}  // namespace brenvo::telemetry_store
