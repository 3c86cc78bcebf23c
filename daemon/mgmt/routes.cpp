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
#include "daemon/mgmt/system/system_api.hpp"
#include "daemon/mgmt/devices/views.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"

namespace brenvo::mgmt {

namespace {
using RouteFn = boost::asio::awaitable<Response> (*)(std::shared_ptr<MgmtState>, Request&);

Handler route(const std::shared_ptr<MgmtState>& state, RouteFn fn) {
  return [state, fn](Request& request) { return fn(state, request); };
}
}  // namespace

Router build_router(std::shared_ptr<MgmtState> state) {
  state->set_before_config_write(&mgmt::ops::backup_before_write);
  Router router;
  // No route that answers without a token takes a large body (login, first-run bootstrap), so a
  // large body is read only for a caller whose token holds.
  router.set_body_gate([state](const Request& head) -> std::optional<Response> {
    auto principal = rbac::extract_principal(head, *state);
    if (!principal) return rbac::auth_error_response(principal.error());
    return std::nullopt;
  });
  // 1-5 the operations routes, all behind their guard.
  const Middleware ops_guard = mgmt::ops::ops_route_guard(state);
  router.add(Method::Post, "/api/ops/restart", route(state, &mgmt::ops::restart), ops_guard);
  router.add(Method::Post, "/api/ops/stop", route(state, &mgmt::ops::stop), ops_guard);
  router.add(Method::Post, "/api/ops/collectors", route(state, &mgmt::ops::collectors), ops_guard);
  router.add(Method::Get, "/api/ops/logs", route(state, &mgmt::ops::logs), ops_guard);
  router.add(Method::Get, "/api/ops/scheduled-restart", route(state, &mgmt::ops::get_scheduled_restart), ops_guard);
  router.add(Method::Put, "/api/ops/scheduled-restart", route(state, &mgmt::ops::put_scheduled_restart), ops_guard);
  router.add(Method::Get, "/api/health", route(state, &status::get_health));
  router.add(Method::Get, "/healthz", route(state, &status::get_health));
  router.add(Method::Get, "/api/status", route(state, &status::get_status));
  router.add(Method::Get, "/api/overview", route(state, &status::get_overview));
  router.add(Method::Get, "/api/metrics", route(state, &status::get_metrics));
  router.add(Method::Get, "/api/queue/status", route(state, &status::get_queue_status));
  router.add(Method::Get, "/api/devices", route(state, &devices::list_devices));
  router.add(Method::Post, "/api/devices", route(state, &mgmt::devices::create_device));
  router.add(Method::Post, "/api/devices/test", route(state, &mgmt::devices::test_device));
  router.add(Method::Get, "/api/devices/:id", route(state, &devices::get_device));
  router.add(Method::Put, "/api/devices/:id", route(state, &mgmt::devices::update_device));
  router.add(Method::Delete, "/api/devices/:id", route(state, &mgmt::devices::delete_device));
  router.add(Method::Get, "/api/devices/:id/history", route(state, &status::get_device_history));
  router.add(Method::Get, "/api/points", route(state, &devices::list_points));
  router.add(Method::Post, "/api/points", route(state, &mgmt::devices::create_point));
  router.add(Method::Put, "/api/points/:device_id/:point_id", route(state, &mgmt::devices::update_point));
  router.add(Method::Delete, "/api/points/:device_id/:point_id", route(state, &mgmt::devices::delete_point));
  router.add(Method::Get, "/api/groups", route(state, &mgmt::groups::list_groups));
  router.add(Method::Post, "/api/groups", route(state, &mgmt::groups::create_group));
  router.add(Method::Put, "/api/groups/:id", route(state, &mgmt::groups::rename_group));
  router.add(Method::Delete, "/api/groups/:id", route(state, &mgmt::groups::delete_group));
  router.add(Method::Get, "/api/outlets", route(state, &devices::list_outlets));
  router.add(Method::Get, "/api/points/export", route(state, &mgmt::devices::export_points));
  router.add(Method::Post, "/api/points/import", route(state, &mgmt::devices::import_points));
  router.add(Method::Post, "/api/settings/rollback", route(state, &mgmt::settings::rollback_config));
  router.add(Method::Get, "/api/settings", route(state, &mgmt::settings::get_settings));
  router.add(Method::Put, "/api/settings", route(state, &mgmt::settings::put_settings));
  router.add(Method::Get, "/api/settings/backups", route(state, &mgmt::settings::list_backups));
  router.add(Method::Get, "/api/config/export.toml", route(state, &mgmt::settings::export_config));
  router.add(Method::Get, "/api/brand", route(state, &mgmt::settings::get_brand));
  router.add(Method::Get, "/api/system/network", route(state, &status::get_system_network));
  router.add(Method::Get, "/api/system/backups", route(state, &mgmt::system::list_backups));
  router.add(Method::Post, "/api/system/backup", route(state, &mgmt::system::create_backup));
  router.add(Method::Post, "/api/system/restore", route(state, &mgmt::system::restore_backup));
  router.add(Method::Get, "/api/forwarders", route(state, &mgmt::forwarders::list_forwarders));
  router.add(Method::Post, "/api/forwarders", route(state, &mgmt::forwarders::create_forwarder));
  router.add(Method::Put, "/api/forwarders/:id", route(state, &mgmt::forwarders::update_forwarder));
  router.add(Method::Delete, "/api/forwarders/:id", route(state, &mgmt::forwarders::delete_forwarder));
  router.add(Method::Post, "/api/forwarders/:id/test", route(state, &mgmt::forwarders::test_forwarder));
  router.add(Method::Get, "/api/rules", route(state, &mgmt::rules::list_rules));
  router.add(Method::Post, "/api/rules", route(state, &mgmt::rules::create_rule));
  router.add(Method::Put, "/api/rules/:id", route(state, &mgmt::rules::update_rule));
  router.add(Method::Delete, "/api/rules/:id", route(state, &mgmt::rules::delete_rule));
  router.add(Method::Get, "/api/alerts", route(state, &mgmt::alerts::list_alerts));
  // 38-42 roles, accounts and the permission catalogue.
  router.add(Method::Get, "/api/roles", route(state, &mgmt::accounts::list_roles));
  router.add(Method::Post, "/api/roles", route(state, &mgmt::accounts::create_role));
  router.add(Method::Put, "/api/roles/:id", route(state, &mgmt::accounts::update_role));
  router.add(Method::Delete, "/api/roles/:id", route(state, &mgmt::accounts::delete_role));
  router.add(Method::Get, "/api/accounts", route(state, &mgmt::accounts::list_accounts));
  router.add(Method::Post, "/api/accounts", route(state, &mgmt::accounts::create_account));
  router.add(Method::Put, "/api/accounts/:account", route(state, &mgmt::accounts::update_account));
  router.add(Method::Delete, "/api/accounts/:account", route(state, &mgmt::accounts::delete_account));
  router.add(Method::Get, "/api/permissions", route(state, &mgmt::accounts::list_permissions));
  router.add(Method::Get, "/api/updates/check", route(state, &mgmt::ops::check_update));
  router.add(Method::Post, "/api/updates/apply", route(state, &mgmt::ops::apply_update_route));
  router.add(Method::Get, "/api/service/autostart", route(state, &mgmt::ops::get_autostart));
  router.add(Method::Put, "/api/service/autostart", route(state, &mgmt::ops::put_autostart));
  router.add(Method::Post, "/api/settings/backups", route(state, &mgmt::ops::manual_backup));
  router.add(Method::Get, "/api/diagnostics/selfcheck", route(state, &mgmt::ops::selfcheck));
  router.add(Method::Get, "/api/alerts/rules", route(state, &mgmt::alerts::list_alarm_rules));
  router.add(Method::Put, "/api/alerts/rules", route(state, &mgmt::alerts::replace_alarm_rules));
  router.add(Method::Put, "/api/alerts/rules/:id", route(state, &mgmt::alerts::update_alarm_rule));
  router.add(Method::Delete, "/api/alerts/rules/:id", route(state, &mgmt::alerts::delete_alarm_rule));
  router.add(Method::Post, "/api/alerts/:id/ack", route(state, &mgmt::alerts::ack_alert));
  router.add(Method::Get, "/api/settings/backup-policy", route(state, &mgmt::ops::get_backup_policy));
  router.add(Method::Put, "/api/settings/backup-policy", route(state, &mgmt::ops::put_backup_policy));
  // The log query again, outside the operations guard.
  router.add(Method::Get, "/api/logs", route(state, &mgmt::ops::logs));
  router.add(Method::Get, "/api/events", route(state, &events_sse));
  router.add(Method::Get, "/api/stream", route(state, &live_stream_sse));
  router.add(Method::Post, "/api/auth/login", route(state, &auth_login::login));
  router.add(Method::Get, "/api/auth/whoami", route(state, &auth_login::whoami));
  router.add(Method::Get, "/api/auth/state", route(state, &auth_login::get_auth_state));
  router.add(Method::Post, "/api/auth/bootstrap", route(state, &auth_login::bootstrap));
  router.add(Method::Get, "/api/audit", route(state, &mgmt::audit::query_audit));
  router.add(Method::Get, "/api/audit/export", route(state, &mgmt::audit::export_audit));
  router.add(Method::Post, "/api/control/issue", route(state, &mgmt::control::issue));
  router.add(Method::Get, "/api/control/status", route(state, &mgmt::control::status));
  router.add(Method::Get, "/api/control/history", route(state, &mgmt::control::history));
  router.add(Method::Get, "/api/control/mqtt/status", route(state, &mgmt::control::mqtt_api::status));
  router.add(Method::Get, "/api/control/mqtt/config", route(state, &mgmt::control::mqtt_api::get_config));
  router.add(Method::Post, "/api/control/mqtt/config", route(state, &mgmt::control::mqtt_api::save_config));
  router.add(Method::Post, "/api/control/mqtt/test", route(state, &mgmt::control::mqtt_api::self_test));
  router.add(Method::Get, "/api/control/schedules", route(state, &mgmt::control::schedule_api::list));
  router.add(Method::Post, "/api/control/schedules", route(state, &mgmt::control::schedule_api::create));
  router.add(Method::Get, "/api/control/schedules/:id", route(state, &mgmt::control::schedule_api::get));
  router.add(Method::Put, "/api/control/schedules/:id", route(state, &mgmt::control::schedule_api::update));
  router.add(Method::Delete, "/api/control/schedules/:id", route(state, &mgmt::control::schedule_api::remove));
  router.add(Method::Post, "/api/control/schedules/:id/run", route(state, &mgmt::control::schedule_api::run_now));
  router.add(Method::Get, "/api/control/data-triggers", route(state, &mgmt::control::data_trigger_api::list));
  router.add(Method::Post, "/api/control/data-triggers", route(state, &mgmt::control::data_trigger_api::create));
  router.add(Method::Get, "/api/control/data-triggers/:id", route(state, &mgmt::control::data_trigger_api::get));
  router.add(Method::Put, "/api/control/data-triggers/:id", route(state, &mgmt::control::data_trigger_api::update));
  router.add(Method::Delete, "/api/control/data-triggers/:id", route(state, &mgmt::control::data_trigger_api::remove));
  router.add(Method::Post, "/api/control/data-triggers/:id/enable", route(state, &mgmt::control::data_trigger_api::set_enabled));
  router.add(Method::Post, "/api/devices/:id/heartbeat", route(state, &mgmt::devices::post_heartbeat));
  router.add(Method::Get, "/", route(state, &get_index));
  router.add(Method::Get, "/assets/*path", route(state, &get_asset));
  return router;
}

}  // namespace brenvo::mgmt
