// The bounded backpressure event log of an outlet.
#include "daemon/backpressure/event_log.hpp"

#include <algorithm>
#include <iterator>

#include "daemon/common/saturating.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::backpressure {

// The floor of 1 also protects push: with a capacity of 0 its size test would hold for an empty
// deque, and it would pop from nothing.
BackpressureEventLog::BackpressureEventLog(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

void BackpressureEventLog::push(BackpressureEvent event) {
  std::lock_guard lock(mutex_);
  // Counts dropped events too, so until a counter saturates, total is the sum of dropped, drained
  // and pending events.
  total_ = saturating_add<std::uint64_t>(total_, 1);
  // With capacity 2 and A, B pending, pushing C removes A, raises dropped by 1 and leaves B, C.
  while (events_.size() >= capacity_) {
    events_.pop_front();
    dropped_ = saturating_add<std::uint64_t>(dropped_, 1);
  }
  events_.push_back(std::move(event));
}

std::vector<BackpressureEvent> BackpressureEventLog::drain() {
  std::deque<BackpressureEvent> taken;
  {
    std::lock_guard lock(mutex_);
    // Only the swap runs under the lock; building the vector happens after it is released, so
    // producers wait briefly however many events are pending.
    taken.swap(events_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::size_t BackpressureEventLog::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::uint64_t BackpressureEventLog::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::uint64_t BackpressureEventLog::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void log_events(std::string_view target, const std::vector<BackpressureEvent>& events) {
  for (const BackpressureEvent& e : events) {
    const BackpressureEventKind kind = e.kind();
    const bool held_or_handed_back =
        kind == BackpressureEventKind::OverflowRejected || kind == BackpressureEventKind::SpillFailedAdmitted;
    const std::string audit = e.to_json();
    BRENVO_LOG_AT(held_or_handed_back ? logging::Level::Warn : logging::Level::Info, target)
        .field("audit", audit)
        .msg("north backpressure audit: {}", audit);
  }
}

}  // namespace brenvo::backpressure
