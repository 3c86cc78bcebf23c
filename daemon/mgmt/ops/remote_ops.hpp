// The operations routes: the guard in front of /api/ops/*, restart and stop (graceful, through the
// daemon's shutdown path), the collectors switch (not implemented: 501) and the journal log query.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/mgmt/core/auth_jwt.hpp"
#include "daemon/mgmt/core/http.hpp"
#include "daemon/mgmt/core/journal.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/core/router.hpp"

namespace brenvo::mgmt::ops {

// The permission an action needs, by its name; none for every other action.
std::optional<auth_jwt::Permission> action_permission(std::string_view name);
// Nothing when the principal holds the action's permission, else the refusal message.
std::optional<std::string> authorize_action(const rbac::Principal& principal, OpsAction action);

// 400 {"error": error, "message": message}
mgmt::Response bad_request(std::string_view error, std::string_view message);
// 403 {"error": "forbidden", "message": message}
mgmt::Response forbidden(std::string_view message);

// The action the guard tests for a method and path; none passes the request on unchecked.
std::optional<OpsAction> guarded_action(mgmt::Method method, std::string_view path);
// The guard over the operations routes, bound to the management state.
mgmt::Middleware ops_route_guard(std::shared_ptr<mgmt::MgmtState> state);

// The body of restart and stop, and of the collectors switch.
struct RestartBody {
  std::string actor;
  std::string reason;
  std::string note;
  std::string confirm;
};
struct CollectorsBody {
  std::string actor;
  std::string action;
};
// One JSON object; declared members must be strings and appear once; others are skipped.
std::expected<RestartBody, std::string> read_restart_body(std::string_view body);
std::expected<CollectorsBody, std::string> read_collectors_body(std::string_view body);

// A millisecond bound of the log query: none (absent or empty), a bound, or the refusal message.
std::expected<std::optional<std::uint64_t>, std::string> parse_ms_param(const std::optional<std::string>& value,
                                                                      std::string_view name);
// The event kind name a `level` lists, or none.
std::optional<std::string_view> parse_level(std::string_view text);
// The event object of one journal event: the event's own members with "seq" and "ts_ms".
std::string event_json(const mgmt::OpsEventRecord& record);

// Route handlers.
boost::asio::awaitable<mgmt::Response> restart(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> stop(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> collectors(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// GET /api/ops/logs and GET /api/logs.
boost::asio::awaitable<mgmt::Response> logs(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

// The log query after the principal and the query string were read (tests drive it directly).
mgmt::Response query_logs(mgmt::OpsJournal& journal, const rbac::Principal& principal,
                          const std::map<std::string, std::string, std::less<>>& query);

}  // namespace brenvo::mgmt::ops
