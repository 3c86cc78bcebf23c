// The per-outlet send queue: water marks with hysteresis, spill above the high-water mark, hand
// back at the hard limit, and the in-flight copies that acknowledgements release.
#include "daemon/backpressure/send_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "daemon/common/saturating.hpp"

namespace brenvo::backpressure {

namespace {

// The byte limits and the shared budget see payload bytes only; a batch with an empty payload adds
// 0 bytes but still counts as a row.
std::uint64_t payload_len(const NorthBatch& batch) { return batch.payload.size(); }

}  // namespace

// The sink, event log and clock are used without a null check and must be set. The budget may be
// null; the queue then has only its own limits.
SendQueue::SendQueue(SendQueueLimits limits, std::shared_ptr<SpillSink> sink,
                     std::shared_ptr<BackpressureEventLog> events,
                     std::shared_ptr<const NorthClock> clock, std::shared_ptr<SendBudget> budget)
    : limits_(limits),
      sink_(std::move(sink)),
      events_(std::move(events)),
      clock_(std::move(clock)),
      budget_(std::move(budget)) {}

// Whatever this queue still holds, queued or in flight, goes back to the shared budget, or the
// other queues would lose that room for good.
SendQueue::~SendQueue() {
  if (budget_) budget_->give_back(bytes_);
}

// The budget is charged with the change in bytes_, not with n, so the queue's share there stays
// equal to bytes_ even when the sum saturates.
void SendQueue::add_bytes(std::uint64_t n) {
  const std::uint64_t before = bytes_;
  bytes_ = saturating_add(bytes_, n);
  if (budget_) budget_->take(bytes_ - before);
}

// Mirrors add_bytes: taking 10 from a count of 4 stops at 0 and gives back 4, never more than was
// taken.
void SendQueue::sub_bytes(std::uint64_t n) {
  const std::uint64_t before = bytes_;
  bytes_ = saturating_sub(bytes_, n);
  if (budget_) budget_->give_back(before - bytes_);
}

// In-flight batches count until they are acknowledged, so draining alone makes no room under the
// limits.
std::uint64_t SendQueue::rows() const {
  return saturating_add<std::uint64_t>(queue_.size(), in_flight_.size());
}

void SendQueue::record(BackpressureEvent event) { events_->push(std::move(event)); }

void SendQueue::append(NorthBatch batch) {
  add_bytes(payload_len(batch));
  queue_.push_back(std::move(batch));
}

// Moves the batch into the sink. If the sink spills nothing and hands it back, it returns to the
// caller's reference, so push can still queue or reject it. After a result above 0 the batch is
// moved-from and must not be used.
std::uint64_t SendQueue::offer(NorthBatch& batch) {
  std::vector<NorthBatch> one;
  one.push_back(std::move(batch));
  SpillOutcome outcome = sink_->spill(std::move(one));
  if (outcome.spilled == 0 && !outcome.returned.empty()) batch = std::move(outcome.returned.front());
  return outcome.spilled;
}

// Counts each spill at once but limits the events. The first spill after a tally reset is reported
// immediately; if five more follow within kSpillSummaryEveryNs and a sixth comes after it, one
// summary reports 6. Rows and cause are those of the latest spill.
void SendQueue::record_spill(std::uint64_t rows, std::uint64_t n, SpillCause cause) {
  spilled_ = saturating_add(spilled_, n);
  tally_.unreported = saturating_add(tally_.unreported, n);
  tally_.rows = rows;
  tally_.cause = cause;
  const std::int64_t now = clock_->now_ns();
  // A clock set back counts as due, so that a summary is never put off for the jump.
  if (!tally_.reported || now - tally_.reported_ns >= kSpillSummaryEveryNs || now < tally_.reported_ns) {
    report_spills(now);
  }
}

void SendQueue::report_spills(std::int64_t now_ns) {
  if (tally_.unreported == 0) return;
  std::string reason;
  switch (tally_.cause) {
    case SpillCause::high_water:
      reason = fmt::format("send queue above high water ({}/{}): degraded to disk", tally_.rows,
                           limits_.high_water_rows);
      break;
    case SpillCause::hard_limit:
      reason = fmt::format("send queue at hard limit ({}/{}): degraded to disk", tally_.rows, limits_.max_rows);
      break;
    // Dereferencing budget_ is valid here: push picks this cause only after has_room on an
    // existing budget said no.
    case SpillCause::budget:
      reason = fmt::format("send queues' shared budget full ({} of {} bytes): degraded to disk", budget_->used(),
                           budget_->limit());
      break;
  }
  record(SlowConsumerSpilled{std::move(reason), tally_.rows, limits_.high_water_rows, tally_.unreported, now_ns});
  tally_.unreported = 0;
  tally_.reported = true;
  tally_.reported_ns = now_ns;
}

// Records an event only when the queue changes sides. A depth equal to a mark is not below it:
// with high_water_rows at 10 and the other limits far off, 10 rows enter high water and 9 clear
// it.
void SendQueue::check_water(std::uint64_t rows, std::uint64_t bytes) {
  const bool below = rows < limits_.high_water_rows && bytes < limits_.high_water_bytes &&
                     rows < limits_.max_rows && bytes < limits_.max_bytes;
  if (below && in_high_water_) {
    in_high_water_ = false;
    const std::int64_t now = clock_->now_ns();
    // Pending spills are reported before the clearing event, so the log shows them inside their
    // episode. The reset then lets the first spill of the next episode report at once.
    report_spills(now);
    tally_ = {};
    record(HighWaterCleared{rows, bytes, now});
  } else if (!below && !in_high_water_) {
    in_high_water_ = true;
    record(HighWaterEntered{rows, bytes, limits_.high_water_rows, clock_->now_ns()});
  }
}

// Rows and bytes are measured before the batch is added. With a high-water mark of 10, a push at 9
// rows queues the tenth batch without an event, and the next push sees 10 and tries to spill.
PushOutcome SendQueue::push(NorthBatch batch) {
  const std::uint64_t rows = this->rows();
  const std::uint64_t bytes = bytes_;
  const std::uint64_t len = payload_len(batch);
  const std::uint64_t batch_seq = batch.batch_seq;
  check_water(rows, bytes);

  // Unlike the queue's own limits, the budget test includes the size of the incoming batch.
  const bool budget_full = budget_ && !budget_->has_room(len);
  if (rows < limits_.max_rows && bytes < limits_.max_bytes && !budget_full) {
    if (rows < limits_.high_water_rows && bytes < limits_.high_water_bytes) {
      admitted_ = saturating_add<std::uint64_t>(admitted_, 1);
      append(std::move(batch));
      return Queued{};
    }
    if (const std::uint64_t n = offer(batch); n > 0) {
      record_spill(rows, n, SpillCause::high_water);
      return Spilled{n};
    }
    // The sink took nothing, but the hard limits and the budget were checked above, so the batch
    // can still be held in memory.
    record(SpillFailedAdmitted{
        "spill sink unavailable at high water; batch kept in bounded memory (hard limit still "
        "enforced)",
        rows, clock_->now_ns()});
    append(std::move(batch));
    return Queued{};
  }

  // If both the hard limit and the budget are exhausted, the hard limit is named as the cause.
  const bool at_hard_limit = rows >= limits_.max_rows || bytes >= limits_.max_bytes;
  if (const std::uint64_t n = offer(batch); n > 0) {
    record_spill(rows, n, at_hard_limit ? SpillCause::hard_limit : SpillCause::budget);
    return Spilled{n};
  }
  rejected_ = saturating_add<std::uint64_t>(rejected_, 1);
  std::string reason =
      !at_hard_limit
          ? fmt::format("send queues' shared budget full ({} of {} bytes) and spill sink rejected the batch ({} "
                        "bytes); data returned to caller, never silently dropped",
                        budget_->used(), budget_->limit(), len)
          : fmt::format("send queue at hard limit ({}/{}) and spill sink rejected the batch ({} bytes); data "
                        "returned to caller, never silently dropped",
                        rows, limits_.max_rows, len);
  record(OverflowRejected{reason, batch_seq, rows, bytes, limits_.max_rows, clock_->now_ns()});
  Rejected out;
  out.batches.push_back(std::move(batch));
  out.reason = std::move(reason);
  return out;
}

// Rows and bytes stay the same, since each batch moves from the queue to the in-flight copies; so
// no water check is needed.
std::vector<NorthBatch> SendQueue::drain(std::uint64_t n) {
  std::vector<NorthBatch> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, queue_.size())));
  while (out.size() < n && !queue_.empty()) {
    NorthBatch batch = std::move(queue_.front());
    queue_.pop_front();
    in_flight_.push_back(batch);
    out.push_back(std::move(batch));
  }
  return out;
}

// Acknowledgements are by count, oldest in-flight batch first, not by batch_seq. A surplus is
// ignored: ack(5) with 3 in flight releases 3 and returns 3.
std::uint64_t SendQueue::ack(std::uint64_t n) {
  std::uint64_t removed = 0;
  while (removed < n && !in_flight_.empty()) {
    sub_bytes(payload_len(in_flight_.front()));
    in_flight_.pop_front();
    ++removed;
  }
  if (removed > 0) check_water(rows(), bytes_);
  return removed;
}

// Walks backwards because each batch goes to the front: returning 4, 5 to a queue holding 6 pushes
// 5, then 4, and gives 4, 5, 6.
void SendQueue::requeue_front(std::vector<NorthBatch> batches) {
  for (auto it = batches.rbegin(); it != batches.rend(); ++it) {
    // The byte count covers queued and in-flight batches: a requeued batch replaces its in-flight
    // copy, and one that had none (a replayed batch) is new to the count.
    const auto copy = std::find_if(in_flight_.begin(), in_flight_.end(),
                                   [&](const NorthBatch& b) { return b.batch_seq == it->batch_seq; });
    if (copy != in_flight_.end()) {
      sub_bytes(payload_len(*copy));
      in_flight_.erase(copy);
    }
    add_bytes(payload_len(*it));
    queue_.push_front(std::move(*it));
  }
  check_water(rows(), bytes_);
}

// In-flight batches come first because they left the front of the queue ahead of those still
// waiting.
std::vector<NorthBatch> SendQueue::take_all() {
  std::vector<NorthBatch> out;
  out.reserve(in_flight_.size() + queue_.size());
  std::move(in_flight_.begin(), in_flight_.end(), std::back_inserter(out));
  std::move(queue_.begin(), queue_.end(), std::back_inserter(out));
  in_flight_.clear();
  queue_.clear();
  sub_bytes(bytes_);
  // Must come before the tally is reset, or the spills not yet reported would be missing from the
  // event log.
  if (tally_.unreported > 0) report_spills(clock_->now_ns());
  tally_ = {};
  // With the flag lowered first, the check on the empty queue records no HighWaterCleared. Only a
  // limit of 0, which no depth is below, makes it record HighWaterEntered.
  in_high_water_ = false;
  check_water(0, 0);
  return out;
}

}  // namespace brenvo::backpressure
