// The forwarding-rules API: request bodies, field checks, the rule view with its Chinese condition
// and action texts, and the list, create, update and delete routes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::rules {

template <class T>
using Rule = std::expected<T, mgmt::Response>;

struct RuleUpsertBody {
  std::string id;
  std::string name;
  // Absent when the body leaves the member out (an update then keeps the rule's forwarder); a
  // blank text names no forwarder.
  std::optional<std::string> forwarder_id;
  std::optional<bool> enabled;
  std::optional<std::int64_t> priority;
  std::optional<brenvo::rules::RuleCondition> when;
  std::vector<brenvo::rules::RuleAction> actions;
  std::vector<std::string> select;
  std::vector<std::string> depends_on;
};

struct DangerBody {
  std::string reason;
  std::string note;
  std::string confirm;
};

// The reader's message ("… at line L column C") on refusal; conditions and actions are read here.
std::expected<RuleUpsertBody, std::string> decode_rule_body(std::string_view body);
std::expected<DangerBody, std::string> decode_danger_body(std::string_view body);

// ---- View ----
std::string describe_condition(const brenvo::rules::RuleCondition& condition);
std::string describe_actions(const std::vector<brenvo::rules::RuleAction>& actions);
nlohmann::json rule_json(const config::RuleConfig& rule);

// ---- Field checks ----
Rule<void> validate_rule_id(std::string_view trimmed_id);
Rule<void> validate_rule_name(std::string_view name);
Rule<void> validate_forwarder_id(const config::GatewayConfig& config, std::string_view value);
std::optional<std::string> trimmed_or_none(std::string_view text);
// The rules the data plane will run (the enabled ones) through the rule engine's own build.
Rule<void> check_rule_set(const config::GatewayConfig& config);
// The rules that name `id` in their depends_on, in configuration order.
std::vector<std::string> rules_depending_on(const config::GatewayConfig& config, std::string_view id);

// A refused write: its audit detail (none where the road records nothing) and its reply.
struct RuleRefusal {
  std::optional<std::string> detail;
  mgmt::Response reply;
};
// The checks of a create that need no configuration.
std::optional<RuleRefusal> precheck_create(const RuleUpsertBody& body);
// The configuration with the new rule appended, and the rule.
struct RulePlan {
  config::GatewayConfig next;
  config::RuleConfig rule;
  bool changed = true;
};
std::expected<RulePlan, RuleRefusal> plan_create(const config::GatewayConfig& current, const RuleUpsertBody& body);
std::expected<RulePlan, RuleRefusal> plan_update(const config::GatewayConfig& current, const std::string& id,
                                                 const RuleUpsertBody& body);

// ---- Routes ----
boost::asio::awaitable<mgmt::Response> list_rules(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> create_rule(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> update_rule(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> delete_rule(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::rules
