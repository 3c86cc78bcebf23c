// Elapsed-time text of southbound operations.
#include "daemon/southbound/elapsed.hpp"

#include <algorithm>

namespace brenvo::southbound {

// Reads the clock once and cuts the fraction toward zero, so 1.9 ms gives "1".
std::string elapsed_ms_string(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The type is spelled out because std::max cannot deduce one from a wider count and an int 0.
  return std::to_string(std::max<decltype(ms)>(ms, 0));
}

}  // namespace brenvo::southbound
