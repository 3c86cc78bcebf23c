// Rule engine: compile checks, evaluation order, conditions on the flat payload, message shaping.
#include <gtest/gtest.h>

#include <cmath>

#include "daemon/config/codec.hpp"
#include "daemon/logging/capture.hpp"
#include "daemon/rules/engine.hpp"

namespace brenvo::rules {
namespace {

// The error is streamed only if the expectation fails, so error() is not called on a good result.
// After a failure a default config is returned instead of dereferencing the error.
config::RuleConfig rule(std::string_view json_body) {
  auto r = config::from_json_text<config::RuleConfig>(json_body);
  EXPECT_TRUE(r) << json_body << ": " << r.error().to_string();
  return r ? *r : config::RuleConfig{};
}

// Goes straight to compile, without the enabled filter and the logging of build_rule_engine.
// Returns "ok" on success so that both outcomes can be compared as text.
std::string compile_error(const std::vector<config::RuleConfig>& rules) {
  std::vector<RuleSpec> specs;
  for (const auto& r : rules) specs.push_back(RuleSpec::from_config(r));
  auto e = RuleEngine::compile(std::move(specs));
  return e ? "ok" : e.error().to_string();
}

// A rejected set gives an empty list, which matches none of the expected orders. The views own no
// text, so callers compare them in the same expression that holds the engine.
std::vector<std::string_view> order(const std::optional<RuleEngine>& e) {
  return e ? e->ordered_ids() : std::vector<std::string_view>{};
}

// The argument 1 before the timestamp is the quality, which the payload shows as GOOD. Without a
// device timestamp the point carries none, and the collection time is fixed so that dumps stay
// comparable.
RulePoint point(double value, std::optional<std::int64_t> ts = std::nullopt) {
  return RulePoint{"d1", "t1", "C", value, 1, ts, 1'700'000'000'000'000'000};
}

TEST(RuleEngine, OrderByPriorityPositionAndDependencies) {
  using V = std::vector<std::string_view>;
  // Lower numbers run first and equal ones keep their position in the list, so five_a precedes
  // five_b. The disabled rule has the lowest number of all and still must not appear.
  const std::vector<config::RuleConfig> priorities{
      rule(R"({"id":"five_a","name":"n","priority":5})"),
      rule(R"({"id":"minus","name":"n","priority":-1})"),
      rule(R"({"id":"five_b","name":"n","priority":5})"),
      rule(R"({"id":"off","name":"n","priority":-9,"enabled":false})")};
  EXPECT_EQ(order(build_rule_engine(priorities)), (V{"minus", "five_a", "five_b"}));

  // A dependency outranks priority: a has the lower number but has to wait for b.
  EXPECT_EQ(order(build_rule_engine(std::vector{
                rule(R"({"id":"a","name":"n","priority":1,"depends_on":["b"]})"),
                rule(R"({"id":"b","name":"n","priority":2})")})),
            (V{"b", "a"}));
  // Priority decides only among rules whose dependencies are done. At the start r1 (2) and r2 (3)
  // are ready, so r1 goes first, then r2, and only then r0, despite its priority of 1. A
  // dependency is not pulled forward by the rule that waits for it.
  EXPECT_EQ(order(build_rule_engine(std::vector{
                rule(R"({"id":"r0","name":"n","priority":1,"depends_on":["r2"]})"),
                rule(R"({"id":"r1","name":"n","priority":2})"),
                rule(R"({"id":"r2","name":"n","priority":3})")})),
            (V{"r1", "r2", "r0"}));
}

TEST(RuleEngine, CompileErrors) {
  const auto R = [](std::string_view body) { return rule(body); };
  struct Case {
    std::vector<config::RuleConfig> rules;
    std::string error;
  };
  // A cycle is reported from the rule where it closes: x leads into b→c→b but is not part of it,
  // so it is left out. With two empty ids the empty-id error comes before the duplicate one.
  // String fields accept only eq and ne with a string value, numeric fields need a number, and the
  // check reaches into conditions nested under not.
  const std::vector<Case> cases{
      {{R(R"({"id":"a","name":"n","depends_on":["b"]})"), R(R"({"id":"b","name":"n","depends_on":["a"]})")},
       "ConfigError: rule dependency cycle detected: a→b→a"},
      {{R(R"({"id":"x","name":"n","depends_on":["b"]})"), R(R"({"id":"b","name":"n","depends_on":["c"]})"),
        R(R"({"id":"c","name":"n","depends_on":["b"]})")},
       "ConfigError: rule dependency cycle detected: b→c→b"},
      {{R(R"({"id":"a","name":"n","depends_on":["a"]})")},
       "ConfigError: rule \"a\": self-dependency in `depends_on` is not allowed"},
      {{R(R"({"id":"a","name":"n","depends_on":["zz"]})")},
       "ConfigError: rule \"a\": `depends_on` references unknown rule id \"zz\""},
      {{R(R"({"id":"a","name":"n"})"), R(R"({"id":"a","name":"n"})")},
       "ConfigError: duplicate rule id \"a\""},
      {{R(R"({"id":"","name":"n"})"), R(R"({"id":"","name":"n"})")},
       "ConfigError: rule: `id` must not be empty"},
      {{R(R"({"id":"a","name":"n","actions":[{"kind":"remap","fields":{"":"value"}}]})")},
       "ConfigError: rule \"a\": remap output key must not be empty"},
      {{R(R"({"id":"a","name":"n","select":["$"]})")},
       "ConfigError: rule \"a\": select: path \"$\": `$` (whole payload) is not a field"},
      {{R(R"({"id":"a","name":"n","select":["[0]"]})")},
       "ConfigError: rule \"a\": select: path \"[0]\": must start with a named field, not an array index"},
      {{R(R"({"id":"a","name":"n","select":["temperature"]})")},
       "ConfigError: rule \"a\": select: unknown field \"temperature\" (known: device_id, point_id, "
       "value, unit, quality, device_ts_ns, collected_ts_ns, or a remap output key of this rule)"},
      {{R(R"({"id":"a","name":"n","select":["a..b"]})")},
       "ConfigError: rule \"a\": select: path \"a..b\": empty field name"},
      {{R(R"({"id":"a","name":"n","actions":[{"kind":"remap","fields":{"k":"nope"}}]})")},
       "ConfigError: rule \"a\": remap: unknown field \"nope\" (known: device_id, point_id, value, "
       "unit, quality, device_ts_ns, collected_ts_ns, or a remap output key of this rule)"},
      {{R(R"({"id":"a","name":"n","actions":[{"kind":"publish","topic":""}]})")},
       "ConfigError: rule \"a\": publish `topic` must not be empty"},
      {{R(R"({"id":"a","name":"n","when":{"kind":"cmp","field":"quality","op":"gt","value":"GOOD"}})")},
       "ConfigError: rule \"a\": where: field \"quality\" is a string field: only `eq` / `ne` are "
       "supported, got `gt`"},
      {{R(R"({"id":"a","name":"n","when":{"kind":"cmp","field":"unit","op":"eq","value":5}})")},
       "ConfigError: rule \"a\": where: field \"unit\" is a string field: comparison value must be a string"},
      {{R(R"({"id":"a","name":"n","when":{"kind":"not","condition":{"kind":"cmp","field":"value","op":"eq","value":"x"}}})")},
       "ConfigError: rule \"a\": where: field \"value\" is numeric: comparison value must be a number"},
      {{R(R"({"id":"a","name":"n","when":{"kind":"cmp","field":"device_id.x","op":"eq","value":"x"}})")},
       "ConfigError: rule \"a\": where: field \"device_id.x\": payload is flat, nested path is not supported"},
      // The first fault in rule order wins over a later rule's, and checks come before ordering.
      {{R(R"({"id":"a","name":"n","depends_on":["b"]})"), R(R"({"id":"b","name":"n","depends_on":["a"],"select":["$"]})")},
       "ConfigError: rule \"b\": select: path \"$\": `$` (whole payload) is not a field"},
  };
  // Compares the full text, so rewording an error message means updating its case here.
  for (const auto& c : cases) EXPECT_EQ(compile_error(c.rules), c.error);

  // Remap paths may name another remap action's output key; conditions may name one too.
  EXPECT_EQ(compile_error({R(R"({"id":"a","name":"n","when":{"kind":"cmp","field":"k1","op":"gt","value":1},
      "actions":[{"kind":"remap","fields":{"k1":"value"}},{"kind":"remap","fields":{"k2":"k1"}}]})")}),
            "ok");
}

TEST(RuleEngine, RejectedSetLogsOnceAndDisablesEveryRule) {
  // Must be in place before the engines are built, since the records checked below are written
  // during those calls.
  logging::ScopedCapture capture;
  EXPECT_FALSE(build_rule_engine(std::vector{rule(R"({"id":"a","name":"n","depends_on":["b"]})"),
                                             rule(R"({"id":"b","name":"n","depends_on":["a"]})")}));
  // A dependency on a disabled rule is unknown here, since only enabled rules compile.
  EXPECT_FALSE(build_rule_engine(std::vector{rule(R"({"id":"a","name":"n","depends_on":["b"]})"),
                                             rule(R"({"id":"b","name":"n","enabled":false})")}));
  // No engine comes back here either, but having no enabled rules is not an error and is not
  // logged.
  EXPECT_FALSE(build_rule_engine(std::vector{rule(R"({"id":"b","name":"n","enabled":false})")}));
  const auto records = capture.records();
  // Fatal, because both records are indexed below.
  ASSERT_EQ(records.size(), 2u);  // none for the set without enabled rules
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  EXPECT_EQ(records[0].target, "daemon::dataplane");
  EXPECT_EQ(records[0].message, "dataplane: rule engine rejected the rule set; rules disabled this process");
  // The cause is kept in its own field, so the message text stays the same for every rejected set.
  EXPECT_EQ(records[0].text("error"), "ConfigError: rule dependency cycle detected: a→b→a");
  EXPECT_EQ(records[1].text("error"),
            "ConfigError: rule \"a\": `depends_on` references unknown rule id \"b\"");
}

// Writes one line per message, with rule id, topic and JSON, in the order of evaluation. JSON keys
// come out sorted, so the text is stable.
std::string messages_of(const RuleEngine& e, const RulePoint& p) {
  std::string out;
  for (const auto& m : e.evaluate_rules(p)) {
    out += fmt::format("{} {} {}\n", m.rule_id, m.topic, m.payload.dump());
  }
  // Every point that passes through here also checks that the count agrees with the messages
  // really produced.
  EXPECT_EQ(e.routed_count(p), e.evaluate_rules(p).size());
  return out;
}

// The bodies must form a valid set: the expectation is not fatal and the result is unwrapped right
// after it. Rules are parsed before the function returns, so the texts need to live only as long
// as the call.
RuleEngine engine_of(std::vector<std::string_view> bodies) {
  std::vector<RuleSpec> specs;
  for (const auto b : bodies) specs.push_back(RuleSpec::from_config(rule(b)));
  auto e = RuleEngine::compile(std::move(specs));
  EXPECT_TRUE(e) << e.error().to_string();
  return std::move(*e);
}

TEST(RuleEngine, WorkedExampleAndPayload) {
  // With 21.5 the condition 21.5 > 20 holds, both selected fields are available, and the message
  // carries them under the names dev and temp. With 19 the rule gives no message at all.
  const auto e = engine_of({R"({"id":"r","name":"n",
      "when":{"kind":"cmp","field":"value","op":"gt","value":20},
      "select":["device_id","value"],
      "actions":[{"kind":"remap","fields":{"dev":"device_id","temp":"value"}},{"kind":"publish","topic":"a/t"}]})"});
  EXPECT_EQ(messages_of(e, point(21.5)), "r a/t {\"dev\":\"d1\",\"temp\":21.5}\n");
  EXPECT_EQ(messages_of(e, point(19)), "");
  // Shows the payload before any rule has shaped it. Timestamps are written as decimal strings,
  // and a missing device timestamp is an explicit null, not an absent key.
  EXPECT_EQ(RuleEngine::payload_of(point(21.5)).dump(),
            R"({"collected_ts_ns":"1700000000000000000","device_id":"d1","device_ts_ns":null,)"
            R"("point_id":"t1","quality":"GOOD","unit":"C","value":21.5})");
  // NaN has no JSON number and becomes null, a quality of 5 becomes QUALITY_INVALID, and a device
  // timestamp that is present becomes "42".
  auto odd = point(std::nan(""), 42);
  odd.quality = 5;
  EXPECT_EQ(RuleEngine::payload_of(odd).dump(),
            R"({"collected_ts_ns":"1700000000000000000","device_id":"d1","device_ts_ns":"42",)"
            R"("point_id":"t1","quality":"QUALITY_INVALID","unit":"C","value":null})");
}

TEST(RuleEngine, Conditions) {
  struct Case {
    std::string when;
    RulePoint p;
    bool routed;
  };
  // Compared as a number even though the payload shows timestamps as strings.
  const std::string ts_ge = R"({"kind":"cmp","field":"device_ts_ns","op":"ge","value":100})";
  // A comparison on a missing timestamp is simply false, so wrapping it in not makes it true;
  // there is no third, unknown state. An empty and is true and an empty or is false. In the last
  // case k would be 1 and pass k > 0 if remap outputs were visible, but conditions see only the
  // point's own fields.
  const std::vector<Case> cases{
      {ts_ge, point(1, 100), true},
      {ts_ge, point(1, 99), false},
      {ts_ge, point(1), false},
      {R"({"kind":"not","condition":)" + ts_ge + "}", point(1), true},
      {R"({"kind":"and","conditions":[]})", point(1), true},
      {R"({"kind":"or","conditions":[]})", point(1), false},
      {R"({"kind":"not","condition":{"kind":"not","condition":{"kind":"cmp","field":"unit","op":"eq","value":"C"}}})",
       point(1), true},
      {R"({"kind":"cmp","field":"unit","op":"ne","value":"C"})", point(1), false},
      {R"({"kind":"cmp","field":"quality","op":"eq","value":"GOOD"})", point(1), true},
      {R"({"kind":"cmp","field":"collected_ts_ns","op":"gt","value":1e18})", point(1), true},
      {R"({"kind":"cmp","field":"point_id","op":"eq","value":"t1"})", point(1), true},
      {R"({"kind":"cmp","field":"k","op":"gt","value":0})", point(1), false},  // a remap key
  };
  for (const auto& c : cases) {
    // The remap action defines k so that the last case compiles; without it the field would be
    // rejected as unknown.
    const std::string body = R"({"id":"r","name":"n","when":)" + c.when +
                             R"(,"actions":[{"kind":"remap","fields":{"k":"value"}},{"kind":"publish","topic":"t"}]})";
    const auto e = engine_of({body});
    EXPECT_EQ(e.evaluate_rules(c.p).size(), c.routed ? 1u : 0u) << c.when;
    // Checked for each case because the count must follow the same conditions as the evaluation.
    EXPECT_EQ(e.routed_count(c.p), c.routed ? 1u : 0u) << c.when;
  }
  // A non-finite value is null in the payload: every operator is false, ne included.
  for (const std::string op : {"gt", "ge", "lt", "le", "eq", "ne"}) {
    // The comparison value is an ordinary 1, so only the non-finite point value can make the
    // condition fail.
    const auto e = engine_of({R"({"id":"r","name":"n","when":{"kind":"cmp","field":"value","op":")" + op +
                              R"(","value":1},"actions":[{"kind":"publish","topic":"t"}]})"});
    EXPECT_TRUE(e.evaluate_rules(point(std::nan(""))).empty()) << op;
    // Infinity is handled like NaN: by plain arithmetic it would be greater than 1, yet gt, ge and
    // ne must be false as well.
    EXPECT_TRUE(e.evaluate_rules(point(INFINITY)).empty()) << op;
  }
}

TEST(RuleEngine, MessageShaping) {
  // Select works on the source fields and not on the remap output names. In "dropped", x needs
  // value but only unit is selected, so x disappears. In "whole", selecting k does not help,
  // because k reads point_id, which is not selected. "only_v" shows that with a remap the selected
  // but unmapped device_id is left out, while "twice" has no remap and sends the selected fields
  // under their own names.
  const auto e = engine_of({
      R"({"id":"only_v","name":"n","select":["device_id","value"],
          "actions":[{"kind":"remap","fields":{"v":"value"}},{"kind":"publish","topic":"a"}]})",
      R"({"id":"twice","name":"n","select":["unit"],
          "actions":[{"kind":"publish","topic":"b"},{"kind":"publish","topic":"c"}]})",
      R"({"id":"silent","name":"n"})",
      R"({"id":"dropped","name":"n","select":["unit"],
          "actions":[{"kind":"remap","fields":{"x":"value"}},{"kind":"publish","topic":"d"}]})",
      R"({"id":"whole","name":"n","select":["k"],
          "actions":[{"kind":"remap","fields":{"k":"point_id"}},{"kind":"publish","topic":"e"}]})",
  });
  // Rules of equal priority report in list order, and within a rule each publish action gives its
  // own message. "silent" has no action and adds nothing, but a payload left empty by the
  // selection is still sent as {}. The value prints as 3.0 because it is a double.
  EXPECT_EQ(messages_of(e, point(3)),
            "only_v a {\"v\":3.0}\n"
            "twice b {\"unit\":\"C\"}\n"
            "twice c {\"unit\":\"C\"}\n"
            "dropped d {}\n"
            "whole e {}\n");
}

}  // namespace
}  // namespace brenvo::rules
