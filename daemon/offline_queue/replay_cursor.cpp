// The per-outlet replay cursor over the offline queue.
#include "daemon/offline_queue/replay_cursor.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace brenvo::offline_queue {

namespace {
// Stops at the 64-bit maximum instead of wrapping round to 0.
void bump(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}
}  // namespace

// The callback and the starting watermark are built from the members because both parameters have
// been moved from by then; queue_ and outlet_ must therefore stay declared before ack_ and
// watermark_.
ReplayCursor::ReplayCursor(std::shared_ptr<OfflineQueue> queue, std::string outlet)
    : queue_(std::move(queue)),
      outlet_(std::move(outlet)),
      capacity_(kCapacity),
      ack_(queue_->ack_callback(outlet_)),
      watermark_(queue_->acked(outlet_)) {}

ReplayCursor::ReplayCursor(std::shared_ptr<OfflineQueue> queue, std::string outlet,
                           OfflineQueue::AckFn ack, std::uint64_t watermark, std::size_t capacity)
    : queue_(std::move(queue)),
      outlet_(std::move(outlet)),
      capacity_(capacity),
      ack_(std::move(ack)),
      watermark_(watermark) {}

// Takes mutex_ itself, which is not recursive, so a caller must not hold it.
bool ReplayCursor::is_pending(std::uint64_t seq) const {
  std::lock_guard lock(mutex_);
  return seq > watermark_ && !in_flight_.contains(seq);
}

Result<std::vector<QueueRow>> ReplayCursor::next_batch(std::uint64_t limit) {
  auto rows = queue_->peek_after(outlet_, limit);
  if (!rows) return rows;
  // The limit was applied before this filter: with limit 3 and seqs 1 to 3 in flight, the result
  // is empty even if 4 is queued.
  std::erase_if(*rows, [this](const QueueRow& row) { return !is_pending(row.seq); });
  return rows;
}

std::uint64_t ReplayCursor::read_position() const {
  std::lock_guard lock(mutex_);
  // The set is ordered, so its last element is the highest mark: watermark 5 with 6 and 9 in
  // flight gives 9.
  return std::max(watermark_, in_flight_.empty() ? 0 : *in_flight_.rbegin());
}

Result<std::vector<QueueRow>> ReplayCursor::read_ahead(std::uint64_t limit) {
  const std::uint64_t after = read_position();
  auto rows = queue_->peek_after(outlet_, limit, after);
  if (!rows) return rows;
  // Another thread may have marked or acknowledged rows since the position was read.
  std::erase_if(*rows, [this](const QueueRow& row) { return !is_pending(row.seq); });
  return rows;
}

MarkOutcome ReplayCursor::mark_in_flight(std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  if (seq <= floor_) {
    bump(refused_);
    return AtOrBelowFloor{floor_};
  }
  if (!in_flight_.insert(seq).second) {
    bump(refused_);
    return AlreadyInFlight{};
  }
  bump(inserted_);
  // The evicted numbers count as pending again, so they are offered once more.
  while (in_flight_.size() > capacity_) in_flight_.erase(in_flight_.begin());
  return Marked{};
}

Result<AckOutcome> ReplayCursor::ack_through(std::uint64_t n) {
  {
    std::lock_guard lock(mutex_);
    if (n <= watermark_) return Unchanged{watermark_};
  }
  // Not under the lock: the queue's writer may wait seconds for brenvo.db, and the outlet asks for
  // the read position while a batch is pushed.
  if (auto r = ack_(n); !r) return std::unexpected(r.error());
  std::lock_guard lock(mutex_);
  // A concurrent call may have got further while the lock was released: if it reached 15, a call
  // for 12 must not pull the watermark back.
  if (n <= watermark_) return Unchanged{watermark_};
  const std::uint64_t from = std::exchange(watermark_, n);
  if (floor_ < n) {
    floor_ = n;
    // upper_bound includes n itself: acknowledging 12 with 11, 12 and 14 in flight leaves 14.
    in_flight_.erase(in_flight_.begin(), in_flight_.upper_bound(n));
  }
  return Advanced{from, n};
}

std::uint64_t ReplayCursor::watermark() const {
  std::lock_guard lock(mutex_);
  return watermark_;
}
std::uint64_t ReplayCursor::floor() const {
  std::lock_guard lock(mutex_);
  return floor_;
}
std::uint64_t ReplayCursor::inserted() const {
  std::lock_guard lock(mutex_);
  return inserted_;
}
std::uint64_t ReplayCursor::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}
std::size_t ReplayCursor::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_.size();
}

}  // namespace brenvo::offline_queue
