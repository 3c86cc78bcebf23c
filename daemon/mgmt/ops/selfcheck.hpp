// The self-check report: configuration directory writable, scheduler running when points are
// configured, the alarm side, the audit log mounted and the clock sane.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "daemon/mgmt/core/http.hpp"

namespace brenvo::scheduler {
class Scheduler;
}
namespace brenvo::config {
struct GatewayConfig;
}
namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::ops {

// The group object of one scheduler group, or nothing when the scheduler keeps no statistics for it.
std::optional<nlohmann::json> scheduler_check_detail(const scheduler::Scheduler& scheduler, std::string_view group);

// The report object (five checks, in order) from the given configuration and the live state.
// Writes and removes the probe file: run it off the io threads.
nlohmann::json selfcheck_report(const mgmt::MgmtState& state, const config::GatewayConfig& config);

// GET /api/diagnostics/selfcheck (ops.logs_read).
boost::asio::awaitable<mgmt::Response> selfcheck(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::ops
