// One outlet's view of the replay of its batches from the offline queue: which queued batches it
// has sent and not yet seen acknowledged, and the acknowledgement through the queue once the
// broker took them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "daemon/common/error.hpp"
#include "daemon/offline_queue/queue.hpp"

namespace brenvo::offline_queue {

struct Marked {
  bool operator==(const Marked&) const = default;
};
struct AlreadyInFlight {
  bool operator==(const AlreadyInFlight&) const = default;
};
struct AtOrBelowFloor {
  std::uint64_t floor = 0;
  bool operator==(const AtOrBelowFloor&) const = default;
};
using MarkOutcome = std::variant<Marked, AlreadyInFlight, AtOrBelowFloor>;

struct Advanced {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool operator==(const Advanced&) const = default;
};
struct Unchanged {
  std::uint64_t watermark = 0;
  bool operator==(const Unchanged&) const = default;
};
using AckOutcome = std::variant<Advanced, Unchanged>;

class ReplayCursor {
 public:
  static constexpr std::size_t kCapacity = 8192;

  // The outlet's cursor as an outlet starts it: watermark at the queue's acknowledgement for the
  // outlet now, acknowledging through queue->ack_callback(outlet).
  ReplayCursor(std::shared_ptr<OfflineQueue> queue, std::string outlet);
  ReplayCursor(std::shared_ptr<OfflineQueue> queue, std::string outlet, OfflineQueue::AckFn ack,
               std::uint64_t watermark, std::size_t capacity = kCapacity);

  // Above the watermark and not in flight.
  bool is_pending(std::uint64_t seq) const;
  // Up to `limit` of the outlet's queued batches that are pending, ascending; may return fewer
  // than limit even when more are pending further on.
  Result<std::vector<QueueRow>> next_batch(std::uint64_t limit);
  // Reading ahead: up to `limit` pending batches above the highest one marked in flight (those
  // below were read before), ascending. Fewer than limit: nothing more is queued for now.
  Result<std::vector<QueueRow>> read_ahead(std::uint64_t limit);
  MarkOutcome mark_in_flight(std::uint64_t seq);
  // Acknowledges through the queue when n is above the watermark; a failure changes nothing.
  Result<AckOutcome> ack_through(std::uint64_t n);

  const std::string& outlet() const { return outlet_; }
  std::uint64_t watermark() const;
  // Where read_ahead goes on: the watermark, or the highest seq marked in flight above it.
  std::uint64_t read_position() const;
  std::uint64_t floor() const;
  std::uint64_t inserted() const;
  std::uint64_t refused() const;
  std::size_t in_flight() const;

 private:
  std::shared_ptr<OfflineQueue> queue_;
  const std::string outlet_;
  mutable std::mutex mutex_;
  std::set<std::uint64_t> in_flight_;
  std::uint64_t floor_ = 0;
  std::size_t capacity_;
  std::uint64_t inserted_ = 0;
  std::uint64_t refused_ = 0;
  OfflineQueue::AckFn ack_;
  std::uint64_t watermark_;
};

}  // namespace brenvo::offline_queue
