// Child of the offline-queue kill test: appends batches to the queue at argv[1] for ever and
// reports on file descriptor 3 every batch it knows to be on disk, and every acknowledgement it
// is about to make, until it is killed.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "daemon/offline_queue/queue.hpp"
#include "tests/unit/offline_queue/kill_test/protocol.hpp"

using namespace brenvo::offline_queue;

namespace {

bool report(std::uint64_t kind, std::uint64_t seq, std::uint64_t counter) {
  const kill_test::Record record{kind, seq, counter};
  // One record is far below PIPE_BUF, so each write is atomic.
  return ::write(kill_test::kReportFd, &record, sizeof record) == sizeof record;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  OfflineQueueConfig config;
  config.db_path = argv[1];
  config.gateway_id = "gw-kill";
  config.mem_high_water_rows = 16;  // the memory tier spills on its own now and then
  auto queue = OfflineQueue::open(config);
  if (!queue) {
    std::fprintf(stderr, "%s\n", queue.error().to_string().c_str());
    return 3;
  }
  std::uint64_t counter = 0;
  std::uint64_t last_reported = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pending;  // (seq, counter)
  for (std::uint64_t round = 0;; ++round) {
    for (std::uint64_t i = 0; i < 1 + round % 5; ++i, ++counter) {
      auto seq = (*queue)->enqueue(kill_test::kOutlet, kill_test::payload_for(counter));
      if (seq) pending.emplace_back(*seq, counter);
    }
    if ((*queue)->flush_to_disk()) {
      for (const auto& [seq, c] : pending) {
        if (!report(kill_test::kPersisted, seq, c)) return 4;
        last_reported = seq;
      }
      pending.clear();
    }
    if (round % 40 == 39 && last_reported > 20) {
      // Announced before it is made: the test cannot tell whether it committed.
      const std::uint64_t through = last_reported - 20;
      if (!report(kill_test::kAckIntent, through, 0)) return 4;
      (void)(*queue)->ack_through(kill_test::kOutlet, through);
    }
  }
}
