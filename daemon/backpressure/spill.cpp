// The slow-consumer spill into the offline queue.
#include "daemon/backpressure/spill.hpp"

#include "daemon/common/saturating.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::backpressure {

namespace {
constexpr const char* kTarget = "daemon::backpressure";
}  // namespace

SpillOutcome spill_slow_consumer(offline_queue::OfflineQueue& queue, std::string_view outlet,
                                 std::vector<NorthBatch> batches) {
  SpillOutcome out;
  for (NorthBatch& batch : batches) {
    // The payload is moved into the call, so after a refusal the batch has no usable payload until
    // the error hands it back below.
    auto seq = queue.enqueue(outlet, std::move(batch.payload), 0, batch.batch_seq);
    if (seq) {
      out.spilled = saturating_add<std::uint64_t>(out.spilled, 1);
      continue;
    }
    out.rejected = saturating_add<std::uint64_t>(out.rejected, 1);
    BRENVO_LOG_WARN(kTarget)
        .field("batch_seq", batch.batch_seq)
        .field("error", seq.error().error.to_string())
        .msg("slow-consumer spill rejected: queue refused the batch (data returned to caller, "
             "never silently dropped)");
    // Only the payload had left the batch; its batch_seq, stamp and queue_seq are still the
    // originals, so this makes it whole before it moves to the caller.
    batch.payload = std::move(seq.error().payload);
    out.returned.push_back(std::move(batch));
  }
  if (out.spilled > 0) {
    // A failed flush leaves the counts alone: the queue already holds these batches, and returning
    // them too would duplicate them. With three batches and the second refused, spilled stays 2
    // and rejected 1.
    if (auto flushed = queue.flush_to_disk(); !flushed) {
      BRENVO_LOG_WARN(kTarget)
          .field("error", flushed.error().to_string())
          .msg("slow-consumer spill flush failed; batch stays in memory");
    }
  }
  return out;
}

}  // namespace brenvo::backpressure
