// Shared pieces of the backpressure tests: batches with recognisable payloads, a spill sink whose
// answer the test chooses, and a send queue wired to an event log and a pinned clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/backpressure/send_queue.hpp"
#include "daemon/common/time/clock.hpp"

namespace brenvo::backpressure::test {

inline constexpr std::int64_t kNowNs = 1'704'067'200'000'000'000;

inline NorthBatch batch(std::uint64_t seq, std::size_t len = 10) {
  return NorthBatch{offline_queue::Payload(len, static_cast<std::uint8_t>(seq)), seq,
                    static_cast<std::int64_t>(seq) * 1000};
}

// Takes everything or refuses everything, as told, and remembers what it was offered.
class ScriptedSink final : public SpillSink {
public:
  bool accept = true;
  std::vector<NorthBatch> offered;

  SpillOutcome spill(std::vector<NorthBatch> batches) override {
    offered.insert(offered.end(), batches.begin(), batches.end());
    SpillOutcome out;
    if (accept) {
      out.spilled = batches.size();
    } else {
      out.rejected = batches.size();
      out.returned = std::move(batches);
    }
    return out;
  }
};

class SendQueueTest : public ::testing::Test {
protected:
  SendQueue make(SendQueueLimits limits = {}) { return SendQueue(limits, sink_, log_, clock_); }

  // Pushes batches seq first..last, each expected to stay in memory.
  static void fill(SendQueue& q, std::uint64_t first, std::uint64_t last, std::size_t len = 10) {
    for (std::uint64_t seq = first; seq <= last; ++seq) {
      ASSERT_TRUE(std::holds_alternative<Queued>(q.push(batch(seq, len)))) << "batch " << seq;
    }
  }

  std::vector<std::string> json_lines() {
    std::vector<std::string> out;
    for (const auto& e : log_->drain()) out.push_back(e.to_json());
    return out;
  }

  std::shared_ptr<ScriptedSink> sink_ = std::make_shared<ScriptedSink>();
  std::shared_ptr<BackpressureEventLog> log_ = std::make_shared<BackpressureEventLog>();
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>(kNowNs);
};

}  // namespace brenvo::backpressure::test
