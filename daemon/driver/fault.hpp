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

// What a device's answer to a write says became of it. Most answers refuse it: nothing was
// written. Some say the device cannot tell (it forwarded the write and its target never answered):
// the device may have carried it out, as with a write that got no answer at all. Some say the
// device took it and carries it out (an acknowledgement): the write is done.
enum class WriteOutcome : std::uint8_t { refused, unknown, taken };

// One protocol's reading of one of its codes, from its one table: what the answer speaks for, and
// what it says of a write.
struct Answer {
  Fault fault = Fault::transport;
  WriteOutcome write = WriteOutcome::refused;

  bool operator==(const Answer&) const = default;
};

}  // namespace brenvo::driver
