// The schedule dispatch task: a pass at start and then 30 s after each pass ends, issuing every due
// schedule through the control service under the key of its planned run, so that a planned run is
// written at most once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/task.hpp"

namespace brenvo::ctrl {
class ControlPlane;
}

namespace brenvo::control_schedule {

class ControlScheduleStore;
struct ControlSchedule;

// The control service mounted now, or none.
using ControlPlaneLookup = std::function<std::shared_ptr<ctrl::ControlPlane>()>;
// Nanoseconds since the Unix epoch (0 before 1970).
using WallClock = std::function<std::uint64_t()>;

inline constexpr std::chrono::seconds kPassInterval{30};
inline constexpr std::string_view kActor = "scheduler";

// "sched:{id}:{planned_ns}".
std::string run_key(const ControlSchedule& schedule);

// One pass at `pass_ns`: every enabled schedule whose next run is due, in list order, each issue
// awaited and recorded before the next. Returns how many were due.
boost::asio::awaitable<std::size_t> run_pass(std::shared_ptr<ControlScheduleStore> store, std::uint64_t pass_ns,
                                             const ControlPlaneLookup& control);

// Never returns by itself; abort it to stop it.
boost::asio::awaitable<void> dispatch_task(std::shared_ptr<ControlScheduleStore> store, ControlPlaneLookup control,
                                           WallClock clock);

// Starts dispatch_task over the process-wide store with the system clock.
async::TaskHandle spawn_dispatcher(const boost::asio::any_io_executor& executor, ControlPlaneLookup control);

}  // namespace brenvo::control_schedule
