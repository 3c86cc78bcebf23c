// What one northbound outlet's registry entry and its two tasks share: the send queue behind its
// lock, the replay cursor over the offline queue, the backpressure event log with its audit sink,
// the in-flight window that matches broker acknowledgements to publishes by packet id, and the
// fingerprint that tells whether a changed outlet needs a new connection.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/backpressure/event_log.hpp"
#include "daemon/backpressure/send_queue.hpp"
#include "daemon/common/async/notify.hpp"
#include "daemon/common/saturating.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/config/model.hpp"
#include "daemon/north/number_file.hpp"
#include "daemon/offline_queue/queue.hpp"
#include "daemon/offline_queue/replay_cursor.hpp"

namespace brenvo::north {

using backpressure::NorthBatch;
using offline_queue::Payload;

// Receives the backpressure events an outlet accumulated, oldest first. Never fails.
using BackpressureAuditSink = std::function<void(const std::vector<backpressure::BackpressureEvent>&)>;

// An outlet's batch numbers, the numbers its batches are published under: one count per outlet
// name for the life of the process, continued across restarts. The count is stored ahead of use
// in the outlet numbers' own file (NumberFile), so that after a crash the next run starts above
// every number the crashed one may have given (a jump, never a number given twice); a clean stop
// stores the last number given, so that the next run continues right after it.
//
// What is stored ahead follows the outlet's rate: the numbers wanted while one store was synced,
// four times over, and at least kBlock; the next store is due once half of it is used. A slow
// sync therefore never leaves the outlet without a number for long.
//
// brenvo.db's copy bounds the numbers should the file be lost: none is given more than
// NumberFile::kCopyLead above the copy (0 for an outlet it has none of), and none at all beyond
// what brenvo.db bounds until it is marked as going with the file (a new data directory, or
// numbers an older version kept there alone).
class BatchNumbers {
public:
  static constexpr std::uint64_t kBlock = 1024;
  static constexpr std::uint64_t kMaxBlock = std::uint64_t{1} << 22;

  BatchNumbers(std::uint64_t last, std::uint64_t stored) : last_(last), stored_(stored), copied_(stored) {}
  // The next number, when the stored block has one left: none is given beyond what is stored, or
  // the next start (after a crash, or a stop whose last store failed) would give it again.
  std::optional<std::uint64_t> try_issue() {
    std::uint64_t last = last_.load(std::memory_order_relaxed);
    do {
      if (last >= std::min(stored_.load(std::memory_order_relaxed), gate_.load(std::memory_order_relaxed))) {
        return std::nullopt;
      }
    } while (!last_.compare_exchange_weak(last, last + 1, std::memory_order_relaxed));
    return last + 1;
  }
  std::uint64_t last() const { return last_.load(std::memory_order_relaxed); }
  // The count to store now, `held` batches waiting for a number: them and a block above the last
  // number given (0: none waits and half of the block stored is left).
  std::uint64_t store_due(std::uint64_t held) const {
    const std::uint64_t last = this->last();
    const std::uint64_t block = block_.load(std::memory_order_relaxed);
    if (held == 0 && last + block / 2 <= stored_.load(std::memory_order_relaxed)) return 0;
    return last + held + block;
  }
  // Half of the block stored ahead is used: the next store is due.
  bool running_low() const { return store_due(0) != 0; }
  // `wanted`: the numbers given and asked for while the last store was written and synced.
  void sized_by(std::uint64_t wanted) {
    block_.store(std::clamp(wanted > kMaxBlock / 4 ? kMaxBlock : 4 * wanted, kBlock, kMaxBlock),
                 std::memory_order_relaxed);
  }

  // Stores `through` for `outlet` ahead of use, unless the last number was kept for good already:
  // a store ahead that ends after the stop's must not undo it. Blocks on the file.
  Result<void> store_ahead(NumberFile& file, std::string_view outlet, std::uint64_t through);
  // A clean stop: nothing is given any more. Stores the last number given, so that the next run
  // continues right after it, and hands it to the offline queue, which stores brenvo.db's copy with
  // its next flush. Blocks on the file.
  Result<void> keep_last(NumberFile& file, offline_queue::OfflineQueue& queue, std::string_view outlet);
  // The number stored ahead last.
  std::uint64_t stored_through() const { return stored_.load(std::memory_order_relaxed); }
  // brenvo.db's copy (what backups carry), kept up by the outlet's store task: the number it holds.
  std::uint64_t copied() const { return copied_.load(std::memory_order_relaxed); }
  // A copy brenvo.db holds (0: none), brenvo.db marked as going with the file: the numbers may run
  // kCopyLead ahead of it.
  void copied(std::uint64_t through) {
    copied_.store(through, std::memory_order_relaxed);
    registered_.store(true, std::memory_order_relaxed);
    std::uint64_t gate = gate_.load(std::memory_order_relaxed);
    const std::uint64_t lead = saturating_add(through, NumberFile::kCopyLead);
    while (gate < lead && !gate_.compare_exchange_weak(gate, lead, std::memory_order_relaxed)) {
    }
  }
  // brenvo.db's number, which bounds the numbers given so far, brenvo.db not marked as going with
  // the file: none is given beyond `bound` until the store task has written a copy (and the mark).
  void unregistered(std::uint64_t copied, std::uint64_t bound) {
    copied_.store(copied, std::memory_order_relaxed);
    gate_.store(bound, std::memory_order_relaxed);
  }
  bool registered() const { return registered_.load(std::memory_order_relaxed); }
  // Only brenvo.db's copy holds the next number back: storing more in the file gives none.
  bool gated() const { return last() >= gate_.load(std::memory_order_relaxed); }

private:
  std::atomic<std::uint64_t> last_;
  std::atomic<std::uint64_t> stored_;
  std::atomic<std::uint64_t> copied_;
  std::atomic<std::uint64_t> gate_{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<bool> registered_{false};
  std::atomic<std::uint64_t> block_{kBlock};
  // Held across a store, so that the two kinds never overtake each other.
  std::mutex store_mutex_;
  bool final_ = false;
};

// Stores the outlet's batch numbers through `through` ahead of use, as a named callable for the
// blocking pool (g++ 12 mishandles lambdas with captures built inside a coroutine).
struct StoreNumbersAhead {
  std::shared_ptr<BatchNumbers> numbers;
  std::shared_ptr<NumberFile> file;
  std::string outlet;
  std::uint64_t through;
  // Through BatchNumbers: a store that runs on after its task was aborted (a retirement) never
  // undoes the stop's store of the last number.
  Result<void> operator()() const { return numbers->store_ahead(*file, outlet, through); }
};

// The cause of batches handed back while held for a number (no number could be stored and the
// batches held so fill the offline queue's memory budget).
inline constexpr std::string_view kCauseNoBatchNumber = "no_batch_number";
backpressure::Rejected refuse_unnumbered(NorthBatch batch);

struct OutletFingerprint {
  // The 13 connection fields joined by 0x1F; device_filter and device_ids are not part of it.
  static std::string of(const config::OutletConfig& outlet);
};

// Publishes awaiting their acknowledgement, matched by packet id. A live batch is released from
// the send queue once it and every live batch published before it were acknowledged; a replayed
// batch may leave the offline queue once it and every replayed batch below it were acknowledged.
// A QoS 0 publish counts as acknowledged once the client wrote it.
class InFlightWindow {
public:
  enum class Origin : std::uint8_t { replayed = 0, live = 1 };

  // Publishes not yet acknowledged.
  std::uint64_t in_flight() const;
  // limit minus in_flight, 0 when none is free.
  std::uint64_t free(std::uint64_t limit) const;

  // `seq`: the batch's offline-queue seq (reserved at submit for a live one).
  void record_publish(std::uint16_t mid, Origin origin, std::uint64_t seq);
  // When the oldest publish still waiting for its acknowledgement was made (none: none waits),
  // moved ones (move_live) left out.
  std::optional<std::chrono::steady_clock::time_point> oldest_open() const;
  // A PUBACK / PUBCOMP (or a written QoS 0 publish). Returns how many live batches may now leave
  // the front of the send queue's in-flight list; an unknown packet id changes nothing.
  std::uint64_t acknowledge(std::uint16_t mid);

  // A batch read from the offline queue and marked in flight in the replay cursor: kept here
  // (read ahead of the window, or published) until the broker acknowledged it, so that a failed
  // publish is retried from memory. `number`: the batch number it is published under (0: its seq);
  // `enqueued_ns`: when it went to the offline queue.
  void track_replay(std::uint64_t seq, std::uint64_t number, Payload payload, std::int64_t enqueued_ns = 0);
  // When the replayed batch published last went to the offline queue (0: none yet): how far
  // behind the replay is.
  std::int64_t replayed_enqueued_ns() const;
  struct ReplayItem {
    std::uint64_t seq = 0;
    std::uint64_t number = 0;
    std::string_view payload;
  };
  // Tracked replay batches below `below` waiting for a (first or new) publish, ascending, at most
  // `limit`; none from the lowest moved publish still open on (move_live). The views stay valid
  // until the window's next acknowledge, track_replay or forget_unwritten.
  std::vector<ReplayItem> replay_to_publish(std::uint64_t limit,
                                            std::uint64_t below = std::numeric_limits<std::uint64_t>::max()) const;
  // Tracked replay batches waiting for a publish.
  std::uint64_t replay_waiting() const;
  // The lowest seq of a tracked replay batch waiting for a publish (max: none).
  std::uint64_t next_replay() const;
  // The highest offline seq whose acknowledgement completed a contiguous prefix since the last
  // call (0: none). Hand it back with restore_replay_ack when persisting it failed.
  std::uint64_t take_replay_ack();
  void restore_replay_ack(std::uint64_t seq);
  // Replayed batches that completed the prefix since the last take_replay_ack.
  std::uint64_t replay_ack_rows() const;

  // The connection ended and the client will never write the publishes still open (QoS 0), or
  // it forgot them: they are forgotten; replayed and moved ones wait for a new publish. Returns
  // how many live ones were open (their send-queue copies must go back to the queue).
  std::uint64_t forget_unwritten();
  // The live publishes still open are no longer the window's to release: their batches left the
  // send queue for the offline queue, which replays them. The client still holds them, though, and
  // a broker that was only frozen takes them when it wakes: until move_settled, the replay sends
  // none of them (nor any batch after them), and a late acknowledgement of one marks its batch
  // done, so that the replay skips it. Returns how many were open.
  std::uint64_t move_live();
  // Moved publishes still waiting for their acknowledgement.
  std::uint64_t moved_open() const;
  // No late acknowledgement is awaited any more for the moved publishes still open: the replay
  // sends their batches.
  void move_settled();

  std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
  std::uint64_t acked() const { return acked_.load(std::memory_order_relaxed); }
  std::uint64_t tracked_replays() const;

private:
  struct Pending {
    Origin origin;
    std::uint64_t seq;
    std::chrono::steady_clock::time_point at;
    // A live publish whose batch went to the offline queue at a cut-off (move_live).
    bool moved = false;
  };
  enum class ReplayState : std::uint8_t { to_publish, published, acked };
  struct ReplayEntry {
    std::uint64_t number = 0;
    Payload payload;
    ReplayState state = ReplayState::to_publish;
    std::int64_t enqueued_ns = 0;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::uint16_t, Pending> by_mid_;
  std::deque<std::pair<std::uint16_t, bool>> live_;  // packet id, acknowledged; publish order
  std::map<std::uint64_t, ReplayEntry> replay_;
  // Offline seqs of moved publishes still open, and of those acknowledged before the replay read
  // their rows: such a row is tracked as done.
  std::set<std::uint64_t> moved_open_;
  std::set<std::uint64_t> late_acked_;
  // The acknowledged prefix of replay_ into replay_ack_ (mutex_ held).
  void advance_replay_prefix();
  std::uint64_t replay_ack_ = 0;
  std::uint64_t replay_ack_rows_ = 0;
  std::uint64_t replay_waiting_ = 0;
  std::int64_t replayed_enqueued_ns_ = 0;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> acked_{0};
};

// The send queue's spill into the offline queue's memory tier, in push order. It never waits for
// the offline queue's writer, so a push on an io thread never blocks; the send task moves the
// tier to disk on the blocking pool. A batch the offline queue refuses comes back to the pusher.
// Called under the outlet's queue lock only.
class MemorySpillSink final : public backpressure::SpillSink {
public:
  // While the memory tier stays full (the disk refuses its rows for long) every batch is refused:
  // the first refusal is logged at once, the later ones summed up at most this often.
  static constexpr std::int64_t kRefusalWarnEveryNs = 60'000'000'000;

  MemorySpillSink(std::shared_ptr<offline_queue::OfflineQueue> queue, std::string outlet,
                  std::shared_ptr<const clock::Clock> clock)
      : queue_(std::move(queue)), outlet_(std::move(outlet)), clock_(std::move(clock)) {}
  backpressure::SpillOutcome spill(std::vector<NorthBatch> batches) override;

private:
  void warn_refused(const NorthBatch& batch, const DaemonError& error);

  std::shared_ptr<offline_queue::OfflineQueue> queue_;
  std::string outlet_;
  std::shared_ptr<const clock::Clock> clock_;
  // Refusals since the last WARN, and when that was (none yet: the next refusal warns at once).
  std::uint64_t refused_ = 0;
  std::optional<std::int64_t> warned_mono_ns_;
};

// What an outlet's send queue holds before it spills: a poll tick's batches of a large plant.
// The devices polled at one interval share their ticks, and each device's cycle is a batch, so a
// tick's batches come within a few milliseconds: 32 spilled on every tick of a 100-device plant
// although the outlet publishes thousands a second. The bytes bound the memory it may take.
inline constexpr backpressure::SendQueueLimits kOutletSendQueue{1024, 2048, 8u << 20, 16u << 20};
// What the send queues of all outlets hold together: a few outlets stalled at once spill to the
// offline queue rather than each holding its own limit in memory.
inline constexpr std::uint64_t kSendQueuesBudget = 32u << 20;

// One outlet's shared objects. Every send-queue operation takes the queue lock for that one
// operation only; none waits for the offline queue's writer.
class OutletShared {
public:
  // `spilling`: the outlet starts with batches of an earlier run or outlet in the offline queue,
  // so its own go there too until the replay has caught up with them.
  OutletShared(std::string name, std::shared_ptr<offline_queue::OfflineQueue> queue,
               std::shared_ptr<const clock::Clock> clock, BackpressureAuditSink audit_sink,
               std::shared_ptr<BatchNumbers> numbers, bool spilling = false,
               backpressure::SendQueueLimits limits = kOutletSendQueue,
               std::shared_ptr<backpressure::SendBudget> budget = nullptr);
  // The batches still held for a number leave the offline queue's memory budget.
  ~OutletShared();
  OutletShared(const OutletShared&) = delete;
  OutletShared& operator=(const OutletShared&) = delete;

  const std::string& name() const { return name_; }
  const std::shared_ptr<offline_queue::OfflineQueue>& offline_queue() const { return queue_; }
  const std::shared_ptr<const clock::Clock>& clock() const { return clock_; }
  offline_queue::ReplayCursor& cursor() { return cursor_; }
  backpressure::BackpressureEventLog& events() { return *events_; }
  // Wakes the send task before its next tick: a batch was queued or the window freed up, so the
  // outlet's throughput is not bounded by one window per tick.
  async::Notify& wake() { return wake_; }

  const std::shared_ptr<BatchNumbers>& numbers() const { return numbers_; }
  // Wakes the numbers task: half of the stored block is used, or a batch waits for a number.
  async::Notify& numbers_wake() { return numbers_wake_; }

  // Gives the batch the outlet's next number and an offline-queue seq reserved now, in push
  // order: should it reach the offline queue later (retired, handed over at a stop) it still
  // replays before every batch made after it, spilled or not. While the outlet spills, the batch
  // goes straight to the offline queue (into the send queue only when that refuses it). With no
  // number stored ahead for it, the batch is held unnumbered (Queued) until number_held, within the
  // offline queue's memory budget (OfflineQueue::hold_unnumbered); handed back beyond it.
  backpressure::PushOutcome queue_push(NorthBatch batch);
  // Numbers the held batches, in the order made, as far as the stored block reaches, and queues
  // them as queue_push does. Returns how many were numbered; `returned` counts those the send
  // queue then handed back (they are lost).
  std::uint64_t number_held(std::uint64_t& returned);
  // A retirement: numbers the held batches as far as the stored block reaches and takes them,
  // each under an offline-queue seq reserved now, for the offline queue (not the send queue).
  std::vector<NorthBatch> take_held_numbered();
  // Takes the batches still held unnumbered (a retirement that could not store numbers for them).
  std::vector<NorthBatch> take_unnumbered();
  // A rebuild: takes the batches held for a number, in the order made, for the outlet that replaces
  // this one. They stay within the offline queue's memory budget: their next holder releases them.
  std::deque<NorthBatch> take_held_over();
  // Batches held for a number.
  std::uint64_t held_unnumbered() const;

  // Spilling: every batch goes to the offline queue, so that one replay in seq order delivers
  // them in the order they were made. Entered when the send queue spills a batch (a burst beyond
  // its high-water mark), when the outlet has been cut off for a while (spill_held) or starts
  // behind a backlog; left by stop_spilling once a replay read found everything spilled so far.
  // A batch made later than a spilled one is never published before it.
  bool spilling() const;
  // Behind: spilling, or batches spilled before the outlet stopped spilling are still to be read
  // by the replay (the batches queued since wait for them). Live once neither.
  bool behind() const;
  // Moves every batch the send queue holds (in flight first, then queued: the order they were
  // made) to the offline queue's memory tier and starts spilling. A batch the offline queue
  // refuses goes back to the send queue's front, with those after it, where they wait for the
  // replay of the moved ones; when it refuses the first, the outlet does not spill. None when the
  // replay has already read past the oldest: then the send queue keeps everything as it was.
  // Otherwise the batches moved; every in-flight copy has left the send queue, so the window must
  // forget its live publishes.
  std::optional<std::uint64_t> spill_held();
  // Batches the offline queue took for this outlet so far (spilled, moved, handed over by a
  // predecessor): a replay read that began at this mark has seen every batch spilled before it.
  std::uint64_t spill_mark() const;
  // Hands over to live sending after a replay read found everything spilled before it began: new
  // batches go to the send queue again, and wait there until the replay has also read those
  // spilled while it read (behind() until then). Batches keep coming meanwhile: a handover never
  // waits for a quiet moment. True when this call stopped the spilling.
  bool stop_spilling();
  // Batches first..last went to the offline queue for this outlet by another way than its own
  // pushes (while it was being rebuilt): it counts as behind until the replay has read them.
  void spilled_elsewhere(std::uint64_t first, std::uint64_t last);
  // The offline-queue seq of the oldest batch queued for a live publish (max: none).
  std::uint64_t queue_front_seq() const;

  // Up to n of the oldest queued batches made before `below` (an offline seq), for a live
  // publish. While the outlet spills, only those the replay cannot have to send first: made before
  // the first spilled batch, or before what the replay has read already.
  std::vector<NorthBatch> queue_drain(std::uint64_t n,
                                      std::uint64_t below = std::numeric_limits<std::uint64_t>::max());
  void queue_requeue_front(std::vector<NorthBatch> batches);
  std::uint64_t queue_release_acked(std::uint64_t n);
  // Every in-flight copy back to the front of the queue, in order.
  void queue_requeue_in_flight();
  std::vector<NorthBatch> queue_take_all();
  // The highest seq through which the offline queue may be acknowledged for this outlet: one
  // below every seq reserved by a batch the send queue holds or handed out with take_all. The
  // queue's acknowledgement point must stay below them, or such a batch would be taken for done
  // once it reached the offline queue.
  std::uint64_t replay_ack_bound() const;

  struct QueueCounts {
    std::uint64_t admitted = 0;
    std::uint64_t spilled = 0;
    std::uint64_t returned = 0;
    std::uint64_t queued = 0;
    std::uint64_t in_flight = 0;
    // Held without a number (none stored ahead): neither published nor in the offline queue.
    std::uint64_t unnumbered = 0;
  };
  QueueCounts queue_counts() const;

  // Drains the event log into the audit sink; returns how many events went.
  std::size_t forward_events();

private:
  std::string name_;
  std::shared_ptr<offline_queue::OfflineQueue> queue_;
  std::shared_ptr<const clock::Clock> clock_;
  std::shared_ptr<backpressure::BackpressureEventLog> events_;
  BackpressureAuditSink audit_sink_;
  std::shared_ptr<BatchNumbers> numbers_;
  mutable std::mutex queue_mutex_;
  backpressure::SendQueue send_queue_;
  // behind() with queue_mutex_ held.
  bool behind_locked() const;
  // Notes a batch sent to the offline queue while spilling (queue_mutex_ held).
  void spilled_one(std::uint64_t seq);
  // queue_push for a batch with its number (queue_mutex_ held).
  backpressure::PushOutcome push_numbered(NorthBatch batch, std::uint64_t number);

  // Batches made while no number was stored ahead for them, in the order made, and their bytes
  // (held against the offline queue's memory budget).
  std::deque<NorthBatch> unnumbered_;
  std::uint64_t unnumbered_bytes_ = 0;
  // Takes the front held batch out of the budget (queue_mutex_ held).
  NorthBatch pop_held();
  async::Notify numbers_wake_;

  bool spilling_ = false;
  // While behind: the lowest seq that went to the offline queue since it fell behind (0: every
  // batch of the send queue waits for the replay, which starts behind an earlier backlog).
  std::uint64_t spill_floor_ = 0;
  // The highest seq that went to the offline queue while spilling, and what it was when the
  // outlet stopped spilling: the replay reads through it before a batch queued since goes out.
  std::uint64_t last_spilled_ = 0;
  std::uint64_t handover_through_ = 0;
  // Batches sent to the offline queue while spilling.
  std::uint64_t spills_ = 0;
  // The lowest reserved seq that queue_take_all handed out (0: none yet).
  std::uint64_t taken_floor_ = 0;
  offline_queue::ReplayCursor cursor_;
  async::Notify wake_;
};

}  // namespace brenvo::north
