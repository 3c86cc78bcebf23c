// How many io threads the daemon's runtime runs. Acquisition is the bulk of the io work; what
// blocks (SQLite, Argon2, blocking sockets) runs on the blocking pool instead.
#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace brenvo::scheduler {

// Processors this process may run on (its affinity mask, as `taskset` or a container's cpuset sets
// it), not the machine's: threads sized to the machine would share the few cores in time slices.
inline unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(std::thread::hardware_concurrency(), 1U);
}

// Every hand-off between io threads is a kernel wake-up that costs more than a whole poll of a
// simulated device, so the runtime does not run one thread per processor: two threads keep one
// slow handler from stalling every poll, and more only add wake-ups.
inline unsigned io_thread_count(unsigned processors = usable_processors()) {
  return std::clamp(processors, 1U, 2U);
}

}  // namespace brenvo::scheduler
