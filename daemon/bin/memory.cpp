// The allocator keeps what the process frees for its next allocations. A start-up, a configuration
// reload or an import builds large short-lived structures (parse trees, copies of the whole
// configuration, point tables), and the pages they leave behind lie between live blocks, where
// the heap cannot shrink from its top: measured with 500 devices of 30 points, 80 of the 157 MiB
// resident were free blocks held back in this way. Trimming hands whole free pages back.
//
// A trim walks every free block of every arena under the arena's lock: 30 ms of CPU with 500
// devices polled every 100 ms, during which threads allocating in that arena wait. So it runs only
// when the process has grown since the last one, not on a clock. Capping the allocator at two
// arenas saved 2 MiB more, while the history took 90,000 rows a second instead of 114,000 at
// 150,000 points a second (one run each): not taken.
#include "daemon/bin/memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/timeout.hpp"

namespace asio = boost::asio;

namespace brenvo::bin {

namespace {

// Growth below this is left alone, whatever the size.
constexpr std::uint64_t kTrimFloorBytes = 8ULL << 20;

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// The resident size after this step: trimmed first when it had grown.
std::uint64_t trim_step(std::uint64_t baseline) {
  const std::uint64_t resident = resident_bytes();
  if (resident == 0 || !trim_due(resident, baseline)) return baseline;
  (void)malloc_trim(0);
  return resident_bytes();
}

}  // namespace

bool trim_due(std::uint64_t resident, std::uint64_t baseline) {
  return baseline == 0 || resident > baseline + std::max(kTrimFloorBytes, baseline / 8);
}

asio::awaitable<void> return_free_memory(std::chrono::steady_clock::duration period) {
  std::uint64_t baseline = 0;
  for (;;) {
    co_await async::sleep_for(period);
    // It reads a file and may walk every arena under its lock: off the io threads.
    auto step = [baseline] { return trim_step(baseline); };
    async::JoinFailure on_failure = async::JoinFailure::task(ErrorKind::StorageError, "heap trim");
    auto stepped = co_await async::spawn_blocking(step, std::move(on_failure));
    if (stepped) baseline = *stepped;
  }
}

}  // namespace brenvo::bin
