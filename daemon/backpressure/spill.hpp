// The send queue's spill sink over the shared offline queue: batches an outlet cannot hold in
// memory go to the offline queue, which writes them to disk and replays them later.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/backpressure/send_queue.hpp"
#include "daemon/offline_queue/queue.hpp"

namespace brenvo::backpressure {

// Enqueues each batch's payload for the outlet with its batch_seq as its number (the offline
// queue assigns its own seq and time; the stamp is not kept), then flushes the memory tier to disk once when at least one
// was taken. A refused batch is logged and comes back in `returned` with the payload the offline
// queue handed back; a failed flush is logged only, the batches stay in the offline queue's
// memory. Blocks until the offline queue's writer has answered.
SpillOutcome spill_slow_consumer(offline_queue::OfflineQueue& queue, std::string_view outlet,
                                 std::vector<NorthBatch> batches);

class OfflineQueueSpillSink final : public SpillSink {
public:
  OfflineQueueSpillSink(std::shared_ptr<offline_queue::OfflineQueue> queue, std::string outlet)
      : queue_(std::move(queue)), outlet_(std::move(outlet)) {}

  SpillOutcome spill(std::vector<NorthBatch> batches) override {
    return spill_slow_consumer(*queue_, outlet_, std::move(batches));
  }

  const std::string& outlet() const { return outlet_; }

private:
  std::shared_ptr<offline_queue::OfflineQueue> queue_;
  std::string outlet_;
};

}  // namespace brenvo::backpressure
