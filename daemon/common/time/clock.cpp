// System clocks read through std::chrono (clock_gettime underneath, no allocation).
#include "daemon/common/time/clock.hpp"

#include <type_traits>

namespace brenvo::clock {

// libstdc++ keeps system time as int64 nanoseconds, so the value cannot exceed the int64 range
// and only the pre-1970 rule needs a check.
static_assert(std::is_same_v<std::chrono::system_clock::duration, std::chrono::nanoseconds>);

std::int64_t wall_ns() {
  const std::int64_t ns = std::chrono::system_clock::now().time_since_epoch().count();
  return ns < 0 ? 0 : ns;
}

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<const Clock> system_clock() {
  static const auto instance = std::make_shared<const SystemClock>();
  return instance;
}

}  // namespace brenvo::clock
