// The route table of the management API.
#include "daemon/mgmt/routes.hpp"

#include "daemon/mgmt/auth_login.hpp"

namespace brenvo::mgmt {

namespace {
using RouteFn = boost::asio::awaitable<Response> (*)(std::shared_ptr<MgmtState>, Request&);

Handler route(const std::shared_ptr<MgmtState>& state, RouteFn fn) {
  return [state, fn](Request& request) { return fn(state, request); };
}
}  // namespace

Router build_router(std::shared_ptr<MgmtState> state) {
  Router router;
  // 1-5 the operations routes (with their guard), 6-55 status, devices, points, groups, settings,
  // forwarders, rules, alarms, accounts, updates, backups, logs and the event streams: added by
  // their modules at their places in this table.
  router.add(Method::Post, "/api/auth/login", route(state, &auth_login::login));
  router.add(Method::Get, "/api/auth/whoami", route(state, &auth_login::whoami));
  router.add(Method::Get, "/api/auth/state", route(state, &auth_login::get_auth_state));
  router.add(Method::Post, "/api/auth/bootstrap", route(state, &auth_login::bootstrap));
  // 60-76 audit, control, heartbeat and the console files: added by their modules.
  return router;
}

}  // namespace brenvo::mgmt
