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
#include "daemon/mgmt/core/write_frame.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"

namespace brenvo::mgmt::alerts {

namespace {

using mgmt::OpsAction;
using mgmt::Response;

// The index of the first stored rule with that id, or the refusal of an unknown one.
std::expected<std::size_t, mgmt::Refusal> find_alarm_rule(const config::GatewayConfig& config,
                                                              std::string_view id) {
  // Without the section no id can exist, so the reply is that of an unknown id; just the recorded
  // detail differs, to tell the two cases apart.
  if (!config.alarms) {
    mgmt::Refusal refusal = devices::unknown_id("alarm rule", id);
    refusal.detail = "no [alarms] section configured";
    return std::unexpected(std::move(refusal));
  }
  const auto& rules = config.alarms->rules;
  const auto it = std::ranges::find(rules, id, &config::AlarmRuleConfig::id);
  if (it == rules.end()) return std::unexpected(devices::unknown_id("alarm rule", id));
  // An index rather than an iterator: plan_rule_change reads the rule in the snapshot and writes
  // it at the same position in its own copy, where an iterator into the snapshot would not be
  // valid.
  return static_cast<std::size_t>(it - rules.begin());
}

// A missing parameter gives the empty id, which the plans look up like another one.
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
  // A configuration without the section lists as an empty set with total "0", not as an error.
  if (snapshot->alarms) {
    for (const auto& rule : snapshot->alarms->rules) items.push_back(alarm_rule_json(rule));
  }
  const std::size_t total = items.size();
  co_return mgmt::json_response(
      200, nlohmann::json{{"items", std::move(items)}, {"source", "ok"}, {"total", std::to_string(total)}});
}

namespace {

using mgmt::Refusal;

// A rule check's 400 is answered without a record, as these routes always have; a refusal with a
// detail is recorded.
Refusal unrecorded(Response reply) { return Refusal{{}, std::move(reply)}; }

// The detail chooses the path: an unknown rule id carries one and goes through devices::refuse,
// while a check's reply wrapped by unrecorded() has none and is returned as it is. A new refusal
// that must leave a record therefore needs a non-empty detail.
boost::asio::awaitable<Response> refuse_rule_write(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                                   OpsAction action, Refusal refusal) {
  if (refusal.detail.empty()) co_return std::move(refusal.reply);
  auto reply = co_await devices::refuse(std::move(state), std::move(actor), action, std::move(refusal));
  co_return reply;
}

// The planned configuration, its record, and the body of the route's reply.
struct AlarmRulePlan {
  config::GatewayConfig next;
  std::string detail;
  nlohmann::json reply;
};

// Last step of the three writes. A failed commit answers with its own response, and the reply
// prepared by the plan is dropped; otherwise that reply goes out together with the result of the
// commit.
boost::asio::awaitable<Response> commit_alarm_rule_plan(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                                  OpsAction action, AlarmRulePlan plan) {
  auto committed = co_await devices::commit_and_announce(state, std::move(plan.next), std::move(actor), action,
                                                          std::move(plan.detail));
  if (!committed) co_return std::move(committed.error());
  co_return devices::versioned_reply(200, std::move(plan.reply), *committed);
}

// Fixes the permission to DeviceWrite for the three writes. The error side is a finished response,
// not a Refusal, so it does not pass through refuse_rule_write.
boost::asio::awaitable<std::expected<rbac::Principal, Response>> authorize_rule_write(
    std::shared_ptr<mgmt::MgmtState> state, const mgmt::Request& request, OpsAction action) {
  auto principal = co_await devices::authorize(std::move(state), request, auth_jwt::Permission::DeviceWrite, action);
  co_return principal;
}

// Joins the id from the path with the decoded body, since the body has no id of its own and the
// plan sees no request.
struct RuleChange {
  std::string id;
  RuleUpdateBody body;
};
struct RuleRemoval {
  std::string id;
  devices::DangerTrio body;
};

boost::asio::awaitable<std::expected<RulesPutBody, Refusal>> read_rule_set(std::shared_ptr<mgmt::MgmtState>,
                                                                           const mgmt::Request& request) {
  // Must come before decoding: the decoder skips members it does not know, so afterwards nothing
  // would show that they had been sent.
  if (auto refused = mgmt::undeclared_members<RulesPutBody>(request.body)) {
    co_return std::unexpected(mgmt::undeclared_members_refusal(*refused));
  }
  auto body = decode_rules_put_body(request.body);
  if (!body) co_return std::unexpected(devices::malformed_body(body.error(), kRulesPutShape));
  co_return std::move(*body);
}
boost::asio::awaitable<std::expected<RuleChange, Refusal>> read_rule_change(std::shared_ptr<mgmt::MgmtState>,
                                                                            const mgmt::Request& request) {
  // Without this step a misspelt "treshold" would be skipped by the decoder and the request
  // answered as if the member had not been sent.
  if (auto refused = mgmt::undeclared_members<RuleUpdateBody>(request.body)) {
    co_return std::unexpected(mgmt::undeclared_members_refusal(*refused));
  }
  auto body = decode_rule_update_body(request.body);
  if (!body) co_return std::unexpected(devices::malformed_body(body.error(), kRuleUpdateShape));
  co_return RuleChange{path_id(request), std::move(*body)};
}
// Reads the body shared with the other dangerous operations; its error is already a Refusal and is
// passed on unchanged.
boost::asio::awaitable<std::expected<RuleRemoval, Refusal>> read_rule_removal(std::shared_ptr<mgmt::MgmtState>,
                                                                              const mgmt::Request& request) {
  auto body = devices::read_danger_body(request.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return RuleRemoval{path_id(request), std::move(*body)};
}

// Builds the whole next configuration from the snapshot without committing anything. The new rules
// keep the order of the body, and a single refused element refuses the set.
std::expected<AlarmRulePlan, Refusal> plan_rule_set(const config::GatewayConfig& snapshot, RulesPutBody& body) {
  config::GatewayConfig next = snapshot;
  // A rule without an id never gets one stored before the request (read from the configuration the
  // set replaces, so that a rule stored while this request waited counts as well) or named in it.
  // An element naming a stored id replaces that rule: the engine keeps the state of a rule only
  // where it is the same, so a different rule under an old id starts clean.
  std::vector<std::string> reserved;
  if (next.alarms) {
    for (const auto& rule : next.alarms->rules) reserved.push_back(rule.id);
  }
  for (const auto& element : body.rules) {
    // Trimmed before it is reserved, so " a " reserves "a"; a blank id reserves nothing.
    if (const auto id = text::trim(element.id); !id.empty()) reserved.emplace_back(id);
  }
  std::vector<std::string> taken;
  std::vector<config::AlarmRuleConfig> rules;
  rules.reserve(body.rules.size());
  // Each finished id joins `taken` before the next element is judged, so a repeat is refused at
  // its second holder. With "c" stored and elements "a", none, "b", the reserved ids are c, a and
  // b: the second element gets an id other than these, and "b" is still free when the third is
  // reached.
  for (std::size_t i = 0; i < body.rules.size(); ++i) {
    auto built = validate_alarm_rule_set(body.rules[i], i, taken, reserved);
    if (!built) return std::unexpected(unrecorded(std::move(built.error())));
    taken.push_back(built->id);
    rules.push_back(std::move(*built));
  }
  if (auto compiled = check_alarm_rule(rules); !compiled) return std::unexpected(unrecorded(std::move(compiled.error())));
  // `next` still equals the snapshot here, so the points are looked up among the devices that stay
  // configured.
  if (auto named = check_alarm_points(rules, next); !named) return std::unexpected(unrecorded(std::move(named.error())));
  // Read before the section is overwritten below. One enabled rule switches a disabled or absent
  // section on, while a section already on stays on, even for an empty set.
  const bool was_enabled = next.alarms && next.alarms->enabled;
  const bool any_enabled = std::ranges::any_of(rules, &config::AlarmRuleConfig::enabled);
  nlohmann::json items = nlohmann::json::array();
  for (const auto& rule : rules) items.push_back(alarm_rule_json(rule));
  // The views and the count are taken before `rules` is moved into the section; afterwards the
  // vector no longer holds them.
  const std::size_t count = rules.size();
  next.alarms = config::AlarmsSection{.enabled = was_enabled || any_enabled, .rules = std::move(rules)};
  std::string detail = fmt::format("replace alarm rule set ({} rule(s), reason={})", count,
                                   text::Quoted{mgmt::reason_or_default(body.reason)});
  return AlarmRulePlan{std::move(next), std::move(detail),
                  nlohmann::json{{"items", std::move(items)}, {"ok", true}, {"replaced", count}}};
}

// Changes one rule in a copy of the snapshot and leaves its position and the other rules as they
// were.
std::expected<AlarmRulePlan, Refusal> plan_rule_change(const config::GatewayConfig& snapshot, RuleChange& change) {
  auto found = find_alarm_rule(snapshot, change.id);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& body = change.body;
  // find_alarm_rule has already refused a configuration without the section, so `alarms` holds a
  // value here and below. The rule is passed by value, which leaves the snapshot untouched.
  config::AlarmRuleConfig changed = apply_alarm_rule_update(snapshot.alarms->rules[*found], body);
  // Runs for each update, even a plain toggle, because the stored rule and the change are compiled
  // as one result.
  if (auto compiled = check_alarm_rule(std::span(&changed, 1)); !compiled) {
    return std::unexpected(unrecorded(std::move(compiled.error())));
  }
  // Only a change of what the rule names is judged: a stored rule is not refused for a toggle.
  const bool renames = !text::is_blank(body.condition) || !text::is_blank(body.point_id) ||
                       !text::is_blank(body.target);
  if (renames) {
    if (auto named = check_alarm_points(std::span(&changed, 1), snapshot); !named) {
      return std::unexpected(unrecorded(std::move(named.error())));
    }
  }
  std::string detail = fmt::format("update alarm rule {} (enabled={}, reason={})", change.id, changed.enabled,
                                   text::Quoted{mgmt::reason_or_default(body.reason)});
  // Rendered before `changed` is moved into the configuration.
  nlohmann::json view = alarm_rule_json(changed);
  config::GatewayConfig next = snapshot;
  next.alarms->rules[*found] = std::move(changed);
  return AlarmRulePlan{std::move(next), std::move(detail),
                  nlohmann::json{{"ok", true}, {"rule", std::move(view)}, {"updated", true}}};
}

std::expected<AlarmRulePlan, Refusal> plan_rule_removal(const config::GatewayConfig& snapshot, RuleRemoval& removal) {
  // The index is not needed, just the proof that the id exists; it also guarantees that the
  // section is present for the erase below.
  if (auto found = find_alarm_rule(snapshot, removal.id); !found) return std::unexpected(std::move(found.error()));
  config::GatewayConfig next = snapshot;
  // Every rule under that id goes: ids repeat only in configurations written by hand.
  std::erase_if(next.alarms->rules, [&](const config::AlarmRuleConfig& rule) { return rule.id == removal.id; });
  std::string detail = fmt::format("delete alarm rule {} (reason={})", text::Quoted{removal.id},
                                   text::Quoted{mgmt::reason_or_default(removal.body.reason)});
  // The section stays, with its enabled flag as it was, even when its last rule is gone.
  return AlarmRulePlan{std::move(next), std::move(detail), nlohmann::json{{"deleted", removal.id}, {"ok", true}}};
}

// Each route lists its steps in the order authorize, read, plan, refuse, commit. The first
// template argument is what the read step yields and the plan step takes, so the two must change
// together; the three routes share the other steps and differ in action, reader and plan.
constexpr mgmt::WriteRoute<RulesPutBody, AlarmRulePlan> kReplaceRules{
    OpsAction::alarm_rules_write, authorize_rule_write, read_rule_set, plan_rule_set, refuse_rule_write,
    commit_alarm_rule_plan};
constexpr mgmt::WriteRoute<RuleChange, AlarmRulePlan> kUpdateRule{
    OpsAction::alarm_rule_update, authorize_rule_write, read_rule_change, plan_rule_change, refuse_rule_write,
    commit_alarm_rule_plan};
constexpr mgmt::WriteRoute<RuleRemoval, AlarmRulePlan> kDeleteRule{
    OpsAction::alarm_rule_delete, authorize_rule_write, read_rule_removal, plan_rule_removal, refuse_rule_write,
    commit_alarm_rule_plan};

}  // namespace

// Not a coroutine itself: it hands back the awaitable of run_write, so `request` has to outlive
// that awaitable. The route constant has static storage and does.
boost::asio::awaitable<Response> replace_alarm_rules(std::shared_ptr<mgmt::MgmtState> state,
                                                     mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kReplaceRules);
}

boost::asio::awaitable<Response> update_alarm_rule(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kUpdateRule);
}

// A repeated delete of the same id is refused as unknown, because plan_rule_removal looks for the
// id before it erases.
boost::asio::awaitable<Response> delete_alarm_rule(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kDeleteRule);
}

}  // namespace brenvo::mgmt::alerts
