// How many io threads the daemon's runtime runs. Acquisition is the bulk of the io work; what
// blocks (SQLite, Argon2, blocking sockets) runs on the blocking pool instead.
#pragma once

#include <algorithm>
#include <thread>

namespace brenvo::scheduler {

// Every hand-off between io threads is a kernel wake-up that costs more than a whole poll of a
// simulated device, so the runtime does not run one thread per processor: two threads keep one
// slow handler from stalling every poll, and more only add wake-ups.
inline unsigned io_thread_count(unsigned processors = std::thread::hardware_concurrency()) {
  return std::clamp(processors, 1U, 2U);
}

}  // namespace brenvo::scheduler
