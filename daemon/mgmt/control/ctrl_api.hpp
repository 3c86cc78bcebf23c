// The control API's issue, status and history routes, and what every control route shares: the
// control error replies, the issue-outcome object and the steps that check the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "daemon/common/async/blocking.hpp"
#include "daemon/config/model.hpp"
#include "daemon/control/writes/model.hpp"
#include "daemon/control/writes/outcome.hpp"
#include "daemon/mgmt/core/auth_jwt.hpp"
#include "daemon/mgmt/core/http.hpp"
#include "daemon/mgmt/core/rbac.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::control {

// {"error": <kind's wire name>, "message": …} with the kind's status (400, 404, 409, 502, 500).
Response control_error_response(ctrl::ControlError error);
// The same body, always 400 (validation failures of the schedule and trigger bodies). The message
// shows no text of the request body beyond an excerpt.
Response control_error_bad_request_response(const ctrl::ControlError& error, const mgmt::Request& request);

// {"commands": [{address, delivered, device_id, op, point_id, reason, value}…], "duplicate", "idempotency_key"}.
nlohmann::json issue_outcome_json(const ctrl::IssueOutcome& outcome);

// What a stored schedule or data trigger would send to its device, checked against the committed
// configuration as the control service and the device's driver check it before anything is sent:
// the device is one of the configuration, a write_value or publish_mqtt names a point of it that
// can be written and a value that point holds. The refusal, naming the member at fault; none where
// the command would be sent. `owner` names the record ("a schedule", "a trigger").
std::optional<ctrl::ControlError> unsendable_command(const config::GatewayConfig& config,
                                                     const ctrl::RawCommand& command, std::string_view owner);

// The caller's principal, or the 401 reply.
std::expected<rbac::Principal, mgmt::Response> principal_of(const mgmt::Request& request, const mgmt::MgmtState& state);
// The 403 reply when the principal lacks the permission (nothing is audited).
std::optional<mgmt::Response> refuse_without(const rbac::Principal& principal, auth_jwt::Permission permission);

// The route's `:id` segment as the router decoded it ("" when absent).
std::string path_id(const mgmt::Request& request);
// The system clock in nanoseconds since the Unix epoch, 0 before it.
std::uint64_t wall_now_ns();

// 500 {"error":"internal",…} with the text of a failed call.
mgmt::Response store_failure(const DaemonError& error);
// The record of a change a control-plane store refused (brenvo.db's lock held past the store's
// wait, say), by the request's caller: config_change "failed", kept by the audit log while it
// cannot be written and written once it can. Never fails its caller.
boost::asio::awaitable<void> record_refused_change(std::shared_ptr<mgmt::MgmtState> state,
                                                   const mgmt::Request& request, std::string detail);
// The record of a change made to a control-plane store (a schedule, a data trigger: what the
// gateway writes to the plant on its own), by the request's caller: config_change "ok", as the
// control-MQTT settings beside them, kept and written later as a refused change's record is.
boost::asio::awaitable<void> record_change(std::shared_ptr<mgmt::MgmtState> state, const mgmt::Request& request,
                                           std::string detail);

// A synchronous store call run on the blocking pool (the stores hold SQLite connections).
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&>>> on_store(F fn) {
  auto done = co_await async::spawn_blocking(std::move(fn), async::JoinFailure::task(ErrorKind::StorageError, "control store"));
  co_return done;
}

// POST /api/control/issue (device.write).
boost::asio::awaitable<mgmt::Response> issue(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// GET /api/control/status (no token).
boost::asio::awaitable<mgmt::Response> status(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// GET /api/control/history?limit= (audit.view).
boost::asio::awaitable<mgmt::Response> history(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::control
