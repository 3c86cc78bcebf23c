// The control schedules API: list, read, create, change, switch on or off and delete the stored
// schedules, and run one schedule's command at once.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "daemon/control/schedule/store.hpp"
#include "daemon/control/writes/model.hpp"
#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::control::schedule_api {

// Beyond this period a next run time no longer fits the store's signed nanosecond column.
inline constexpr std::uint64_t kMaxEverySeconds = 3'155'760'000;  // 100 years

// The body of POST …/:id/enable.
struct ScheduleEnableBody {
  bool enabled = false;
};
const record::Table<ScheduleEnableBody>& record_table(std::type_identity<ScheduleEnableBody>);

// The checks of a create or change body; the bad_request error of the first that fails.
std::optional<ctrl::ControlError> to_control_config(const control_schedule::ControlScheduleConfig& config);

// GET /api/control/schedules
boost::asio::awaitable<mgmt::Response> list(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// POST /api/control/schedules
boost::asio::awaitable<mgmt::Response> create(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// GET /api/control/schedules/:id
boost::asio::awaitable<mgmt::Response> get(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// PUT /api/control/schedules/:id
boost::asio::awaitable<mgmt::Response> update(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// POST /api/control/schedules/:id/enable
boost::asio::awaitable<mgmt::Response> set_enabled(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// DELETE /api/control/schedules/:id
boost::asio::awaitable<mgmt::Response> remove(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// POST /api/control/schedules/:id/run
boost::asio::awaitable<mgmt::Response> run_now(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::control::schedule_api

namespace brenvo::control_schedule {
// The request body: an object, or the array of the seven values in order.
const record::Table<ControlScheduleConfig>& record_table(std::type_identity<ControlScheduleConfig>);
}  // namespace brenvo::control_schedule
