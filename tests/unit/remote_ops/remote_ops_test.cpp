// The operations routes through the router (guard included) and their pure parts: bodies, query
// bounds, the daily restart time and decision, and one scheduled-restart check against a real store.
#include <atomic>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/bootstrap/shared.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/config_store/store.hpp"
#include "daemon/mgmt/ops/scheduled_restart.hpp"
#include "daemon/mgmt/ops/remote_ops.hpp"
#include "daemon/mgmt/routes.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/scheduler/scheduled_restart.hpp"
#include "tests/support/run_io.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/mgmt/support.hpp"

namespace brenvo {
namespace {

using mgmt::auth_jwt::Permission;
using Json = nlohmann::json;
using mgmt::Method;

// A complete router over real state, with a config store on disk. dir is declared first so that it
// is destroyed last, after the members that use files inside it.
struct Fixture {
  test::TempDir dir{"brenvo-remote-ops"};
  std::shared_ptr<bootstrap::DaemonShared> shared = bootstrap::DaemonShared::create();
  std::shared_ptr<mgmt::MgmtState> state;
  mgmt::Router router;

  Fixture() {
    // The handle starts from a default configuration at version 1, which is why the first stored
    // change is reported as version 2.
    shared->set_config_handle(std::make_shared<config_store::ConfigHandle>(config::GatewayConfig{}));
    shared->set_config_store(*config_store::ConfigStore::open(dir / "brenvo.db"));
    mgmt::MgmtOptions options;
    options.env = test::dev_admin_env();
    options.data_dir = dir.path();
    options.argon2_permits = 1;
    state = *mgmt::MgmtState::create(shared, config::GatewayConfig{}, std::move(options));
    router = mgmt::build_router(state);
  }

  // Signs a token with the state's own key, so the router accepts it for ten minutes. The
  // permissions are exactly those passed in; the subject is kDevAdmin whatever the role, and that
  // is the actor the journal shows when a body names none.
  std::string token(mgmt::auth_jwt::PermissionList perms, std::string role) const {
    const auto now = clock::wall_secs();
    return *mgmt::auth_jwt::encode({test::kDevAdmin, std::move(role), "j", now + 600, now, std::nullopt, std::move(perms)},
                             state->jwt_key());
  }

  // Runs one request through the router to its end. Without a bearer no authorization header is
  // sent at all, which is how the 401 path is reached; target may carry a query string.
  mgmt::Response call(Method method, std::string target, std::optional<std::string> bearer, std::string body = {}) {
    mgmt::Request r;
    r.method = method;
    r.target = std::move(target);
    if (bearer) r.headers.emplace_back("authorization", "Bearer " + *bearer);
    r.headers.emplace_back("content-type", "application/json");
    r.body = std::move(body);
    return test::run(router.handle(r));
  }

  std::vector<mgmt::OpsActionRecord> journal() const { return mgmt::journal_for(state)->actions_snapshot(); }
};

Json body_of(const mgmt::Response& r) { return Json::parse(r.body); }

// A caller for functions that take a principal directly, so no token or router is involved.
mgmt::rbac::Principal principal(mgmt::auth_jwt::PermissionList perms, std::string role = "custom") {
  mgmt::rbac::Principal p;
  p.sub = "alice";
  p.role = std::move(role);
  p.permissions = std::move(perms);
  return p;
}

// ---- The guard ----

TEST(OpsGuard, MapsExactlyTheTabledMethodsAndPaths) {
  using mgmt::OpsAction;
  // Matching is exact: a HEAD, a capital letter or a trailing slash gives nullopt, meaning the
  // guard has no permission to ask for. Reading the schedule is left out on purpose of the table's
  // PUT entry: same path, other method.
  const struct {
    Method method;
    std::string_view path;
    std::optional<OpsAction> action;
  } cases[] = {
      {Method::Get, "/api/ops/logs", OpsAction::logs_read},
      {Method::Put, "/api/ops/scheduled-restart", OpsAction::restart},
      {Method::Post, "/api/ops/restart", OpsAction::restart},
      {Method::Post, "/api/ops/stop", OpsAction::stop},
      {Method::Post, "/api/ops/collectors", OpsAction::collectors_pause},
      {Method::Get, "/api/ops/scheduled-restart", std::nullopt},
      {Method::Head, "/api/ops/logs", std::nullopt},
      {Method::Post, "/api/ops/Restart", std::nullopt},
      {Method::Post, "/api/ops/restart/", std::nullopt},
      {Method::Get, "/api/logs", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mgmt::ops::guarded_action(c.method, c.path), c.action) << c.path;
}

TEST(OpsGuard, RefusesEveryGuardedRouteWithoutItsPermissionAndJournalsTheDenial) {
  Fixture f;
  // The role is called "ops" but its permission list holds device rights only; the refusals below
  // show that the list decides, not the role name.
  const std::string ops = f.token({Permission::DeviceView, Permission::DeviceWrite}, "ops");
  // Stopping and setting the schedule both need ops.restart. The journal keeps "stop" as its own
  // action, while the schedule change is recorded as "restart".
  const struct {
    Method method;
    std::string target;
    std::string action;
    std::string permission;
  } cases[] = {
      {Method::Post, "/api/ops/restart", "restart", "ops.restart"},
      {Method::Post, "/api/ops/stop", "stop", "ops.restart"},
      {Method::Post, "/api/ops/collectors", "collectors_pause", "ops.collectors"},
      {Method::Get, "/api/ops/logs?actor=a", "logs_read", "ops.logs_read"},
      {Method::Put, "/api/ops/scheduled-restart", "restart", "ops.restart"},
  };
  for (const auto& c : cases) {
    // A resume body is still tested as the pause action: the guard never reads the body.
    const auto r = f.call(c.method, c.target, ops, R"({"action":"resume","at":"07:30"})");
    const std::string message = fmt::format(R"(role "ops" is not granted "{}")", c.permission);
    EXPECT_EQ(r.status, 403u) << c.target;
    EXPECT_EQ(r.body, Json({{"error", "forbidden"}, {"message", message}}).dump()) << c.target;
    // Takes a copy of the record: journal() returns a temporary vector, so a reference to its last
    // element would dangle.
    const auto last = f.journal().back();
    EXPECT_EQ(last.action, c.action);
    EXPECT_EQ(last.actor, test::kDevAdmin);
    EXPECT_EQ(last.outcome, "denied");
    EXPECT_FALSE(last.authorized);
    EXPECT_EQ(last.detail, "Forbidden: " + message);
  }
  // One entry per refused call and nothing more: a handler that also ran would have added its own
  // entry or raised the restart flag.
  EXPECT_EQ(f.journal().size(), 5u);
  EXPECT_FALSE(f.shared->restart_requested());
}

TEST(OpsGuard, WithoutATokenAnswers401AndLeavesTheJournalAlone) {
  Fixture f;
  // The first element fixes the pair type, and the braced ones after it convert to that type.
  for (const auto& [method, target] : {std::pair{Method::Post, "/api/ops/restart"}, {Method::Post, "/api/ops/stop"},
                                       {Method::Put, "/api/ops/scheduled-restart"}}) {
    const auto r = f.call(method, target, std::nullopt, "{}");
    EXPECT_EQ(r.status, 401u) << target;
  }
  // Refusals for a missing token leave no journal entry, unlike the 403 refusals, which name the
  // token's subject as actor.
  EXPECT_TRUE(f.journal().empty());
  // The schedule may be read by anyone.
  EXPECT_EQ(f.call(Method::Get, "/api/ops/scheduled-restart", std::nullopt).status, 200u);
}

TEST(OpsGuard, GetLogsOutsideTheGuardIsRefusedByItsHandler) {
  Fixture f;
  // This token may view the audit but lacks ops.logs_read, so both paths must refuse it. The
  // differing messages show which layer answered: /api/logs is not in the guard's table and relies
  // on the handler's own check.
  const std::string risk = f.token({Permission::AuditView}, "risk");
  const auto open = f.call(Method::Get, "/api/logs?actor=a", risk);
  EXPECT_EQ(open.status, 403u);
  EXPECT_EQ(body_of(open)["message"], "logs_read denied by authorizer");
  const auto guarded = f.call(Method::Get, "/api/ops/logs?actor=a", risk);
  EXPECT_EQ(body_of(guarded)["message"], R"(role "risk" is not granted "ops.logs_read")");
}

// ---- Restart, stop, collectors ----

TEST(OpsRoutes, RestartAndStopRequestTheGracefulPathOnlyWhenGranted) {
  // Stop is called before restart so that restart_requested() can still be seen false after a
  // stop; in the other order the flag would already be up.
  Fixture f;
  const std::string ops = f.token({Permission::OpsRestart}, "custom");
  // The empty body fails to parse before an actor can be read from it, hence "<unknown>" in the
  // journal even though the token is valid.
  const auto bad = f.call(Method::Post, "/api/ops/restart", ops, "");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(body_of(bad)["message"], "body must be a JSON object {actor, reason?, note?, confirm?}");
  EXPECT_EQ(f.journal().back().actor, "<unknown>");
  EXPECT_FALSE(f.shared->restart_requested());

  // A blank reason is replaced by the default text, the note keeps its spaces, and the unknown
  // field force is ignored.
  const auto stopped = f.call(Method::Post, "/api/ops/stop", ops, R"({"reason":"  ","note":" n ","force":1})");
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_EQ(body_of(stopped)["mode"], "graceful_stop");
  EXPECT_EQ(f.journal().back().detail, "graceful stop requested; reason=控制台操作 note= n ");
  EXPECT_TRUE(f.shared->shutdown_requested());
  EXPECT_FALSE(f.shared->restart_requested());

  // Every field may be missing: the actor then comes from the token's subject, the reason from the
  // default, and the note stays empty.
  const auto restarted = f.call(Method::Post, "/api/ops/restart", ops, "{}");
  EXPECT_EQ(restarted.status, 200u);
  EXPECT_EQ(body_of(restarted)["mode"], "graceful");
  const auto last = f.journal().back();
  EXPECT_EQ(last.actor, test::kDevAdmin);
  EXPECT_EQ(last.detail, "graceful shutdown requested; reason=控制台操作 note=");
  EXPECT_TRUE(last.authorized);
  EXPECT_TRUE(f.shared->restart_requested());
}

TEST(OpsRoutes, BodiesThatAreNotObjectsOfStrings) {
  // Besides wrong types, a repeated key and text after the closing brace are refused.
  for (const std::string_view body : {"", "[]", R"({"actor":null})", R"({"actor":"a","actor":"b"})",
                                      R"({"note":1})", R"({"actor":"a"} x)"}) {
    EXPECT_FALSE(mgmt::ops::read_restart_body(body)) << body;
  }
  // Unknown fields may hold any JSON, confirm need not be a boolean, and the actor is kept with
  // its spaces.
  const auto ok = mgmt::ops::read_restart_body(R"({"actor":" bob ","force":[1,{}],"confirm":"yes"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->actor, " bob ");
}

TEST(OpsRoutes, CollectorsAnswer501AfterValidationAndPermission) {
  Fixture f;
  const std::string granted = f.token({Permission::OpsCollectors}, "custom");
  // The action is compared by exact case, and a bad one gets 400 before the 501 answer is reached.
  // The journal quotes the value as it was sent.
  const auto pause_caps = f.call(Method::Post, "/api/ops/collectors", granted, R"({"action":"Pause"})");
  EXPECT_EQ(pause_caps.status, 400u);
  EXPECT_EQ(body_of(pause_caps)["message"], R"(action must be "pause" or "resume")");
  EXPECT_EQ(f.journal().back().detail, R"(invalid action "Pause" (pause|resume))");

  const auto resumed = f.call(Method::Post, "/api/ops/collectors", granted, R"({"action":"resume","actor":"op"})");
  EXPECT_EQ(resumed.status, 501u);
  // nlohmann::json keeps object keys sorted, so comparing the dumped text also fixes the key order
  // of the reply.
  EXPECT_EQ(resumed.body, Json({{"error", "not_implemented"},
                                {"planned", "runtime collector pause/resume via scheduler switch (task 37)"},
                                {"reason", "运行期启停需调度器开关（task 37 拓扑）；鉴权与审计管线已就绪"}})
                              .dump());
  // The journal tells resume from pause although the guard checks both as the pause action. An
  // actor in the body takes precedence over the token's subject, and the call counts as authorized
  // even though nothing was carried out.
  const auto last = f.journal().back();
  EXPECT_EQ(last.action, "collectors_resume");
  EXPECT_EQ(last.actor, "op");
  EXPECT_EQ(last.outcome, "not_implemented");
  EXPECT_TRUE(last.authorized);
}

// ---- The log query ----

TEST(LogQuery, RefusalsAndTheirJournalEntries) {
  // Calls query_logs directly on an empty journal, so the entries checked below come from these
  // calls alone.
  mgmt::OpsJournal journal;
  const auto granted = principal({Permission::OpsLogsRead});
  using Query = std::map<std::string, std::string, std::less<>>;
  // The first two rows expect authorized to be false although the principal holds the permission:
  // a missing or blank actor is refused before the permission is looked at. The later rows pass
  // that check and fail on their own parameter. Bounds are compared as numbers, so "+5" is
  // reported as 5 and lies before 9.
  const struct {
    Query query;
    unsigned status;
    std::string message;
    bool authorized;
  } cases[] = {
      {{}, 400, "actor query parameter is required", false},
      {{{"actor", "  "}}, 400, "actor query parameter is required", false},
      {{{"actor", "a"}, {"since", "abc"}}, 400, R"(since must be a u64 millisecond timestamp string, got "abc")", true},
      {{{"actor", "a"}, {"until", "-5"}}, 400, R"(until must be a u64 millisecond timestamp string, got "-5")", true},
      {{{"actor", "a"}, {"since", "9"}, {"until", "+5"}}, 400, "until (5) must not be earlier than since (9)", true},
      {{{"actor", "a"}, {"level", "alarm"}}, 400,
       R"(unknown level "alarm"; expected lifecycle|config|device (or full type name))", true},
  };
  for (const auto& c : cases) {
    const auto r = mgmt::ops::query_logs(journal, granted, c.query);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(body_of(r), Json({{"error", "bad_request"}, {"message", c.message}}));
    EXPECT_EQ(journal.actions_snapshot().back().authorized, c.authorized) << c.message;
  }
  // Equal bounds form a valid range, and level takes the full type name as well as the short one.
  // No match is a 200 with an empty array, not an error.
  const auto ok = mgmt::ops::query_logs(
      journal, granted, {{"actor", "a"}, {"since", "5"}, {"until", "5"}, {"level", "device_changed"}, {"source_type", "x"}});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "[]");
  EXPECT_EQ(journal.actions_snapshot().back().detail, "returned 0 entries");
}

TEST(LogQuery, MillisecondBounds) {
  // A missing or empty value is a success without a bound. 18446744073709551615 is the largest
  // 64-bit value; one more is an error rather than being wrapped or clamped. A leading plus is
  // allowed, but blanks, a minus or trailing letters are not.
  const struct {
    std::optional<std::string> value;
    std::optional<std::uint64_t> bound;
    bool ok;
  } cases[] = {
      {std::nullopt, std::nullopt, true},       {"", std::nullopt, true},
      {"+5", 5, true},                          {"18446744073709551615", UINT64_MAX, true},
      {"18446744073709551616", std::nullopt, false}, {"+", std::nullopt, false},
      {"-", std::nullopt, false},               {"-5", std::nullopt, false},
      {" 5", std::nullopt, false},              {"5x", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto got = mgmt::ops::parse_ms_param(c.value, "since");
    ASSERT_EQ(got.has_value(), c.ok) << c.value.value_or("<none>");
    // got holds two layers: the outer one says whether the text was valid, the inner one whether
    // there is a bound, so *got may itself be empty.
    if (c.ok) {
      EXPECT_EQ(*got, c.bound);
    }
  }
  // A short name maps to the full event type; the match is case-sensitive, so "Config" is unknown.
  EXPECT_EQ(mgmt::ops::parse_level("config"), "config_reloaded");
  EXPECT_EQ(mgmt::ops::parse_level("Config"), std::nullopt);
}

// ---- Scheduled restart ----

TEST(ScheduledRestart, ParsesDailyTimes) {
  // Blanks around the whole text, a leading plus, single digits and extra leading zeros are
  // accepted.
  for (const std::string_view ok : {"07:30", "7:05", "7:5", "+07:05", "007:30", " 07:30 ", "23:59", "0:0"}) {
    EXPECT_TRUE(scheduler::parse_restart_time(ok)) << ok;
  }
  // Blanks beside the colon, an empty half, a third part and digits outside ASCII are refused. 256
  // would become hour 0 if narrowed to eight bits, and the long hour does not fit in 64 bits, so
  // these two catch a range check made after the value has wrapped.
  for (const std::string_view bad : {"24:00", "07:60", "0730", "07:30:00", "07 : 30", "07.30", ":30", "07:", "-1:30",
                                     "+:30", "256:00", "1000000000000000000007:30", "٠٧:٣٠"}) {
    EXPECT_FALSE(scheduler::parse_restart_time(bad)) << bad;
  }
  EXPECT_EQ(scheduler::parse_restart_time("+07:5"), (scheduler::RestartTime{7, 5}));
}

TEST(ScheduledRestart, DueOnlyInTheMinuteAndOncePerDate) {
  const scheduler::LocalStamp at_0730{2025, 3, 7, 7, 30};
  // A restart is due when hour and minute equal the set time and the marker is not today's date. A
  // minute that has passed is not made up for: 07:31 is too late for 07:30. The marker is compared
  // without its outer blanks, an older date does not block, "24:00" is not read as midnight, and
  // an empty time means no schedule.
  const struct {
    std::string_view at;
    std::string_view marker;
    scheduler::LocalStamp now;
    bool due;
  } cases[] = {
      {"07:30", "", at_0730, true},
      {"07:30", "", {2025, 3, 7, 7, 29}, false},
      {"07:30", "", {2025, 3, 7, 7, 31}, false},
      {"07:30", "2025-03-07", at_0730, false},
      {"07:30", " 2025-03-07 ", at_0730, false},
      {"07:30", "2025-03-06", at_0730, true},
      {"7:30", "2025-03-07", {2025, 3, 8, 7, 30}, true},
      {"24:00", "", {2025, 3, 7, 0, 0}, false},
      {"", "", at_0730, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scheduler::restart_due(c.at, c.marker, c.now), c.due) << c.at << " / " << c.marker;
  }
  // The year is padded to four digits, so 25 gives 0025 and the marker text keeps its fixed width.
  EXPECT_EQ(scheduler::date_text({25, 1, 2, 0, 0}), "0025-01-02");
}

// Drives the scheduled check with a real store, a clock set by hand and a counter in place of the
// restart. The port's functions capture this and read the members when called, so a test may swap
// handle or now between checks; for the same reason the fixture must not be copied or moved.
struct CheckFixture {
  test::TempDir dir{"brenvo-sched-restart"};
  std::shared_ptr<config_store::ConfigHandle> handle;
  std::shared_ptr<config_store::ConfigStore> store = *config_store::ConfigStore::open(dir / "brenvo.db");
  std::atomic<int> restarts{0};
  scheduler::LocalStamp now{2025, 3, 7, 7, 30};
  scheduler::ScheduledRestartPort port;

  explicit CheckFixture(std::string at) {
    config::GatewayConfig config;
    config.ops.scheduled_restart_at = std::move(at);
    handle = std::make_shared<config_store::ConfigHandle>(config);
    port.config_handle = [this] { return handle; };
    port.config_store = [this] { return store; };
    // Returns a null audit log, so the check has to work without one.
    port.audit_log = [] { return std::shared_ptr<audit::AuditLog>(); };
    port.request_restart = [this] { ++restarts; };
    port.now = [this] { return now; };
  }

  // The port is copied for each check, so a function replaced in port beforehand takes effect; the
  // copies still refer to this fixture.
  void check() {
    boost::asio::io_context ctx;
    test::run(ctx, scheduler::scheduled_restart_check(std::make_shared<const scheduler::ScheduledRestartPort>(port)));
  }
};

TEST(ScheduledRestart, FiresOnceAndKeepsTheMarkerAcrossARestart) {
  // The configured time has outer blanks, which must not keep it from matching 07:30.
  CheckFixture f(" 07:30 ");
  f.check();
  EXPECT_EQ(f.restarts, 1);
  EXPECT_EQ(f.handle->snapshot()->ops.last_restart_date, "2025-03-07");
  // Firing stores the marker as one configuration update, from version 1 to 2.
  EXPECT_EQ(f.handle->config_version(), 2u);
  // Later in the same minute, and after a restart from the stored configuration: nothing.
  f.check();
  auto stored = f.store->load();
  // load() yields a result around an optional: the first test rules out a failed read, the second
  // an empty store.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->ops.last_restart_date, "2025-03-07");
  // A new handle built from the stored configuration stands for the restarted process. With the
  // clock still at 07:30, only the saved marker prevents a second restart.
  f.handle = std::make_shared<config_store::ConfigHandle>(**stored);
  f.check();
  EXPECT_EQ(f.restarts, 1);
  // The next day at the same minute it fires again.
  f.now.day = 8;
  f.check();
  // The marker of 2025-03-07 no longer equals the new date, so it does not have to be cleared.
  EXPECT_EQ(f.restarts, 2);
}

TEST(ScheduledRestart, NeverFiresWithoutAStoreToKeepTheMarkerIn) {
  CheckFixture f("07:30");
  f.port.config_store = [] { return std::shared_ptr<config_store::ConfigStore>(); };
  f.check();
  // A restart whose marker could not be saved would come due again as soon as the process was back
  // within the same minute, so the check gives up first and leaves the configuration at version 1.
  EXPECT_EQ(f.restarts, 0);
  EXPECT_EQ(f.handle->config_version(), 1u);
}

TEST(ScheduledRestart, PutBodies) {
  // An accepted time loses its outer blanks but is not padded: " 7:5 " becomes "7:5". Of two at
  // keys the last one wins, whereas the restart body refuses a repeated key. With two unknown
  // fields the error names alpha, although zeta comes first in the text.
  const struct {
    std::string_view body;
    std::string field;  // empty: accepted
    std::string reason_or_at;
  } cases[] = {
      // Without `at` the schedule would be cleared: only `"at": ""` does that.
      {"{}", "body", "names nothing to change"},
      {R"({"at":null})", "body", "names nothing to change"},
      {R"({"at":""})", "", ""},
      {R"({"at":730})", "", ""},
      {R"({"at":"   "})", "", ""},
      {R"({"at":" 7:5 ","confirm":true})", "", "7:5"},
      {R"({"at":"06:00","at":"07:30"})", "", "07:30"},
      {R"({"at":"24:00"})", "at", "not a valid daily time: 24:00"},
      {R"({"at":"07:30","zeta":1,"alpha":2})", "body.alpha", "unknown field alpha"},
      {"[]", "body", "body must be a JSON object"},
      {"not json", "body", "body must be a JSON object"},
  };
  for (const auto& c : cases) {
    const auto got = mgmt::ops::read_scheduled_restart_body(c.body);
    if (c.field.empty()) {
      ASSERT_TRUE(got) << c.body;
      EXPECT_EQ(got->at, c.reason_or_at) << c.body;
      // No body here gives a reason, so each accepted one gets the default text.
      EXPECT_EQ(got->reason, "控制台操作");
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().field, c.field);
      EXPECT_EQ(got.error().reason, c.reason_or_at);
    }
  }
}

TEST(ScheduledRestart, PutStoresTheTimeAndGetShowsIt) {
  Fixture f;
  const std::string granted = f.token({Permission::OpsRestart}, "custom");
  const auto put = f.call(Method::Put, "/api/ops/scheduled-restart", granted, R"({"at":" 7:5 "})");
  ASSERT_EQ(put.status, 200u) << put.body;
  // The exact text fixes the key order and shows config_version as a string, not a number; the
  // handle started at 1, so this change makes it 2.
  EXPECT_EQ(put.body, R"({"accepted":true,"at":"7:5","config_version":"2","enabled":true})");
  const auto get = f.call(Method::Get, "/api/ops/scheduled-restart", std::nullopt);
  // last_fired is null because setting a time does not count as a restart; the time comes back as
  // "7:5", just as it was stored.
  EXPECT_EQ(body_of(get), Json({{"at", "7:5"},
                                {"enabled", true},
                                {"last_fired", nullptr},
                                {"note", mgmt::ops::kScheduledRestartNote},
                                {"timezone", "local"}}));
  // Reads the store itself, since a change held only in memory would be lost with the next
  // restart.
  auto stored = f.shared->config_store()->load();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->ops.scheduled_restart_at, "7:5");
  const auto refused = f.call(Method::Put, "/api/ops/scheduled-restart", granted, R"({"at":"24:00"})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(body_of(refused)["field"], "at");
  // The refused time must leave the earlier one in force, not clear the schedule.
  EXPECT_EQ(f.shared->config_snapshot()->ops.scheduled_restart_at, "7:5");
}

}  // namespace
}  // namespace brenvo
