// The offline queue: where northbound batches go when an outlet cannot send them in time, and
// where each outlet finds its own batches again after an outage. A bounded memory tier in front
// of a SQLite tier (`queue` in brenvo.db) that only the queue's writer thread touches.
//
// Every operation is synchronous: those that need the SQLite tier block the caller until the
// writer answers, without a time limit. Callers on io threads go through async::spawn_blocking.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/common/error.hpp"
#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/common/thread/writer.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/offline_queue/types.hpp"
#include "daemon/offline_queue/writer.hpp"

namespace brenvo::offline_queue {

// A batch the queue did not take: why, and the payload itself, untouched, for the caller to keep
// or to count as lost.
struct EnqueueRefusal {
  DaemonError error;
  Payload payload;
};

class OfflineQueue : public std::enable_shared_from_this<OfflineQueue> {
  struct Token {};

 public:
  using AckFn = std::function<Result<void>(std::uint64_t)>;

  // Validates, creates the database's directory, starts the writer thread and waits for its
  // start-up report. Errors: the ConfigError of validate(); StorageError "create db dir {}: {}",
  // "spawn queue writer thread: {}", "queue writer thread died during init", or the writer's own.
  static Result<std::shared_ptr<OfflineQueue>> open(
      OfflineQueueConfig config, std::shared_ptr<const clock::Clock> clock = clock::system_clock());

  OfflineQueue(Token, OfflineQueueConfig config, std::shared_ptr<const clock::Clock> clock,
               std::shared_ptr<OfflineQueueStats> journal, thread::Writer<QueueRequest> writer,
               StartReport report);
  // The last holder's release closes the queue: shutdown_writer().
  ~OfflineQueue();
  OfflineQueue(const OfflineQueue&) = delete;
  OfflineQueue& operator=(const OfflineQueue&) = delete;

  // The next seq, for a batch that may reach the queue later: each outlet replays in ascending
  // seq, so a batch that takes its seq when it is made replays in the order it was made, however
  // late it arrives. Seqs reserved and never used leave gaps, nothing more.
  std::uint64_t reserve_seq();

  // Takes one batch spilled by `outlet` under `reserved` (from reserve_seq; 0: the next seq), with
  // the outlet's number for it (0: none), and returns its seq. Past the high-water mark the batch goes straight to disk, or the whole memory
  // tier does. A refused batch (queue closed, memory tier at its hard limit) comes back inside the
  // refusal; a refusal at the hard limit still uses up its seq.
  std::expected<std::uint64_t, EnqueueRefusal> enqueue(std::string_view outlet, Payload payload,
                                                       std::uint64_t reserved = 0, std::uint64_t number = 0);

  // As enqueue, but never waits for the writer: the batch always goes to the memory tier (refused
  // only at its hard limit or once the queue is closed). The caller moves the tier to disk with
  // flush_to_disk, off the io threads, when flush_due says so or as it sees fit.
  std::expected<std::uint64_t, EnqueueRefusal> enqueue_in_memory(std::string_view outlet, Payload payload,
                                                                 std::uint64_t reserved = 0,
                                                                 std::uint64_t number = 0);
  // Whether the memory tier should go to disk now: it reached its high-water mark, or its oldest
  // row has waited kMemoryTierMaxAge. Rows that are replayed and acknowledged before then never
  // touch the disk; a crash loses at most that much of what was spilled.
  bool flush_due() const;
  static constexpr std::chrono::milliseconds kMemoryTierMaxAge{1000};

  // Moves the whole memory tier to disk in one transaction and runs a retention pass; on failure
  // the rows go back to the front of the memory tier in their order. Returns the rows written.
  // Waits for a flush that is running.
  Result<std::uint64_t> flush_to_disk();
  // As flush_to_disk for the oldest `max_rows` rows of the memory tier, but none while another
  // flush runs (that one takes the rows it found; the rows added since wait for the next). Short
  // writes leave the writer free for the replay's reads in between.
  std::optional<Result<std::uint64_t>> try_flush_to_disk(std::uint64_t max_rows);
  // Writes the rows to disk without touching the memory tier.
  Result<std::uint64_t> persist_direct(std::vector<QueueRow> rows);

  // Up to `limit` of the outlet's unacknowledged batches above `after`, from disk and memory,
  // ascending by seq, each seq once. Batches that name no outlet (older files) become this
  // outlet's. Every batch that was in the queue when the call began and is above the bounds is a
  // candidate, also one moving from memory to disk meanwhile.
  Result<std::vector<QueueRow>> peek_after(std::string_view outlet, std::uint64_t limit,
                                           std::uint64_t after = 0);
  // Count and payload bytes of the rows on disk above the common acknowledgement floor. Like
  // pending_by_outlet, read on a connection of the status's own: a status read never waits for
  // the writer, nor holds it or a flush up.
  Result<Backlog> disk_backlog();
  // Pending batches: the disk backlog's count plus the memory tier's rows.
  Result<std::uint64_t> status();
  // Pending batches per outlet name, on disk and in memory, whether or not the outlet runs (rows
  // of older files that name no outlet under ""), each counted once while it moves to disk.
  Result<OutletCounts> pending_by_outlet();
  // Acknowledges (deletes) every batch of the outlet with seq <= n.
  Result<void> ack_through(std::string_view outlet, std::uint64_t n);
  // ack_through for one outlet, as the callable its replay cursor is given; holds the queue.
  AckFn ack_callback(std::string outlet);

  // The highest batch number the outlet is known to have used: the one stored with
  // store_last_number, or a higher one a queued batch of the outlet carries (0: none).
  Result<std::uint64_t> last_number(std::string_view outlet);
  // Stores brenvo.db's copy of the outlet's number (the one stored ahead in the outlet numbers' own
  // file), as it is, unless a stop has stored the last number already (keep_last_number).
  Result<void> store_last_number(std::string_view outlet, std::uint64_t number);
  // The outlet's last number as a clean stop leaves it, stored with the next flush_to_disk (in its
  // transaction, with the batches the stop handed over); a failed flush keeps it for the next.
  void keep_last_number(std::string_view outlet, std::uint64_t number);
  // The numbers kept that no flush has stored yet.
  std::vector<OutletNumber> unstored_last_numbers() const;
  // What brenvo.db holds of the outlets' numbers (on disk; the memory tier's batches left out);
  // with `mark`, after marking it as going with the number file where it takes the write.
  Result<NumberCopies> number_copies(bool mark = false);

  // A random number made when the database was first opened and kept in it: the gateway's part of
  // its outlets' MQTT client ids.
  std::uint32_t client_tag() const { return client_tag_; }

  // The highest seq acknowledged for the outlet; every seq at or below it is done with.
  std::uint64_t acked(std::string_view outlet) const;
  // Rows in the memory tier; never waits for the writer.
  std::uint64_t memory_rows() const;
  // Batches an outlet holds for want of a batch number are kept within the memory tier's budget:
  // they and the tier's rows together stay below max_mem_rows and max_mem_bytes. Counts one more
  // such batch of `bytes` unless the budget is used up (false). Never waits for the writer.
  bool hold_unnumbered(std::uint64_t bytes);
  // Such batches numbered (or lost): no longer held against the budget.
  void release_unnumbered(std::uint64_t rows, std::uint64_t bytes);
  // Batches the queue took for the outlet since it opened (enqueue, enqueue_in_memory): a replay
  // that found everything while this was n has nothing new to read as long as it stays n. Never
  // waits for the writer.
  std::uint64_t enqueued(std::string_view outlet) const;
  // Whether the queue can serve: its writer thread is alive (false once it died or was stopped).
  bool online() const;

  // Closes the queue: flushes the memory tier, stops the writer and joins it. Runs once; later
  // enqueues are refused with "enqueue rejected: queue is closed".
  void shutdown_writer();

  const OfflineQueueConfig& config() const { return config_; }
  const OfflineQueueStats& journal() const { return *journal_; }
  // "offline-queue-writer"; the operating system sees a name cut to 15 bytes.
  const std::string& writer_name() const { return writer_.name(); }

  std::uint64_t row_high_water() const;
  std::uint64_t byte_high_water() const;

 private:
  template <typename Reply, typename Make>
  Reply call(Make&& make) const;
  Result<std::uint64_t> persist(RowBatch rows, bool run_retention);
  // Writes rows the caller put into in_transit_ (and `numbers`) and takes them out of it again;
  // on failure, with back_to_memory, puts them at the front of the memory tier.
  Result<std::uint64_t> write_in_transit(RowBatch rows, bool run_retention, bool back_to_memory,
                                         std::vector<OutletNumber> numbers = {});
  // Writes up to `max_rows` of the oldest memory rows, with flush_mutex_ held.
  Result<std::uint64_t> flush_held(std::uint64_t max_rows);
  // The disk's part of a status read (`count` on the status connection, in one read transaction);
  // fails as the writer's calls do once the queue is closed or its writer is gone.
  template <typename T, typename Count>
  Result<T> read_status(Count&& count);
  // The disk's part of a peek, on a connection of its own: a read never waits behind a write that
  // waits for brenvo.db's lock (WAL lets it read meanwhile). Rows that name no outlet are claimed
  // through the writer first.
  Result<std::vector<QueueRow>> peek_disk(std::string_view outlet, std::uint64_t after, std::uint64_t limit);
  // Whether the disk may hold rows of the outlet above `after` (mem_mutex_ held): not when every
  // row written since the queue opened, and every row it found on disk, is at or below it.
  bool disk_may_hold(std::string_view outlet, std::uint64_t after) const;
  // Counts a batch taken for the outlet (mem_mutex_ held).
  void count_enqueued(std::string_view outlet);
  // The row under `reserved` (0: the next seq), or the refusal of a closed queue.
  std::expected<QueueRow, EnqueueRefusal> make_row(std::string_view outlet, Payload payload,
                                                   std::uint64_t reserved, std::uint64_t number);
  // The refusal at the memory tier's hard limit, when it is reached (mem_mutex_ held).
  std::optional<EnqueueRefusal> refuse_at_hard_limit(QueueRow& row);

  OfflineQueueConfig config_;
  std::shared_ptr<const clock::Clock> clock_;
  std::atomic<std::uint64_t> next_seq_;
  std::shared_ptr<OfflineQueueStats> journal_;

  mutable std::mutex mem_mutex_;
  std::deque<QueueRow> mem_rows_;
  std::uint64_t mem_bytes_ = 0;
  // Batches held by the outlets for want of a number, within the same budget.
  std::uint64_t unnumbered_rows_ = 0;
  std::uint64_t unnumbered_bytes_ = 0;
  // Per outlet: batches taken since the queue opened.
  std::map<std::string, std::uint64_t, std::less<>> enqueued_;
  // Rows on their way to disk, in neither tier meanwhile: peek_after sees them here, and
  // memory_rows counts them, so that a replay running meanwhile neither skips them nor
  // acknowledges past them.
  std::vector<RowBatch> in_transit_;
  std::uint64_t transit_rows_ = 0;
  std::uint64_t transit_bytes_ = 0;
  // Into and out of in_transit_, counted (mem_mutex_ held).
  void enter_transit(const RowBatch& rows);
  void leave_transit(const RowBatch& rows);
  // Rows and payload bytes held against the memory budget: the memory tier's, those in transit to
  // disk and those the outlets hold unnumbered (mem_mutex_ held).
  std::pair<std::uint64_t, std::uint64_t> budget_used() const;
  // One flush at a time.
  std::mutex flush_mutex_;
  // The highest seq on disk when the queue opened, and per outlet the highest written since: a
  // peek above both has nothing to look for on disk.
  const std::uint64_t disk_floor_;
  std::map<std::string, std::uint64_t, std::less<>> disk_high_;
  // Last numbers a clean stop left, not yet stored (under mem_mutex_).
  std::map<std::string, std::uint64_t, std::less<>> final_numbers_;
  const std::uint32_t client_tag_;
  // Rows that name no outlet may be on disk (until a peek through the writer claims them).
  std::atomic<bool> unnamed_rows_;
  // The peeks' own connection, opened at the first, one peek at a time.
  std::mutex read_mutex_;
  std::optional<sqlite::Connection> reader_;
  // The status's own connection, so that a status read never delays a replay's peek.
  std::mutex status_mutex_;
  std::optional<sqlite::Connection> status_reader_;
  // Memory rows taken on their way to disk since the queue opened (under mem_mutex_): a status
  // count that saw none taken while it read the disk counted no row twice.
  std::uint64_t taken_to_disk_ = 0;

  // Acknowledged for every outlet (the stored ack_seq of older files), and per outlet above it.
  const std::uint64_t common_acked_;
  mutable std::mutex acked_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> outlet_acked_;

  std::atomic<bool> closed_{false};
  thread::Writer<QueueRequest> writer_;
};

// Before a restored brenvo.db (`restored_db`) replaces the current one (`current_db`): each
// outlet's batch number in the restored database becomes the larger of its own and the current
// database's (the number stored for it, or a higher one a queued batch carries), so that no
// number published since the backup is given again; and the current database's client tag goes
// with them. Returns the number of outlets raised.
Result<std::size_t> carry_batch_numbers(const std::filesystem::path& restored_db,
                                        const std::filesystem::path& current_db);

// Before a restored brenvo.db replaces the current one: the batches the current offline queue still
// holds (not yet acknowledged by their broker) are added to the restored queue in their order, each
// with its outlet and batch number, under seqs above every seq the restored queue holds, stored or
// acknowledged; a batch the restored queue holds already is not added again. Returns the number
// added.
Result<std::size_t> carry_queued_batches(const std::filesystem::path& restored_db,
                                         const std::filesystem::path& current_db);

// Before a restored brenvo.db replaces the current one: the batches its queue held at the backup
// that the current database has since seen delivered are removed from it, so that none is sent
// again under a number below the ones already published. An outlet's batches go up to the one
// before its oldest batch still queued in the current database, or up to the number the current
// database stores for it when none is queued there; batches of an outlet the current database
// knows nothing of, and batches without an outlet or a number (older files), stay. Returns the
// number removed.
Result<std::size_t> drop_delivered_batches(const std::filesystem::path& restored_db,
                                           const std::filesystem::path& current_db);

}  // namespace brenvo::offline_queue
