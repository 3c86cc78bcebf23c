// The send queue of one northbound outlet: the bounded buffer between the data plane, which pushes
// encoded batches, and the outlet's send task, which drains, acknowledges and requeues them.
// Above its high-water mark batches go to a spill sink (the offline queue); at its hard limit a
// batch the sink refuses goes back to the caller. A batch is queued, spilled or returned, never
// dropped. Every crossing and every spill, refusal or fallback becomes a BackpressureEvent.
//
// Not synchronised: the owner keeps each queue behind a mutex of its own and takes it for one
// operation at a time (the spill runs while it is held). Lock order: queue, then event log.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/backpressure/event_log.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/offline_queue/types.hpp"

namespace brenvo::backpressure {

// One encoded batch of an outlet.
struct NorthBatch {
  offline_queue::Payload payload;
  std::uint64_t batch_seq = 0;  // the data plane's per-outlet lane counter
  std::int64_t stamp = 0;       // the outlet clock's nanoseconds at submit
  // The offline-queue seq the outlet reserved at submit (0: none), kept should the batch reach
  // the offline queue later, so that it replays in the order it was made.
  std::uint64_t queue_seq = 0;
  bool operator==(const NorthBatch&) const = default;
};

// The north runtime's shared time source; every event's ts_ns comes from its now_ns.
using NorthClock = clock::Clock;

struct SpillOutcome {
  std::uint64_t spilled = 0;   // batches the sink took
  std::uint64_t rejected = 0;  // batches it refused
  // The refused batches themselves, untouched, in their given order: the caller still owns them.
  std::vector<NorthBatch> returned;
};

// Where batches go at and above the high-water mark. spill takes the batches and must hand back,
// in `returned`, every batch it did not take.
class SpillSink {
public:
  virtual ~SpillSink() = default;
  virtual SpillOutcome spill(std::vector<NorthBatch> batches) = 0;
};

// Payload bytes the send queues of every outlet hold together, against one bound for the process:
// outlets stalled at once must not hold the sum of their own limits on a small machine. Shared by
// the queues; safe from any thread.
class SendBudget {
public:
  explicit SendBudget(std::uint64_t limit) : limit_(limit) {}
  // Whether `bytes` more fit.
  bool has_room(std::uint64_t bytes) const {
    const std::uint64_t used = used_.load(std::memory_order_relaxed);
    return used <= limit_ && bytes <= limit_ - used;
  }
  void take(std::uint64_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
  void give_back(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }

private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

struct SendQueueLimits {
  // The outlet defaults: only the batch count limits.
  std::uint64_t high_water_rows = 32;
  std::uint64_t max_rows = 64;
  std::uint64_t high_water_bytes = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
};

// The batch is in the queue.
struct Queued {
  bool operator==(const Queued&) const = default;
};
// The spill sink took `rows` batches; the queue no longer holds the pushed batch.
struct Spilled {
  std::uint64_t rows = 0;
  bool operator==(const Spilled&) const = default;
};
// Why batches were handed back, as a short stable key (the metrics count drops by it).
// The send queue was at its limit and the spill sink (the offline queue) refused the batch.
inline constexpr std::string_view kCauseSpillRefused = "offline_queue_refused";

// Nothing could take the batch: it comes back to the caller, with the reason (the same text as
// the OverflowRejected event: the queue is at its hard limit and the spill was refused) and its
// cause.
struct Rejected {
  std::vector<NorthBatch> batches;
  std::string reason;
  std::string_view cause = kCauseSpillRefused;
  bool operator==(const Rejected&) const = default;
};
using PushOutcome = std::variant<Queued, Spilled, Rejected>;

class SendQueue {
public:
  // `budget`: shared with the other outlets' queues (none: this queue's own limits only). A batch
  // the budget has no room for is treated as at the hard limit: spilled, or handed back.
  SendQueue(SendQueueLimits limits, std::shared_ptr<SpillSink> sink,
            std::shared_ptr<BackpressureEventLog> events, std::shared_ptr<const NorthClock> clock,
            std::shared_ptr<SendBudget> budget = nullptr);
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Queues the batch below the high-water mark, offers it to the spill sink at or above it (and
  // keeps it in memory when the sink refuses, below the hard limit), and hands it back at the
  // hard limit when the sink refuses. Water marks are checked with the counts before the batch.
  PushOutcome push(NorthBatch batch);
  // Up to n of the oldest queued batches; the queue keeps a copy of each as in flight until it is
  // acknowledged or requeued.
  std::vector<NorthBatch> drain(std::uint64_t n);
  // Releases up to n of the oldest in-flight batches; returns how many.
  std::uint64_t ack(std::uint64_t n);
  // Puts the batches back at the front of the queue in their given order, each replacing its
  // in-flight copy (same batch_seq) when there is one.
  void requeue_front(std::vector<NorthBatch> batches);
  // Every in-flight batch, oldest first, then every queued one; leaves the queue empty and out of
  // its high-water state.
  std::vector<NorthBatch> take_all();
  // Enters or leaves the high-water state for these counts, recording the crossing.
  void check_water(std::uint64_t rows, std::uint64_t bytes);

  // Queued plus in-flight batches.
  std::uint64_t rows() const;
  // Payload bytes of the queued and in-flight batches.
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t queued_len() const { return queue_.size(); }
  std::uint64_t in_flight_len() const { return in_flight_.size(); }
  bool in_high_water() const { return in_high_water_; }
  const SendQueueLimits& limits() const { return limits_; }

  // Batches queued below the high-water mark, rows the sink took, batches handed back at the
  // hard limit; each saturates.
  std::uint64_t admitted() const { return admitted_; }
  std::uint64_t spilled() const { return spilled_; }
  std::uint64_t rejected() const { return rejected_; }

  const std::deque<NorthBatch>& queued() const { return queue_; }
  const std::deque<NorthBatch>& in_flight() const { return in_flight_; }

  // While the queue spills (a slow or unreachable broker spills every batch), the first spill of
  // a high-water episode is recorded at once; the later ones are summed up into one
  // SlowConsumerSpilled at most this often and when the episode ends.
  static constexpr std::int64_t kSpillSummaryEveryNs = 60'000'000'000;

private:
  void record(BackpressureEvent event);
  // Why a batch went to the sink.
  enum class SpillCause : std::uint8_t { high_water, hard_limit, budget };
  void record_spill(std::uint64_t rows, std::uint64_t n, SpillCause cause);
  // Records the spills not yet reported, if any.
  void report_spills(std::int64_t now_ns);
  // Offers the batch to the sink; on a refusal, puts it back into `batch`.
  std::uint64_t offer(NorthBatch& batch);
  void append(NorthBatch batch);
  // Every change of bytes_, so that the shared budget follows it.
  void add_bytes(std::uint64_t n);
  void sub_bytes(std::uint64_t n);

  SendQueueLimits limits_;
  std::shared_ptr<SpillSink> sink_;
  std::shared_ptr<BackpressureEventLog> events_;
  std::shared_ptr<const NorthClock> clock_;
  std::shared_ptr<SendBudget> budget_;

  std::deque<NorthBatch> queue_;
  std::deque<NorthBatch> in_flight_;
  std::uint64_t bytes_ = 0;
  std::uint64_t admitted_ = 0;
  std::uint64_t spilled_ = 0;
  std::uint64_t rejected_ = 0;
  bool in_high_water_ = false;

  // Spills of the current high-water episode not yet recorded, and the state of the last of them.
  struct SpillTally {
    std::uint64_t unreported = 0;
    std::uint64_t rows = 0;
    SpillCause cause = SpillCause::high_water;
    bool reported = false;  // this episode's first spill was recorded
    std::int64_t reported_ns = 0;
  };
  SpillTally tally_;
};

}  // namespace brenvo::backpressure
