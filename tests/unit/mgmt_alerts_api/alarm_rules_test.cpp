// Alarm rules of the management API without a server: body readers, the element checks with
// their exact field-level refusals, the seconds/minutes to milliseconds boundary, the compile
// check, the change of one rule and the rule view.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/alarm/engine.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/config/ids.hpp"
#include "daemon/mgmt/alerts/alarm_rules.hpp"
#include "daemon/mgmt/alerts/alerts_api.hpp"

namespace brenvo::mgmt::alerts {
namespace {

// The value at which a duration too large for 64 bits stops, instead of wrapping round to a small
// one.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// "field | reason | allowed" of a refusal, or "ok".
std::string refusal(const std::expected<config::AlarmRuleConfig, mgmt::Response>& built) {
  // EXPECT is used here rather than ASSERT because ASSERT returns from the enclosing function
  // without a value, which does not compile in one that returns a string.
  if (built) return "ok";
  EXPECT_EQ(built.error().status, 400u);
  const auto body = nlohmann::json::parse(built.error().body);
  EXPECT_EQ(body["error"], "validation_failed");
  return body["field"].get<std::string>() + " | " + body["reason"].get<std::string>() + " | " +
         body["allowed"].get<std::string>();
}

// Leaves every other member at its default, so a test that starts from here shows the effect of
// the condition and of what it sets itself.
AlarmRuleUpsert element(std::string condition) {
  AlarmRuleUpsert e;
  e.condition = std::move(condition);
  return e;
}

// Every case is validated as index 1 with two ids already taken, which is why the expected reasons
// begin with rules[1]. Each case states the complete refusal, so changing a message, a field name
// or the order of the checks shows up here.
TEST(AlarmRuleSet, EachElementFaultGivesItsFieldAndReason) {
  std::string e256, e257;
  // In UTF-8 this letter takes two bytes, so 256 of them make 512 bytes. The string must pass and
  // the one with a 257th letter must fail, which a limit counted in bytes would get wrong.
  for (int i = 0; i < 256; ++i) e256 += "é";
  e257 = e256 + "é";
  // A refusal quotes the first 32 characters of a long id and then an ellipsis. For the two-byte
  // letter that is 64 bytes, hence substr(0, 64) in the second case below.
  const std::string too_long = std::string("rule id \"") + std::string(32, 'x') + "…\" is 257 characters long; "
                               "at most 256 are allowed";
  const std::vector<std::string> taken{"a", "b"};
  // Starts each case from a valid element and applies one change to it, so a refusal can be put
  // down to that change alone.
  const auto with = [](auto change) {
    AlarmRuleUpsert e = element("[T1] > 240");
    change(e);
    return e;
  };
  // How condition, op and threshold share the work: an unreadable condition is refused as such
  // while neither of the other two is given. Once a threshold is there, the blame moves to op,
  // even if op is empty. With op "gt" but no threshold, the threshold is missing. "[T1] > nan" has
  // a number part that reads as NaN, so it fails as a threshold and not as a condition. Negative
  // durations are refused, but -0.0 passes because it is not less than zero.
  const struct {
    AlarmRuleUpsert element;
    std::string expected;
  } cases[] = {
      // Ids are bounded in characters, as every configured id is.
      {with([](auto& e) { e.id = std::string(257, 'x'); }),
       "id | rules[1] " + too_long + " | " + std::string(config::kIdRuleAllowed)},
      {with([&](auto& e) { e.id = e257; }), "id | rules[1] rule id \"" + e257.substr(0, 64) + "…\" is 257 characters long; "
                                              "at most 256 are allowed | " + std::string(config::kIdRuleAllowed)},
      {with([&](auto& e) { e.id = e256; }), "ok"},
      {with([](auto& e) { e.id = std::string(256, 'x'); }), "ok"},
      {with([](auto& e) { e.id = " b\t"; }), R"(id | rules[1] "b" already exists | unique rule id)"},
      // The id is checked first, whatever else is wrong.
      {with([](auto& e) { e.id = "a"; e.condition = ""; e.level = "x"; }),
       R"(id | rules[1] "a" already exists | unique rule id)"},
      {element("[T1] >"),
       R"(condition | rules[1]: condition "[T1] >" threshold "" is not a number | [POINT] OP NUMBER，例如 [T_Barrel1] > 240（或显式下发 op + threshold）)"},
      {element("  "),
       R"(condition | rules[1]: condition "" has no comparison | [POINT] OP NUMBER，例如 [T_Barrel1] > 240（或显式下发 op + threshold）)"},
      {with([](auto& e) { e.condition = ""; e.op = "GT"; e.threshold = 1; }),
       R"(op | rules[1]: unknown comparison operator "GT" | gt | ge | lt | le | eq | ne)"},
      // The operator is shown as sent; a threshold alone does not stand for a condition.
      {with([](auto& e) { e.condition = "T1 high"; e.op = " \"x\" "; e.threshold = 1; }),
       R"(op | rules[1]: unknown comparison operator " \"x\" " | gt | ge | lt | le | eq | ne)"},
      {with([](auto& e) { e.condition = "broken"; e.threshold = 1; }),
       R"(op | rules[1]: unknown comparison operator "" | gt | ge | lt | le | eq | ne)"},
      {with([](auto& e) { e.condition = ""; e.op = "gt"; }),
       "threshold | rules[1]: threshold is required and must be numeric | a finite number, e.g. 240"},
      {with([](auto& e) { e.condition = "[T1] > nan"; }),
       "threshold | rules[1]: threshold is required and must be numeric | a finite number, e.g. 240"},
      {with([](auto& e) { e.level = "Major"; }),
       R"(level | rules[1]: unknown level "Major" | critical | major | minor | warning)"},
      {with([](auto& e) { e.level = " major "; }), "ok"},
      {with([](auto& e) { e.duration_sec = -1; }),
       "duration_sec | duration_sec must be a non-negative number (-1) | seconds, e.g. 0 for immediate firing"},
      {with([](auto& e) { e.duration_sec = -0.25; }),
       "duration_sec | duration_sec must be a non-negative number (-0.25) | seconds, e.g. 0 for immediate firing"},
      {with([](auto& e) { e.duration_sec = -0.0; }), "ok"},
      {with([](auto& e) { e.suppress_min = -2; }),
       "suppress_min | suppress_min must be a non-negative number (-2) | minutes, e.g. 0 for no suppression"},
      // Names are bounded where every configured name is, at the commit, for both routes alike.
      {with([](auto& e) { e.name = "  " + std::string(300, 'n') + "  "; }), "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(validate_alarm_rule_set(c.element, 1, taken)), c.expected) << c.element.id << c.element.condition;
  }
}

// The accepting side of the validation: what is trimmed, what is derived from the condition, and
// which explicit members take precedence over it.
TEST(AlarmRuleSet, BuiltRules) {
  const std::vector<std::string> none;
  auto build = [&](AlarmRuleUpsert e) {
    auto built = validate_alarm_rule_set(e, 0, none);
    EXPECT_TRUE(built) << refusal(built);
    // On a refusal the test has already failed above; a default rule is returned so that the
    // remaining checks still run instead of reading an expected that holds no value.
    return built.value_or(config::AlarmRuleConfig{});
  };

  // Compared as a whole rule, so members not listed here, such as name and level, must still have
  // their defaults. The id comes from the generator, because the element has none and nothing is
  // taken.
  config::AlarmRuleConfig expected;
  expected.id = "alarm-1";
  expected.condition = "[T1] > 240";
  expected.op = "gt";
  expected.threshold = 240;
  expected.duration_ms = 0;
  expected.suppress_ms = 0;
  EXPECT_EQ(build(element("  [T1] > 240 ")), expected);

  AlarmRuleUpsert explicit_op;
  explicit_op.op = "gt";
  explicit_op.threshold = 240;
  auto plain = build(explicit_op);
  // A rule made of op and threshold alone has no condition at all, not an empty one; the view and
  // the compile check treat the two members as the rule in that case.
  EXPECT_EQ(plain.condition, std::nullopt);
  EXPECT_EQ((std::pair{plain.op, plain.threshold}), (std::pair{std::optional<std::string>("gt"), std::optional(240.0)}));

  auto e = element("[T1] > 240");
  // An explicit operator replaces the one in the condition in the built rule, although the text
  // stays as it was. The element is reused below, so each step builds on the members set before
  // it.
  e.op = "lt";
  EXPECT_EQ(build(e).op, "lt");
  e.op = "nope";  // not an operator: the condition's own
  EXPECT_EQ(build(e).op, "gt");
  // Clearing op brings the operator back to the condition's own, so this step isolates the
  // threshold: the explicit 100 replaces the 240 that stands in the text.
  e.op = "";
  e.threshold = 100;
  EXPECT_EQ(build(e).threshold, 100.0);

  // Every text here has blanks around it except the level, and all are stored trimmed. The
  // element's target becomes device_id, 1.5 seconds become 1500 ms and 2.5 minutes become 150000
  // ms. source_type has no counterpart set here and stays unset.
  e = element("[T1] >= 5");
  e.id = " r1 ";
  e.name = "  Boiler ";
  e.level = "critical";
  e.target = " plc1 ";
  e.point_id = " T1 ";
  e.enabled = false;
  e.duration_sec = 1.5;
  e.suppress_min = 2.5;
  const auto full = build(e);
  EXPECT_EQ(full.id, "r1");
  EXPECT_EQ(full.name, "Boiler");
  EXPECT_EQ(full.level, "critical");
  EXPECT_EQ(full.device_id, "plc1");
  EXPECT_EQ(full.point_id, "T1");
  EXPECT_EQ(full.source_type, std::nullopt);
  EXPECT_FALSE(full.enabled);
  EXPECT_EQ(full.duration_ms, 1500u);
  EXPECT_EQ(full.suppress_ms, 150000u);
  EXPECT_EQ(full.op, "ge");
}

// The cases fit a number that starts one past the count of taken ids and climbs until it is in
// neither list. With "x" taken it starts at 2; alarm-2 and alarm-3 are reserved, so the result is
// alarm-4. Lower gaps are not filled: {"alarm-3", "y"} gives alarm-4 and not alarm-1.
TEST(AlarmRuleSet, GeneratedIdsSkipTakenAndReservedOnes) {
  const struct {
    std::vector<std::string> taken;
    std::vector<std::string> reserved;  // stored before the request, or named by it
    std::string id;
  } cases[] = {
      {{}, {}, "alarm-1"},
      {{"x", "y"}, {}, "alarm-3"},
      {{"alarm-3", "y"}, {}, "alarm-4"},
      {{"alarm-4", "alarm-3", "q"}, {}, "alarm-5"},
      {{"x"}, {"alarm-2", "alarm-3"}, "alarm-4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_alarm_rule_set(element("[T] > 1"), 0, c.taken, c.reserved)->id, c.id);
  }
  // An explicit id is refused only where an earlier element took it: a reserved one names the
  // stored rule the element replaces.
  auto named = element("[T] > 1");
  named.id = "alarm-2";
  EXPECT_EQ(validate_alarm_rule_set(named, 0, {}, std::vector<std::string>{"alarm-2"})->id, "alarm-2");
}

// Seconds and minutes become milliseconds rounded half away from zero; nothing large wraps into
// a short (or, stored as signed, negative) duration.
TEST(AlarmRuleSet, MillisecondsAtTheUnitBoundary) {
  // The product decides, not the input. 0.0005 x 1000 is 0.5 and rounds up to 1, while 0.0004 x
  // 1000 is 0.4 and gives 0. 3.1e14 x 60000 is 1.86e19, just above the 64-bit limit of about
  // 1.845e19, and stops at the maximum. The largest double times 60000 overflows to infinity and
  // must end there too, since converting such a value to an integer directly is undefined in C++.
  const struct {
    double value;
    double factor;
    std::uint64_t ms;
  } cases[] = {
      {1.5, 1000, 1500},
      {0.0005, 1000, 1},
      {0.0004, 1000, 0},
      {2.5, 60000, 150000},
      {0, 60000, 0},
      {9.3e15, 1000, 9'300'000'000'000'000'000u},  // beyond the signed range, within the unsigned
      {1.8e16, 1000, 18'000'000'000'000'000'000u},
      {18446744073709552.0, 1000, kMaxU64},
      {3.1e14, 60000, kMaxU64},
      {1e300, 1000, kMaxU64},
      {std::numeric_limits<double>::max(), 60000, kMaxU64},
  };
  for (const auto& c : cases) EXPECT_EQ(scaled_ms(c.value, c.factor), c.ms) << c.value << " x " << c.factor;

  // The same limit reached through an element: a huge duration is accepted and saturated for both
  // members, where a negative one is refused.
  auto e = element("[T] > 1");
  e.duration_sec = 1e300;
  e.suppress_min = 1e300;
  const auto built = validate_alarm_rule_set(e, 0, {});
  EXPECT_EQ(built->duration_ms, kMaxU64);
  EXPECT_EQ(built->suppress_ms, kMaxU64);
}

// Validation and the compile check are two separate gates. The element built here passes the first
// because op and threshold are given explicitly, and fails the second because its condition text
// is present but has no operator.
TEST(AlarmRuleSet, CompileCheckRefusesWhatTheEngineWouldSkip) {
  auto e = element("T1 is high");  // no operator character
  e.op = "gt";
  e.threshold = 1;
  e.id = "r9";
  auto built = validate_alarm_rule_set(e, 0, {});
  ASSERT_TRUE(built);
  auto ok = validate_alarm_rule_set(element("[T] > 1"), 0, {});
  // The good rule stands first, so the refusal has to pick out the second one, by its id r9.
  const std::vector<config::AlarmRuleConfig> rules{*ok, *built};
  const auto checked = check_alarm_rule(rules);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().status, 400u);
  EXPECT_EQ(nlohmann::json::parse(checked.error().body),
            (nlohmann::json{{"allowed", "condition must be evaluable, e.g. [POINT] > 240 (or explicit op + threshold)"},
                            {"error", "validation_failed"},
                            {"field", "rules"},
                            {"reason", R"(rule r9: alarm rule "r9": condition "T1 is high" has no comparison operator (>, >=, <, <=, =, !=))"}}));
  // The first rule passes by itself, which shows that the refusal came from r9. An empty set has
  // nothing to refuse, so clearing all rules gets through this check.
  EXPECT_TRUE(check_alarm_rule(std::span(rules).first(1)));
  EXPECT_TRUE(check_alarm_rule({}));
}

// An update is more lenient than a replacement: blank texts and unusable durations are skipped
// instead of refused, and level and op are taken without a look at their values. What cannot be
// evaluated is left for check_alarm_rule to find.
TEST(AlarmRuleUpdate, AppliesGivenMembersInOrder) {
  // Most members hold a value of their own, so that an update which clears or overwrites one it
  // was not given makes the comparison fail.
  config::AlarmRuleConfig base;
  base.id = "r1";
  base.name = "Boiler";
  base.condition = "[T1] > 240";
  base.op = "gt";
  base.threshold = 240;
  base.device_id = "plc1";
  base.point_id = "T1";
  base.duration_ms = 1000;
  base.suppress_ms = 60000;
  const auto with = [&](auto change) {
    config::AlarmRuleConfig r = base;
    change(r);
    return r;
  };
  // Fills in the given members of an otherwise empty body; a member left unset means that the
  // stored value stays.
  const auto body = [](auto fill) {
    RuleUpdateBody b;
    fill(b);
    return b;
  };
  // The condition is applied first and brings its operator and number along; op and threshold then
  // overwrite them. "[T2] < 5" with threshold 7 thus ends as lt and 7, with the text still saying
  // 5. An explicit op is trimmed but keeps its case, so " GT " is stored as "GT". A condition that
  // does not parse replaces just the text and leaves the old gt and 240 standing.
  const struct {
    std::string what;
    RuleUpdateBody body;
    config::AlarmRuleConfig expected;
  } cases[] = {
      {"enabled alone", body([](auto& b) { b.enabled = false; }), with([](auto& r) { r.enabled = false; })},
      {"blank texts change nothing", body([](auto& b) { b.target = "  "; b.point_id = ""; b.name = " "; }), base},
      {"negative and non-finite durations are ignored",
       body([](auto& b) { b.duration_sec = -1; b.suppress_min = kNaN; }), base},
      {"suppress_min in minutes", body([](auto& b) { b.suppress_min = 5; }),
       with([](auto& r) { r.suppress_ms = 300000; })},
      {"duration_sec saturates", body([](auto& b) { b.duration_sec = 1e300; }),
       with([](auto& r) { r.duration_ms = kMaxU64; })},
      {"a condition brings its operator and number",
       body([](auto& b) { b.condition = " [T2] <= 5 "; }),
       with([](auto& r) { r.condition = "[T2] <= 5"; r.op = "le"; r.threshold = 5; })},
      {"an explicit op wins and is kept as given",
       body([](auto& b) { b.condition = "[T2] <= 5"; b.op = " GT "; }),
       with([](auto& r) { r.condition = "[T2] <= 5"; r.op = "GT"; })},
      {"a threshold after the condition", body([](auto& b) { b.condition = "[T2] < 5"; b.threshold = 7; }),
       with([](auto& r) { r.condition = "[T2] < 5"; r.op = "lt"; r.threshold = 7; })},
      {"a condition that does not parse is kept for the compile check",
       body([](auto& b) { b.condition = "T2 high"; }), with([](auto& r) { r.condition = "T2 high"; })},
      {"level unchecked, target and point replaced",
       body([](auto& b) { b.level = " Whatever "; b.target = " plc2 "; b.point_id = "T9"; b.name = "N"; }),
       with([](auto& r) { r.level = "Whatever"; r.device_id = "plc2"; r.point_id = "T9"; r.name = "N"; })},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_alarm_rule_update(base, c.body), c.expected) << c.what;

  // The changed rule still carries gt and 240 from base. The check refuses it all the same, so a
  // leftover operator and number do not make up for an unreadable condition.
  const auto broken = apply_alarm_rule_update(base, body([](auto& b) { b.condition = "T2 high"; }));
  EXPECT_FALSE(check_alarm_rule(std::span(&broken, 1)));
  // Without a condition an operator name must be one the engine knows.
  auto bare = base;
  // The condition has to go for this case, because a readable one supplies the operator itself.
  // Without it the stored "GT" is what counts, and its upper case makes it unknown.
  bare.condition.reset();
  const auto bad_op = apply_alarm_rule_update(bare, body([](auto& b) { b.op = "GT"; }));
  EXPECT_FALSE(check_alarm_rule(std::span(&bad_op, 1)));
}

// The view shows the level, operator and threshold the engine evaluates, not stored members the
// engine overrides.
TEST(AlarmRuleView, ShowsWhatTheEngineEvaluates) {
  // Three stored members disagree with what is evaluated: lt and 100 give way to the > and 240 of
  // the condition, and the unknown level "High" becomes minor.
  config::AlarmRuleConfig r;
  r.id = "r1";
  r.condition = "[T1] > 240";
  r.op = "lt";         // an explicit operator beside a condition
  r.threshold = 100;   // and an explicit number
  r.level = "High";    // from a hand-written configuration
  const auto view = alarm_rule_json(r);
  EXPECT_EQ(view["op"], "gt");
  EXPECT_EQ(view["threshold"], 240.0);
  EXPECT_EQ(view["level"], "minor");
  // Compiling the same rule ties the view to the engine itself. If the engine changed its
  // precedence or its default level, the literals above could still match, but these comparisons
  // would fail.
  const auto engine = alarm::AlarmEngine::compile_rule(r);
  ASSERT_TRUE(engine);
  EXPECT_EQ(view["op"], engine->op.text());
  EXPECT_EQ(view["threshold"], engine->threshold);
  EXPECT_EQ(view["level"], engine->level);
}

TEST(AlarmRuleView, MembersAndDefaults) {
  config::AlarmRuleConfig r;
  r.id = "r1";
  r.condition = "[T1] > 240";
  r.op = "gt";
  r.threshold = 240;
  r.duration_ms = 1500;
  // The exact text also fixes the number forms: durations in seconds and minutes are written as
  // fractions (0.0), those in milliseconds as integers. A missing name is shown as the id, a
  // missing level as minor and a missing source type as device, while target and point_id stay
  // null.
  EXPECT_EQ(json::dump(alarm_rule_json(r)),
            R"({"condition":"[T1] > 240","duration_ms":1500,"duration_sec":1.5,"enabled":true,"hit_count":0,)"
            R"("id":"r1","level":"minor","name":"r1","op":"gt","point_id":null,"source_type":"device",)"
            R"("suppress_min":0.0,"suppress_ms":0,"target":null,"threshold":240.0})");

  // Set but empty differs from unset: the empty name and device stay "", whereas the first rule's
  // missing name was replaced by its id. A blank condition is shown as the id, a missing op as ""
  // and the NaN threshold as null, since JSON has no such number. 90000 ms are shown as 1.5
  // minutes.
  config::AlarmRuleConfig bare;
  bare.id = "r2";
  bare.condition = "  ";
  bare.name = "";
  bare.device_id = "";
  bare.point_id = "T1";
  bare.threshold = kNaN;
  bare.level = "major";
  bare.source_type = "system";
  bare.suppress_ms = 90000;
  bare.enabled = false;
  EXPECT_EQ(json::dump(alarm_rule_json(bare)),
            R"({"condition":"r2","duration_ms":0,"duration_sec":0.0,"enabled":false,"hit_count":0,)"
            R"("id":"r2","level":"major","name":"","op":"","point_id":"T1","source_type":"system",)"
            R"("suppress_min":1.5,"suppress_ms":90000,"target":"","threshold":null})");
}

// The readers report the kind of error and its place. Columns count from 1 and point at the end of
// the offending token: the second "rules" key closes in column 19, and the null of the id ends in
// column 20.
TEST(AlarmBodies, StrictReadersWithTheArrayForm) {
  EXPECT_EQ(decode_rules_put_body("").error(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(decode_rules_put_body(R"({"rules":[],"rules":[]})").error(), "duplicate field `rules` at line 1 column 19");
  EXPECT_EQ(decode_rules_put_body(R"({"rules":[{"id":null}]})").error(),
            "invalid type: null, expected a string at line 1 column 20");
  EXPECT_EQ(decode_rules_put_body("{} x").error(), "trailing characters at line 1 column 4");
  // A missing list reads the same as an empty one and is no error.
  EXPECT_TRUE(decode_rules_put_body("{}")->rules.empty());

  // Members the body does not declare change nothing.
  const auto skipped = decode_rules_put_body(
      R"({"rules":[{"device_id":"x","duration_ms":5,"condition":"[T] > 1","threshold":null,"enabled":null}],"extra":1})");
  ASSERT_TRUE(skipped);
  // Null means "not given" for threshold and enabled, unlike the id above, where it is an error.
  // The members duration_ms and device_id are skipped like the unknown "extra", which lets a
  // client send back items that carry more than the reader knows.
  EXPECT_EQ(skipped->rules, (std::vector<AlarmRuleUpsert>{element("[T] > 1")}));

  // An array gives the members by position: the outer one holds the rules and then the reason, the
  // inner one runs from id to enabled. Reordering the members of the body would change the meaning
  // of such requests. The integer 5 is accepted for the floating-point threshold.
  const auto positional = decode_rules_put_body(R"([[["a","n","[T] > 1","major","d","p","gt",5,1.5,2,false]],"why"])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->reason, "why");
  const AlarmRuleUpsert& a = positional->rules.at(0);
  EXPECT_EQ((std::tuple{a.id, a.name, a.condition, a.level, a.target, a.point_id, a.op}),
            (std::tuple{"a", "n", "[T] > 1", "major", "d", "p", "gt"}));
  EXPECT_EQ((std::tuple{a.threshold, a.duration_sec, a.suppress_min, a.enabled}),
            (std::tuple{std::optional(5.0), std::optional(1.5), std::optional(2.0), std::optional(false)}));

  // An id in an update body is passed over as an unknown member; it cannot rename the rule.
  EXPECT_EQ(decode_rule_update_body(R"({"id":"x","enabled":true})")->enabled, true);
  // A number in quotes is not converted, so a client gets an error and not a guess.
  EXPECT_EQ(decode_rule_update_body(R"({"threshold":"5"})").error(),
            "invalid type: string \"5\", expected f64 at line 1 column 16");

  // The outcome is "state|note" for a body that can be read, otherwise the error. An empty object
  // reads well and gives an empty state, which the route refuses later. In the array form the
  // fifth value, starting in column 18, is the first one too many.
  const struct {
    std::string body;
    std::string outcome;
  } acks[] = {
      {R"({"state":"acking","note":"n","extra":{}})", "acking|n"},
      {R"(["resolved","why"])", "resolved|why"},
      {"{}", "|"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"state":"acking","state":"resolved"})", "duplicate field `state` at line 1 column 25"},
      {R"({"state":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"(["a","b","c","d","e"])", "trailing characters at line 1 column 18"},
  };
  for (const auto& c : acks) {
    const auto got = decode_ack_body(c.body);
    EXPECT_EQ(got ? got->state + "|" + got->note : got.error(), c.outcome) << c.body;
  }
}

}  // namespace
}  // namespace brenvo::mgmt::alerts
