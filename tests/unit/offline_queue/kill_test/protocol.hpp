// What the kill test's child writes to its parent, and the payload it gives each batch.
#pragma once

#include <cstdint>
#include <string_view>

#include "daemon/offline_queue/types.hpp"

namespace brenvo::offline_queue::kill_test {

inline constexpr int kReportFd = 3;
inline constexpr std::string_view kOutlet = "north-a";
inline constexpr std::uint64_t kPersisted = 1;  // seq is on disk; counter made its payload
inline constexpr std::uint64_t kAckIntent = 2;  // an acknowledgement through seq may follow

struct Record {
  std::uint64_t kind;
  std::uint64_t seq;
  std::uint64_t counter;
};

// Length and content both follow the counter, so a torn or swapped row shows.
inline Payload payload_for(std::uint64_t counter) {
  Payload p(24 + counter % 200);
  for (std::size_t i = 0; i < p.size(); ++i) {
    p[i] = static_cast<std::uint8_t>((counter >> ((i % 8) * 8)) ^ i);
  }
  return p;
}

}  // namespace brenvo::offline_queue::kill_test
