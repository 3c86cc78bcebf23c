// The forwarding-rule engine: compiles the enabled rules into a checked set in evaluation order
// and runs each point of a cycle through it, yielding the routed messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/common/error.hpp"
#include "daemon/config/model.hpp"
#include "daemon/rules/action.hpp"
#include "daemon/rules/condition.hpp"
#include "daemon/rules/path.hpp"

namespace brenvo::rules {

struct RuleSpec {
  std::string id;
  std::optional<RuleCondition> when;
  std::vector<RuleAction> actions;
  std::vector<std::string> select;
  std::vector<std::string> depends_on;

  static RuleSpec from_config(const config::RuleConfig& rule);
};

// What the engine reads of one mapped sample of the cycle.
struct RulePoint {
  std::string_view device_id;
  std::string_view point_id;
  std::string_view unit;
  double value = 0.0;
  std::uint8_t quality = 0;              // the acquisition core's code, 0..5
  std::optional<std::int64_t> ts_ns;     // the sample's own time stamp
  std::int64_t cycle_ts_ns = 0;
};

struct RoutedMessage {
  std::string_view rule_id;  // owned by the engine
  std::string_view topic;    // owned by the engine
  nlohmann::json payload;
};

// The payload members a rule can name, in the order the field check lists them.
enum class PayloadField : std::uint8_t {
  DeviceId, PointId, Value, Unit, Quality, DeviceTsNs, CollectedTsNs, None,
};

using PathRegistry = std::unordered_map<std::string, RulePath>;

class RuleEngine {
public:
  // Compiled forms view the engine's own texts: moving keeps them valid, copying would not.
  RuleEngine(RuleEngine&&) noexcept = default;
  RuleEngine& operator=(RuleEngine&&) noexcept = default;
  RuleEngine(const RuleEngine&) = delete;
  RuleEngine& operator=(const RuleEngine&) = delete;

  // Checks the rules in list order and orders them; the first fault is the ConfigError.
  static Result<RuleEngine> compile(std::vector<RuleSpec> rules);

  // Appends the routed messages of one point: by rule in evaluation order, then by action.
  void evaluate_rules(const RulePoint& point, std::vector<RoutedMessage>& out) const;
  std::vector<RoutedMessage> evaluate_rules(const RulePoint& point) const;
  // How many messages evaluate_rules would route, without building them.
  std::size_t routed_count(const RulePoint& point) const;

  // The specs in the order given to compile, and their ids in evaluation order.
  const std::vector<RuleSpec>& rules() const { return rules_; }
  std::vector<std::string_view> ordered_ids() const;
  const PathRegistry& path_registry() const { return registry_; }

  // The flat payload of a point, members in ascending byte order.
  static nlohmann::json payload_of(const RulePoint& point);

  // Conditions are held flattened; children of and / or are a run of `kids`.
  struct CondNode {
    RuleCondition::Kind kind = RuleCondition::Kind::And;
    RuleCmpOp op = RuleCmpOp::Eq;
    PayloadField field = PayloadField::None;
    bool is_number = false;
    double number = 0.0;
    std::string_view text;
    std::uint32_t first = 0;  // and / or: into kids; not: the child node
    std::uint32_t count = 0;
  };
  struct Action {
    bool publish = false;
    std::string_view topic;
    std::vector<std::pair<std::string_view, const RulePath*>> fields;
  };
  struct Compiled {
    std::vector<CondNode> nodes;  // root at 0 when the rule has a condition
    std::vector<std::uint32_t> kids;
    std::vector<const RulePath*> select;
    std::vector<Action> actions;
    std::size_t publishes = 0;
  };

private:
  RuleEngine() = default;
  bool matches(const Compiled& rule, const RulePoint& point) const;

  std::vector<RuleSpec> rules_;        // as given
  std::vector<Compiled> compiled_;     // beside rules_
  std::vector<std::size_t> order_;     // evaluation order, as positions in rules_
  PathRegistry registry_;
};

// The known payload member named by a one-segment field, or None.
PayloadField payload_field(std::string_view name);

// Nothing, or the message for a path that cannot name a payload member or a remap output key.
std::optional<std::string> check_field_path(std::string_view text, const PathRegistry& registry,
                                            const std::vector<std::string_view>& remap_keys);

// The set the data plane runs: every enabled rule, stably sorted by priority, compiled; none
// without enabled rules; the ConfigError of a set that does not compile. The management API
// checks a write with this very function, so it accepts exactly what will run.
Result<std::optional<RuleEngine>> compile_enabled_rules(std::span<const config::RuleConfig> rules);

// compile_enabled_rules, with none when the set does not compile (logged once as a warning: one
// bad rule disables every rule).
std::optional<RuleEngine> build_rule_engine(std::span<const config::RuleConfig> rules);

}  // namespace brenvo::rules
