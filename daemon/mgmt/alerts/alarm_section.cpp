// The alarm rules' section validator, built of the alarm rule routes' own rules.
#include "daemon/mgmt/alerts/alarm_section.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "daemon/alarm/engine.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/ids.hpp"
#include "daemon/mgmt/alerts/alarm_rules.hpp"
#include "daemon/mgmt/core/errors.hpp"

namespace brenvo::mgmt::alerts {

// Walks the rules of the next configuration in order and judges just those that are new or differ
// from the stored rule of the same id. The first failure ends the walk and comes back with the
// rule's quoted id, a detail and the reply; an empty result means nothing was refused. Level and
// operator are judged here on trimmed text, while the compile and point checks go one rule at a
// time to the functions the rule routes call.
std::optional<SectionProblem> check_alarm_section(const config::GatewayConfig& in_force,
                                                  const config::GatewayConfig& next) {
  if (!next.alarms || in_force.alarms == next.alarms) return std::nullopt;
  // Stands in for the stored rules when no section is in force, so each next rule counts as fresh.
  const std::vector<config::AlarmRuleConfig> none;
  const auto& stored = in_force.alarms ? in_force.alarms->rules : none;
  const auto& rules = next.alarms->rules;
  for (const config::AlarmRuleConfig& rule : rules) {
    const auto was = std::ranges::find(stored, rule.id, &config::AlarmRuleConfig::id);
    const bool fresh = was == stored.end();
    if (!fresh && *was == rule) continue;
    const std::string record = fmt::format("alarm rule {}", text::Quoted{rule.id});
    const auto refused = [&](std::string detail, Response reply) {
      return std::optional(SectionProblem{record, std::move(detail), std::move(reply)});
    };
    // The count includes the rule itself: an id used once gives 1, a repeat gives 2 or more.
    if (std::ranges::count(rules, rule.id, &config::AlarmRuleConfig::id) > 1) {
      return refused(fmt::format("duplicate alarm rule id {}", Excerpt{rule.id}),
                     validation_failed_response("id", fmt::format("{} already exists", Excerpt{rule.id}),
                                                "unique rule id"));
    }
    if (fresh) {
      // A stored id is not judged again, so an old one that breaks the id rule does not block an
      // edit.
      if (auto problem = config::id_rule_problem(rule.id, "rule id")) {
        return refused("invalid alarm rule id", validation_failed_response("id", *problem, config::kIdRuleAllowed));
      }
    }
    const auto level = rule.level ? text::trim(*rule.level) : std::string_view();
    // Blank counts as not given. A stored rule may keep an unlisted level while its text stays the
    // same, so changing its threshold is not refused for it.
    if (!level.empty() && (fresh || was->level != rule.level) && !is_alarm_level(level)) {
      return refused("invalid alarm level",
                     validation_failed_response("level", fmt::format("unknown level {}", Excerpt{level}),
                                                "critical | major | minor | warning"));
    }
    const auto op = rule.op ? text::trim(*rule.op) : std::string_view();
    if (!op.empty() && (fresh || was->op != rule.op) && !alarm::CompareOp::parse(op)) {
      return refused("invalid comparison operator",
                     validation_failed_response("op", fmt::format("unknown comparison operator {}", Excerpt{op}),
                                                "gt | ge | lt | le | eq | ne"));
    }
    if (auto compiled = check_alarm_rule(std::span(&rule, 1)); !compiled) {
      return refused("alarm rule does not compile", std::move(compiled.error()));
    }
    // Only a change of what the rule names is judged: a stored rule is not refused for a toggle.
    const bool renames = fresh || was->condition != rule.condition || was->point_id != rule.point_id ||
                         was->device_id != rule.device_id;
    if (renames) {
      // Judged against `next`, so a rule may name a point of a device added in the same commit.
      if (auto named = check_alarm_points(std::span(&rule, 1), next); !named) {
        return refused("alarm rule names no configured point", std::move(named.error()));
      }
    }
  }
  return std::nullopt;
}

}  // namespace brenvo::mgmt::alerts
