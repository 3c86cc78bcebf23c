// The alarm rule and alert routes against a real management state with a configuration store:
// replies, versions, events, journal records, what a refusal leaves unchanged, and the alerts
// of the registry the data plane fills.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "daemon/alarm/registry.hpp"
#include "daemon/bootstrap/shared.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/config_store/store.hpp"
#include "daemon/config_store/write_lock.hpp"
#include "daemon/mgmt/alerts/alerts_api.hpp"
#include "daemon/mgmt/core/auth_jwt.hpp"
#include "daemon/mgmt/core/journal.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/mgmt/support.hpp"

namespace brenvo {
namespace {

using nlohmann::json;
using Route = boost::asio::awaitable<mgmt::Response> (*)(std::shared_ptr<mgmt::MgmtState>, mgmt::Request&);

// One gateway for each test: a configuration with two points, a store on disk and a management
// state on top, so that a commit can be followed through memory, file, journal and events. Routes
// are called directly as coroutines, without a server.
struct Gateway {
  test::TempDir dir;
  std::shared_ptr<mgmt::MgmtState> state;
  std::string admin;   // every permission
  std::string viewer;  // device.view only

  // The points the rules below name.
  static config::GatewayConfig plant() {
    // A replacement is refused if a rule names a point that no device has. The tests therefore
    // keep to T1 and T on plc1 whenever a rule is meant to be accepted, and a new point used in a
    // test belongs in this list.
    config::GatewayConfig c;
    for (const char* id : {"T1", "T"}) {
      config::PointConfig p;
      p.device_id = "plc1";
      p.point_id = id;
      p.protocol = "opcua";
      c.points.push_back(p);
    }
    return c;
  }

  // The order matters: the shared object gets its configuration handle and store before the state
  // is created from it, and the tokens come last because they are signed with the key of that
  // state.
  Gateway() {
    auto shared = bootstrap::DaemonShared::create();
    shared->set_config_handle(std::make_shared<config_store::ConfigHandle>(plant()));
    auto store = config_store::ConfigStore::open(dir.path() / "brenvo.db");
    // EXPECT, since ASSERT contains a return statement that a constructor does not allow.
    EXPECT_TRUE(store);
    shared->set_config_store(*store);
    mgmt::MgmtOptions options;
    options.env = test::dev_admin_env();
    options.data_dir = dir.path();
    options.argon2_permits = 1;
    state = *mgmt::MgmtState::create(shared, plant(), std::move(options));
    const auto now = clock::wall_secs();
    admin = *mgmt::auth_jwt::encode({test::kDevAdmin, "system", "j1", now + 600, now, std::nullopt, mgmt::auth_jwt::all_permissions()},
                              state->jwt_key());
    viewer = *mgmt::auth_jwt::encode(
        {test::kDevAdmin, "ops", "j2", now + 600, now, std::nullopt, mgmt::auth_jwt::PermissionList{mgmt::auth_jwt::Permission::DeviceView}},
        state->jwt_key());
  }

  // A null token stands for the admin one, so a test without an interest in permissions need not
  // pass any. An empty id adds no path parameter, as for the routes that address the whole set.
  // The request stays a local variable because the route holds a reference to it until run
  // returns.
  mgmt::Response call(Route route, std::string body, std::string id = {}, const std::string* token = nullptr) {
    mgmt::Request r;
    r.headers = {{"authorization", "Bearer " + (token ? *token : admin)}};
    r.body = std::move(body);
    if (!id.empty()) r.params = {{"id", std::move(id)}};
    return test::run(route(state, r));
  }
  // A status other than 200 fails the test but does not stop it; the body is parsed either way,
  // and the reply is printed with the failure.
  json call_json(Route route, std::string body, std::string id = {}) {
    const auto reply = call(route, std::move(body), std::move(id));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return json::parse(reply.body);
  }
  std::uint64_t version() const { return state->shared()->config_handle()->config_version(); }
  std::shared_ptr<const config::GatewayConfig> config() const { return state->shared()->config_snapshot(); }
  // Goes straight to the handle, past the routes and their checks. A test can set up states that a
  // request could not produce, such as two rules with the same id.
  void set_config(config::GatewayConfig c) { state->shared()->config_handle()->replace(c); }
  std::vector<mgmt::OpsActionRecord> journal() const { return mgmt::journal_for(state)->actions_snapshot(); }
  std::string last_detail() const { return journal().empty() ? "" : journal().back().detail; }
  // Starts from sequence 0, so the result covers what the state has recorded since it was created
  // and not just the latest request.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& [event, seq] : state->events_since(0)) out.push_back(mgmt::event_json(event));
    return out;
  }
  // Opens the file a second time instead of asking the running state, so the result is what was
  // really written. The two dereferences at the end stand for two questions: whether loading
  // worked, and whether there was a configuration to load.
  config::GatewayConfig stored() const {
    auto store = config_store::ConfigStore::open(dir.path() / "brenvo.db");
    EXPECT_TRUE(store);
    auto loaded = (*store)->load();
    EXPECT_TRUE(loaded && *loaded);
    return **loaded;
  }
};

// Built as a JSON object and compared as one, so the order of the members in the reply does not
// matter.
json refusal(std::string field, std::string reason, std::string allowed) {
  return {{"allowed", allowed}, {"error", "validation_failed"}, {"field", field}, {"reason", reason}};
}

// A rule as a hand-written configuration might have it, with neither op nor threshold; both then
// have to come from the condition.
config::AlarmRuleConfig stored_rule(std::string id, std::string condition) {
  config::AlarmRuleConfig r;
  r.id = std::move(id);
  r.condition = std::move(condition);
  return r;
}

// One long sequence on a single gateway: each step relies on the rules and the version that the
// previous one left, so a step cannot be moved or removed on its own.
TEST(AlarmRulesRoutes, ListAndReplace) {
  Gateway gw;
  EXPECT_EQ(gw.call(mgmt::alerts::list_alarm_rules, "").body, R"({"items":[],"source":"ok","total":"0"})");

  // An empty set clears it; without a section one is made, disabled.
  const auto cleared = gw.call_json(mgmt::alerts::replace_alarm_rules, R"({"rules":[]})");
  // A fresh configuration has version 1, so the first commit yields 2. Versions and totals are
  // sent as strings, the number of replaced rules as a number.
  EXPECT_EQ(cleared, json::parse(R"({"config_version":"2","items":[],"ok":true,"replaced":0})"));
  EXPECT_EQ(gw.config()->alarms, (config::AlarmsSection{.enabled = false, .rules = {}}));

  const auto put = gw.call(mgmt::alerts::replace_alarm_rules,
                           R"({"rules":[{"condition":"[T1] > 240","duration_sec":1.5},
                                        {"id":"r2","op":"lt","threshold":3,"target":"plc1","enabled":false}],
                               "reason":" night shift "})");
  ASSERT_EQ(put.status, 200u) << put.body;
  // The version is carried by the response object as well as by the body, and the two must agree.
  EXPECT_EQ(put.config_version, 3u);
  const auto reply = json::parse(put.body);
  EXPECT_EQ(reply["replaced"], 2);
  EXPECT_EQ(reply["config_version"], "3");
  // The first element has no id and nothing was stored, so the count starts at alarm-1.
  EXPECT_EQ(reply["items"][0]["id"], "alarm-1");
  EXPECT_EQ(reply["items"][0]["duration_ms"], 1500);
  EXPECT_EQ(reply["items"][1]["target"], "plc1");
  // The section was made disabled by the empty set above; storing rules switches it on. Otherwise
  // the new rules would be saved without being active.
  EXPECT_TRUE(gw.config()->alarms->enabled);
  // The file and the configuration in memory must be equal after a commit, or a restart would
  // bring back something else.
  EXPECT_EQ(gw.stored(), *gw.config());
  EXPECT_EQ(gw.last_detail(), R"(replace alarm rule set (2 rule(s), reason="night shift"); config_version=3)");
  // One event for each commit, with the version that the commit produced; the listing in between
  // added none.
  EXPECT_EQ(gw.events(), (std::vector<std::string>{R"({"type":"config_reloaded","version":"2"})",
                                                   R"({"type":"config_reloaded","version":"3"})"}));
  const auto listed = gw.call_json(mgmt::alerts::list_alarm_rules, "");
  EXPECT_EQ(listed["total"], "2");
  EXPECT_EQ(listed["items"], reply["items"]);

  // The set read back and put again is the same set: nulls read as none, a stored id names the
  // rule it replaces, and a rule without a condition (shown under its id) stays without one.
  const auto same = gw.call_json(mgmt::alerts::replace_alarm_rules, json{{"rules", listed["items"]}}.dump());
  EXPECT_EQ(same["items"], listed["items"]);
  EXPECT_EQ(gw.call_json(mgmt::alerts::list_alarm_rules, "")["items"], listed["items"]);
  // The second rule was listed with its own id "r2" as the condition, for want of a real one.
  // Storing that text on the way back would give the rule a condition without an operator, which
  // the compile check refuses.
  EXPECT_EQ(gw.config()->alarms->rules[1].condition, std::nullopt);

  // Ids repeat in no request, and generated ids move past those stored and those named.
  const auto again = gw.call(mgmt::alerts::replace_alarm_rules,
                             R"({"rules":[{"id":"r2","condition":"[T] > 1"},{"id":"r2","condition":"[T] > 2"}]})");
  // The stored r2 is not the reason, since a stored id may be named to replace its rule. The
  // second element fails because the first one in the same request has taken the id.
  EXPECT_EQ(json::parse(again.body), refusal("id", R"(rules[1] "r2" already exists)", "unique rule id"));
  // The stored ids are alarm-1 and r2. The first element starts at alarm-1, finds it stored and
  // gets alarm-2. The second starts at alarm-2, finds it taken, passes over alarm-3 because the
  // third element names it, and gets alarm-4. Without looking ahead, the third element would
  // collide with a generated id.
  const auto generated = gw.call_json(mgmt::alerts::replace_alarm_rules,
                                      R"({"rules":[{"condition":"[T] > 1"},{"condition":"[T] > 2"},)"
                                      R"({"id":"alarm-3","condition":"[T] > 3"}]})");
  EXPECT_EQ(generated["items"][0]["id"], "alarm-2");
  EXPECT_EQ(generated["items"][1]["id"], "alarm-4");
  EXPECT_EQ(generated["items"][2]["id"], "alarm-3");
  EXPECT_EQ(gw.config()->alarms->rules.size(), 3u);
  EXPECT_TRUE(gw.config()->alarms->enabled);  // stays on once it was on
}

// One bound for a rule's name, whichever route sets it: the one every configured name has.
TEST(AlarmRulesRoutes, ANameIsBoundedAlikeOnBothRoutes) {
  Gateway gw;
  std::string longest;
  for (int i = 0; i < 256; ++i) longest += "é";
  const std::string longer = longest + "é";
  const auto named = [](const std::string& name) {
    return json{{"rules", {{{"id", "r1"}, {"condition", "[T1] > 1"}, {"name", name}}}}}.dump();
  };
  EXPECT_EQ(gw.call(mgmt::alerts::replace_alarm_rules, named(longest)).status, 200u);
  // With the space the text has 257 characters; it passes because it is trimmed before it is
  // counted.
  EXPECT_EQ(gw.call(mgmt::alerts::update_alarm_rule, json{{"name", longest + " "}}.dump(), "r1").status, 200u);
  const auto set = gw.call(mgmt::alerts::replace_alarm_rules, named(longer));
  const auto one = gw.call(mgmt::alerts::update_alarm_rule, json{{"name", longer}}.dump(), "r1");
  // Both routes must give this one answer. The quoted part is cut after 32 characters, which are
  // 64 bytes for the two-byte letter.
  const json refused = refusal("name", "alarm rule name \"" + longer.substr(0, 64) + "…\" is 257 characters long; "
                               "at most 256 are allowed", "at most 256 characters");
  EXPECT_EQ((std::pair{set.status, json::parse(set.body)}), (std::pair{400u, refused}));
  EXPECT_EQ((std::pair{one.status, json::parse(one.body)}), (std::pair{400u, refused}));
  // After one success and one refusal on either route, the name is still the longest one allowed.
  EXPECT_EQ(gw.config()->alarms->rules.at(0).name, longest);
}

// The cases fail at three different stages: reading the body, checking an element and compiling
// the finished set. In the second case the first rule is good, so this also shows that a set is
// stored as a whole or not at all.
TEST(AlarmRulesRoutes, RefusedReplacementsChangeNothing) {
  Gateway gw;
  // Taken before the loop, so the count at the end covers the refusals alone, whatever the setup
  // has recorded.
  const auto before = gw.journal().size();
  const struct {
    std::string body;
    unsigned status;
    json reply;
    bool journalled;
  } cases[] = {
      {"", 400,
       refusal("body", "malformed JSON: EOF while parsing a value at line 1 column 0", std::string(mgmt::alerts::kRulesPutShape)),
       true},
      {R"({"rules":[{"condition":"[T] > 1"},{"condition":"[T] > 1","level":"High"}]})", 400,
       refusal("level", R"(rules[1]: unknown level "High")", "critical | major | minor | warning"), false},
      {R"({"rules":[{"id":"x","condition":"no operator","op":"gt","threshold":1}]})", 400,
       refusal("rules", R"(rule x: alarm rule "x": condition "no operator" has no comparison operator (>, >=, <, <=, =, !=))",
               "condition must be evaluable, e.g. [POINT] > 240 (or explicit op + threshold)"),
       false},
  };
  for (const auto& c : cases) {
    const auto got = gw.call(mgmt::alerts::replace_alarm_rules, c.body);
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_EQ(json::parse(got.body), c.reply) << c.body;
  }
  EXPECT_EQ(gw.version(), 1u);
  // There is no section even now. An accepted empty set would have made one, so a refusal leaves
  // no such trace.
  EXPECT_EQ(gw.config()->alarms, std::nullopt);
  EXPECT_TRUE(gw.events().empty());
  ASSERT_EQ(gw.journal().size(), before + 1);  // only the unreadable body is recorded
  EXPECT_EQ(gw.journal().back().outcome, "bad_request");
  // The journal words the error differently from the reply: "malformed json body" here, "malformed
  // JSON" there.
  EXPECT_EQ(gw.last_detail(), "malformed json body: EOF while parsing a value at line 1 column 0");
}

TEST(AlarmRulesRoutes, ARuleStoredWhileAReplacementWaitsKeepsItsId) {
  // Another writer holds the lock while the replacement arrives, and stores a rule whose id the
  // replacement would otherwise generate: the new rule gets an id of its own, never the stored
  // rule's (whose alerts it would inherit).
  Gateway gw;
  // The test plays the other writer. It takes the process-wide lock before the route starts, so
  // that the replacement is sure to find it held.
  auto held = config_store::config_write_mutex().try_lock();
  ASSERT_TRUE(held);
  // A context of its own instead of test::run, which returns with a finished reply; here the
  // coroutine has to be left waiting halfway.
  boost::asio::io_context io;
  // Declared outside the coroutine, which keeps a reference to it across both the poll and the run
  // below.
  mgmt::Request request;
  request.headers = {{"authorization", "Bearer " + gw.admin}};
  request.body = R"({"rules":[{"condition":"[T] > 1"}]})";
  std::optional<mgmt::Response> reply;
  boost::asio::co_spawn(io, mgmt::alerts::replace_alarm_rules(gw.state, request),
                        [&](std::exception_ptr, mgmt::Response r) { reply = std::move(r); });
  // Runs what is ready and returns without waiting. The missing reply then proves that the route
  // is held up by the lock.
  io.poll();
  ASSERT_FALSE(reply);
  // A copy of the current configuration with one rule added, so the points stay and the rule on T
  // can still be accepted afterwards.
  auto with_rule = *gw.config();
  with_rule.alarms = config::AlarmsSection{.enabled = true, .rules = {stored_rule("alarm-1", "[T1] > 5")}};
  gw.set_config(std::move(with_rule));
  // Must come after the configuration is replaced and before the context runs again: released
  // earlier, the replacement could see the old rules; released later, it would wait for a lock
  // that nobody gives back.
  held.reset();
  // A context that ran out of work stays stopped, and run would then return at once; restart
  // clears that state and does no harm otherwise.
  io.restart();
  io.run();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200u) << reply->body;
  ASSERT_TRUE(gw.config()->alarms);
  ASSERT_EQ(gw.config()->alarms->rules.size(), 1u);
  // An id chosen before the wait would be alarm-1, as nothing was stored then. Getting alarm-2
  // shows that the stored rules are read once the lock is held. The set has one rule because a
  // replacement drops those it does not name.
  EXPECT_EQ(gw.config()->alarms->rules[0].id, "alarm-2");
}

// A rule whose point no configured device has would never fire: refused, naming the point.
TEST(AlarmRulesRoutes, RulesThatCouldNeverFireAreRefused) {
  Gateway gw;
  // The text in brackets is taken whole as a point id, so "plc1/T1" is not split into device and
  // point; the device belongs in target. With a target, the point has to exist on that very
  // device. The last case has a good condition, and its point_id is refused on its own account.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"condition":"[plc1/T1] > 25"})", R"(condition | rule alarm-1: no configured device has a point "plc1/T1")"},
      {R"({"condition":"[ghost] > 1"})", R"(condition | rule alarm-1: no configured device has a point "ghost")"},
      {R"({"condition":"[T1] > 1","target":"plc2"})", R"(condition | rule alarm-1: device "plc2" has no point "T1")"},
      {R"({"condition":"[T1] > 1","point_id":"nope"})", R"(point_id | rule alarm-1: no configured device has a point "nope")"},
  };
  for (const auto& [rule, expected] : cases) {
    const auto got = gw.call(mgmt::alerts::replace_alarm_rules, R"({"rules":[)" + rule + "]}");
    EXPECT_EQ(got.status, 400u) << rule;
    const auto body = json::parse(got.body);
    const std::string text = body.value("field", "") + " | " + body.value("reason", "");
    // Compares the beginning, so that whatever the reason says after the named point is left open.
    EXPECT_TRUE(text.starts_with(expected)) << rule << " => " << text;
  }
  EXPECT_EQ(gw.version(), 1u);
  // Rule b names no point anywhere, so there is nothing to look up and it is accepted.
  const auto put = gw.call_json(mgmt::alerts::replace_alarm_rules,
                                R"({"rules":[{"id":"a","condition":"[T1] > 1","target":"plc1"},{"id":"b","op":"gt","threshold":1}]})");
  EXPECT_EQ(put["replaced"], 2);
  // The same check guards a change of a single rule: a rule accepted with T1 cannot be moved to an
  // unknown point later.
  const auto renamed = gw.call(mgmt::alerts::update_alarm_rule, R"({"condition":"[T9] > 1"})", "a");
  EXPECT_EQ(renamed.status, 400u);
  EXPECT_EQ(json::parse(renamed.body)["field"], "condition");
}

TEST(AlarmRulesRoutes, ChangeAndDeleteOneRule) {
  Gateway gw;
  // Without a section both answer 404 and say why in the journal.
  const auto missing = gw.call(mgmt::alerts::update_alarm_rule, R"({"enabled":false})", "r1");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"not_found","message":"alarm rule \"r1\" not found"})");
  EXPECT_EQ(gw.last_detail(), "no [alarms] section configured");

  // A bare configuration without the points of plant(). Switching a rule off and deleting others
  // below must work even though no configured device has T1 or T.
  config::GatewayConfig c;
  auto r1 = stored_rule("r1", "[T1] > 240");
  r1.device_id = "plc1";
  r1.point_id = "T1";
  r1.duration_ms = 2000;
  // Two rules share the id "dup", which the replacing route refuses, so they are put in through
  // set_config. They differ in their conditions and have another rule between them.
  c.alarms = config::AlarmsSection{.enabled = true, .rules = {r1, stored_rule("dup", "[T] > 1"),
                                                              stored_rule("keep", "[T] > 1"), stored_rule("dup", "[T] > 2")}};
  gw.set_config(c);
  // Read after the configuration was set, so the expected versions below count just the commits
  // made by the routes.
  const auto v = gw.version();

  // The negative duration and the id in the body are both passed over: r1 keeps its 2000 ms and
  // its name, and the request still counts as a success for the member that is usable.
  const auto disabled = gw.call_json(mgmt::alerts::update_alarm_rule, R"({"enabled":false,"duration_sec":-1,"id":"new"})", "r1");
  EXPECT_EQ(disabled["updated"], true);
  EXPECT_EQ(disabled["config_version"], std::to_string(v + 1));
  auto changed = r1;
  changed.enabled = false;
  EXPECT_EQ(gw.config()->alarms->rules[0], changed);
  EXPECT_EQ(disabled["rule"], mgmt::alerts::alarm_rule_json(changed));
  // The journal lists what was really changed, so the two ignored members do not appear. Without a
  // reason in the body, a default text is recorded.
  EXPECT_EQ(gw.last_detail(), R"(update alarm rule r1 (enabled=false, reason="控制台操作"); config_version=)" +
                                  std::to_string(v + 1));

  const auto unparsable = gw.call(mgmt::alerts::update_alarm_rule, R"({"condition":"T1 high"})", "r1");
  EXPECT_EQ(unparsable.status, 400u);
  EXPECT_EQ(json::parse(unparsable.body)["field"], "rules");
  const auto unknown = gw.call(mgmt::alerts::update_alarm_rule, R"({"enabled":true})", " r1");  // ids are exact
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(gw.last_detail(), R"(unknown alarm rule " r1")");

  // All members are optional but the body is not: an empty one is refused as unreadable, and "{}"
  // is the least a client can send.
  EXPECT_EQ(json::parse(gw.call(mgmt::alerts::delete_alarm_rule, "", "dup").body),
            refusal("body", "malformed JSON: EOF while parsing a value at line 1 column 0",
                    "object {reason?, note?, confirm?} (all optional)"));
  const auto deleted = gw.call_json(mgmt::alerts::delete_alarm_rule, R"({"reason":"merged"})", "dup");
  // The version is just one higher than after the update, so the three refused requests in between
  // used up none.
  EXPECT_EQ(deleted, (json{{"config_version", std::to_string(v + 2)}, {"deleted", "dup"}, {"ok", true}}));
  // Four rules become two: deleting by id removes every rule that has it, not just the first.
  EXPECT_EQ(gw.config()->alarms->rules.size(), 2u);
  EXPECT_EQ(gw.config()->alarms->rules[1].id, "keep");
  EXPECT_TRUE(gw.config()->alarms->enabled);
  EXPECT_EQ(gw.last_detail(), R"(delete alarm rule "dup" (reason="merged"); config_version=)" + std::to_string(v + 2));
  // Nothing with that id is left, so repeating the request gives 404 and, as the last line shows,
  // no further version.
  EXPECT_EQ(gw.call(mgmt::alerts::delete_alarm_rule, "{}", "dup").status, 404u);
  EXPECT_EQ(gw.stored(), *gw.config());
  EXPECT_EQ(gw.version(), v + 2);
}

TEST(AlarmRulesRoutes, Permissions) {
  Gateway gw;
  // A valid token with an empty permission list. The caller is known, so the answer is 403 and not
  // 401.
  const std::string none = *mgmt::auth_jwt::encode(
      {test::kDevAdmin, "guest", "j3", clock::wall_secs() + 600, clock::wall_secs(), std::nullopt, mgmt::auth_jwt::PermissionList{}},
      gw.state->jwt_key());
  const auto listed = gw.call(mgmt::alerts::list_alarm_rules, "", {}, &none);
  EXPECT_EQ(listed.status, 403u);
  EXPECT_EQ(listed.body, R"({"error":"forbidden","message":"role \"guest\" is not granted \"device.view\""})");
  const auto alerts = gw.call(mgmt::alerts::list_alerts, "", {}, &none);
  EXPECT_EQ(alerts.status, 403u);
  EXPECT_TRUE(gw.journal().empty());  // reads record no refusal

  const Route writers[] = {mgmt::alerts::replace_alarm_rules, mgmt::alerts::update_alarm_rule,
                           mgmt::alerts::delete_alarm_rule, mgmt::alerts::ack_alert};
  // Paired with the routes above by position; a route added to one list needs its action at the
  // same place in the other.
  const std::string_view actions[] = {"alarm_rules_write", "alarm_rule_update", "alarm_rule_delete", "alarm_ack"};
  for (std::size_t i = 0; i < std::size(writers); ++i) {
    // Neither the body nor the id would be accepted: "{}" has no state to acknowledge with, and no
    // rule or alert is called "x". Getting 403 shows that the permission is checked before either
    // of them.
    const auto denied = gw.call(writers[i], "{}", "x", &gw.viewer);
    EXPECT_EQ(denied.status, 403u);
    EXPECT_EQ(denied.body, R"({"error":"forbidden","message":"role \"ops\" is not granted \"device.write\""})");
    const auto record = gw.journal().back();
    EXPECT_EQ((std::tuple{record.actor, record.action, record.outcome, record.authorized, record.detail}),
              (std::tuple{std::string(test::kDevAdmin), std::string(actions[i]), std::string("denied"), false,
                          std::string(R"(Forbidden: role "ops" is not granted "device.write")")}));
  }
  // Has no authorization header. The route is called directly because Gateway::call puts a token
  // into every request.
  mgmt::Request anonymous;
  const auto unauthorized = test::run(mgmt::alerts::ack_alert(gw.state, anonymous));
  EXPECT_EQ(unauthorized.status, 401u);
  // The four denied writes are recorded, the anonymous request is not: without a token there is no
  // actor to name.
  EXPECT_EQ(gw.journal().size(), std::size(writers));
  EXPECT_EQ(gw.version(), 1u);
}

// First and last seen are the same time and the count is 1, as for an alert raised once. The tests
// set the time apart from the id to make the order visible.
alarm::AlertRecord alert(std::string id, std::string first) {
  return alarm::AlertRecord{.id = std::move(id), .rule_id = "hot", .device_id = "plc1", .point_id = "T1",
                            .level = "major", .title = "Hot", .detail = "T1 > 80（实际 90）",
                            .source_type = "device", .source_label = "plc1", .state = "open",
                            .first_seen_at = first, .last_seen_at = first, .acked_by = {}, .note = {}, .count = 1};
}

TEST(AlertsRoutes, ListNewestFirstAndAcknowledge) {
  Gateway gw;
  EXPECT_EQ(gw.call(mgmt::alerts::list_alerts, "").body, R"({"items":[],"reason":"","source":"ok","total":"0"})");
  auto registry = gw.state->shared()->alert_registry();
  // Filled in directly, in the place of the data plane, and from oldest to newest, so a list in
  // insertion order would fail the check below.
  registry->upsert({alert("A", "100"), alert("B", "200"), alert("C", "300")});
  const auto listed = gw.call_json(mgmt::alerts::list_alerts, "", {});
  EXPECT_EQ(listed["total"], "3");
  EXPECT_EQ(listed["items"][0]["id"], "C");
  EXPECT_EQ(listed["items"][2], alert("A", "100").to_json());

  // The 30 letters put the cut of the journal text inside the Chinese part: 32 characters leave
  // two of its eight. A cut counted in bytes would end within the first of them, which takes three
  // bytes in UTF-8.
  const std::string note = "  " + std::string(30, 'n') + "中文尾巴超长了啊" + "  ";  // 38 characters once trimmed
  const auto acked = gw.call_json(mgmt::alerts::ack_alert, json{{"state", " acking "}, {"note", note}}.dump(), "B");
  auto expected = alert("B", "200");
  expected.state = "acking";
  expected.acked_by = test::kDevAdmin;
  expected.note = std::string(30, 'n') + "中文尾巴超长了啊";
  EXPECT_EQ(acked, (json{{"alarm", expected.to_json()}, {"ok", true}}));
  // The registry holds the full note of 38 characters, trimmed; just the journal line below is
  // shortened.
  EXPECT_EQ(registry->get("B"), expected);
  EXPECT_EQ(gw.last_detail(), "alarm B -> acking (note=\"" + std::string(30, 'n') + "中文\")");
  EXPECT_EQ(gw.journal().back().outcome, "accepted");
  EXPECT_EQ(gw.version(), 1u);  // alerts are no configuration
  EXPECT_TRUE(gw.events().empty());

  // Alert ids and states are compared exactly, so "b" does not find B and "Acking" is no state. A
  // missing state is treated like an unknown one, with an empty name. The first case has a valid
  // state, which leaves the id as the sole reason for its 404.
  const struct {
    std::string body;
    std::string id;
    unsigned status;
    json reply;
    std::string detail;
  } refusals[] = {
      {R"({"state":"resolved"})", "b", 404, {{"error", "not_found"}, {"message", R"(alarm "b" not found)"}},
       R"(unknown alarm "b")"},
      {R"({"state":"Acking"})", "B", 400, refusal("state", R"(unknown alarm state "Acking")", R"("acking" | "resolved")"),
       R"(unknown alarm state "Acking")"},
      {"{}", "B", 400, refusal("state", R"(unknown alarm state "")", R"("acking" | "resolved")"),
       R"(unknown alarm state "")"},
      {R"({"state":"closed"})", "B", 400, refusal("state", R"(unknown alarm state "closed")", R"("acking" | "resolved")"),
       R"(unknown alarm state "closed")"},
      {"", "B", 400,
       refusal("body", "malformed JSON: EOF while parsing a value at line 1 column 0", std::string(mgmt::alerts::kAckShape)),
       "malformed json body: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : refusals) {
    const auto got = gw.call(mgmt::alerts::ack_alert, c.body, c.id);
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_EQ(json::parse(got.body), c.reply) << c.body;
    EXPECT_EQ(gw.last_detail(), c.detail);
    // The journal has one outcome for all of these, including the alert that was not found, whose
    // HTTP status is 404.
    EXPECT_EQ(gw.journal().back().outcome, "bad_request");
  }
  // The same record as before the loop, so none of the refusals has touched the state, the note or
  // the operator.
  EXPECT_EQ(registry->get("B"), expected);

  // Resolved from acking, and by another operator; count and times stay.
  const auto resolved = gw.call_json(mgmt::alerts::ack_alert, R"(["resolved"])", "B");
  EXPECT_EQ(resolved["alarm"]["state"], "resolved");
  // The request gives no note, and the earlier one is cleared instead of kept: each
  // acknowledgement sets the note anew.
  EXPECT_EQ(resolved["alarm"]["note"], "");
  EXPECT_EQ(resolved["alarm"]["first_seen_at"], "200");
  EXPECT_EQ(gw.last_detail(), R"(alarm B -> resolved (note=""))");
}

}  // namespace
}  // namespace brenvo
