// Point, device or transport: what a failed exchange with a device speaks for.
#pragma once

#include <cstdint>

namespace brenvo::driver {

// What a device's answer, or the lack of one, speaks for. Each protocol decides it once, by one
// table of its codes (its `*_fault` function); the poll and the write path act on what it says.
enum class Fault : std::uint8_t {
  // That one point's: an address the device does not have, a value it will not give. The point is
  // BAD and the device's other points are read on the same connection.
  point,
  // The device answered for itself (busy, not ready, in the wrong mode, a service it lacks): the
  // poll or write fails, and the connection that carried the answer is kept.
  device,
  // No answer that can be used (a lost or silent connection, an answer out of step): the poll or
  // write fails and the connection is made anew.
  transport,
};

}  // namespace brenvo::driver
