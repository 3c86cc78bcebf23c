// The condition of a forwarding rule: a tree of comparisons joined by and / or / not, with the
// JSON form that configurations, the store and the rules API read and write.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/common/json/reader.hpp"

namespace brenvo::rules {

// Deepest nesting of a condition, counted as the JSON levels of its written form: each condition
// object is one level and the `conditions` array of `and` / `or` one more. Every reader and the
// rule engine refuse deeper trees, so a stored rule always fits the JSON reader's own limit and
// loads again.
inline constexpr std::uint32_t kMaxConditionDepth = 64;
inline constexpr std::string_view kConditionTooDeep = "condition: nested deeper than 64 levels";

enum class RuleCmpOp : std::uint8_t { Gt, Ge, Lt, Le, Eq, Ne };

// "gt", "ge", "lt", "le", "eq", "ne".
std::string_view cmp_op_name(RuleCmpOp op);
// Exact, lower-case names only.
std::optional<RuleCmpOp> parse_cmp_op(std::string_view name);

// The value a comparison compares with: a finite number or a text. A non-finite number cannot be
// built, so a stored condition always reads back (JSON has no form for NaN or infinities).
class ConditionValue {
public:
  ConditionValue() = default;  // the empty text
  static std::expected<ConditionValue, std::string> number(double value);
  static ConditionValue text(std::string value);

  bool is_number() const { return std::holds_alternative<double>(value_); }
  double as_number() const { return std::get<double>(value_); }
  const std::string& as_text() const { return std::get<std::string>(value_); }
  bool operator==(const ConditionValue&) const = default;

private:
  std::variant<std::string, double> value_;
};

class RuleCondition {
public:
  enum class Kind : std::uint8_t { Cmp, And, Or, Not };

  RuleCondition() = default;  // an "and" of nothing: true for every data point
  // Defined in condition.cpp: the tree's recursive copy and destruction are large, and every
  // file holding a configuration would otherwise compile its own.
  RuleCondition(const RuleCondition&);
  RuleCondition(RuleCondition&&) noexcept;
  RuleCondition& operator=(const RuleCondition&);
  RuleCondition& operator=(RuleCondition&&) noexcept;
  ~RuleCondition();
  static RuleCondition cmp(std::string field, RuleCmpOp op, ConditionValue value);
  static RuleCondition all_of(std::vector<RuleCondition> conditions);  // kind "and"
  static RuleCondition any_of(std::vector<RuleCondition> conditions);  // kind "or"
  static RuleCondition negate(RuleCondition condition);                // kind "not"

  Kind kind() const { return kind_; }
  // cmp only.
  const std::string& field() const { return field_; }
  RuleCmpOp op() const { return op_; }
  const ConditionValue& value() const { return value_; }
  // and / or: the children in order; not: exactly one child.
  const std::vector<RuleCondition>& conditions() const { return children_; }
  const RuleCondition& condition() const { return children_.front(); }

  // Reads {"kind": "cmp"|"and"|"or"|"not", …}; the error is the text shown to operators.
  static std::expected<RuleCondition, std::string> from_json(const nlohmann::json& value);
  // The same from a parsed document: a member repeated anywhere inside is refused as
  // "duplicate field `x`" at the repeated key; other messages stand at the value's end.
  static std::expected<RuleCondition, json::Error> from_node(const json::Node& node);
  // JSON levels of the written form (see kMaxConditionDepth); saturates.
  std::uint32_t depth() const { return depth_; }
  // Members in ascending byte order of their keys; numbers as floating point (10 -> 10.0).
  nlohmann::json to_json() const;

  bool operator==(const RuleCondition& other) const;

private:
  Kind kind_ = Kind::And;
  std::string field_;
  RuleCmpOp op_ = RuleCmpOp::Eq;
  ConditionValue value_;
  std::vector<RuleCondition> children_;
  std::uint32_t depth_ = 2;
};

namespace detail {
// The first member repeated within one object of the tree, in document order.
std::optional<json::Error> first_duplicate_member(const json::Node& node);
}  // namespace detail

// The JSON type name used in messages: "null", "bool", "number", "string", "array", "object".
std::string_view json_type_name(const nlohmann::json& value);

}  // namespace brenvo::rules
