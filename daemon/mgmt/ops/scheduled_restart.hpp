// The scheduled daily restart's routes: GET shows the schedule, PUT sets or clears the time through
// the configuration-write pipeline (the daily task in the scheduler reads it on every check).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::ops {

inline constexpr std::string_view kScheduledRestartNote =
    "每日定时重启；命中后走与 POST /api/ops/restart 相同的优雅停机通道，同日只触发一次。";

// The accepted PUT body: the trimmed time (empty: off), the reason and the note for the audit.
struct ScheduledRestartRequest {
  std::string at;
  std::string reason;
  std::string note;
};
// A refused PUT body: the validation reply's members and the audit detail.
struct ScheduledRestartRefusal {
  std::string field;
  std::string reason;
  std::string allowed;
  std::string detail;
};
std::expected<ScheduledRestartRequest, ScheduledRestartRefusal> read_scheduled_restart_body(std::string_view body);

// The GET reply's object for an ops section.
nlohmann::json scheduled_restart_view(const config::OpsSection& ops);

boost::asio::awaitable<mgmt::Response> get_scheduled_restart(std::shared_ptr<mgmt::MgmtState> state,
                                                             mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> put_scheduled_restart(std::shared_ptr<mgmt::MgmtState> state,
                                                             mgmt::Request& request);

}  // namespace brenvo::mgmt::ops
