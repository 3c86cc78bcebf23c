// GET and PUT /api/ops/scheduled-restart.
#include "daemon/mgmt/ops/scheduled_restart.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/common/json/reader.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/core/request_readers.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/core/write_frame.hpp"
#include "daemon/scheduler/scheduled_restart.hpp"

namespace brenvo::mgmt::ops {

namespace {
// Shows and changes the daily restart time kept in the configuration's ops section. The GET side
// renders the current snapshot. The PUT side hands mgmt::run_write a table of steps: authorize,
// read the body, plan a changed copy of the configuration, and then either refuse or commit. A
// refusal carries both the text for the client and a separate detail for the audit record. An
// empty time means that no restart is scheduled.
constexpr std::string_view kAllowedTimes = "HH:MM in 24-hour local time; empty string disables the schedule";

// A member's string value (the last one when it is given twice), or none.
const std::string* string_member(const std::map<std::string_view, const json::Node*>& members,
                                 std::string_view name) {
  // The pointer leads into the parsed tree and is valid only while that tree lives, so the caller
  // copies the text out. A missing member and one that is not a string both give null.
  const auto it = members.find(name);
  if (it == members.end() || !it->second->is_string()) return nullptr;
  return &it->second->string();
}
}  // namespace

std::expected<ScheduledRestartRequest, ScheduledRestartRefusal> read_scheduled_restart_body(std::string_view body) {
  auto tree = json::parse(body);
  // Broken JSON and valid JSON of another type, such as an array, get the same refusal; the
  // parser's own message is not passed on.
  if (!tree || !tree->is_object()) {
    return std::unexpected(ScheduledRestartRefusal{"body", "body must be a JSON object", "object {at, reason?, note?}",
                                                   "malformed json body"});
  }
  // Ordered by name, so the first member that is not allowed is the first in byte order.
  std::map<std::string_view, const json::Node*> members;
  // Keys and values point into `tree`, which must stay alive and unchanged while `members` is
  // used. Assigning by key lets a later duplicate replace an earlier one.
  for (const auto& [name, value] : tree->object()) members[name] = &value;
  static constexpr std::string_view kMembers[] = {"at", "reason", "note", "confirm"};
  // Stops at the first unknown name: a body with "zone" and "extra" is refused for "extra",
  // whichever was written first.
  for (const auto& [name, value] : members) {
    if (std::ranges::find(kMembers, name) != std::end(kMembers)) continue;
    return std::unexpected(ScheduledRestartRefusal{
        fmt::format("body.{}", mgmt::text_excerpt(name)), fmt::format("unknown field {}", mgmt::text_excerpt(name)),
        "allowed fields: at | reason | note (confirm accepted, no longer checked)", "body carries unknown fields"});
  }
  // Without `at` the schedule would be cleared: only `"at": ""` does that.
  if (auto refused = mgmt::undeclared_members(*tree, kMembers, kMembers)) {
    return std::unexpected(
        ScheduledRestartRefusal{"body", refused->reason, refused->allowed, "update body " + refused->reason});
  }
  ScheduledRestartRequest out;
  const auto* reason = string_member(members, "reason");
  // An absent reason is passed as empty text, so the default is chosen in one place.
  out.reason = mgmt::reason_or_default(reason ? std::string_view(*reason) : std::string_view());
  if (const auto* note = string_member(members, "note")) out.note = std::string(text::trim(*note));
  if (const auto* at = string_member(members, "at")) out.at = std::string(text::trim(*at));
  // The time was trimmed above, so "  " has become "" and disables the schedule, and " 04:30 " is
  // checked and stored as "04:30". The parsed time is dropped: the configuration keeps the text.
  if (!out.at.empty() && !scheduler::parse_restart_time(out.at)) {
    return std::unexpected(ScheduledRestartRefusal{"at",
                                                   fmt::format("not a valid daily time: {}", mgmt::text_excerpt(out.at)),
                                                   std::string(kAllowedTimes), "invalid scheduled restart time"});
  }
  return out;
}

// `enabled` is derived from the time on each call and is not stored, so the two cannot disagree; a
// blank time counts as disabled. `last_fired` is null until a date has been recorded.
nlohmann::json scheduled_restart_view(const config::OpsSection& ops) {
  return nlohmann::json{{"at", ops.scheduled_restart_at},
                        {"enabled", !text::is_blank(ops.scheduled_restart_at)},
                        {"last_fired", ops.last_restart_date.empty() ? nlohmann::json(nullptr)
                                                                     : nlohmann::json(ops.last_restart_date)},
                        {"note", kScheduledRestartNote},
                        {"timezone", "local"}};
}

boost::asio::awaitable<mgmt::Response> get_scheduled_restart(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request&) {
  // Holding the snapshot in a local keeps its ops section valid while the view is built from it.
  const auto snapshot = state->shared()->config_snapshot();
  co_return mgmt::json_response(200, scheduled_restart_view(snapshot->ops));
}

namespace {

// A denial is recorded as a restart (the permission it lacks); the write itself as a settings write.
boost::asio::awaitable<std::expected<rbac::Principal, mgmt::Response>> authorize_restart_schedule(
    std::shared_ptr<mgmt::MgmtState> state, const mgmt::Request& request, mgmt::OpsAction) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return std::unexpected(rbac::auth_error_response(principal.error()));
  if (auto rejection = rbac::require(*principal, auth_jwt::Permission::OpsRestart)) {
    // The record is awaited before the refusal is returned, so the reply does not overtake it.
    co_await mgmt::write_audit_record(state, principal->sub, mgmt::OpsAction::restart, false, "denied",
                                          rejection->to_string());
    co_return std::unexpected(rbac::auth_error_response(*rejection));
  }
  co_return std::move(*principal);
}
// Gives the synchronous body reader the signature the route table expects; the state is not
// needed.
boost::asio::awaitable<std::expected<ScheduledRestartRequest, ScheduledRestartRefusal>> read_restart_schedule(
    std::shared_ptr<mgmt::MgmtState>, const mgmt::Request& request) {
  co_return read_scheduled_restart_body(request.body);
}
// The configuration with the new time, its record, and the time the reply repeats.
struct RestartSchedulePlan {
  // A whole configuration, not a change to one, since that is what the commit step persists.
  config::GatewayConfig next;
  std::string detail;
  // Kept apart from `next`, which has been moved away by the time the reply is built.
  std::string at;
};
// Works on a copy and leaves the snapshot untouched. Only the time changes; the date of the last
// restart is carried over. It has no refusal of its own, because the body reader has already
// checked the time.
std::expected<RestartSchedulePlan, ScheduledRestartRefusal> plan_restart_schedule(
    const config::GatewayConfig& snapshot, ScheduledRestartRequest& body) {
  config::GatewayConfig next = snapshot;
  next.ops.scheduled_restart_at = body.at;
  return RestartSchedulePlan{
      std::move(next), fmt::format("set scheduled restart at {} (reason: {}; note: {})", body.at, body.reason, body.note),
      body.at};
}
boost::asio::awaitable<mgmt::Response> refuse_restart_schedule(std::shared_ptr<mgmt::MgmtState> state,
                                                               std::string actor, mgmt::OpsAction action,
                                                               ScheduledRestartRefusal refusal) {
  // Unlike the denial in authorize_restart_schedule, this record carries true: the request was
  // refused for its content, not for a missing permission. The audit record gets `detail`, and the
  // client gets the field, the reason and the allowed values.
  co_await mgmt::write_audit_record(state, std::move(actor), action, true, "bad_request", refusal.detail);
  co_return mgmt::validation_failed_response(refusal.field, refusal.reason, refusal.allowed);
}
boost::asio::awaitable<mgmt::Response> commit_restart_schedule(std::shared_ptr<mgmt::MgmtState> state,
                                                               std::string actor, mgmt::OpsAction action,
                                                               RestartSchedulePlan plan) {
  auto committed =
      co_await mgmt::persist_config_and_reply(state, std::move(plan.next), std::move(actor), action, std::move(plan.detail));
  // A failed write returns its own response here, before the event below, so listeners hear of a
  // reload only after the configuration was persisted.
  if (!committed) co_return std::move(committed.error());
  state->publish_event(mgmt::ConfigReloaded{*committed});
  // The new version is given twice: as a string in the body and as a field of the reply object. An
  // empty `at` is repeated as "" with `enabled` false.
  auto reply = mgmt::json_response(200, nlohmann::json{{"accepted", true},
                                                        {"at", plan.at},
                                                        {"config_version", std::to_string(*committed)},
                                                        {"enabled", !plan.at.empty()}});
  reply.config_version = *committed;
  co_return reply;
}

// The steps are matched by position, so their order must follow the members of mgmt::WriteRoute.
// Changes are recorded as settings_write, although the permission needed is the one for restarts.
constexpr mgmt::WriteRoute<ScheduledRestartRequest, RestartSchedulePlan, ScheduledRestartRefusal> kPutRestartSchedule{
    mgmt::OpsAction::settings_write, authorize_restart_schedule, read_restart_schedule, plan_restart_schedule,
    refuse_restart_schedule, commit_restart_schedule};

}  // namespace

boost::asio::awaitable<mgmt::Response> put_scheduled_restart(std::shared_ptr<mgmt::MgmtState> state,
                                                             mgmt::Request& request) {
  // The route table is a constant at namespace scope, so it outlives the returned awaitable;
  // `request` is a reference, and the caller must keep it alive until the write is done.
  return mgmt::run_write(std::move(state), request, kPutRestartSchedule);
}

}  // namespace brenvo::mgmt::ops
