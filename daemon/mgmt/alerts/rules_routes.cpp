// The alarm rule routes: read one snapshot to list; change under the configuration write lock and
// commit a whole new configuration, which the data plane picks up by version at its next cycle.
#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/bootstrap/shared.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/mgmt/alerts/alarm_rules.hpp"
#include "daemon/mgmt/alerts/alerts_api.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"

namespace brenvo::alerts_api {

namespace {

using mgmt::OpsAction;
using mgmt::Response;

// The index of the first stored rule with that id, or the refusal of an unknown one.
std::expected<std::size_t, writeapi::Refusal> find_alarm_rule(const config::GatewayConfig& config,
                                                              std::string_view id) {
  if (!config.alarms) {
    writeapi::Refusal refusal = writeapi::unknown_id("alarm rule", id);
    refusal.detail = "no [alarms] section configured";
    return std::unexpected(std::move(refusal));
  }
  const auto& rules = config.alarms->rules;
  const auto it = std::ranges::find(rules, id, &config::AlarmRuleConfig::id);
  if (it == rules.end()) return std::unexpected(writeapi::unknown_id("alarm rule", id));
  return static_cast<std::size_t>(it - rules.begin());
}

std::string path_id(const mgmt::Request& request) {
  const std::string* id = request.param("id");
  return id ? *id : std::string();
}

}  // namespace

boost::asio::awaitable<Response> list_alarm_rules(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  if (auto rejection = rbac::require(*principal, auth_jwt::Permission::DeviceView)) {
    co_return rbac::auth_error_response(*rejection);
  }
  const auto snapshot = state->shared()->config_snapshot();
  nlohmann::json items = nlohmann::json::array();
  if (snapshot->alarms) {
    for (const auto& rule : snapshot->alarms->rules) items.push_back(alarm_rule_json(rule));
  }
  const std::size_t total = items.size();
  co_return mgmt::json_response(
      200, nlohmann::json{{"items", std::move(items)}, {"source", "ok"}, {"total", std::to_string(total)}});
}

boost::asio::awaitable<Response> replace_alarm_rules(std::shared_ptr<mgmt::MgmtState> state,
                                                     mgmt::Request& request) {
  constexpr auto action = OpsAction::alarm_rules_write;
  auto principal = co_await writeapi::authorize(state, request, auth_jwt::Permission::DeviceWrite, action);
  if (!principal) co_return std::move(principal.error());
  auto body = decode_rules_put_body(request.body);
  if (!body) {
    co_return co_await writeapi::refuse_malformed_body(state, principal->sub, action, std::move(body.error()),
                                                       kRulesPutShape);
  }

  auto guard = co_await mgmt::config_write_lock();
  config::GatewayConfig next = *state->shared()->config_snapshot();
  // Ids stored before the request stay taken, so a new rule can never inherit the alerts of an
  // old rule's id: read under the lock, from the configuration the set replaces, so that a rule
  // stored while this request waited counts as well.
  std::vector<std::string> taken;
  if (next.alarms) {
    for (const auto& rule : next.alarms->rules) taken.push_back(rule.id);
  }
  std::vector<config::AlarmRuleConfig> rules;
  rules.reserve(body->rules.size());
  for (std::size_t i = 0; i < body->rules.size(); ++i) {
    auto built = validate_alarm_rule_set(body->rules[i], i, taken);
    if (!built) co_return std::move(built.error());
    taken.push_back(built->id);
    rules.push_back(std::move(*built));
  }
  if (auto compiled = check_alarm_rule(rules); !compiled) co_return std::move(compiled.error());
  if (auto named = check_alarm_points(rules, next); !named) co_return std::move(named.error());
  const bool was_enabled = next.alarms && next.alarms->enabled;
  const bool any_enabled = std::ranges::any_of(rules, &config::AlarmRuleConfig::enabled);
  nlohmann::json items = nlohmann::json::array();
  for (const auto& rule : rules) items.push_back(alarm_rule_json(rule));
  const std::size_t count = rules.size();
  next.alarms = config::AlarmsSection{.enabled = was_enabled || any_enabled, .rules = std::move(rules)};
  std::string detail = fmt::format("replace alarm rule set ({} rule(s), reason={})", count,
                                   text::Quoted{mgmt::reason_or_default(body->reason)});
  auto committed =
      co_await writeapi::commit_and_announce(state, std::move(next), principal->sub, action, std::move(detail));
  if (!committed) co_return std::move(committed.error());
  co_return writeapi::versioned_reply(
      200, nlohmann::json{{"items", std::move(items)}, {"ok", true}, {"replaced", count}}, *committed);
}

boost::asio::awaitable<Response> update_alarm_rule(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  constexpr auto action = OpsAction::alarm_rule_update;
  auto principal = co_await writeapi::authorize(state, request, auth_jwt::Permission::DeviceWrite, action);
  if (!principal) co_return std::move(principal.error());
  auto body = decode_rule_update_body(request.body);
  if (!body) {
    co_return co_await writeapi::refuse_malformed_body(state, principal->sub, action, std::move(body.error()),
                                                       kRuleUpdateShape);
  }
  const std::string id = path_id(request);

  auto guard = co_await mgmt::config_write_lock();
  config::GatewayConfig next = *state->shared()->config_snapshot();
  auto found = find_alarm_rule(next, id);
  if (!found) co_return co_await writeapi::refuse(state, principal->sub, action, std::move(found.error()));
  config::AlarmRuleConfig changed = apply_alarm_rule_update(next.alarms->rules[*found], *body);
  if (auto compiled = check_alarm_rule(std::span(&changed, 1)); !compiled) co_return std::move(compiled.error());
  // Only a change of what the rule names is judged: a stored rule is not refused for a toggle.
  const bool renames = !text::is_blank(body->condition) || !text::is_blank(body->point_id) ||
                       !text::is_blank(body->target);
  if (renames) {
    if (auto named = check_alarm_points(std::span(&changed, 1), next); !named) co_return std::move(named.error());
  }
  std::string detail = fmt::format("update alarm rule {} (enabled={}, reason={})", id, changed.enabled,
                                   text::Quoted{mgmt::reason_or_default(body->reason)});
  nlohmann::json view = alarm_rule_json(changed);
  next.alarms->rules[*found] = std::move(changed);
  auto committed =
      co_await writeapi::commit_and_announce(state, std::move(next), principal->sub, action, std::move(detail));
  if (!committed) co_return std::move(committed.error());
  co_return writeapi::versioned_reply(
      200, nlohmann::json{{"ok", true}, {"rule", std::move(view)}, {"updated", true}}, *committed);
}

boost::asio::awaitable<Response> delete_alarm_rule(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  constexpr auto action = OpsAction::alarm_rule_delete;
  auto principal = co_await writeapi::authorize(state, request, auth_jwt::Permission::DeviceWrite, action);
  if (!principal) co_return std::move(principal.error());
  auto body = co_await writeapi::parse_danger_body(state, principal->sub, action, request.body);
  if (!body) co_return std::move(body.error());
  const std::string id = path_id(request);

  auto guard = co_await mgmt::config_write_lock();
  config::GatewayConfig next = *state->shared()->config_snapshot();
  auto found = find_alarm_rule(next, id);
  if (!found) co_return co_await writeapi::refuse(state, principal->sub, action, std::move(found.error()));
  // Every rule under that id goes: ids repeat only in configurations written by hand.
  std::erase_if(next.alarms->rules, [&](const config::AlarmRuleConfig& rule) { return rule.id == id; });
  std::string detail = fmt::format("delete alarm rule {} (reason={})", text::Quoted{id},
                                   text::Quoted{mgmt::reason_or_default(body->reason)});
  auto committed =
      co_await writeapi::commit_and_announce(state, std::move(next), principal->sub, action, std::move(detail));
  if (!committed) co_return std::move(committed.error());
  co_return writeapi::versioned_reply(200, nlohmann::json{{"deleted", id}, {"ok", true}}, *committed);
}

}  // namespace brenvo::alerts_api
