// The bounded log of one outlet's backpressure events: producers append under its own lock, the
// outlet's send task drains it for the audit sink. When full it drops the oldest event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "daemon/backpressure/event.hpp"

namespace brenvo::backpressure {

class BackpressureEventLog {
public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  // A capacity of 0 acts as 1: the newest event is always kept.
  explicit BackpressureEventLog(std::size_t capacity = kDefaultCapacity);

  // Counts the event, makes room by dropping (and counting) the oldest, then appends. Never fails.
  void push(BackpressureEvent event);
  // Every pending event, oldest first; the log is empty afterwards.
  std::vector<BackpressureEvent> drain();

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const;
  // Events ever appended and events dropped because the log was full; both saturate.
  std::uint64_t total() const;
  std::uint64_t dropped() const;

private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<BackpressureEvent> events_;
  std::uint64_t total_ = 0;
  std::uint64_t dropped_ = 0;
};

// Logs each event, oldest first, as "north backpressure audit: {}" under `target` with its JSON
// text (BackpressureEvent::to_json) also as the field `audit`: at WARN for the kinds that tell of a
// batch held in memory or handed back (OverflowRejected, SpillFailedAdmitted), at INFO for the
// others. Never fails.
void log_events(std::string_view target, const std::vector<BackpressureEvent>& events);

}  // namespace brenvo::backpressure
