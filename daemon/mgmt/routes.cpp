// The route table of the management API.
#include "daemon/mgmt/routes.hpp"

#include "daemon/mgmt/auth_login.hpp"
#include "daemon/mgmt/groups.hpp"
#include "daemon/mgmt/settings.hpp"
#include "daemon/mgmt/writeapi.hpp"

namespace brenvo::mgmt {

namespace {
using RouteFn = boost::asio::awaitable<Response> (*)(std::shared_ptr<MgmtState>, Request&);

Handler route(const std::shared_ptr<MgmtState>& state, RouteFn fn) {
  return [state, fn](Request& request) { return fn(state, request); };
}
}  // namespace

Router build_router(std::shared_ptr<MgmtState> state) {
  Router router;
  // 1-5 the operations routes (with their guard), 6-11 status: added by their modules.
  router.add(Method::Post, "/api/devices", route(state, &writeapi::create_device));
  router.add(Method::Put, "/api/devices/:id", route(state, &writeapi::update_device));
  router.add(Method::Delete, "/api/devices/:id", route(state, &writeapi::delete_device));
  router.add(Method::Post, "/api/points", route(state, &writeapi::create_point));
  router.add(Method::Put, "/api/points/:device_id/:point_id", route(state, &writeapi::update_point));
  router.add(Method::Delete, "/api/points/:device_id/:point_id", route(state, &writeapi::delete_point));
  router.add(Method::Get, "/api/groups", route(state, &groups::list_groups));
  router.add(Method::Post, "/api/groups", route(state, &groups::create_group));
  router.add(Method::Put, "/api/groups/:id", route(state, &groups::rename_group));
  router.add(Method::Delete, "/api/groups/:id", route(state, &groups::delete_group));
  router.add(Method::Get, "/api/settings", route(state, &settings::get_settings));
  router.add(Method::Put, "/api/settings", route(state, &settings::put_settings));
  router.add(Method::Get, "/api/settings/backups", route(state, &settings::list_backups));
  router.add(Method::Get, "/api/brand", route(state, &settings::get_brand));
  // The device, device history and point reads, outlets, points import and export, rollback,
  // export and the remaining settings, system, forwarder, rule, alarm, account, update, backup,
  // log and event-stream routes: added by their modules at their places in this table.
  router.add(Method::Post, "/api/auth/login", route(state, &auth_login::login));
  router.add(Method::Get, "/api/auth/whoami", route(state, &auth_login::whoami));
  router.add(Method::Get, "/api/auth/state", route(state, &auth_login::get_auth_state));
  router.add(Method::Post, "/api/auth/bootstrap", route(state, &auth_login::bootstrap));
  // 60-76 audit, control, heartbeat and the console files: added by their modules.
  return router;
}

}  // namespace brenvo::mgmt
