// Forwarding rules over the API: the Chinese condition and action texts, the rule view, the field
// checks, the planned changes with the whole set compiled, and the routes on a real state.
#include <gtest/gtest.h>

#include "daemon/mgmt/rules/rules_api.hpp"
#include "tests/unit/mgmt_forwarding/support.hpp"

namespace brenvo {
namespace {

using nlohmann::json;
using rules::RuleAction;
using rules::RuleCmpOp;
using rules::RuleCondition;

// Wraps the number for a comparison. The result of number() is dereferenced unchecked, so v has to
// be a value it accepts; the calls below pass ordinary finite numbers.
RuleCondition cmp(std::string field, RuleCmpOp op, double v) {
  return RuleCondition::cmp(std::move(field), op, *rules::ConditionValue::number(v));
}
RuleCondition cmp_text(std::string field, RuleCmpOp op, std::string v) {
  return RuleCondition::cmp(std::move(field), op, rules::ConditionValue::text(std::move(v)));
}

// Reduces a rule result to ok or its refusal text, so the checks below can compare one string. The
// accepted value is dropped.
template <class T>
std::string rule_outcome(const mgmt::rules::Rule<T>& r) {
  return r ? std::string("ok") : test::refusal_text(r.error());
}

// Decodes a body that should be valid. If it is not, the decoder's message is reported and an
// empty body lets the test carry on.
mgmt::rules::RuleUpsertBody rule_body(std::string_view text) {
  auto b = mgmt::rules::decode_rule_body(text);
  EXPECT_TRUE(b) << text << ": " << (b ? "" : b.error());
  return b ? *b : mgmt::rules::RuleUpsertBody{};
}

TEST(RuleText, ConditionsAndActions) {
  const auto a = cmp("a", RuleCmpOp::Gt, 1);
  const auto b = cmp("b", RuleCmpOp::Lt, 2);
  // Nested groups get no parentheses: an all-of inside an any-of reads as a > 1 且 b < 2 或 c ≠ 3,
  // which relies on 且 binding tighter than 或. A negation does wrap its content in 非（ ）. Numbers
  // are printed in plain form, so 3.0 becomes 3 and 1e8 becomes 100000000. Text values are shown
  // without quotes, and an empty group gives an empty string.
  const std::pair<RuleCondition, std::string> conditions[] = {
      {RuleCondition::all_of({cmp("value", RuleCmpOp::Gt, 10),
                              RuleCondition::negate(cmp_text("point_id", RuleCmpOp::Eq, "P1"))}),
       "value > 10 且 非（point_id = P1）"},
      {RuleCondition::any_of({RuleCondition::all_of({a, b}), cmp("c", RuleCmpOp::Ne, 3)}), "a > 1 且 b < 2 或 c ≠ 3"},
      {RuleCondition::negate(RuleCondition::any_of({a, b})), "非（a > 1 或 b < 2）"},
      {cmp("v", RuleCmpOp::Ge, 3.0), "v >= 3"},
      {cmp("v", RuleCmpOp::Le, -2.25), "v <= -2.25"},
      {cmp("v", RuleCmpOp::Eq, 1e8), "v = 100000000"},
      {cmp("v", RuleCmpOp::Eq, 0.5), "v = 0.5"},
      {cmp_text("unit", RuleCmpOp::Ne, "on \"x\""), "unit ≠ on \"x\""},
      {RuleCondition::any_of({}), ""},
  };
  for (const auto& [condition, text] : conditions) EXPECT_EQ(mgmt::rules::describe_condition(condition), text);

  // Actions keep their order and are joined by a full-width semicolon. In a remap the first name
  // of a pair stands left of the arrow and the second one right.
  EXPECT_EQ(mgmt::rules::describe_actions({RuleAction::publish("alarm/out"), RuleAction::remap({{"v", "value"}})}),
            "转发至 alarm/out；重映射（v←value）");
  // The pairs come out sorted by their first name, not in the order written, so the text is stable
  // for the same mapping.
  EXPECT_EQ(mgmt::rules::describe_actions({RuleAction::remap({{"b", "x"}, {"a", "y"}})}), "重映射（a←y，b←x）");
  EXPECT_EQ(mgmt::rules::describe_actions({RuleAction::remap({})}), "重映射（）");
  EXPECT_EQ(mgmt::rules::describe_actions({}), "无动作");
}

TEST(RuleText, TheViewOfARule) {
  config::RuleConfig bare;
  bare.id = "r1";
  bare.name = "n";
  // A rule with nothing set still shows the full set of keys: null for the missing condition and
  // forwarder, fixed texts for the two descriptions, and zero or empty for the hit members. A
  // client can rely on the keys being there.
  EXPECT_EQ(mgmt::rules::rule_json(bare).dump(),
            R"({"action":"无动作","actions":[],"condition":"全部数据（无条件过滤）","depends_on":[],"enabled":true,)"
            R"("forwarder_id":null,"hit_count":0,"id":"r1","last_hit_at":"","name":"n","priority":0,"select":[],"when":null})");
  config::RuleConfig full = bare;
  full.when = cmp("value", RuleCmpOp::Gt, 10);
  full.actions = {RuleAction::publish("t")};
  full.forwarder_id = "north";
  full.priority = -3;
  full.select = {"value"};
  full.depends_on = {"r0"};
  // The view carries a condition and its actions twice, once as readable text and once in the
  // structured form.
  const auto view = mgmt::rules::rule_json(full);
  EXPECT_EQ(view["condition"], "value > 10");
  EXPECT_EQ(view["action"], "转发至 t");
  EXPECT_EQ(view["actions"], json::parse(R"([{"kind":"publish","topic":"t"}])"));
  EXPECT_EQ(view["when"]["kind"], "cmp");
  EXPECT_EQ(view["forwarder_id"], "north");
  EXPECT_EQ(view["priority"], -3);
}

TEST(RuleChecks, IdNameAndForwarder) {
  const std::string han(128, 'x');
  std::string chinese;
  // Each of these characters takes three bytes in UTF-8, so the text has 128 characters but 384
  // bytes. It is accepted below, which shows that the limit counts characters and not bytes.
  for (int i = 0; i < 128; ++i) chinese += "规";
  // The blank check goes beyond ASCII: the ideographic space U+3000 and the control character
  // U+0085 are refused like a plain space, a tab or DEL. An id is not trimmed by this rule.
  const std::pair<std::string, std::string> ids[] = {
      {han, "ok"},
      {chinese, "ok"},
      {"", "id | rule id is required | non-empty unique rule identifier"},
      {han + "x", "id | rule id exceeds 128 characters | ≤128 characters"},
      {chinese + "规", "id | rule id exceeds 128 characters | ≤128 characters"},
      {"a b", "id | rule id must not contain whitespace or control characters | printable characters only"},
      {"a\tb", "id | rule id must not contain whitespace or control characters | printable characters only"},
      {"a\u3000b", "id | rule id must not contain whitespace or control characters | printable characters only"},
      {"a\x7f", "id | rule id must not contain whitespace or control characters | printable characters only"},
      {"a\u0085", "id | rule id must not contain whitespace or control characters | printable characters only"},
  };
  for (const auto& [id, expected] : ids) EXPECT_EQ(rule_outcome(mgmt::rules::validate_rule_id(id)), expected) << id;
  // A name is trimmed before it is measured: this one has 130 characters with its blanks and 128
  // without them. Blanks alone count as a missing name.
  EXPECT_EQ(rule_outcome(mgmt::rules::validate_rule_name(" " + chinese + " ")), "ok");
  EXPECT_EQ(rule_outcome(mgmt::rules::validate_rule_name("  ")), "name | rule name is required | non-empty rule name");
  EXPECT_EQ(rule_outcome(mgmt::rules::validate_rule_name(chinese + "x")),
            "name | rule name exceeds 128 characters | ≤128 characters");

  config::GatewayConfig config;
  // With no outlets configured the hint still prints the list, as an empty pair of brackets.
  EXPECT_EQ(rule_outcome(mgmt::rules::validate_forwarder_id(config, "x")),
            R"(forwarder_id | unknown forwarder "x" | one of [[outlets]].name (configured: []))");
  config.outlets.resize(2);
  config.outlets[0].name = "north";
  // The quote inside the name checks that the configured names are escaped when the refusal lists
  // them.
  config.outlets[1].name = "a\"b";
  EXPECT_EQ(rule_outcome(mgmt::rules::validate_forwarder_id(config, " north ")), "ok");
  // Blank text means no forwarder and is accepted, whatever outlets are configured. A name that is
  // given must match with its case, so North does not find north.
  EXPECT_EQ(rule_outcome(mgmt::rules::validate_forwarder_id(config, "  ")), "ok");
  EXPECT_EQ(rule_outcome(mgmt::rules::validate_forwarder_id(config, "North")),
            R"(forwarder_id | unknown forwarder "North" | one of [[outlets]].name (configured: ["north", "a\"b"]))");
}

TEST(RuleBodies, ReaderRules) {
  // Rows with an empty message need only be refused; their wording is left open. In the first row,
  // column 14 is the closing quote of the second key, which covers columns 11 to 14.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"priority":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 15"},
      {R"({"forwarder_id":null})", "invalid type: null, expected a string at line 1 column 20"},
      {R"({"actions":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"when":{"kind":"xor"}})", ""},
      {R"({"actions":[{"kind":"drop"}]})", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, message] : refused) {
    const auto b = mgmt::rules::decode_rule_body(text);
    ASSERT_FALSE(b) << text;
    if (!message.empty()) {
      EXPECT_EQ(b.error(), message) << text;
    }
  }
  // Null stands for absent in enabled, priority and when, but not in forwarder_id or actions, as
  // the refusals above show. An unknown member is ignored whatever its type, so the number under
  // note passes here.
  const auto b = rule_body(R"({"enabled":null,"priority":null,"when":null,"note":5})");
  EXPECT_FALSE(b.enabled || b.priority || b.when || b.forwarder_id);
  // The same member is refused by the second decoder, which expects text for it. The write routes
  // depend on both readings, so a body the rule reader accepts can still be rejected.
  EXPECT_FALSE(mgmt::rules::decode_danger_body(R"({"note":5})"));
  // Array elements fill the members by position, the third being the forwarder. Its blanks are
  // kept for the later steps to trim.
  EXPECT_EQ(rule_body(R"(["r1","n"," north "])").forwarder_id, " north ") << "the array form";
}

// The starting configuration for the plan tests: rule r1 sending to outlet north. The outlet has
// to exist first, or the plan would refuse the forwarder. Building it with plan_create means the
// set has already been compiled once.
config::GatewayConfig with_rules() {
  config::GatewayConfig c;
  c.outlets.resize(1);
  c.outlets[0].name = "north";
  auto plan = mgmt::rules::plan_create(c, rule_body(R"({"id":"r1","name":"one","forwarder_id":"north",
      "actions":[{"kind":"publish","topic":"t"}],"select":["value"]})"));
  EXPECT_TRUE(plan);
  return plan->next;
}

TEST(RulePlans, CreateAndUpdate) {
  config::GatewayConfig empty;
  // A plan returns the configuration that would follow and stores nothing. Id and name are
  // trimmed, a blank forwarder becomes none, and a rule is enabled with priority 0 unless the body
  // says otherwise.
  const auto made = mgmt::rules::plan_create(empty, rule_body(R"({"id":" r1 ","name":" one ","forwarder_id":"  ",
      "actions":[{"kind":"publish","topic":"t"}]})"));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->next.rules.size(), 1u);
  const auto& rule = made->next.rules[0];
  EXPECT_EQ(rule.id, "r1");
  EXPECT_EQ(rule.name, "one");
  EXPECT_TRUE(rule.enabled && rule.priority == 0 && !rule.when && !rule.forwarder_id);

  const auto base = with_rules();
  // Puts the audit detail in front of the reply text, with a dash when there is no detail, so one
  // string covers both sides of a refusal.
  const auto refusal = [](const auto& plan) {
    return plan ? std::string("ok") : plan.error().detail.value_or("-") + " / " + test::refusal_text(plan.error().reply);
  };
  EXPECT_EQ(refusal(mgmt::rules::plan_create(base, rule_body(R"({"id":"r1","name":"x","actions":[{"kind":"publish","topic":"t"}]})"))),
            R"(duplicate rule id "r1" / id | rule "r1" already exists | unique rule id)");
  EXPECT_EQ(refusal(mgmt::rules::plan_create(base, rule_body(R"({"id":"R1","name":"x","actions":[{"kind":"publish","topic":"t"}]})"))),
            "ok") << "ids compare byte for byte";
  // The audit detail quotes the forwarder as it was sent, with its leading blank, while the reply
  // shows it trimmed.
  EXPECT_EQ(refusal(mgmt::rules::plan_create(base, rule_body(R"({"id":"r2","name":"x","forwarder_id":" south",
      "actions":[{"kind":"publish","topic":"t"}]})"))),
            R"(invalid forwarder_id " south" / forwarder_id | unknown forwarder "south" | one of [[outlets]].name (configured: ["north"]))");
  // The new rule names a dependency that is not in the set. Errors from compiling the set carry no
  // audit detail, unlike the duplicate id and the unknown forwarder above. The comparison stops at
  // the opening of the hint, so the list after it may change.
  const auto cyclic = mgmt::rules::plan_create(base, rule_body(R"({"id":"r2","name":"x","depends_on":["r9"],
      "actions":[{"kind":"publish","topic":"t"}]})"));
  ASSERT_FALSE(cyclic);
  EXPECT_EQ(cyclic.error().detail, std::nullopt);
  EXPECT_TRUE(test::refusal_text(cyclic.error().reply)
                  .starts_with("rule | rule engine rejected the rule set: rule \"r2\": `depends_on` references unknown rule id \"r9\" | structured `when` / `actions` ("))
      << test::refusal_text(cyclic.error().reply);
  EXPECT_TRUE(refusal(mgmt::rules::plan_create(base, rule_body(R"({"id":"r2","name":"x","actions":[{"kind":"publish","topic":""}]})")))
                  .starts_with("- / rule | rule engine rejected the rule set: rule \"r2\": publish `topic` must not be empty | "));

  // Each update starts from the same base, so the checks do not build on one another.
  const auto update = [&](std::string_view text) { return mgmt::rules::plan_update(base, "r1", rule_body(text)); };
  EXPECT_FALSE(update(R"({"select":[],"enabled":null,"actions":[],"name":" "})")->changed)
      << "empty lists, null and blank members leave the rule as it is";
  // The rule to change is picked by the id passed beside the body; an id inside the body does not
  // rename it.
  EXPECT_FALSE(update(R"({"id":"other"})")->changed);
  // An empty forwarder removes the stored one, whereas a blank name keeps it. Leaving the member
  // out is the way to keep the forwarder.
  EXPECT_EQ(update(R"({"forwarder_id":""})")->rule.forwarder_id, std::nullopt);
  EXPECT_TRUE(update(R"({"priority":7})")->changed);
  EXPECT_EQ(update(R"({"priority":7})")->next.rules[0].priority, 7);
  EXPECT_TRUE(refusal(update(R"({"depends_on":["r1"]})"))
                  .starts_with("- / rule | rule engine rejected the rule set: rule \"r1\": self-dependency in `depends_on` is not allowed | "))
      << refusal(update(R"({"depends_on":["r1"]})"));
  // An unknown rule is answered with a bare 404 and no field, so the text falls back to the
  // status.
  EXPECT_EQ(refusal(mgmt::rules::plan_update(base, "r9", rule_body("{}"))),
            R"(unknown rule "r9" / status 404)");
}

// Adds a rule and returns the resulting configuration, so that calls can be chained. If the plan
// is refused, the failure is recorded and the base comes back unchanged.
config::GatewayConfig created(const config::GatewayConfig& base, std::string_view text) {
  auto plan = mgmt::rules::plan_create(base, rule_body(text));
  EXPECT_TRUE(plan) << text;
  return plan ? plan->next : base;
}

// The API compiles exactly the set the data plane runs: the enabled rules.
TEST(RulePlans, OnlyTheEnabledSetIsCompiled) {
  auto base = with_rules();
  // Captures base by reference, so it sees the rules added to it later. The plan is thrown away
  // after the check, which is why the cases can reuse the id r3.
  const auto create = [&](std::string_view text) {
    auto plan = mgmt::rules::plan_create(base, rule_body(text));
    return plan ? std::string("ok") : test::refusal_text(plan.error().reply);
  };
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      // Leaning on a disabled rule: refused, as the data plane would disable every rule.
      {R"({"id":"r3","name":"x","depends_on":["off"],"actions":[{"kind":"publish","topic":"t"}]})",
       R"(rule | rule engine rejected the rule set: rule "r3" depends on rule "off", which is disabled | )"},
      // A disabled rule is not run, so what it leans on does not matter until it is enabled.
      {R"({"id":"r3","name":"x","enabled":false,"depends_on":["off"],"actions":[{"kind":"publish","topic":"t"}]})", "ok"},
      {R"({"id":"r3","name":"x","depends_on":["r1"],"actions":[{"kind":"publish","topic":"t"}]})", "ok"},
  };
  // The disabled rule must be in the base before the loop runs, since two of the cases depend on
  // it.
  base = created(base, R"({"id":"off","name":"off","enabled":false,"actions":[{"kind":"publish","topic":"t"}]})");
  // The expected text is matched as a prefix, which leaves the end of the compile refusal open.
  for (const auto& [text, expected] : cases) EXPECT_TRUE(create(text).starts_with(expected)) << text << " => " << create(text);

  // Disabling a rule another enabled rule depends on would break the running set.
  base = created(base, R"({"id":"r3","name":"x","depends_on":["r1"],"actions":[{"kind":"publish","topic":"t"}]})");
  // Rule r1 is valid by itself; the refusal comes from r3, which is enabled and depends on it. An
  // update is therefore judged by the set it leaves and not just by the rule it touches.
  const auto disable = mgmt::rules::plan_update(base, "r1", rule_body(R"({"enabled":false})"));
  ASSERT_FALSE(disable);
  EXPECT_TRUE(test::refusal_text(disable.error().reply).find(R"(rule "r3" depends on rule "r1", which is disabled)") !=
              std::string::npos)
      << test::refusal_text(disable.error().reply);
  // Lists the ids of the rules that depend on the given one. The delete route reports the same
  // kind of list when it refuses.
  EXPECT_EQ(mgmt::rules::rules_depending_on(base, "r1"), (std::vector<std::string>{"r3"}));
  EXPECT_TRUE(mgmt::rules::rules_depending_on(base, "r3").empty());
}

TEST(RuleRoutes, TheWriteRoadOnARealState) {
  config::GatewayConfig initial;
  initial.outlets.resize(1);
  initial.outlets[0].name = "north";
  test::ApiFixture f(initial);
  // One body carries the rule and the members of the danger body. Each decoder picks out its own
  // and ignores the others.
  const std::string rule = R"({"id":"r1","name":"one","actions":[{"kind":"publish","topic":"t"}],"reason":"r","note":"n","confirm":"c"})";
  const auto made = f.call(mgmt::rules::create_rule, rule);
  EXPECT_EQ(made.status, 201u);
  EXPECT_EQ(f.json_of(made)["config_version"], "2");
  EXPECT_EQ(f.json_of(made)["rule"]["id"], "r1");
  // The rule itself is fine; the number under note fails the danger body, and nothing is stored.
  // The journal below places the error at column 32, where the 5 stands.
  EXPECT_EQ(f.call(mgmt::rules::create_rule, R"({"id":"r2","name":"two","note":5})").status, 400u);
  const auto dependent = R"({"id":"r2","name":"two","depends_on":["r1"],"actions":[{"kind":"publish","topic":"u"}]})";
  EXPECT_EQ(f.call(mgmt::rules::create_rule, dependent).status, 201u);

  // Sending the name the rule already has counts as no change: the reply carries the note, and the
  // version stays at the 3 reached by the two creates.
  const auto same = f.call(mgmt::rules::update_rule, R"({"name":"one"})", " r1 ");
  EXPECT_EQ(f.json_of(same)["note"], "no updatable field received; rule unchanged");
  EXPECT_EQ(f.version(), 3u);
  const auto renamed = f.call(mgmt::rules::update_rule, R"({"name":"uno","forwarder_id":"north"})", "r1");
  EXPECT_EQ(f.json_of(renamed)["rule"]["forwarder_id"], "north");
  EXPECT_EQ(f.json_of(renamed)["config_version"], "4");
  EXPECT_EQ(f.call(mgmt::rules::update_rule, "{}", "nope").body, R"({"error":"not_found","message":"rule \"nope\" not found"})");
  // A rule another one depends on is not deleted: the set left would not compile, and every later
  // rule write with it.
  const auto kept = f.call(mgmt::rules::delete_rule, "{}", "r1");
  // The conflict names the dependents, so the caller knows what to remove first. Once r2 is gone,
  // r1 has no dependents left.
  EXPECT_EQ(kept.status, 409u);
  EXPECT_EQ(f.json_of(kept)["dependents"], nlohmann::json::array({"r2"}));
  EXPECT_EQ(f.json_of(kept)["error"], "conflict");
  EXPECT_EQ(f.version(), 4u);
  EXPECT_EQ(f.call(mgmt::rules::delete_rule, "{}", "r2").body, R"({"config_version":"5","deleted":true,"id":"r2","ok":true})");
  const auto list = f.json_of(f.call(mgmt::rules::list_rules, ""));
  // Counts and versions are sent as JSON strings, so the comparison is with text and not with a
  // number.
  EXPECT_EQ(list["total"], "1");
  EXPECT_EQ(list["source"], "ok");
  EXPECT_EQ(list["items"][0]["id"], "r1");
  // One event for each committed write: two creates, one update and one delete. The update without
  // effect and the refusals announce nothing.
  EXPECT_EQ(f.events(), 4u);

  // Permission to write does not include permission to view, so listing with this token is
  // forbidden.
  const auto writer = f.mint({mgmt::auth_jwt::Permission::DeviceWrite});
  EXPECT_EQ(f.call(mgmt::rules::list_rules, "", "", "/", &writer).status, 403u);
  std::vector<std::string> details;
  for (const auto& a : f.journal()) details.push_back(a.action + " " + a.outcome + " " + a.detail);
  // The nine entries follow the order of the calls. The successful list is absent, while the
  // denied one is recorded. The conflict on r1 is journaled as bad_request although its reply was
  // 409.
  EXPECT_EQ(details, (std::vector<std::string>{
                         R"(rule_create accepted create rule "one" (enabled=true, actions=1); config_version=2)",
                         "rule_create bad_request malformed danger body: invalid type: integer `5`, expected a string at line 1 column 32",
                         R"(rule_create accepted create rule "two" (enabled=true, actions=1); config_version=3)",
                         R"(rule_update accepted empty partial update for rule "r1"; nothing changed)",
                         R"(rule_update accepted update rule "r1" (enabled=true, actions=1); config_version=4)",
                         R"(rule_update bad_request unknown rule "nope")",
                         R"(rule_delete bad_request rule "r1" has dependents ["r2"])",
                         R"(rule_delete accepted delete rule "r2" (reason="控制台操作" note=""); config_version=5)",
                         R"(rule_update denied Forbidden: role "ops" is not granted "device.view")"}));
}

}  // namespace
}  // namespace brenvo
