// The allocator keeps what the process frees for its next allocations. A start-up, a configuration
// reload or an import builds large short-lived structures (parse trees, copies of the whole
// configuration, point tables), and the pages they leave behind lie between live blocks, where
// the heap cannot shrink from its top: measured with 500 devices of 30 points, 80 of the 157 MiB
// resident were free blocks held back in this way. Trimming hands whole free pages back. Capping
// the allocator at two arenas saved 2 MiB more, while the history took 90,000 rows a second
// instead of 114,000 at 150,000 points a second (one run each): not taken.
#include "daemon/bin/memory.hpp"

#include <malloc.h>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/timeout.hpp"

namespace asio = boost::asio;

namespace brenvo::bin {

asio::awaitable<void> return_free_memory(std::chrono::steady_clock::duration period) {
  for (;;) {
    co_await async::sleep_for(period);
    // It walks every arena under its lock: off the io threads.
    auto trim = [] { return malloc_trim(0); };
    async::JoinFailure on_failure = async::JoinFailure::task(ErrorKind::StorageError, "heap trim");
    auto trimmed = co_await async::spawn_blocking(trim, std::move(on_failure));
    (void)trimmed;  // nothing to do about a trim that did not run
  }
}

}  // namespace brenvo::bin
