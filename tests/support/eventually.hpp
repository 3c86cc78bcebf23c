// A bounded wait on the test's own thread for a condition that other threads bring about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace brenvo::test {

// Whether `done` came to hold within `limit`, looked at every few milliseconds.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace brenvo::test
