// GET and PUT /api/ops/scheduled-restart.
#include "daemon/mgmt/ops/scheduled_restart.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "daemon/common/json/reader.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/scheduler/scheduled_restart.hpp"

namespace brenvo::ops_api {

namespace {
constexpr std::string_view kAllowedTimes = "HH:MM in 24-hour local time; empty string disables the schedule";

// A member's string value (the last one when it is given twice), or none.
const std::string* string_member(const std::map<std::string_view, const json::Node*>& members,
                                 std::string_view name) {
  const auto it = members.find(name);
  if (it == members.end() || !it->second->is_string()) return nullptr;
  return &it->second->string();
}
}  // namespace

std::expected<ScheduledRestartRequest, ScheduledRestartRefusal> read_scheduled_restart_body(std::string_view body) {
  auto tree = json::parse(body);
  if (!tree || !tree->is_object()) {
    return std::unexpected(ScheduledRestartRefusal{"body", "body must be a JSON object", "object {at, reason?, note?}",
                                                   "malformed json body"});
  }
  // Ordered by name, so the first member that is not allowed is the first in byte order.
  std::map<std::string_view, const json::Node*> members;
  for (const auto& [name, value] : tree->object()) members[name] = &value;
  for (const auto& [name, value] : members) {
    if (name == "at" || name == "reason" || name == "note" || name == "confirm") continue;
    return std::unexpected(ScheduledRestartRefusal{
        fmt::format("body.{}", name), fmt::format("unknown field {}", name),
        "allowed fields: at | reason | note (confirm accepted, no longer checked)", "body carries unknown fields"});
  }
  ScheduledRestartRequest out;
  const auto* reason = string_member(members, "reason");
  out.reason = mgmt::reason_or_default(reason ? std::string_view(*reason) : std::string_view());
  if (const auto* note = string_member(members, "note")) out.note = std::string(text::trim(*note));
  if (const auto* at = string_member(members, "at")) out.at = std::string(text::trim(*at));
  if (!out.at.empty() && !scheduler::parse_restart_time(out.at)) {
    return std::unexpected(ScheduledRestartRefusal{"at", fmt::format("not a valid daily time: {}", out.at),
                                                   std::string(kAllowedTimes), "invalid scheduled restart time"});
  }
  return out;
}

nlohmann::json scheduled_restart_view(const config::OpsSection& ops) {
  return nlohmann::json{{"at", ops.scheduled_restart_at},
                        {"enabled", !text::is_blank(ops.scheduled_restart_at)},
                        {"last_fired", ops.last_restart_date.empty() ? nlohmann::json(nullptr)
                                                                     : nlohmann::json(ops.last_restart_date)},
                        {"note", kScheduledRestartNote},
                        {"timezone", "local"}};
}

boost::asio::awaitable<mgmt::Response> get_scheduled_restart(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request&) {
  const auto snapshot = state->shared()->config_snapshot();
  co_return mgmt::json_response(200, scheduled_restart_view(snapshot->ops));
}

boost::asio::awaitable<mgmt::Response> put_scheduled_restart(std::shared_ptr<mgmt::MgmtState> state,
                                                             mgmt::Request& request) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  if (auto rejection = rbac::require(*principal, auth_jwt::Permission::OpsRestart)) {
    co_await writeapi::write_audit_record(state, principal->sub, mgmt::OpsAction::restart, false, "denied",
                                          rejection->to_string());
    co_return rbac::auth_error_response(*rejection);
  }
  auto body = read_scheduled_restart_body(request.body);
  if (!body) {
    const auto& refusal = body.error();
    co_await writeapi::write_audit_record(state, principal->sub, mgmt::OpsAction::settings_write, true,
                                          "bad_request", refusal.detail);
    co_return mgmt::validation_failed_response(refusal.field, refusal.reason, refusal.allowed);
  }
  auto guard = co_await mgmt::config_write_lock();
  const auto snapshot = state->shared()->config_snapshot();
  config::GatewayConfig next = *snapshot;
  next.ops.scheduled_restart_at = body->at;
  auto committed = co_await mgmt::persist_config_and_reply(
      state, std::move(next), principal->sub, mgmt::OpsAction::settings_write,
      fmt::format("set scheduled restart at {} (reason: {}; note: {})", body->at, body->reason, body->note));
  if (!committed) co_return std::move(committed.error());
  state->publish_event(mgmt::ConfigReloaded{*committed});
  auto reply = mgmt::json_response(200, nlohmann::json{{"accepted", true},
                                                        {"at", body->at},
                                                        {"config_version", std::to_string(*committed)},
                                                        {"enabled", !body->at.empty()}});
  reply.config_version = *committed;
  co_return reply;
}

}  // namespace brenvo::ops_api
