// The route table of the management API.
#include "daemon/mgmt/routes.hpp"

#include "daemon/mgmt/accounts/accounts_api.hpp"
#include "daemon/mgmt/alerts/alerts_api.hpp"
#include "daemon/mgmt/audit/audit_api.hpp"
#include "daemon/mgmt/core/auth_login.hpp"
#include "daemon/mgmt/control/control_data_trigger_api.hpp"
#include "daemon/mgmt/control/control_mqtt_api.hpp"
#include "daemon/mgmt/control/ctrl_api.hpp"
#include "daemon/mgmt/status/dashboard.hpp"
#include "daemon/mgmt/groups/groups.hpp"
#include "daemon/mgmt/devices/heartbeat_api.hpp"
#include "daemon/mgmt/ops/autostart.hpp"
#include "daemon/mgmt/ops/backup_policy.hpp"
#include "daemon/mgmt/ops/scheduled_restart.hpp"
#include "daemon/mgmt/ops/selfcheck.hpp"
#include "daemon/mgmt/ops/updates_api.hpp"
#include "daemon/mgmt/settings/config_files.hpp"
#include "daemon/mgmt/devices/device_probe.hpp"
#include "daemon/mgmt/forwarders/forwarders.hpp"
#include "daemon/mgmt/devices/points_csv.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/ops/remote_ops.hpp"
#include "daemon/mgmt/rules/rules_api.hpp"
#include "daemon/mgmt/control/schedule_api.hpp"
#include "daemon/mgmt/settings/settings.hpp"
#include "daemon/mgmt/core/static_files.hpp"
#include "daemon/mgmt/core/streams.hpp"
#include "daemon/mgmt/settings/sections.hpp"
#include "daemon/mgmt/system/system_api.hpp"
#include "daemon/mgmt/devices/views.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"

namespace brenvo::mgmt {

namespace {
using RouteFn = boost::asio::awaitable<Response> (*)(std::shared_ptr<MgmtState>, Request&);

// Adapts a free coroutine function to the router's Handler type. The handler owns a share of the
// state, which therefore lives at least as long as the route. The request goes by reference, so
// the caller must keep it alive until the returned awaitable has finished.
Handler route(const std::shared_ptr<MgmtState>& state, RouteFn fn) {
  return [state, fn](Request& request) { return fn(state, request); };
}
}  // namespace

// Prepares the state first, then the body gate, then the table, and returns the finished router by
// value. Within one method no two patterns here match the same path, so the rows don't depend on
// their order; a new row with a parameter should keep that true.
Router build_router(std::shared_ptr<MgmtState> state) {
  // These three hooks are set on the shared state before any route exists, so no request served
  // through this router can run without them. They are plain functions and capture nothing that
  // would have to be kept alive.
  state->set_before_config_write(&ops::backup_before_write);
  state->set_ahead_of_config_write(&ops::flush_backup_ahead);
  state->set_section_check(&settings::check_sections_of_commit);
  Router router;
  // No route that answers without a token takes a large body (login, first-run bootstrap), so a
  // large body is read only for a caller whose token holds.
  router.set_body_gate([state](const Request& head) -> std::optional<Response> {
    // The gate sees only the request's head and asks whether it yields a principal. The principal
    // itself is dropped and no permission is compared, so passing the gate says nothing about what
    // the caller may do.
    auto principal = rbac::extract_principal(head, *state);
    if (!principal) return rbac::auth_error_response(principal.error());
    // nullopt means no objection; a Response would be the refusal sent in place of the handler's
    // answer.
    return std::nullopt;
  });
  // 1-5 the operations routes, all behind their guard.
  const Middleware ops_guard = ops::ops_route_guard(state);
  // The guard is the optional fourth argument and is given row by row. A new operations route
  // without it would still compile and simply run without this guard, so the argument must be
  // repeated.
  router.add(Method::Post, "/api/ops/restart", route(state, &ops::restart), ops_guard);
  router.add(Method::Post, "/api/ops/stop", route(state, &ops::stop), ops_guard);
  router.add(Method::Post, "/api/ops/collectors", route(state, &ops::collectors), ops_guard);
  router.add(Method::Get, "/api/ops/logs", route(state, &ops::logs), ops_guard);
  // Reading the schedule is guarded just like changing it.
  router.add(Method::Get, "/api/ops/scheduled-restart", route(state, &ops::get_scheduled_restart), ops_guard);
  router.add(Method::Put, "/api/ops/scheduled-restart", route(state, &ops::put_scheduled_restart), ops_guard);
  // Registered without a guard argument, like every row from here on; access rules for these
  // routes are not stated in this table.
  router.add(Method::Get, "/api/health", route(state, &status::get_health));
  // A second path to the same handler, outside the /api prefix, so both give the same answer.
  router.add(Method::Get, "/healthz", route(state, &status::get_health));
  router.add(Method::Get, "/api/status", route(state, &status::get_status));
  router.add(Method::Get, "/api/overview", route(state, &status::get_overview));
  router.add(Method::Get, "/api/metrics", route(state, &status::get_metrics));
  router.add(Method::Get, "/api/queue/status", route(state, &status::get_queue_status));
  router.add(Method::Get, "/api/devices", route(state, &devices::list_devices));
  router.add(Method::Post, "/api/devices", route(state, &devices::create_device));
  // `test` stands where the rows below have `:id`. There is no POST on /api/devices/:id, so the
  // two never compete; adding one would make them overlap.
  router.add(Method::Post, "/api/devices/test", route(state, &devices::test_device));
  router.add(Method::Get, "/api/devices/:id", route(state, &devices::get_device));
  router.add(Method::Put, "/api/devices/:id", route(state, &devices::update_device));
  router.add(Method::Delete, "/api/devices/:id", route(state, &devices::delete_device));
  // Lies under the device path but is served from the status namespace, not from devices.
  router.add(Method::Get, "/api/devices/:id/history", route(state, &status::get_device_history));
  router.add(Method::Get, "/api/points", route(state, &devices::list_points));
  router.add(Method::Post, "/api/points", route(state, &devices::create_point));
  // A point is addressed by two segments, its device and its own id, in this order. The DELETE row
  // uses the same pattern, and both must change together.
  router.add(Method::Put, "/api/points/:device_id/:point_id", route(state, &devices::update_point));
  router.add(Method::Delete, "/api/points/:device_id/:point_id", route(state, &devices::delete_point));
  router.add(Method::Get, "/api/groups", route(state, &groups::list_groups));
  router.add(Method::Post, "/api/groups", route(state, &groups::create_group));
  router.add(Method::Put, "/api/groups/:id", route(state, &groups::rename_group));
  router.add(Method::Delete, "/api/groups/:id", route(state, &groups::delete_group));
  // Another list that lives in the devices namespace, although its path has a root of its own.
  router.add(Method::Get, "/api/outlets", route(state, &devices::list_outlets));
  // Has one segment after /api/points, while the pattern with `:device_id` and `:point_id` has
  // two, so `export` can't be taken for a device id.
  router.add(Method::Get, "/api/points/export", route(state, &devices::export_points));
  router.add(Method::Post, "/api/points/import", route(state, &devices::import_points));
  router.add(Method::Post, "/api/settings/rollback", route(state, &settings::rollback_config));
  router.add(Method::Get, "/api/settings", route(state, &settings::get_settings));
  router.add(Method::Put, "/api/settings", route(state, &settings::put_settings));
  // GET and POST on this path belong to different namespaces: the list comes from settings, the
  // POST further down from ops.
  router.add(Method::Get, "/api/settings/backups", route(state, &settings::list_backups));
  // The suffix is part of the literal path and is not a format parameter.
  router.add(Method::Get, "/api/config/export.toml", route(state, &settings::export_config));
  router.add(Method::Get, "/api/brand", route(state, &settings::get_brand));
  router.add(Method::Get, "/api/system/network", route(state, &status::get_system_network));
  // Not the same function as settings::list_backups above, despite the equal name; the namespace
  // decides which is meant.
  router.add(Method::Get, "/api/system/backups", route(state, &system::list_backups));
  // Singular here, plural in the list path above; clients depend on both spellings.
  router.add(Method::Post, "/api/system/backup", route(state, &system::create_backup));
  router.add(Method::Post, "/api/system/restore", route(state, &system::restore_backup));
  router.add(Method::Get, "/api/forwarders", route(state, &forwarders::list_forwarders));
  router.add(Method::Post, "/api/forwarders", route(state, &forwarders::create_forwarder));
  router.add(Method::Put, "/api/forwarders/:id", route(state, &forwarders::update_forwarder));
  router.add(Method::Delete, "/api/forwarders/:id", route(state, &forwarders::delete_forwarder));
  // The parameter sits in the middle: for /api/forwarders/7/test, `:id` is 7.
  router.add(Method::Post, "/api/forwarders/:id/test", route(state, &forwarders::test_forwarder));
  // These rules are separate from those under /api/alerts/rules, which have handlers of their own
  // in the alerts namespace.
  router.add(Method::Get, "/api/rules", route(state, &rules::list_rules));
  router.add(Method::Post, "/api/rules", route(state, &rules::create_rule));
  router.add(Method::Put, "/api/rules/:id", route(state, &rules::update_rule));
  router.add(Method::Delete, "/api/rules/:id", route(state, &rules::delete_rule));
  router.add(Method::Get, "/api/alerts", route(state, &alerts::list_alerts));
  // 38-42 roles, accounts and the permission catalogue.
  router.add(Method::Get, "/api/roles", route(state, &accounts::list_roles));
  // Roles can be created, changed and deleted by `:id`, but there is no GET for a single role; the
  // list is the only way to read them here. The same holds for accounts.
  router.add(Method::Post, "/api/roles", route(state, &accounts::create_role));
  router.add(Method::Put, "/api/roles/:id", route(state, &accounts::update_role));
  router.add(Method::Delete, "/api/roles/:id", route(state, &accounts::delete_role));
  router.add(Method::Get, "/api/accounts", route(state, &accounts::list_accounts));
  router.add(Method::Post, "/api/accounts", route(state, &accounts::create_account));
  // The parameter is called `:account` here, not `:id` as in most other rows. Its name is part of
  // the pattern, so a rename has to be matched wherever it is looked up.
  router.add(Method::Put, "/api/accounts/:account", route(state, &accounts::update_account));
  router.add(Method::Delete, "/api/accounts/:account", route(state, &accounts::delete_account));
  // Read-only: the table offers no method that changes the catalogue.
  router.add(Method::Get, "/api/permissions", route(state, &accounts::list_permissions));
  router.add(Method::Get, "/api/updates/check", route(state, &ops::check_update));
  router.add(Method::Post, "/api/updates/apply", route(state, &ops::apply_update_route));
  router.add(Method::Get, "/api/service/autostart", route(state, &ops::get_autostart));
  router.add(Method::Put, "/api/service/autostart", route(state, &ops::put_autostart));
  // Completes the path whose GET is registered above with settings::list_backups.
  router.add(Method::Post, "/api/settings/backups", route(state, &ops::manual_backup));
  router.add(Method::Get, "/api/diagnostics/selfcheck", route(state, &ops::selfcheck));
  router.add(Method::Get, "/api/alerts/rules", route(state, &alerts::list_alarm_rules));
  // PUT exists both with and without an id: this one addresses the whole collection, the next a
  // single rule. The differing number of segments keeps them apart.
  router.add(Method::Put, "/api/alerts/rules", route(state, &alerts::replace_alarm_rules));
  router.add(Method::Put, "/api/alerts/rules/:id", route(state, &alerts::update_alarm_rule));
  router.add(Method::Delete, "/api/alerts/rules/:id", route(state, &alerts::delete_alarm_rule));
  // Here `:id` is an alert, whereas under /api/alerts/rules it is a rule. A path such as
  // /api/alerts/rules/ack fits both patterns, but this row is POST and the others are PUT and
  // DELETE.
  router.add(Method::Post, "/api/alerts/:id/ack", route(state, &alerts::ack_alert));
  router.add(Method::Get, "/api/settings/backup-policy", route(state, &ops::get_backup_policy));
  router.add(Method::Put, "/api/settings/backup-policy", route(state, &ops::put_backup_policy));
  // The log query again, outside the operations guard.
  router.add(Method::Get, "/api/logs", route(state, &ops::logs));
  // The two stream handlers have the same signature as the others, so they need no special
  // registration. Their unqualified names are looked up in this namespace.
  router.add(Method::Get, "/api/events", route(state, &events_sse));
  router.add(Method::Get, "/api/stream", route(state, &live_stream_sse));
  // Login has to answer callers who hold no token yet, so it must stay without a guard that
  // demands one. The same goes for the bootstrap route below.
  router.add(Method::Post, "/api/auth/login", route(state, &auth_login::login));
  router.add(Method::Get, "/api/auth/whoami", route(state, &auth_login::whoami));
  router.add(Method::Get, "/api/auth/state", route(state, &auth_login::get_auth_state));
  router.add(Method::Post, "/api/auth/bootstrap", route(state, &auth_login::bootstrap));
  router.add(Method::Get, "/api/audit", route(state, &audit::query_audit));
  router.add(Method::Get, "/api/audit/export", route(state, &audit::export_audit));
  // The only control row that issues directly; the two after it are reads.
  router.add(Method::Post, "/api/control/issue", route(state, &control::issue));
  router.add(Method::Get, "/api/control/status", route(state, &control::status));
  router.add(Method::Get, "/api/control/history", route(state, &control::history));
  router.add(Method::Get, "/api/control/mqtt/status", route(state, &control::mqtt_api::status));
  router.add(Method::Get, "/api/control/mqtt/config", route(state, &control::mqtt_api::get_config));
  // Saving uses POST on the path that GET reads, where the settings and backup-policy routes use
  // PUT. Clients must follow the method given here.
  router.add(Method::Post, "/api/control/mqtt/config", route(state, &control::mqtt_api::save_config));
  router.add(Method::Post, "/api/control/mqtt/test", route(state, &control::mqtt_api::self_test));
  // The schedule and data-trigger blocks mirror each other: list, create, get, update, remove and
  // enable. A change to the shape of one usually concerns the other.
  router.add(Method::Get, "/api/control/schedules", route(state, &control::schedule_api::list));
  router.add(Method::Post, "/api/control/schedules", route(state, &control::schedule_api::create));
  router.add(Method::Get, "/api/control/schedules/:id", route(state, &control::schedule_api::get));
  router.add(Method::Put, "/api/control/schedules/:id", route(state, &control::schedule_api::update));
  router.add(Method::Delete, "/api/control/schedules/:id", route(state, &control::schedule_api::remove));
  // Has no counterpart among the data triggers, which can't be run by hand through this table.
  router.add(Method::Post, "/api/control/schedules/:id/run", route(state, &control::schedule_api::run_now));
  // There is no separate path for disabling; set_enabled is the one handler for the switch.
  router.add(Method::Post, "/api/control/schedules/:id/enable", route(state, &control::schedule_api::set_enabled));
  router.add(Method::Get, "/api/control/data-triggers", route(state, &control::data_trigger_api::list));
  router.add(Method::Post, "/api/control/data-triggers", route(state, &control::data_trigger_api::create));
  router.add(Method::Get, "/api/control/data-triggers/:id", route(state, &control::data_trigger_api::get));
  router.add(Method::Put, "/api/control/data-triggers/:id", route(state, &control::data_trigger_api::update));
  router.add(Method::Delete, "/api/control/data-triggers/:id", route(state, &control::data_trigger_api::remove));
  router.add(Method::Post, "/api/control/data-triggers/:id/enable", route(state, &control::data_trigger_api::set_enabled));
  // Kept apart from the other device rows. It is a POST with a further segment after `:id`, so it
  // collides neither with /api/devices/test nor with the history row.
  router.add(Method::Post, "/api/devices/:id/heartbeat", route(state, &devices::post_heartbeat));
  router.add(Method::Get, "/", route(state, &get_index));
  // The only wildcard in the table. Its /assets/ prefix keeps it from catching mistyped /api
  // paths, which would otherwise be answered as missing files.
  router.add(Method::Get, "/assets/*path", route(state, &get_asset));
  return router;
}

}  // namespace brenvo::mgmt
