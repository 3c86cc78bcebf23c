// Alarm rules: the condition grammar, operators, rule compilation and what building logs.
#include <gtest/gtest.h>

#include <cmath>

#include "daemon/alarm/engine.hpp"
#include "daemon/config/codec.hpp"
#include "daemon/logging/capture.hpp"

namespace brenvo::alarm {
namespace {

// A JSON text that does not parse is recorded with a non-fatal EXPECT and answered with a default
// rule, because ASSERT cannot be used in a function that returns a value. The calling test goes on
// and may report a second failure caused by the first.
config::AlarmRuleConfig rule(std::string_view json) {
  auto r = config::from_json_text<config::AlarmRuleConfig>(json);
  EXPECT_TRUE(r) << json;
  return r ? *r : config::AlarmRuleConfig{};
}

// Sets the alarm section alone; the rest of the configuration keeps its defaults. If the section
// does not parse, the test is marked failed and `cfg.alarms` stays as default-constructed.
config::GatewayConfig with_alarms(std::string_view section_json) {
  config::GatewayConfig cfg;
  auto s = config::from_json_text<config::AlarmsSection>(section_json);
  EXPECT_TRUE(s) << section_json;
  if (s) cfg.alarms = *s;
  return cfg;
}

// Each text must yield three parts: an optional point from the brackets, an operator, and a
// number. Blanks around each part are dropped, while those inside a point name, as in "[a b]", are
// kept.
TEST(AlarmCondition, Grammar) {
  using C = CompareOp;
  // `point` is empty when the text has no bracket, which differs from a bracket with nothing in
  // it; the latter is an error, tested below.
  struct Case {
    std::string_view text;
    std::optional<std::string> point;
    C::Code op;
    double threshold;
  };
  // The two-character operators have to be tried before their one-character prefixes: in "[ T1
  // ]<=-2.5" a plain "<" would leave "=-2.5", which is no number. "=" and "==" give the same code,
  // and so do "!" and "!=".
  const Case cases[] = {
      {"[T1] > 80", "T1", C::Gt, 80},
      {"  > 80 ", std::nullopt, C::Gt, 80},
      {"temp >= 5", std::nullopt, C::Ge, 5},  // words before the operator are ignored
      {"[ T1 ]<=-2.5", "T1", C::Le, -2.5},
      {"[a b] < 1e3", "a b", C::Lt, 1000},
      {"x = 3", std::nullopt, C::Eq, 3},
      {"x == +3", std::nullopt, C::Eq, 3},
      {"! 3", std::nullopt, C::Ne, 3},
      {"x != -inf", std::nullopt, C::Ne, -INFINITY},
      {"[温度] >= 0.5", "温度", C::Ge, 0.5},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_condition(c.text);
    // ASSERT rather than EXPECT, since the lines below dereference `parsed`.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->point, c.point) << c.text;
    EXPECT_EQ(parsed->op.code, c.op) << c.text;
    EXPECT_EQ(parsed->threshold, c.threshold) << c.text;
  }
  // The grammar accepts NaN as a number; it is rule compilation that refuses to use it as a
  // threshold. It is tested outside the table because NaN compares unequal to itself, so EXPECT_EQ
  // would fail.
  const auto nan = parse_condition("[T1] > NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->threshold));
}

// Errors are plain strings compared in full, so a reworded message has to be changed here and in
// the compile and build tests that embed it.
TEST(AlarmCondition, Errors) {
  // Messages quote the condition after trimming, so " [T1]  " is reported as "[T1]", and a quote
  // inside it is escaped with a backslash. A text that ends after its bracket "has no comparison",
  // while one with something left but no operator sign in it gets the list of operators.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"(condition "" has no comparison)"},
      {" \t ", R"(condition "" has no comparison)"},
      {"[T1 > 80", R"(condition "[T1 > 80" has an unclosed "[")"},
      {"[  ] > 1", R"(condition "[  ] > 1" has an empty point bracket)"},
      {" [T1]  ", R"(condition "[T1]" has no comparison)"},
      {"T1 80", R"(condition "T1 80" has no comparison operator (>, >=, <, <=, =, !=))"},
      // "=" is the operator and "> 5" the number.
      {"[T1] => 5", R"(condition "[T1] => 5" threshold "> 5" is not a number)"},
      {"[T1] >", R"(condition "[T1] >" threshold "" is not a number)"},
      {"[a\"b] > x", R"(condition "[a\"b] > x" threshold "x" is not a number)"},
  };
  for (const auto& [text, message] : cases) {
    const auto parsed = parse_condition(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), message);
  }
}

TEST(AlarmCondition, OperatorsAndNaN) {
  // The words for the `op` field are trimmed but otherwise matched exactly: upper case, inner
  // blanks and the signs of the condition grammar are all refused.
  EXPECT_EQ(CompareOp::parse(" ge\t"), CompareOp{CompareOp::Ge});
  for (std::string_view bad : {"GT", "", ">", "gte", "g t"}) {
    EXPECT_FALSE(CompareOp::parse(bad)) << bad;
  }
  // value below, equal to and above the threshold 2
  const std::pair<CompareOp::Code, std::array<bool, 3>> table[] = {
      {CompareOp::Gt, {false, false, true}}, {CompareOp::Ge, {false, true, true}},
      {CompareOp::Lt, {true, false, false}}, {CompareOp::Le, {true, true, false}},
      {CompareOp::Eq, {false, true, false}}, {CompareOp::Ne, {true, false, true}},
  };
  // `holds` takes the value first and the threshold second; swapping them would turn Gt into Lt.
  // The values 1, 2 and 3 against 2 match the three columns.
  for (const auto& [code, expect] : table) {
    const CompareOp op{code};
    EXPECT_EQ(op.holds(1, 2), expect[0]) << op.text();
    EXPECT_EQ(op.holds(2, 2), expect[1]) << op.text();
    EXPECT_EQ(op.holds(3, 2), expect[2]) << op.text();
    // NaN on either side makes every operator false, Ne included. The language's own `!=` is true
    // for NaN, so Ne needs a check of its own to pass here.
    EXPECT_FALSE(op.holds(NAN, 2)) << op.text();
    EXPECT_FALSE(op.holds(2, NAN)) << op.text();
  }
}

TEST(AlarmCompile, DefaultsAndPrecedence) {
  // The id is trimmed and stands in for the missing name; level and source type fall back to
  // "minor" and "device".
  const auto r1 = AlarmEngine::compile_rule(rule(R"({"id":" r1 ","condition":"[T1] > 80"})"));
  ASSERT_TRUE(r1) << r1.error();
  EXPECT_EQ(*r1, (AlarmRule{.id = "r1", .name = "r1", .level = "minor", .source_type = "device",
                            .condition = "[T1] > 80", .device_id = std::nullopt, .point = "T1",
                            .threshold = 80, .duration_ms = 0, .suppress_ms = 0,
                            .op = CompareOp{CompareOp::Gt}}));

  // point_id wins over the bracket; the name is kept as written; a finite condition number wins.
  const auto r2 = AlarmEngine::compile_rule(rule(
      R"({"id":"r2","name":"Hot ","level":"critical","source_type":"line","device_id":"plc1",
          "point_id":"P","condition":"[T1] <= 7","threshold":3,"duration_ms":5000,
          "suppress_ms":60000})"));
  // Comparing whole rules also checks the fields a reader might forget, such as the two durations.
  // Here the condition gives 7 although `threshold` says 3.
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(*r2, (AlarmRule{.id = "r2", .name = "Hot ", .level = "critical", .source_type = "line",
                            .condition = "[T1] <= 7", .device_id = "plc1", .point = "P",
                            .threshold = 7, .duration_ms = 5000, .suppress_ms = 60000,
                            .op = CompareOp{CompareOp::Le}}));

  // Lists only the fields that vary between the cases below; the id is "r" in each.
  struct Case {
    std::string_view json;
    std::string_view name, level, source_type;
    std::optional<std::string> device_id, point;
    CompareOp::Code op;
    double threshold;
  };
  // Blank or empty strings count as absent, and a level is matched by case, so "Major" becomes
  // "minor". In the second case the condition still supplies the point and the operator, but its
  // nan gives way to the threshold field, 3.
  const Case cases[] = {
      {R"({"id":"r","name":"  ","level":"Major","source_type":"","device_id":"","op":"ge",
          "threshold":5})", "r", "minor", "device", std::nullopt, std::nullopt, CompareOp::Ge, 5},
      {R"({"id":"r","level":"warning","condition":"[T1] > nan","threshold":3})", "r", "warning",
       "device", std::nullopt, "T1", CompareOp::Gt, 3},
      // A blank condition leaves op and threshold in charge.
      {R"({"id":"r","condition":"  ","op":"lt","threshold":-1,"point_id":"p"})", "r", "minor",
       "device", std::nullopt, "p", CompareOp::Lt, -1},
  };
  for (const Case& c : cases) {
    const auto r = AlarmEngine::compile_rule(rule(c.json));
    ASSERT_TRUE(r) << c.json << ": " << r.error();
    EXPECT_EQ(r->name, c.name) << c.json;
    EXPECT_EQ(r->level, c.level) << c.json;
    EXPECT_EQ(r->source_type, c.source_type) << c.json;
    EXPECT_EQ(r->device_id, c.device_id) << c.json;
    EXPECT_EQ(r->point, c.point) << c.json;
    EXPECT_EQ(r->op.code, c.op) << c.json;
    EXPECT_EQ(r->threshold, c.threshold) << c.json;
  }
}

// The order of the checks shows in which message wins: the id comes first, and a condition that
// does not parse is an error even when a usable `threshold` stands beside it.
TEST(AlarmCompile, Errors) {
  const std::string required =
      "threshold is required (numeric `threshold` or a `condition` with a number)";
  // An empty message marks a rule that must compile. In the others the prefix carries the trimmed
  // id, with quotes escaped, so " r " is reported as "r".
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"id":"  "})", "alarm rule without id"},
      {R"({"id":" r ","condition":"[T1] > nan"})", R"(alarm rule "r": )" + required},
      {R"({"id":"r","condition":"[T1] > inf","threshold":1e308})", ""},  // compiles: 1e308
      {R"({"id":"r","op":"gt"})", R"(alarm rule "r": )" + required},
      {R"({"id":"r","op":"GT","threshold":1})",
       R"(alarm rule "r": unknown comparison operator (op must be one of gt/ge/lt/le/eq/ne))"},
      {R"({"id":"r","threshold":1})",
       R"(alarm rule "r": unknown comparison operator (op must be one of gt/ge/lt/le/eq/ne))"},
      {R"({"id":"r","condition":"[T1] => 5","threshold":1})",
       R"(alarm rule "r": condition "[T1] => 5" threshold "> 5" is not a number)"},
      {R"({"id":"a\"b","condition":"[T1"})",
       R"(alarm rule "a\"b": condition "[T1" has an unclosed "[")"},
  };
  for (const auto& [json, message] : cases) {
    const auto r = AlarmEngine::compile_rule(rule(json));
    // Handled before the ASSERT_FALSE below, which would otherwise end the whole test at the one
    // valid rule.
    if (message.empty()) {
      EXPECT_TRUE(r) << json;
      continue;
    }
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error(), message);
  }
}

TEST(AlarmBuild, SkipsWithWarnAndKeepsOrder) {
  // Has to exist before `build` runs, as the log records checked below are written during that
  // call.
  logging::ScopedCapture capture;
  const auto built = AlarmEngine::build(with_alarms(R"({"enabled":true,"rules":[
      {"id":"a","condition":"> 1"},
      {"id":"bad","op":"GT","threshold":1},
      {"id":"off","enabled":false,"op":"nope"},
      {"id":"b","op":"lt","threshold":0}]})"));
  // Four rules go in and two come out: "bad" fails to compile and "off" is disabled. ASSERT
  // protects the indexing that follows.
  ASSERT_EQ(built.engine.rule_count(), 2u);
  EXPECT_EQ(built.engine.rules()[0].id, "a");
  EXPECT_EQ(built.engine.rules()[1].id, "b");
  const std::string message =
      R"(alarm rule "bad": unknown comparison operator (op must be one of gt/ge/lt/le/eq/ne))";
  EXPECT_EQ(built.skipped, std::vector<std::string>{message});
  const auto records = capture.records();
  // One record for two dropped rules: a disabled rule is left out before it is compiled, so its
  // invalid op "nope" is neither logged nor listed in `skipped`.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  EXPECT_EQ(records[0].target, "daemon::alarm");
  EXPECT_EQ(records[0].message, "alarm: rule skipped by the engine");
  // The log field and the entry in `skipped` carry the same text, so either can be matched against
  // the other.
  EXPECT_EQ(records[0].text("error"), message);
}

TEST(AlarmBuild, AbsentOrDisabledSectionIsEmptyAndSilent) {
  logging::ScopedCapture capture;
  EXPECT_EQ(AlarmEngine::build(config::GatewayConfig{}).engine.rule_count(), 0u);
  // With the section switched off the rules are not even compiled; otherwise "bad" would appear in
  // `skipped` and in the log.
  const auto off = AlarmEngine::build(with_alarms(R"({"enabled":false,"rules":[
      {"id":"a","condition":"> 1"},{"id":"bad","op":"GT"}]})"));
  EXPECT_EQ(off.engine.rule_count(), 0u);
  EXPECT_TRUE(off.skipped.empty());
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace brenvo::alarm
