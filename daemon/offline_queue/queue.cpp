// The offline queue's handle: its memory tier, its thresholds, and the requests it puts to the
// writer thread for everything on disk.
#include "daemon/offline_queue/queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include "daemon/common/saturating.hpp"

namespace brenvo::offline_queue {

namespace {

// Serves both as the ceiling where reserve_seq stops counting and as "no row limit" for
// flush_held.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Four fifths, the multiplication saturating first.
std::uint64_t four_fifths(std::uint64_t v) { return (v > kU64Max / 4 ? kU64Max : v * 4) / 5; }

// Hands the payload back inside the refusal, so the caller still owns its data after a rejected
// enqueue.
EnqueueRefusal refuse(std::string message, Payload payload) {
  return EnqueueRefusal{DaemonError::storage(std::move(message)), std::move(payload)};
}

}  // namespace

// Checks the settings, makes the directory, starts the writer thread and waits for its start
// report. The queue object is built only from a good report, because its first seq and its disk
// marks come from there.
Result<std::shared_ptr<OfflineQueue>> OfflineQueue::open(
    OfflineQueueConfig config, std::shared_ptr<const clock::Clock> clock) {
  if (auto r = config.validate(); !r) return std::unexpected(r.error());
  const std::filesystem::path dir = config.db_path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    // If exists itself fails it returns false, so create_directories runs and its error code
    // decides. A directory that is already there is no error for it.
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) {
        return fail(ErrorKind::StorageError,
                    fmt::format("create db dir {}: {}", dir.string(), ec.message()));
      }
    }
  }

  auto journal = std::make_shared<OfflineQueueStats>();
  auto [startup_tx, startup_rx] = thread::reply_channel<Result<StartReport>>();
  // Copies the path, clock and journal, because config, clock and journal are moved into the queue
  // object further down while the writer keeps its own.
  WriterSettings settings{config.db_path, clock, journal, config.max_db_bytes, config.retention_ns};
  auto writer = thread::Writer<QueueRequest>::start(
      thread::ThreadName::of(std::string(kWriterThreadName)),
      [startup = std::move(startup_tx),
       settings = std::move(settings)](thread::RequestReceiver<QueueRequest>& requests) mutable {
        writer_thread_main(std::move(startup), requests, std::move(settings));
      });
  if (!writer) {
    return fail(ErrorKind::StorageError,
                fmt::format("spawn queue writer thread: {}", writer.error().message()));
  }
  auto report = startup_rx.wait();
  // Two layers of failure: no report at all means the thread went away without answering; a report
  // holding an error is the writer's own startup failure, passed on unchanged.
  if (!report) return fail(ErrorKind::StorageError, "queue writer thread died during init");
  if (!*report) return std::unexpected(report->error());
  return std::make_shared<OfflineQueue>(Token{}, std::move(config), std::move(clock),
                                        std::move(journal), std::move(*writer), **report);
}

// Numbering goes on one past the highest seq in the report: last_seq 41 gives 42 as the next. At
// the maximum it stays there instead of wrapping to 0, which make_row reads as "no seq reserved".
OfflineQueue::OfflineQueue(Token, OfflineQueueConfig config,
                           std::shared_ptr<const clock::Clock> clock,
                           std::shared_ptr<OfflineQueueStats> journal,
                           thread::Writer<QueueRequest> writer, StartReport report)
    : config_(std::move(config)),
      clock_(std::move(clock)),
      next_seq_(report.last_seq == kU64Max ? kU64Max : report.last_seq + 1),
      journal_(std::move(journal)),
      disk_floor_(report.max_disk_seq),
      client_tag_(report.client_tag),
      unnamed_rows_(report.unnamed_rows),
      common_acked_(report.ack_seq),
      writer_(std::move(writer)) {}

// Does nothing further if shutdown_writer was already called by hand.
OfflineQueue::~OfflineQueue() { shutdown_writer(); }

// Sends one request to the writer and blocks for the answer. `make` receives the reply sender and
// builds the request around it. A lost writer or a missing reply becomes a StorageError, so
// callers handle a single Result whether the transport or the writer's work failed.
template <typename Reply, typename Make>
Reply OfflineQueue::call(Make&& make) const {
  auto reply = writer_.template call<Reply>(std::forward<Make>(make));
  if (!reply) {
    return fail(ErrorKind::StorageError, reply.error() == thread::CallError::writer_gone
                                             ? "queue writer thread is gone"
                                             : "queue writer thread did not respond");
  }
  return std::move(*reply);
}

// The lower of four fifths of the hard limit and the configured mark: a limit of 1000 with a mark
// of 500 gives 500, with a mark of 900 it gives 800. The floor of 1 matters for a limit of 1,
// where 4 / 5 is 0 and an empty tier would already count as full.
std::uint64_t OfflineQueue::row_high_water() const {
  return std::min(std::max<std::uint64_t>(four_fifths(config_.max_mem_rows), 1),
                  std::max<std::uint64_t>(config_.mem_high_water_rows, 1));
}

// Bytes have no mark of their own in the settings, so the fraction of the hard limit decides
// alone.
std::uint64_t OfflineQueue::byte_high_water() const {
  return std::max<std::uint64_t>(four_fifths(config_.max_mem_bytes), 1);
}

// Lock-free. A failed exchange reloads seq, so the loop tries again with the current value.
// Relaxed order is enough because only the counter itself matters; no other data is published
// through it.
std::uint64_t OfflineQueue::reserve_seq() {
  std::uint64_t seq = next_seq_.load(std::memory_order_relaxed);
  while (seq != kU64Max &&
         !next_seq_.compare_exchange_weak(seq, seq + 1, std::memory_order_relaxed)) {
  }
  return seq;
}

// Stamps the row with its seq and the time flush_due measures age from. A `reserved` of 0 means
// none was reserved, and one is drawn here. That happens before the hard limit is tested, so a
// refused row leaves a gap in the seqs; a closed queue refuses before drawing one.
std::expected<QueueRow, EnqueueRefusal> OfflineQueue::make_row(std::string_view outlet, Payload payload,
                                                               std::uint64_t reserved, std::uint64_t number) {
  if (closed_.load(std::memory_order_acquire)) {
    return std::unexpected(refuse("enqueue rejected: queue is closed", std::move(payload)));
  }
  const std::uint64_t seq = reserved != 0 ? reserved : reserve_seq();
  return QueueRow{config_.gateway_id, std::move(payload), seq, clock_->now_ns(), std::string(outlet), number};
}

// The caller holds mem_mutex_. The running totals spare budget_used a walk over every batch.
void OfflineQueue::enter_transit(const RowBatch& rows) {
  in_transit_.push_back(rows);
  transit_rows_ = saturating_add<std::uint64_t>(transit_rows_, rows->size());
  for (const QueueRow& row : *rows) transit_bytes_ = saturating_add<std::uint64_t>(transit_bytes_, row.payload.size());
}

// The caller holds mem_mutex_. Payload sizes are read again here, so this must run before the rows
// are moved anywhere else, or the byte total would not come back down.
void OfflineQueue::leave_transit(const RowBatch& rows) {
  // Compares the shared pointers, not the rows: it removes exactly this batch.
  std::erase(in_transit_, rows);
  transit_rows_ = saturating_sub<std::uint64_t>(transit_rows_, rows->size());
  for (const QueueRow& row : *rows) transit_bytes_ = saturating_sub<std::uint64_t>(transit_bytes_, row.payload.size());
}

// The caller holds mem_mutex_. Sums the three shares of the budget as rows and bytes: the memory
// tier, the batches in transit, and what hold_unnumbered has set aside.
std::pair<std::uint64_t, std::uint64_t> OfflineQueue::budget_used() const {
  return {saturating_add(saturating_add<std::uint64_t>(mem_rows_.size(), transit_rows_), unnumbered_rows_),
          saturating_add(saturating_add(mem_bytes_, transit_bytes_), unnumbered_bytes_)};
}

// The caller holds mem_mutex_. The test looks at what is held before this row: with a limit of 100
// rows, 99 held lets it in and 100 refuses it. The row's payload is moved out only on refusal;
// otherwise the row is untouched.
std::optional<EnqueueRefusal> OfflineQueue::refuse_at_hard_limit(QueueRow& row) {
  // Rows on their way to disk are still in memory, and the batches the outlets hold unnumbered
  // share the budget.
  const auto [rows, bytes] = budget_used();
  if (rows < config_.max_mem_rows && bytes < config_.max_mem_bytes) return std::nullopt;
  journal_->update(Rejected{
      fmt::format("memory hard limit reached (rows {}/{}, bytes {}/{}); enqueue rejected, "
                  "data returned to caller",
                  rows, config_.max_mem_rows, bytes, config_.max_mem_bytes),
      row.seq});
  return refuse(fmt::format("enqueue rejected: memory queue at hard limit (batch_seq {} overflowed, "
                            "data returned to caller)",
                            row.seq),
                std::move(row.payload));
}

// Below the high-water marks the row joins the memory tier, and the append that reaches a mark
// triggers a flush: with a mark of 800, the 800th row does. If the tier is already at a mark, the
// row goes straight to disk as a batch of one. Either way the caller gets the seq once the row is
// accepted, even if the disk write failed and the row stays in memory.
std::expected<std::uint64_t, EnqueueRefusal> OfflineQueue::enqueue(std::string_view outlet,
                                                                   Payload payload,
                                                                   std::uint64_t reserved,
                                                                   std::uint64_t number) {
  auto made = make_row(outlet, std::move(payload), reserved, number);
  if (!made) return std::unexpected(std::move(made.error()));
  QueueRow row = std::move(*made);
  const std::uint64_t seq = row.seq;

  const std::uint64_t row_hw = row_high_water();
  const std::uint64_t byte_hw = byte_high_water();
  bool above_high_water = false;
  {
    std::lock_guard lock(mem_mutex_);
    if (auto refused = refuse_at_hard_limit(row)) return std::unexpected(std::move(*refused));
    count_enqueued(outlet);
    // Only the memory tier counts here; rows in transit count towards the hard limit but not
    // towards the marks.
    above_high_water = mem_rows_.size() >= row_hw || mem_bytes_ >= byte_hw;
  }

  bool flush = false;
  if (above_high_water) {
    auto one = std::make_shared<std::vector<QueueRow>>();
    one->push_back(std::move(row));
    {
      // The lock is released again before the write, because write_in_transit waits for the writer
      // and then takes mem_mutex_ itself.
      std::lock_guard lock(mem_mutex_);
      enter_transit(one);
    }
    if (write_in_transit(one, false, true)) return seq;
    // Back in the memory tier.
    std::lock_guard lock(mem_mutex_);
    flush = mem_rows_.size() >= row_hw || mem_bytes_ >= byte_hw;
  } else {
    std::lock_guard lock(mem_mutex_);
    mem_bytes_ = saturating_add(mem_bytes_, row.payload.size());
    mem_rows_.push_back(std::move(row));
    flush = mem_rows_.size() >= row_hw || mem_bytes_ >= byte_hw;
  }
  // A failed flush has put the rows back; they wait for the next one.
  if (flush) (void)flush_to_disk();
  return seq;
}

// Like enqueue, but it does not wait for the writer: the row goes to memory even above the marks,
// and only the hard limit refuses it. Writing it out is left to a later flush, which flush_due
// tells the caller to make.
std::expected<std::uint64_t, EnqueueRefusal> OfflineQueue::enqueue_in_memory(std::string_view outlet,
                                                                             Payload payload,
                                                                             std::uint64_t reserved,
                                                                             std::uint64_t number) {
  auto made = make_row(outlet, std::move(payload), reserved, number);
  if (!made) return std::unexpected(std::move(made.error()));
  QueueRow row = std::move(*made);
  const std::uint64_t seq = row.seq;
  std::lock_guard lock(mem_mutex_);
  if (auto refused = refuse_at_hard_limit(row)) return std::unexpected(std::move(*refused));
  count_enqueued(outlet);
  mem_bytes_ = saturating_add(mem_bytes_, row.payload.size());
  mem_rows_.push_back(std::move(row));
  return seq;
}

// The caller holds mem_mutex_. Runs after the hard-limit test, so refused rows are not counted.
// The key string is built only for an outlet's first row.
void OfflineQueue::count_enqueued(std::string_view outlet) {
  auto it = enqueued_.find(outlet);
  if (it == enqueued_.end()) it = enqueued_.emplace(std::string(outlet), 0).first;
  it->second = saturating_add<std::uint64_t>(it->second, 1);
}

std::uint64_t OfflineQueue::enqueued(std::string_view outlet) const {
  std::lock_guard lock(mem_mutex_);
  const auto it = enqueued_.find(outlet);
  return it == enqueued_.end() ? 0 : it->second;
}

// True when a mark is reached or the front row is old enough. The front is taken as the oldest,
// which is why rows from a failed write go back in at the front and not at the end.
bool OfflineQueue::flush_due() const {
  std::lock_guard lock(mem_mutex_);
  if (mem_rows_.empty()) return false;
  if (mem_rows_.size() >= row_high_water() || mem_bytes_ >= byte_high_water()) return true;
  const std::int64_t max_age = std::chrono::nanoseconds(kMemoryTierMaxAge).count();
  return clock_->now_ns() - mem_rows_.front().enqueued_ns >= max_age;
}

// For rows that are not in the memory tier. They count as in transit during the write, so a peek
// can see them, but a failed write does not put them into memory: the caller gets only the error.
Result<std::uint64_t> OfflineQueue::persist(RowBatch rows, bool run_retention) {
  {
    std::lock_guard lock(mem_mutex_);
    enter_transit(rows);
  }
  return write_in_transit(std::move(rows), run_retention, false);
}

// The rows must already be in transit and the caller must not hold mem_mutex_, since this waits
// for the writer and then takes that lock. On success it raises the disk marks and drops the
// stored numbers; in both cases it ends the transit; on failure it returns the rows to memory if
// asked.
Result<std::uint64_t> OfflineQueue::write_in_transit(RowBatch rows, bool run_retention,
                                                     bool back_to_memory, std::vector<OutletNumber> numbers) {
  auto written = call<Result<std::uint64_t>>([&](thread::ReplySender<Result<std::uint64_t>> reply) {
    // The request gets its own share of the batch and a copy of the numbers; both are needed again
    // below once the answer is in.
    return QueueRequest{PersistRequest{rows, run_retention, std::move(reply), numbers}};
  });
  std::lock_guard lock(mem_mutex_);
  if (written) {
    // Before the rows leave in_transit_: a peek finds each either there or below the disk's mark.
    for (const QueueRow& row : *rows) {
      auto [it, fresh] = disk_high_.try_emplace(row.outlet, row.seq);
      // Batches may finish out of order, so the mark only rises: at 12, a batch holding seq 9
      // leaves it at 12.
      if (!fresh) it->second = std::max(it->second, row.seq);
      if (row.outlet.empty()) unnamed_rows_ = true;
    }
    for (const auto& [outlet, number] : numbers) {
      // keep_last_number may have set a newer number during the write. If 7 was stored and 8 is
      // now held, 8 stays for the next flush.
      if (auto it = final_numbers_.find(outlet); it != final_numbers_.end() && it->second == number) {
        final_numbers_.erase(it);
      }
    }
  }
  leave_transit(rows);
  if (!written && back_to_memory) {
    // The writer has answered (or is gone), so nothing reads the rows any more. Ahead of whatever
    // arrived meanwhile; in the same hold of the lock, so a peek finds them in one place or the
    // other.
    std::uint64_t bytes = 0;
    for (const QueueRow& row : *rows) bytes = saturating_add(bytes, row.payload.size());
    mem_rows_.insert(mem_rows_.begin(), std::make_move_iterator(rows->begin()),
                     std::make_move_iterator(rows->end()));
    mem_bytes_ = saturating_add(mem_bytes_, bytes);
  }
  return written;
}

// Waits for a flush already running, then takes the whole memory tier as one batch.
Result<std::uint64_t> OfflineQueue::flush_to_disk() {
  std::lock_guard flushing(flush_mutex_);
  return flush_held(kU64Max);
}

// An empty optional means another flush is under way and nothing was done; it is not an error.
std::optional<Result<std::uint64_t>> OfflineQueue::try_flush_to_disk(std::uint64_t max_rows) {
  std::unique_lock flushing(flush_mutex_, std::try_to_lock);
  if (!flushing.owns_lock()) return std::nullopt;
  return flush_held(max_rows);
}

// The caller holds flush_mutex_, so one flush at a time takes rows from the front. An empty memory
// tier still sends a request, because the final numbers and the retention run travel with it.
Result<std::uint64_t> OfflineQueue::flush_held(std::uint64_t max_rows) {
  auto taken = std::make_shared<std::vector<QueueRow>>();
  std::vector<OutletNumber> numbers;
  {
    std::lock_guard lock(mem_mutex_);
    // Taking the minimum first keeps the cast in range when max_rows is kU64Max. With 250 rows and
    // a max of 100, the first 100 go and 150 stay.
    const auto end = mem_rows_.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(max_rows, mem_rows_.size()));
    taken->assign(std::make_move_iterator(mem_rows_.begin()), std::make_move_iterator(end));
    mem_rows_.erase(mem_rows_.begin(), end);
    std::uint64_t bytes = 0;
    for (const QueueRow& row : *taken) bytes = saturating_add(bytes, row.payload.size());
    mem_bytes_ = saturating_sub(mem_bytes_, bytes);
    // In transit before the lock goes: a peek never finds the rows in neither place.
    enter_transit(taken);
    // Counts rows taken, not rows stored, and is not lowered when a write fails. pending_by_outlet
    // compares it to learn whether a flush took rows in the meantime.
    taken_to_disk_ = saturating_add<std::uint64_t>(taken_to_disk_, taken->size());
    // Copied, not moved out: write_in_transit erases them only after the writer has stored them.
    numbers.assign(final_numbers_.begin(), final_numbers_.end());
  }
  return write_in_transit(taken, true, true, std::move(numbers));
}

// The caller holds mem_mutex_. May say true when the disk has nothing left, which costs one
// needless read; a wrong false would hide rows. With a floor of 50 and an own mark of 60, `after`
// 40 and 55 give true, and 60 gives false unless unnamed rows went higher.
bool OfflineQueue::disk_may_hold(std::string_view outlet, std::uint64_t after) const {
  if (after < disk_floor_) return true;
  const auto own = disk_high_.find(outlet);
  if (own != disk_high_.end() && after < own->second) return true;
  // Rows that name no outlet become the first replaying outlet's.
  const auto unnamed = disk_high_.find(std::string_view());
  return unnamed != disk_high_.end() && after < unnamed->second;
}

// Skips the memory tier and the retention run, and returns once the writer has answered.
Result<std::uint64_t> OfflineQueue::persist_direct(std::vector<QueueRow> rows) {
  return persist(std::make_shared<std::vector<QueueRow>>(std::move(rows)), false);
}

// Returns copies of up to `limit` rows with a seq above `after`, in ascending order. Nothing is
// removed; that is left to ack_through. Raising `after` to the acknowledged seq keeps rows the
// outlet has finished with from being sent again.
Result<std::vector<QueueRow>> OfflineQueue::peek_after(std::string_view outlet,
                                                       std::uint64_t limit, std::uint64_t after) {
  if (limit == 0) return std::vector<QueueRow>{};
  after = std::max(after, acked(outlet));
  // Memory first, then disk: a row leaves memory (into in_transit_) before it reaches the disk
  // and stays in transit until it is there, so no row present now is missed by both looks. A
  // row missed while a higher one is returned would be deleted unsent by the acknowledgement.
  std::vector<QueueRow> rows;
  {
    std::lock_guard lock(mem_mutex_);
    // Only the `limit` lowest of the outlet's memory rows can make the cut; copy just those.
    std::vector<std::pair<std::uint64_t, QueueRow*>> candidates;
    const auto consider = [&](QueueRow& row) {
      if (row.seq <= after) return;
      if (row.outlet == outlet || (row.outlet.empty() && !outlet.empty())) candidates.emplace_back(row.seq, &row);
    };
    for (QueueRow& row : mem_rows_) {
      // The first outlet to peek claims an unnamed row for good in the memory tier. ack_through
      // matches on the name, so an unclaimed row would never be dropped by it.
      if (row.outlet.empty() && !outlet.empty() && row.seq > after) row.outlet = std::string(outlet);
      consider(row);
    }
    // The writer only reads rows in transit, and their outlet is claimed on disk by the query.
    for (const RowBatch& batch : in_transit_) {
      for (QueueRow& row : *batch) consider(row);
    }
    if (candidates.size() > limit) {
      const auto keep = static_cast<std::ptrdiff_t>(limit);
      // Brings the `limit` lowest seqs to the front without sorting the rest: 9, 4, 7, 5 with a
      // limit of 2 keeps 4 and 5, in either order. Both return paths sort afterwards.
      std::nth_element(candidates.begin(), candidates.begin() + keep, candidates.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      candidates.resize(static_cast<std::size_t>(limit));
    }
    rows.reserve(candidates.size());
    for (const auto& [seq, row] : candidates) {
      rows.push_back(*row);
      rows.back().outlet = std::string(outlet);
    }
    // A replay that has caught up with what went to disk reads memory only: no trip to the writer,
    // which may be busy writing the memory tier out.
    if (!disk_may_hold(outlet, after)) {
      std::ranges::sort(rows, {}, &QueueRow::seq);
      return rows;
    }
  }
  auto disk = peek_disk(outlet, after, limit);
  // The memory rows are not returned alone when the disk fails, as a lower row on disk could then
  // be passed over.
  if (!disk) return disk;
  rows.insert(rows.end(), std::make_move_iterator(disk->begin()), std::make_move_iterator(disk->end()));

  // Memory and disk can each bring up to `limit` rows. With a limit of 3, memory 5, 6, 7 and disk
  // 4, 5 sort to 4, 5, 5, 6, 7, lose the double 5 and are cut to 4, 5, 6. Cutting before removing
  // doubles could return too few.
  std::ranges::stable_sort(rows, {}, &QueueRow::seq);
  // A row seen in memory and then on disk is one batch.
  auto dup = std::ranges::unique(rows, {}, &QueueRow::seq);
  rows.erase(dup.begin(), dup.end());
  if (rows.size() > limit) rows.resize(static_cast<std::size_t>(limit));
  return rows;
}

// Takes one of two routes. While unnamed rows may be on disk, a named outlet asks the writer,
// because claiming them is a write. Otherwise a separate connection reads directly and need not
// wait for the writer's queue.
Result<std::vector<QueueRow>> OfflineQueue::peek_disk(std::string_view outlet, std::uint64_t after,
                                                      std::uint64_t limit) {
  // A closed queue answers through its writer: that it is gone.
  if ((!outlet.empty() && unnamed_rows_.load()) || closed_.load(std::memory_order_acquire)) {
    auto claimed = call<Result<std::vector<QueueRow>>>([&](thread::ReplySender<Result<std::vector<QueueRow>>> reply) {
      return QueueRequest{PeekRequest{std::string(outlet), after, limit, std::move(reply)}};
    });
    if (claimed) unnamed_rows_ = false;
    return claimed;
  }
  std::lock_guard lock(read_mutex_);
  // Opened on first use and then kept. It is stored only after the busy timeout is set, so a
  // failure leaves reader_ empty and the next peek tries again.
  if (!reader_) {
    auto opened = sqlite::Connection::open(config_.db_path.string(), {.create = false});
    if (!opened) return std::unexpected(opened.error());
    if (auto r = opened->exec(fmt::format("PRAGMA busy_timeout = {};", kBusyTimeoutMs)); !r) {
      return std::unexpected(r.error());
    }
    reader_ = std::move(*opened);
  }
  return select_after(*reader_, outlet, after, limit);
}

// Runs `count` on a connection apart from the one peeks use, so a long count does not hold up a
// replay. It refuses once the queue is closed or the writer is dead, even if the file could still
// be read.
template <typename T, typename Count>
Result<T> OfflineQueue::read_status(Count&& count) {
  if (closed_.load(std::memory_order_acquire) || !writer_.is_alive()) {
    return fail(ErrorKind::StorageError, "queue writer thread is gone");
  }
  std::lock_guard lock(status_mutex_);
  if (!status_reader_) {
    auto opened = sqlite::Connection::open(config_.db_path.string(), {.create = false});
    if (!opened) return std::unexpected(opened.error());
    if (auto r = opened->exec(fmt::format("PRAGMA busy_timeout = {};", kBusyTimeoutMs)); !r) {
      return std::unexpected(r.error());
    }
    status_reader_ = std::move(*opened);
  }
  // One snapshot for every statement of the count.
  if (auto r = status_reader_->exec("BEGIN"); !r) return std::unexpected(r.error());
  Result<T> counted = count(*status_reader_);
  (void)status_reader_->exec(counted ? "COMMIT" : "ROLLBACK");
  return counted;
}

Result<Backlog> OfflineQueue::disk_backlog() {
  return read_status<Backlog>([this](sqlite::Connection& conn) { return backlog_after(conn, common_acked_); });
}

// Disk first, then memory, with no lock across both, so the sum is exact only while no rows are on
// the move.
Result<std::uint64_t> OfflineQueue::status() {
  auto backlog = disk_backlog();
  if (!backlog) return std::unexpected(backlog.error());
  return saturating_add(backlog->count, memory_rows());
}

Result<OutletCounts> OfflineQueue::pending_by_outlet() {
  // Without the flush lock, which the outlets' store tasks only try: a row counted in memory may
  // reach the disk before the disk is read. Rows on their way are looked up by seq; rows still in
  // the memory tier only when a flush took some while the disk was read (then on a second try, and
  // by seq on a third).
  constexpr int kTries = 3;
  // Each try starts with empty counts. The first two are accepted only if no flush took rows
  // during the disk read; the third is accepted as it stands, because it lists every memory row by
  // seq.
  for (int attempt = 1;; ++attempt) {
    OutletCounts counts;
    std::vector<std::uint64_t> counted;
    std::uint64_t taken = 0;
    {
      std::lock_guard lock(mem_mutex_);
      // Read under the same lock as the rows, so a later difference means rows left the memory
      // tier after they were counted.
      taken = taken_to_disk_;
      for (const QueueRow& row : mem_rows_) {
        ++counts[row.outlet];
        if (attempt == kTries) counted.push_back(row.seq);
      }
      for (const RowBatch& batch : in_transit_) {
        for (const QueueRow& row : *batch) {
          ++counts[row.outlet];
          counted.push_back(row.seq);
        }
      }
    }
    auto disk = read_status<OutletCounts>([&counted](sqlite::Connection& conn) { return outlet_counts(conn, counted); });
    if (!disk) return disk;
    bool settled = attempt == kTries;
    if (!settled) {
      std::lock_guard lock(mem_mutex_);
      settled = taken_to_disk_ == taken;
    }
    if (!settled) continue;
    // Adds the disk's counts to memory's; an outlet with rows only on disk gets its entry here.
    for (const auto& [outlet, rows] : *disk) counts[outlet] = saturating_add(counts[outlet], rows);
    return counts;
  }
}

// Acknowledges everything up to and including n. The writer is asked first, then the outlet's rows
// are dropped from the memory tier whatever the answer, and the writer's result is returned. An n
// at or below the acknowledged seq returns at once.
Result<void> OfflineQueue::ack_through(std::string_view outlet, std::uint64_t n) {
  if (n <= acked(outlet)) return {};
  auto r = call<Result<void>>([&](thread::ReplySender<Result<void>> reply) {
    return QueueRequest{AckRequest{std::string(outlet), n, std::move(reply)}};
  });
  // Recorded only on success: otherwise the early return above would swallow the retry, and the
  // rows on disk would stay.
  if (r) {
    std::lock_guard lock(acked_mutex_);
    auto [it, inserted] = outlet_acked_.try_emplace(std::string(outlet), n);
    if (!inserted) it->second = std::max(it->second, n);
  }
  // The broker has these rows: they wait for no disk, whether brenvo.db took the acknowledgement
  // or not. Kept while another program holds brenvo.db, they would fill the memory tier until
  // batches are refused; the acknowledgement itself is tried again (its rows on disk go then).
  std::lock_guard lock(mem_mutex_);
  std::uint64_t freed = 0;
  std::erase_if(mem_rows_, [&](const QueueRow& row) {
    // Matches on the exact name, so unnamed rows and other outlets' rows stay. Batches in transit
    // are not touched, as the writer may be reading them.
    const bool done = row.seq <= n && row.outlet == outlet;
    if (done) freed = saturating_add(freed, row.payload.size());
    return done;
  });
  mem_bytes_ = saturating_sub(mem_bytes_, freed);
  return r;
}

// The callback shares ownership of the queue, so the queue and its writer live at least as long as
// any copy of it. The queue must itself be held by a shared_ptr, as open returns it.
OfflineQueue::AckFn OfflineQueue::ack_callback(std::string outlet) {
  return [queue = shared_from_this(), outlet = std::move(outlet)](std::uint64_t n) {
    return queue->ack_through(outlet, n);
  };
}

// Looks in memory before asking the writer, the same way rows travel, so a row moving to disk in
// between is found in at least one place. The higher of the two answers wins.
Result<std::uint64_t> OfflineQueue::last_number(std::string_view outlet) {
  std::uint64_t highest = 0;
  {
    // Rows on their way to disk are in the answer below only once they are there.
    std::lock_guard lock(mem_mutex_);
    for (const QueueRow& row : mem_rows_) {
      if (row.outlet == outlet) highest = std::max(highest, row.number);
    }
    for (const RowBatch& batch : in_transit_) {
      for (const QueueRow& row : *batch) {
        if (row.outlet == outlet) highest = std::max(highest, row.number);
      }
    }
  }
  auto stored = call<Result<std::uint64_t>>([&](thread::ReplySender<Result<std::uint64_t>> reply) {
    return QueueRequest{LastNumberRequest{std::string(outlet), std::move(reply)}};
  });
  if (!stored) return stored;
  return std::max(highest, *stored);
}

// Waits for the writer to store the number now; keep_last_number leaves it for the next flush
// instead.
Result<void> OfflineQueue::store_last_number(std::string_view outlet, std::uint64_t number) {
  return call<Result<void>>([&](thread::ReplySender<Result<void>> reply) {
    return QueueRequest{StoreNumberRequest{std::string(outlet), number, std::move(reply)}};
  });
}

Result<NumberCopies> OfflineQueue::number_copies(bool mark) {
  return call<Result<NumberCopies>>([&](thread::ReplySender<Result<NumberCopies>> reply) {
    return QueueRequest{NumberCopiesRequest{mark, std::move(reply)}};
  });
}

// A later number for the same outlet replaces the earlier one without comparing them. It stays
// here until a flush has stored that same value.
void OfflineQueue::keep_last_number(std::string_view outlet, std::uint64_t number) {
  std::lock_guard lock(mem_mutex_);
  final_numbers_.insert_or_assign(std::string(outlet), number);
}

// Includes numbers a running flush is just writing, since they are erased only after the writer
// confirms.
std::vector<OutletNumber> OfflineQueue::unstored_last_numbers() const {
  std::lock_guard lock(mem_mutex_);
  return {final_numbers_.begin(), final_numbers_.end()};
}

// The common mark from the start report applies to every outlet: with a common 20 and an own 15,
// the answer is 20. An outlet without an entry gets the common mark.
std::uint64_t OfflineQueue::acked(std::string_view outlet) const {
  std::lock_guard lock(acked_mutex_);
  auto it = outlet_acked_.find(outlet);
  return it == outlet_acked_.end() ? common_acked_ : std::max(common_acked_, it->second);
}

// Rows in transit count, as they are still in memory; the unnumbered holds do not.
std::uint64_t OfflineQueue::memory_rows() const {
  std::lock_guard lock(mem_mutex_);
  return saturating_add<std::uint64_t>(mem_rows_.size(), transit_rows_);
}

// Reserves room for one batch that has no row here yet, under the same test as an enqueue. False
// reserves nothing. Each true must be matched by release_unnumbered with the same bytes, or the
// budget stays used up.
bool OfflineQueue::hold_unnumbered(std::uint64_t bytes) {
  std::lock_guard lock(mem_mutex_);
  const auto [rows, used] = budget_used();
  if (rows >= config_.max_mem_rows || used >= config_.max_mem_bytes) return false;
  ++unnumbered_rows_;
  unnumbered_bytes_ = saturating_add(unnumbered_bytes_, bytes);
  return true;
}

// Can give back several holds at once. Releasing more than is held stops at 0 instead of wrapping
// to a huge total that would refuse every row.
void OfflineQueue::release_unnumbered(std::uint64_t rows, std::uint64_t bytes) {
  std::lock_guard lock(mem_mutex_);
  unnumbered_rows_ = saturating_sub(unnumbered_rows_, rows);
  unnumbered_bytes_ = saturating_sub(unnumbered_bytes_, bytes);
}

bool OfflineQueue::online() const { return writer_.is_alive(); }

void OfflineQueue::shutdown_writer() {
  // The exchange lets only the first caller through. Setting the flag first makes make_row refuse
  // new rows before the final flush takes what is left.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard lock(read_mutex_);
    // With closed_ already set, later peeks take the writer's route in peek_disk instead of
    // opening this connection again.
    reader_.reset();
  }
  {
    std::lock_guard lock(status_mutex_);
    status_reader_.reset();
  }
  (void)flush_to_disk();
  (void)call<Result<void>>([](thread::ReplySender<Result<void>> reply) {
    // Sent after the flush, so the remaining rows are handed over before the writer is told to
    // stop. stop() comes last because both requests need a live thread to answer them.
    return QueueRequest{StopRequest{std::move(reply)}};
  });
  writer_.stop();
}

}  // namespace brenvo::offline_queue
