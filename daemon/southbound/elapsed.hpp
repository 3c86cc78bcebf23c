// How long a southbound operation took, as the device probe reports it.
#pragma once

#include <chrono>
#include <string>

namespace brenvo::southbound {

// Whole milliseconds from `start` to now on the monotonic clock, in decimal ("250" for 0.2509 s);
// "0" when now reads earlier than `start`.
std::string elapsed_ms_string(std::chrono::steady_clock::time_point start);

}  // namespace brenvo::southbound
