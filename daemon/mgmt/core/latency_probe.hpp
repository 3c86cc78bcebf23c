// The server's own time per request (request parsed to reply written), for load benchmarks only:
// built in with -DBRENVO_MGMT_LATENCY_PROBE=ON, and without it every call below compiles to nothing.
#pragma once

#include <chrono>

namespace brenvo::mgmt::latency_probe {

#ifdef BRENVO_MGMT_LATENCY_PROBE

using Stamp = std::chrono::steady_clock::time_point;
inline Stamp start() { return std::chrono::steady_clock::now(); }
// Counts one request into the histogram that a thread of the probe writes to the file named by
// BRENVO_MGMT_LATENCY_FILE twice a second (cumulative; readers take differences).
void record(Stamp since);

#else

struct Stamp {};
inline Stamp start() { return {}; }
inline void record(Stamp) {}

#endif

}  // namespace brenvo::mgmt::latency_probe
