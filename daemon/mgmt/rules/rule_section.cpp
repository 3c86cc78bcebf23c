// The forwarding rules' section validator, built of the rule routes' own rules.
#include "daemon/mgmt/rules/rule_section.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/common/text/quote.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/rules/rules_api.hpp"

namespace brenvo::mgmt::rules {

// Judges the rules of a configuration about to be committed against the one in force. Unchanged
// rules are passed over, so a stored rule that fails a field check does not hold up a change to
// another. The first new or changed rule to fail ends the run with a problem naming it. Once they
// have passed, check_rule_set judges the set as a whole, and its problem carries an empty record
// name.
std::optional<SectionProblem> check_rule_section(const config::GatewayConfig& in_force,
                                                 const config::GatewayConfig& next) {
  if (in_force.rules == next.rules) return std::nullopt;
  for (const config::RuleConfig& rule : next.rules) {
    const auto was = std::ranges::find(in_force.rules, rule.id, &config::RuleConfig::id);
    const bool fresh = was == in_force.rules.end();
    if (!fresh && *was == rule) continue;
    const std::string record = fmt::format("rule {}", text::Quoted{rule.id});
    const auto refused = [&](std::string detail, Response reply) {
      return std::optional(SectionProblem{record, std::move(detail), std::move(reply)});
    };
    // Counted over the new set, because the lookup in force cannot show that two new rules share
    // an id.
    if (std::ranges::count(next.rules, rule.id, &config::RuleConfig::id) > 1) {
      return refused(fmt::format("duplicate rule id {}", Excerpt{rule.id}),
                     validation_failed_response("id", fmt::format("rule {} already exists", Excerpt{rule.id}),
                                                "unique rule id"));
    }
    if (fresh) {
      if (auto valid = validate_rule_id(rule.id); !valid) return refused("invalid rule id", std::move(valid.error()));
    }
    if (fresh || was->name != rule.name) {
      if (auto valid = validate_rule_name(rule.name); !valid) return refused("invalid rule name", std::move(valid.error()));
    }
    // Looked up among the outlets of `next`, so a rule may name an outlet that the same commit
    // adds. An unset value is judged as blank, which passes.
    if (fresh || was->forwarder_id != rule.forwarder_id) {
      const std::string named = rule.forwarder_id.value_or("");
      if (auto valid = validate_forwarder_id(next, named); !valid) {
        return refused(fmt::format("invalid forwarder_id {}", Excerpt{named}), std::move(valid.error()));
      }
    }
    if (rule.actions.empty()) {
      return refused("rule without actions",
                     validation_failed_response(
                         "actions", "at least one action is required (a rule without actions emits nothing)",
                         R"([{"kind":"publish","topic":"..."}] | [{"kind":"remap","fields":{...}}])"));
    }
  }
  if (auto valid = check_rule_set(next); !valid) {
    return SectionProblem{{}, "rule engine rejected the rule set", std::move(valid.error())};
  }
  return std::nullopt;
}

}  // namespace brenvo::mgmt::rules
