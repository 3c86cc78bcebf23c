// The alarm engine: compiles the [alarms] rules and evaluates each cycle's point values against
// them, opening an alert once a condition has held long enough and resolving it when it fails.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/alarm/alert.hpp"
#include "daemon/config/model.hpp"

namespace brenvo::alarm {

inline constexpr std::string_view kLogTarget = "daemon::alarm";

struct CompareOp {
  enum Code : std::uint8_t { Gt, Ge, Lt, Le, Eq, Ne };
  Code code = Gt;

  // "gt", "ge", "lt", "le", "eq" or "ne" (lower case) around white space; anything else none.
  static std::optional<CompareOp> parse(std::string_view text);

  std::string_view text() const;    // "gt" …
  std::string_view symbol() const;  // ">" …
  // Never true when either side is NaN, for ne too.
  bool holds(double value, double threshold) const;

  bool operator==(const CompareOp&) const = default;
};

// "[point] any text OP number".
struct ParsedCondition {
  std::optional<std::string> point;
  double threshold = 0.0;
  CompareOp op;
  bool operator==(const ParsedCondition&) const = default;
};

// The message is the condition's own error text.
std::expected<ParsedCondition, std::string> parse_condition(std::string_view text);

// One compiled rule.
struct AlarmRule {
  std::string id;
  std::string name;
  std::string level;
  std::string source_type;
  std::string condition;
  std::optional<std::string> device_id;
  std::optional<std::string> point;
  double threshold = 0.0;
  std::uint64_t duration_ms = 0;
  std::uint64_t suppress_ms = 0;
  CompareOp op;

  bool operator==(const AlarmRule&) const = default;
};

// One mapped point of a cycle, as far as the engine reads it. Views: the caller keeps the texts
// alive for the call.
struct AlarmPoint {
  std::string_view device_id;
  std::string_view point_id;
  double value = 0.0;
  std::string_view unit;
  // A value read GOOD. One that is not (a failed read or formula, a NaN) says nothing about the
  // condition: it neither opens nor resolves an alert, nor starts or ends a pending duration.
  bool good = true;
};

// Per (rule, device, point) key.
struct AlarmState {
  std::optional<std::int64_t> pending_since_ms;
  std::unique_ptr<AlertRecord> open;  // boxed: most keys never fire
  std::int64_t suppressed_until_ms = 0;
};

struct AlarmBuild;
struct AlarmRebuild;

// Not synchronised: the data plane uses one engine under its alarm lock.
class AlarmEngine {
public:
  AlarmEngine() = default;  // no rules
  AlarmEngine(AlarmEngine&&) noexcept = default;
  AlarmEngine& operator=(AlarmEngine&&) noexcept = default;
  AlarmEngine(const AlarmEngine&) = delete;
  AlarmEngine& operator=(const AlarmEngine&) = delete;

  static std::expected<AlarmRule, std::string> compile_rule(const config::AlarmRuleConfig& rule);

  // The enabled rules of an enabled [alarms] section, in order; each rule that does not compile is
  // left out with a WARN line and its message in `skipped`. Never fails.
  static AlarmBuild build(const config::GatewayConfig& config);

  // Replaces the rules by those of `config`. Keys of rules whose compiled form is unchanged keep
  // their state (pending, suppressed, open) while their point is still configured; the open
  // alerts of every other key are returned, resolved at `now_ns`, and their keys forgotten.
  AlarmRebuild rebuild(const config::GatewayConfig& config, std::int64_t now_ns);

  // One point at cycle time `cycle_ns` (Unix nanoseconds): appends the alerts it opens, refreshes
  // or resolves, in rule order. A point that is not good, or not finite, changes nothing.
  void evaluate(const AlarmPoint& point, std::int64_t cycle_ns, std::vector<AlertRecord>& out);
  std::vector<AlertRecord> evaluate(const AlarmPoint& point, std::int64_t cycle_ns);
  // The cycle's points in order.
  std::vector<AlertRecord> evaluate(std::span<const AlarmPoint> points, std::int64_t cycle_ns);

  const std::vector<AlarmRule>& rules() const { return rules_; }
  std::size_t rule_count() const { return rules_.size(); }
  // The state of one key ("{rule id}|{device id}|{point id}"), or null.
  const AlarmState* state(std::string_view key) const;

private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  // Keys are ambiguous when ids hold "|", so each slot records how its key splits.
  struct Slot {
    std::string rule_id;
    std::size_t device_len = 0;
    AlarmState state;
  };
  using StateMap = std::unordered_map<std::string, Slot, KeyHash, std::equal_to<>>;

  std::vector<AlarmRule> rules_;
  StateMap state_;
  std::string key_;  // scratch, so a lookup of a known key allocates nothing
};

struct AlarmBuild {
  AlarmEngine engine;
  std::vector<std::string> skipped;
};

struct AlarmRebuild {
  std::vector<AlertRecord> resolved;
  std::vector<std::string> skipped;
};

}  // namespace brenvo::alarm
