// The JSON view of one forwarding rule, with the short Chinese texts of its condition and actions
// that the console shows.
#include <fmt/format.h>

#include "daemon/common/text/number.hpp"
#include "daemon/mgmt/rules/rules_api.hpp"

namespace brenvo::mgmt::rules {

namespace {

// Turns a stored rule into the JSON object that the console lists. rule_json takes the readable
// texts from describe_condition and describe_actions and sends the structured forms beside them,
// so a client can show the one and work with the other. Conditions are walked recursively, and
// each level appends to the same string.
std::string_view op_sign(brenvo::rules::RuleCmpOp op) {
  switch (op) {
    case brenvo::rules::RuleCmpOp::Gt: return ">";
    case brenvo::rules::RuleCmpOp::Ge: return ">=";
    case brenvo::rules::RuleCmpOp::Lt: return "<";
    case brenvo::rules::RuleCmpOp::Le: return "<=";
    case brenvo::rules::RuleCmpOp::Eq: return "=";
    case brenvo::rules::RuleCmpOp::Ne: return "≠";
  }
  // Reached only by a value outside the named operators. The switch has no default, so a compiler
  // can warn when an operator is added.
  return "?";
}

// Nested conditions write straight into `out` without strings of their own. Field `state`, Eq and
// the text `on` give "state = on"; a Not around it gives "非（state = on）".
void append_condition(std::string& out, const brenvo::rules::RuleCondition& c) {
  using Kind = brenvo::rules::RuleCondition::Kind;
  switch (c.kind()) {
    case Kind::Cmp:
      out += c.field();
      out += ' ';
      out += op_sign(c.op());
      out += ' ';
      if (c.value().is_number()) {
        text::append_f64_plain(out, c.value().as_number());
      } else {
        out += c.value().as_text();
      }
      return;
    case Kind::And:
    case Kind::Or: {
      const std::string_view joint = c.kind() == Kind::And ? " 且 " : " 或 ";
      bool first = true;
      for (const auto& child : c.conditions()) {
        if (!first) out += joint;
        first = false;
        append_condition(out, child);
      }
      return;
    }
    case Kind::Not:
      out += "非（";
      append_condition(out, c.condition());
      out += "）";
      return;
  }
}

}  // namespace

std::string describe_condition(const brenvo::rules::RuleCondition& condition) {
  std::string out;
  append_condition(out, condition);
  return out;
}

// A kind other than Publish is written as a remap, target key first. A publish to `a/b` followed
// by a remap of x from y reads "转发至 a/b；重映射（x←y）".
std::string describe_actions(const std::vector<brenvo::rules::RuleAction>& actions) {
  if (actions.empty()) return "无动作";
  std::string out;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (i > 0) out += "；";
    const auto& a = actions[i];
    if (a.kind() == brenvo::rules::RuleAction::Kind::Publish) {
      out += "转发至 ";
      out += a.topic();
      continue;
    }
    out += "重映射（";
    bool first = true;
    for (const auto& [key, source] : a.fields()) {
      if (!first) out += "，";
      first = false;
      out += key;
      out += "←";
      out += source;
    }
    out += "）";
  }
  return out;
}

// The keys are the same for every rule: an unset `forwarder_id` or `when` is sent as null, and the
// condition text then says that all data passes.
nlohmann::json rule_json(const config::RuleConfig& rule) {
  auto actions = nlohmann::json::array();
  for (const auto& a : rule.actions) actions.push_back(a.to_json());
  return nlohmann::json{
      {"action", describe_actions(rule.actions)},
      {"actions", std::move(actions)},
      {"condition", rule.when ? describe_condition(*rule.when) : std::string("全部数据（无条件过滤）")},
      {"depends_on", rule.depends_on},
      {"enabled", rule.enabled},
      {"forwarder_id", rule.forwarder_id ? nlohmann::json(*rule.forwarder_id) : nlohmann::json(nullptr)},
      {"hit_count", 0},
      {"id", rule.id},
      {"last_hit_at", ""},
      {"name", rule.name},
      {"priority", rule.priority},
      {"select", rule.select},
      {"when", rule.when ? rule.when->to_json() : nlohmann::json(nullptr)},
  };
}

}  // namespace brenvo::mgmt::rules
