// Forwarding-rule conditions: construction, JSON reading with operator-facing messages, writing.
#include "daemon/rules/condition.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "daemon/common/record/record.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/rules/json_members.hpp"

namespace brenvo::rules {

namespace {

// Turns JSON into condition trees and writes them back. A document node is first searched for
// repeated members and then converted to a plain value, after which it takes the same path as
// other input: a recursive reader that tracks the nesting level and stops at the first error. The
// reader checks member names and types through the shared helpers, then builds each node with the
// public factories, which work out the stored depth from the children upwards. Failures travel
// back as message text, and only the document entry point attaches a position to them.
constexpr std::array<std::string_view, 6> kOpNames{"gt", "ge", "lt", "le", "eq", "ne"};

std::string not_object(std::string_view what, const nlohmann::json& v) {
  return fmt::format("{} must be a JSON object, got {}", what, json_type_name(v));
}

// The op member: a name, or an object holding one name whose value is null.
std::expected<RuleCmpOp, std::string> read_op(const nlohmann::json& v) {
  // Points at text inside `v` in both accepted forms, so the name is not copied before it is
  // looked up.
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    // {"gt": null} reads the same as "gt", while {} and {"gt": null, "lt": null} both stop here.
    if (v.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
    const auto it = v.begin();
    if (!it.value().is_null()) {
      return std::unexpected(fmt::format("invalid type: {}, expected unit", record::found(it.value())));
    }
    name = &it.key();
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected string or map", record::found(v)));
  }
  if (auto op = parse_cmp_op(*name)) return *op;
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected {}", text::excerpt(*name), record::one_of(kOpNames)));
}

// Adds nesting levels without wrapping: UINT32_MAX - 1 plus 2 gives UINT32_MAX. A wrapped sum
// would look shallow and pass the comparison with kMaxConditionDepth.
std::uint32_t nested(std::uint32_t depth, std::uint32_t extra) {
  return depth > UINT32_MAX - extra ? UINT32_MAX : depth + extra;
}

std::expected<RuleCondition, std::string> read_condition(const nlohmann::json& v, std::uint32_t level);

}  // namespace

std::string_view json_type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    // The signed, unsigned and floating forms of a JSON number share one name, since operators see
    // no difference between them.
    default: return "number";
  }
}

// The enumerator's value is the index into kOpNames, so both lists must keep the same order: Gt is
// 0 and gives "gt". A value outside the table makes at() throw std::out_of_range.
std::string_view cmp_op_name(RuleCmpOp op) { return kOpNames.at(static_cast<std::size_t>(op)); }

// The inverse of cmp_op_name, by the same index rule: "le" is found at index 3 and becomes Le. An
// unknown name gives nullopt, and the caller words the error.
std::optional<RuleCmpOp> parse_cmp_op(std::string_view name) {
  for (std::size_t i = 0; i < kOpNames.size(); ++i) {
    if (kOpNames[i] == name) return static_cast<RuleCmpOp>(i);
  }
  return std::nullopt;
}

// The one way to make a numeric value, so the finite check here covers the JSON reader and
// conditions built in code alike.
std::expected<ConditionValue, std::string> ConditionValue::number(double value) {
  if (!std::isfinite(value)) return std::unexpected("condition value is not a finite number");
  ConditionValue v;
  v.value_ = value;
  return v;
}

ConditionValue ConditionValue::text(std::string value) {
  ConditionValue v;
  v.value_ = std::move(value);
  return v;
}

RuleCondition RuleCondition::cmp(std::string field, RuleCmpOp op, ConditionValue value) {
  RuleCondition c;
  c.kind_ = Kind::Cmp;
  c.field_ = std::move(field);
  c.op_ = op;
  c.value_ = std::move(value);
  c.depth_ = 1;
  return c;
}

// Adds two levels to the deepest child, one for the object and one for its `conditions` array. A
// list of plain comparisons gives 1 + 2 = 3, and an empty list gives 2, the same as a
// default-constructed condition.
RuleCondition RuleCondition::all_of(std::vector<RuleCondition> conditions) {
  RuleCondition c;
  c.kind_ = Kind::And;
  c.children_ = std::move(conditions);
  std::uint32_t deepest = 0;
  for (const auto& child : c.children_) deepest = std::max(deepest, child.depth_);
  c.depth_ = nested(deepest, 2);
  return c;
}

// "or" has the same written shape as "and", so all_of computes the depth and only the kind changes
// afterwards.
RuleCondition RuleCondition::any_of(std::vector<RuleCondition> conditions) {
  RuleCondition c = all_of(std::move(conditions));
  c.kind_ = Kind::Or;
  return c;
}

RuleCondition RuleCondition::negate(RuleCondition condition) {
  RuleCondition c;
  c.kind_ = Kind::Not;
  // Read before the next line moves `condition` away. There is no array here, so only one level is
  // added: a negated comparison has depth 2.
  c.depth_ = nested(condition.depth_, 1);
  c.children_.push_back(std::move(condition));
  return c;
}

RuleCondition::RuleCondition(const RuleCondition&) = default;
RuleCondition::RuleCondition(RuleCondition&&) noexcept = default;
RuleCondition& RuleCondition::operator=(const RuleCondition&) = default;
RuleCondition& RuleCondition::operator=(RuleCondition&&) noexcept = default;
RuleCondition::~RuleCondition() = default;
bool RuleCondition::operator==(const RuleCondition& other) const = default;

std::expected<RuleCondition, std::string> RuleCondition::from_json(const nlohmann::json& v) {
  return read_condition(v, 1);
}

std::expected<RuleCondition, json::Error> RuleCondition::from_node(const json::Node& node) {
  // Must run before to_value: a nlohmann::json object keeps one value per key, so a repetition can
  // no longer be seen after conversion.
  if (auto dup = detail::first_duplicate_member(node)) return std::unexpected(std::move(*dup));
  auto c = from_json(json::to_value(node));
  if (!c) return std::unexpected(json::Error{std::move(c.error()), node.end});
  return std::move(*c);
}

namespace {

// `level` is the JSON level of this condition's object, 1 for the root; deeper trees are refused
// before they are descended into, so reading never recurses past the cap.
std::expected<RuleCondition, std::string> read_condition(const nlohmann::json& v, std::uint32_t level) {
  using RC = RuleCondition;
  // Checked before the value is looked at: a condition object at level 64 is still read, one at
  // level 65 is refused whatever it contains.
  if (level > kMaxConditionDepth) return std::unexpected(std::string(kConditionTooDeep));
  if (!v.is_object()) return std::unexpected(not_object("condition", v));
  const std::string* kind = detail::kind_of(v);
  if (kind == nullptr) return std::unexpected("condition: missing string field `kind`");

  if (*kind == "cmp") {
    constexpr std::string_view ctx = "cmp condition";
    // Unknown members are reported before missing ones, so a misspelt `vale` is named as unknown
    // instead of producing a message that `value` is missing.
    if (auto e = detail::unknown_member(v, ctx, {"kind", "field", "op", "value"})) {
      return std::unexpected(std::move(*e));
    }
    auto field = detail::string_member(v, ctx, "field");
    if (!field) return std::unexpected(std::move(field.error()));
    auto op_member = detail::member(v, ctx, "op");
    if (!op_member) return std::unexpected(std::move(op_member.error()));
    auto op = read_op(**op_member);
    if (!op) return std::unexpected(fmt::format("{}: invalid field `op`: {}", ctx, op.error()));
    auto value_member = detail::member(v, ctx, "value");
    if (!value_member) return std::unexpected(std::move(value_member.error()));
    const nlohmann::json& raw = **value_member;
    ConditionValue value;
    // Integers and fractions both become double here, so 10 and 10.0 build equal conditions.
    if (raw.is_number()) {
      auto number = ConditionValue::number(raw.get<double>());
      if (!number) return std::unexpected(fmt::format("{}: invalid field `value`: {}", ctx, number.error()));
      value = std::move(*number);
    } else if (raw.is_string()) {
      value = ConditionValue::text(raw.get<std::string>());
    } else {
      // Booleans, nulls, arrays and objects end here; only numbers and strings can be compared
      // with.
      return std::unexpected(fmt::format(
          "{}: invalid field `value`: data did not match any variant of untagged enum ConditionValue",
          ctx));
    }
    return RC::cmp(std::move(*field), *op, std::move(value));
  }

  if (*kind == "and" || *kind == "or") {
    const std::string ctx = *kind + " condition";
    if (auto e = detail::unknown_member(v, ctx, {"kind", "conditions"})) return std::unexpected(std::move(*e));
    auto list = detail::member(v, ctx, "conditions");
    if (!list) return std::unexpected(std::move(list.error()));
    if (!(*list)->is_array()) {
      return std::unexpected(fmt::format("{}: field `conditions` must be an array, got {}", ctx,
                                         json_type_name(**list)));
    }
    // The array itself takes a level, so an `and` at level 64 is refused even when its list is
    // empty. This agrees with depth(), which is 2 for an empty list.
    if (level + 1 > kMaxConditionDepth) return std::unexpected(std::string(kConditionTooDeep));
    std::vector<RuleCondition> children;
    children.reserve((*list)->size());
    for (const auto& item : **list) {
      // Skips the array's level: children of a root `and` at level 1 are read at level 3. The step
      // must match the 2 that all_of adds, or reading and depth() would disagree about the limit.
      auto child = read_condition(item, level + 2);
      if (!child) return child;
      children.push_back(std::move(*child));
    }
    return *kind == "and" ? RC::all_of(std::move(children)) : RC::any_of(std::move(children));
  }

  if (*kind == "not") {
    constexpr std::string_view ctx = "not condition";
    if (auto e = detail::unknown_member(v, ctx, {"kind", "condition"})) return std::unexpected(std::move(*e));
    auto inner = detail::member(v, ctx, "condition");
    if (!inner) return std::unexpected(std::move(inner.error()));
    // The inner object sits directly under this one, so a `not` at level 63 may still hold a
    // comparison at level 64.
    auto child = read_condition(**inner, level + 1);
    if (!child) return child;
    return RC::negate(std::move(*child));
  }

  return std::unexpected(fmt::format(
      "condition: unknown kind {} (expected `cmp` | `and` | `or` | `not`)", text::quote(text::excerpt(*kind))));
}

}  // namespace

// Rebuilds the form that from_json accepts, recursing through the children. The order of the
// assignments does not matter, because nlohmann::json sorts object keys itself.
nlohmann::json RuleCondition::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  switch (kind_) {
    case Kind::Cmp:
      out["kind"] = "cmp";
      out["field"] = field_;
      out["op"] = std::string(cmp_op_name(op_));
      if (value_.is_number()) {
        out["value"] = value_.as_number();
      } else {
        out["value"] = value_.as_text();
      }
      break;
    case Kind::And:
    case Kind::Or: {
      out["kind"] = kind_ == Kind::And ? "and" : "or";
      nlohmann::json list = nlohmann::json::array();
      for (const auto& c : children_) list.push_back(c.to_json());
      out["conditions"] = std::move(list);
      break;
    }
    case Kind::Not:
      out["kind"] = "not";
      // front() needs a child to exist; negate, which sets this kind, adds exactly one.
      out["condition"] = children_.front().to_json();
      break;
  }
  return out;
}

namespace detail {

// Walks depth-first, checking a key before descending into its value. In {"a": {"b": 1, "b": 2},
// "a": 3} the repeated `b` is therefore reported, not the later `a`.
std::optional<json::Error> first_duplicate_member(const json::Node& node) {
  if (node.is_object()) {
    const auto& members = node.object();
    // A fresh set for each object: the same key in two sibling or nested objects is no repetition.
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (!seen.insert(members[i].first).second) {
        // key_ends runs parallel to the members; where it has no entry for this index, the end of
        // the object stands in as the position.
        const json::Position at = i < node.key_ends.size() ? node.key_ends[i] : node.end;
        return json::Error{fmt::format("duplicate field `{}`", members[i].first), at};
      }
      if (auto inner = first_duplicate_member(members[i].second)) return inner;
    }
  } else if (node.is_array()) {
    for (const auto& item : node.array()) {
      if (auto inner = first_duplicate_member(item)) return inner;
    }
  }
  return std::nullopt;
}

// Stops at the first key not in `allowed` and lists the accepted names in the order the caller
// gave them. nullopt means that every key is known.
std::optional<std::string> unknown_member(const nlohmann::json& object, std::string_view ctx,
                                          std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const auto a : allowed) known = known || a == key;
    if (!known) {
      std::string list;
      for (const auto a : allowed) {
        if (!list.empty()) list += ", ";
        list += a;
      }
      return fmt::format("{}: unknown field {} (allowed: {})", ctx, text::quote(text::excerpt(key)), list);
    }
  }
  return std::nullopt;
}

// The result points into `object`, so it is usable only while that object lives unchanged. A
// member holding null counts as present; its type is for the caller to check.
std::expected<const nlohmann::json*, std::string> member(const nlohmann::json& object,
                                                         std::string_view ctx, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("{}: missing field `{}`", ctx, key));
  return &*it;
}

std::expected<std::string, std::string> string_member(const nlohmann::json& object,
                                                      std::string_view ctx, std::string_view key) {
  auto m = member(object, ctx, key);
  if (!m) return std::unexpected(std::move(m.error()));
  if (!(*m)->is_string()) {
    return std::unexpected(
        fmt::format("{}: field `{}` must be a string, got {}", ctx, key, json_type_name(**m)));
  }
  return (*m)->get<std::string>();
}

// Gives nullptr both for an absent `kind` and for one that is not a string, so the two cases share
// one message in read_condition. Otherwise the pointer refers to text inside `object`.
const std::string* kind_of(const nlohmann::json& object) {
  const auto it = object.find("kind");
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace detail

}  // namespace brenvo::rules
