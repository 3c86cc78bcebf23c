// Forwarding-rule conditions and actions: their JSON forms and every reading message.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "daemon/common/json/writer.hpp"
#include "daemon/rules/action.hpp"
#include "daemon/rules/condition.hpp"

namespace {

using namespace brenvo::rules;
using nlohmann::json;

// Exercises conditions and actions through the same pair of calls, from_json on a parsed value and
// to_json back again. The round-trip tests compare the written text and then read it again to
// compare objects. The error tests share one row type and feed two tables, one for each kind of
// object. Conditions nest, so reading one reads its children too, and a child's failure becomes
// the failure of the whole.
TEST(RuleCondition, ReadsAndWritesEveryKindWithSortedMembers) {
  // The input covers the four kinds, with one operator as the plain string "gt" and another as the
  // single-key map {"ne":null}; both forms name an operator.
  const json in = json::parse(R"({"kind":"and","conditions":[
      {"kind":"cmp","field":"value","op":"gt","value":5},
      {"kind":"not","condition":{"kind":"cmp","field":"q","op":{"ne":null},"value":"GOOD"}},
      {"kind":"or","conditions":[]}]})");
  auto c = RuleCondition::from_json(in);
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->kind(), RuleCondition::Kind::And);
  // The third child is an "or" with no conditions of its own; an empty list is accepted and kept.
  ASSERT_EQ(c->conditions().size(), 3U);
  EXPECT_EQ(c->conditions()[0].op(), RuleCmpOp::Gt);
  EXPECT_EQ(c->conditions()[1].condition().op(), RuleCmpOp::Ne);
  EXPECT_EQ(c->conditions()[1].condition().value().as_text(), "GOOD");
  // Writing settles on one form: the operator map comes out as plain "ne", the number 5 as 5.0,
  // and members in sorted order, so "conditions" precedes "kind".
  EXPECT_EQ(brenvo::json::dump(c->to_json()),
            R"({"conditions":[{"field":"value","kind":"cmp","op":"gt","value":5.0},)"
            R"({"condition":{"field":"q","kind":"cmp","op":"ne","value":"GOOD"},"kind":"not"},)"
            R"({"conditions":[],"kind":"or"}],"kind":"and"})");
  // The written form differs from the input, so it is read again to show that it still means the
  // same condition.
  auto back = RuleCondition::from_json(c->to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *c);
}

TEST(RuleCondition, NonFiniteNumbersCannotBeBuilt) {
  // A stored NaN would be written as null and refused when read back.
  EXPECT_FALSE(ConditionValue::number(std::nan("")));
  EXPECT_FALSE(ConditionValue::number(std::numeric_limits<double>::infinity()));
  // Negative zero is finite, so the check must not turn it away along with NaN and infinity.
  EXPECT_TRUE(ConditionValue::number(-0.0));
  // Built as a value because JSON text has no way to spell infinity, so parsing could not produce
  // this input.
  json in = {{"kind", "cmp"}, {"field", "v"}, {"op", "gt"},
             {"value", std::numeric_limits<double>::infinity()}};
  auto c = RuleCondition::from_json(in);
  ASSERT_FALSE(c);
  // The number's own refusal is wrapped with the condition kind and the field, which tells the
  // reader where it arose.
  EXPECT_EQ(c.error(), "cmp condition: invalid field `value`: condition value is not a finite number");
}

struct RuleCase {
  // Must be well-formed JSON: it is parsed before from_json sees it, and a syntax error would
  // throw instead of giving a message.
  const char* json;
  // Carries no line or column, since from_json works on a parsed value and not on text.
  const char* error;
};

// Has a fixture of its own, apart from the one for actions, so that the two tables run against
// different readers while sharing the row type.
class ConditionErrors : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ConditionErrors, Message) {
  auto c = RuleCondition::from_json(json::parse(GetParam().json));
  // Stops here if the input was accepted, as there would be no error to read on the next line.
  ASSERT_FALSE(c) << GetParam().json;
  EXPECT_EQ(c.error(), GetParam().error);
}

// The rows show the order of the checks. The row with "alpha" and "zeta" also lacks field, op and
// value, yet the unknown member is what gets reported. A kind that is not a string gives the same
// message as a missing one, and names are case-sensitive, so "CMP" and "GT" are refused. An
// operator map must hold exactly one key with null as its value. In the nested row the first child
// is valid and the 7 fails, with no mention of the enclosing "and".
INSTANTIATE_TEST_SUITE_P(
    Table, ConditionErrors,
    ::testing::Values(
        RuleCase{"null", "condition must be a JSON object, got null"},
        RuleCase{"[1]", "condition must be a JSON object, got array"},
        RuleCase{R"({"field":"v"})", "condition: missing string field `kind`"},
        RuleCase{R"({"kind":5})", "condition: missing string field `kind`"},
        RuleCase{R"({"kind":"CMP"})", "condition: unknown kind \"CMP\" (expected `cmp` | `and` | `or` | `not`)"},
        // Unknown members are checked first, in ascending byte order.
        RuleCase{R"({"kind":"cmp","zeta":1,"alpha":2})",
             "cmp condition: unknown field \"alpha\" (allowed: kind, field, op, value)"},
        RuleCase{R"({"kind":"cmp","op":"gt","value":1})", "cmp condition: missing field `field`"},
        RuleCase{R"({"kind":"cmp","field":1,"op":"gt","value":1})",
             "cmp condition: field `field` must be a string, got number"},
        RuleCase{R"({"kind":"cmp","field":"v","value":1})", "cmp condition: missing field `op`"},
        RuleCase{R"({"kind":"cmp","field":"v","op":"GT","value":1})",
             "cmp condition: invalid field `op`: unknown variant `GT`, expected one of `gt`, `ge`, `lt`, `le`, `eq`, `ne`"},
        RuleCase{R"({"kind":"cmp","field":"v","op":{"ge":1},"value":1})",
             "cmp condition: invalid field `op`: invalid type: integer `1`, expected unit"},
        RuleCase{R"({"kind":"cmp","field":"v","op":{"ge":null,"lt":null},"value":1})",
             "cmp condition: invalid field `op`: invalid value: map, expected map with a single key"},
        RuleCase{R"({"kind":"cmp","field":"v","op":true,"value":1})",
             "cmp condition: invalid field `op`: invalid type: boolean `true`, expected string or map"},
        RuleCase{R"({"kind":"cmp","field":"v","op":"gt"})", "cmp condition: missing field `value`"},
        RuleCase{R"({"kind":"cmp","field":"v","op":"gt","value":[1]})",
             "cmp condition: invalid field `value`: data did not match any variant of untagged enum ConditionValue"},
        RuleCase{R"({"kind":"and"})", "and condition: missing field `conditions`"},
        RuleCase{R"({"kind":"or","conditions":{}})", "or condition: field `conditions` must be an array, got object"},
        // A child's message comes back unchanged.
        RuleCase{R"({"kind":"and","conditions":[{"kind":"or","conditions":[]},7]})",
             "condition must be a JSON object, got number"},
        RuleCase{R"({"kind":"not"})", "not condition: missing field `condition`"},
        RuleCase{R"({"kind":"not","condition":{"kind":"xor"}})",
             "condition: unknown kind \"xor\" (expected `cmp` | `and` | `or` | `not`)"}));

TEST(RuleAction, ReadsAndWritesBothKinds) {
  auto p = RuleAction::from_json(json::parse(R"({"topic":"","kind":"publish"})"));
  ASSERT_TRUE(p) << p.error();
  // The input had the topic first; sorted writing puts kind before it.
  EXPECT_EQ(brenvo::json::dump(p->to_json()), R"({"kind":"publish","topic":""})");
  auto r = RuleAction::from_json(json::parse(R"({"kind":"remap","fields":{"z":"$.a","b":"c[0]"}})"));
  ASSERT_TRUE(r) << r.error();
  // The paths "$.a" and "c[0]" come back as the same text, and the fields are sorted by key, so
  // "b" precedes "z".
  EXPECT_EQ(brenvo::json::dump(r->to_json()), R"({"fields":{"b":"c[0]","z":"$.a"},"kind":"remap"})");
  // Reads the written form again and compares it with the first object, so equality is checked on
  // the action and not just on its text.
  EXPECT_EQ(*RuleAction::from_json(r->to_json()), *r);
}

class ActionErrors : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ActionErrors, Message) {
  auto a = RuleAction::from_json(json::parse(GetParam().json));
  // Ends the row if the action was accepted, since the comparison below needs an error to read.
  ASSERT_FALSE(a) << GetParam().json;
  EXPECT_EQ(a.error(), GetParam().error);
}

// Unknown members are refused even when the rest is complete, as the row with "qos" beside a valid
// topic shows. For remap, a bad entry is reported with its key, here "a", while a value that is no
// object at all has no key to name and gives just the type mismatch.
INSTANTIATE_TEST_SUITE_P(
    Table, ActionErrors,
    ::testing::Values(
        RuleCase{R"("publish")", "action must be a JSON object, got string"},
        RuleCase{R"({"topic":"t"})", "action: missing string field `kind`"},
        RuleCase{R"({"kind":"drop"})", "action: unknown kind \"drop\" (expected `publish` | `remap`)"},
        RuleCase{R"({"kind":"publish"})", "publish action: missing field `topic`"},
        RuleCase{R"({"kind":"publish","topic":false})", "publish action: field `topic` must be a string, got bool"},
        RuleCase{R"({"kind":"publish","topic":"t","qos":1})",
             "publish action: unknown field \"qos\" (allowed: kind, topic)"},
        RuleCase{R"({"kind":"remap"})", "remap action: missing field `fields`"},
        RuleCase{R"({"kind":"remap","fields":{"a":1}})",
             "remap action: `fields` must be an object of string → path: \"a\": invalid type: integer `1`, expected a string"},
        RuleCase{R"({"kind":"remap","fields":[]})",
             "remap action: `fields` must be an object of string → path: invalid type: sequence, expected a map"}));

}  // namespace
