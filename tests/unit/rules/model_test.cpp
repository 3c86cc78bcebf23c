// Rule model: paths, the nesting cap of conditions wherever they are read or built, repeated
// members, and that every rule that decodes also saves and loads through the configuration store.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "daemon/config/codec.hpp"
#include "daemon/config/toml.hpp"
#include "daemon/config_store/store.hpp"
#include "daemon/rules/engine.hpp"
#include "daemon/rules/path.hpp"
#include "tests/support/temp_dir.hpp"

namespace brenvo::rules {
namespace {

// The good table pins what parses and the bad table the exact refusal texts; both go through
// RulePath::parse, whose error is a plain string here and not an error object.
TEST(RulePath, ParsesAndRefuses) {
  const auto F = [](std::string name) { return PathSegment::field(std::move(name)); };
  const auto I = [](std::uint64_t i) { return PathSegment::index(i); };
  // A leading `$` or `$.` adds no segment, so both alone give an empty path and `$.quality` equals
  // `quality`. Indices chain without a dot, as in `b[0][2]`, and may carry a plus sign. Inside a
  // name, spaces, `]`, a later `$` and non-ASCII text are ordinary characters, so `a b.]$.温度`
  // gives three fields.
  const std::vector<std::pair<std::string, std::vector<PathSegment>>> good{
      {"$", {}},
      {"$.", {}},
      {"quality", {F("quality")}},
      {"$.quality", {F("quality")}},
      {"$.a.b[0][2]", {F("a"), F("b"), I(0), I(2)}},
      {"[1]", {I(1)}},
      {"a[+3]", {F("a"), I(3)}},
      {"a b.]$.温度", {F("a b"), F("]$"), F("温度")}},
  };
  for (const auto& [text, segments] : good) {
    const auto p = RulePath::parse(text);
    ASSERT_TRUE(p) << text << ": " << p.error();
    EXPECT_EQ(p->segments, segments) << text;
  }
  // Each message but the one for the empty path quotes the whole path, with inner quotes escaped.
  // 18446744073709551616 is one more than a std::uint64_t can hold, and it is refused with the
  // same text as a sign without digits or a letter, not wrapped to 0.
  const std::vector<std::pair<std::string, std::string>> bad{
      {"", "path must not be empty"},
      {"a[-1]", R"(path "a[-1]": array index "-1" is not a non-negative integer)"},
      {"a[+]", R"(path "a[+]": array index "+" is not a non-negative integer)"},
      {"a[18446744073709551616]",
       R"(path "a[18446744073709551616]": array index "18446744073709551616" is not a non-negative integer)"},
      {"a[]", R"(path "a[]": empty array index)"},
      {"a[1", R"(path "a[1": unterminated `[`)"},
      {"a[1]b", R"(path "a[1]b": unexpected "b" after `]`)"},
      {"a..b", R"(path "a..b": empty field name)"},
      {"a.", R"(path "a.": empty field name)"},
      {"$a", R"(path "$a": expected `.` or end after `$`)"},
      {"a\"[x]", R"(path "a\"[x]": array index "x" is not a non-negative integer)"},
  };
  for (const auto& [text, message] : bad) {
    const auto p = RulePath::parse(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error(), message);
  }
}

// A condition `levels` JSON levels deep: a chain of `not`s, or of single-child `and`s (two levels
// each), around a comparison.
std::string nested(const std::string& kind, int levels) {
  // `close` grows in step with `open`, and since the closers of one kind are all alike, appending
  // them keeps the nesting balanced.
  std::string open, close;
  int used = 1;  // the comparison
  if (kind == "not") {
    for (; used < levels; ++used) {
      open += R"({"kind":"not","condition":)";
      close += "}";
    }
  } else {
    // Each step adds two levels to the one for the comparison, so only odd depths come out
    // exactly: 64 stops at 63 and 66 at 65. An even `levels` is therefore rounded down, which
    // leaves 64 under the cap and 66 still over it.
    for (; used + 2 <= levels; used += 2) {
      open += R"({"kind":"and","conditions":[)";
      close += "]}";
    }
  }
  return open + R"({"kind":"cmp","field":"value","op":"gt","value":10})" + close;
}

// `when` is pasted in as raw JSON, so it must be one complete value.
std::string rule_json(const std::string& when) {
  return R"({"id":"r","name":"n","when":)" + when +
         R"(,"actions":[{"kind":"publish","topic":"t"}]})";
}

// TOML has the same shapes as inline tables.
std::string to_toml_inline(std::string json_text) {
  // A quoted run followed directly by a colon is taken as a key and loses its quotes; other
  // characters are copied unchanged. This needs compact JSON: no space before the colon, no
  // escaped quotes, and keys that TOML accepts bare. For example, `{"kind":"not"}` becomes `{kind
  // = "not"}`.
  std::string out;
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c == '"' && i + 1 < json_text.size()) {
      // "key": -> key =
      const std::size_t end = json_text.find('"', i + 1);
      if (end + 1 < json_text.size() && json_text[end + 1] == ':') {
        out += json_text.substr(i + 1, end - i - 1) + " = ";
        // Leaves `i` on the colon, which the loop's own increment then skips.
        i = end + 1;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// Any rule that decodes saves and loads again; the deeper ones are refused when read.
TEST(RuleModel, EveryDecodedRuleSavesAndLoads) {
  // Declared before the store, so it is destroyed after it and the directory object outlives the
  // open database.
  test::TempDir dir;
  auto store = config_store::ConfigStore::open(dir / "brenvo.db");
  ASSERT_TRUE(store) << store.error().to_string();
  for (const std::string kind : {"not", "and"}) {
    // 64 and 65 sit on either side of the cap for `not`; for `and` the two sides are 64, built as
    // 63 levels, and 65. 125 is far enough past it to meet the TOML reader's own bound.
    for (const int levels : {1, 2, 63, 64, 65, 66, 125}) {
      SCOPED_TRACE(fmt::format("{} {}", kind, levels));
      const std::string when = nested(kind, levels);
      // The same condition is read from JSON and from TOML, so that both readers must agree on
      // where the cap lies and, below it, on the resulting tree.
      auto rule = config::from_json_text<config::RuleConfig>(rule_json(when));
      const std::string toml_text =
          "[[rules]]\nid = \"r\"\nname = \"n\"\nwhen = " + to_toml_inline(when) + "\n";
      auto from_toml = config::parse_toml(toml_text);
      if (levels > 64) {
        ASSERT_FALSE(rule);
        EXPECT_EQ(rule.error().reason, kConditionTooDeep);
        ASSERT_FALSE(from_toml);
        // Far past the cap the TOML reader's own nesting bound refuses the text first.
        const std::string& message = from_toml.error().message();
        // The other message is accepted for 125 only; at 65 and 66 the TOML route has to report
        // the cap itself.
        EXPECT_TRUE(message.find(kConditionTooDeep) != std::string::npos ||
                    (levels > 100 && message.find("nesting deeper than") != std::string::npos))
            << message;
        continue;
      }
      ASSERT_TRUE(rule) << rule.error().to_string();
      ASSERT_TRUE(from_toml) << from_toml.error().to_string();
      EXPECT_EQ(from_toml->rules.at(0).when, rule->when);
      EXPECT_LE(rule->when->depth(), kMaxConditionDepth);
      config::GatewayConfig c;
      // The config holds this one rule, while the store is shared by the whole loop. Comparing the
      // full rule lists thus also requires that a save leaves no rule of an earlier case behind.
      c.rules.push_back(*rule);
      ASSERT_TRUE(store->get()->save_all(c)) << "save";
      auto loaded = store->get()->load();
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      // Loading has two layers: the outer result tells whether the read worked, the inner optional
      // whether a configuration was there.
      ASSERT_TRUE(loaded->has_value());
      EXPECT_EQ((*loaded)->rules, c.rules);
    }
  }
}

TEST(RuleModel, DeepTreesBuiltInCodeAreRefusedByTheEngine) {
  RuleCondition c = RuleCondition::cmp("value", RuleCmpOp::Gt, *ConditionValue::number(1));
  // The comparison is level 1 and the 63 negations bring the tree to exactly 64, the deepest that
  // compiles.
  for (int i = 1; i < 64; ++i) c = RuleCondition::negate(std::move(c));
  EXPECT_EQ(c.depth(), 64u);
  // Takes the condition by value, so `c` and `deeper` stay usable for the larger trees built from
  // them below.
  const auto spec = [&](RuleCondition when) {
    return RuleSpec{"r", std::move(when), {RuleAction::publish("t")}, {}, {}};
  };
  EXPECT_TRUE(RuleEngine::compile({spec(c)}));
  // Building the 65th level succeeds; the refusal comes from RuleEngine::compile, which covers
  // trees that never passed through a reader.
  const RuleCondition deeper = RuleCondition::negate(c);
  auto refused = RuleEngine::compile({spec(deeper)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "ConfigError: rule \"r\": where: condition: nested deeper than 64 levels");
  // An `and` counts its array: one child inside 63 levels of `and` is 65 levels deep.
  RuleCondition wide = RuleCondition::all_of({});
  // Even without children the node and its array count as one level each.
  EXPECT_EQ(wide.depth(), 2u);
  wide = RuleCondition::any_of({RuleCondition::cmp("unit", RuleCmpOp::Eq, ConditionValue::text("C")),
                                deeper});
  // The deepest child decides: `deeper` has 65 levels and the `or` with its array adds two, while
  // the comparison beside it changes nothing.
  EXPECT_EQ(wide.depth(), 67u);
  EXPECT_FALSE(RuleEngine::compile({spec(wide)}));
}

TEST(RuleModel, RepeatedMembersInsideWhenAndActionsAreRefused) {
  struct Case {
    std::string body;
    std::string reason;
  };
  // The repeats sit at different depths: in a comparison, in one within an array, in an operator
  // written as an object, in an action, and in the `fields` map, whose keys are the rule's own and
  // not fixed names.
  const std::vector<Case> cases{
      {R"("when":{"kind":"cmp","field":"value","field":"unit","op":"gt","value":1})",
       "duplicate field `field`"},
      {R"("when":{"kind":"or","conditions":[{"kind":"cmp","field":"value","op":"gt","op":"lt","value":1}]})",
       "duplicate field `op`"},
      {R"("when":{"kind":"cmp","field":"value","op":{"gt":null,"gt":null},"value":1})",
       "duplicate field `gt`"},
      {R"("actions":[{"kind":"publish","topic":"a","topic":"b"}])", "duplicate field `topic`"},
      {R"("actions":[{"kind":"remap","fields":{"x":"value","x":"unit"}}])", "duplicate field `x`"},
  };
  for (const auto& c : cases) {
    // Each body supplies only one of `when` and `actions`, and the reason must still be the
    // repeat, not a member left out.
    const std::string text = R"({"id":"r","name":"n",)" + c.body + "}";
    const auto r = config::from_json_text<config::RuleConfig>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().reason, c.reason) << text;
  }
  // The position is the repeated key's closing quote, as for declared fields.
  const auto r = config::from_json_text<config::RuleConfig>(
      "{\"id\":\"r\",\"name\":\"n\",\n\"when\":{\"kind\":\"not\",\"kind\":\"not\"}}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "duplicate field `kind` at line 2 column 27");
}

}  // namespace
}  // namespace brenvo::rules
