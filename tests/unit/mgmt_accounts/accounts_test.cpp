// The permission catalogue, role ids, the account and role bodies with their exact refusals, the
// guards that keep a way in, and the fail-closed commit (no store, failed hash, concurrent writes).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "daemon/config_store/write_lock.hpp"
#include "daemon/mgmt/accounts/accounts_api.hpp"
#include "daemon/mgmt/core/journal.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "tests/unit/mgmt_accounts/support.hpp"

namespace brenvo {
namespace {

using nlohmann::json;
using test::AccountsFixture;

// Checks the account and role code from the inside out: plain helpers first, then the body readers
// with their results flattened to strings, then whole routes called through AccountsFixture on a
// live management state. The route tests read the reply, the last journal record and the config
// version side by side. A fixture starts at version 1, so a refusal must leave it there, and a
// commit must raise it by one. The password hasher is handed to the fixture, which lets a test
// make it fail, count its calls or look at the write lock while it runs.
constexpr std::string_view kAllowedPermissions =
    "device.view | device.write | point.write | audit.view | audit.export | account.view | account.update | "
    "ops.restart | ops.collectors | ops.logs_read";

// Rows are compared as dumped text. nlohmann::json sorts object keys, so the expected strings list
// the members alphabetically, whatever order the code sets them in.
TEST(Catalogue, PermissionsInCatalogueOrderAndTheBuiltinRoles) {
  const auto catalogue = mgmt::accounts::permission_catalogue_json();
  ASSERT_EQ(catalogue.size(), 10u);
  EXPECT_EQ(catalogue[0].dump(), R"({"group":"设备","id":"device.view","label":"设备查看","scope":"gateway"})");
  EXPECT_EQ(catalogue[9].dump(), R"({"group":"运维","id":"ops.logs_read","label":"运维日志查询","scope":"gateway"})");
  std::vector<std::string> ids;
  for (const auto& row : catalogue) {
    EXPECT_EQ(row["scope"], "gateway");
    ids.push_back(row["id"]);
  }
  // Joining the ids in row order ties the catalogue to the `allowed` text of a permission refusal:
  // a permission added, dropped or moved in one must be matched in the other.
  EXPECT_EQ(fmt::format("{}", fmt::join(ids, " | ")), kAllowedPermissions);
  // The catalogue is the one tokens carry: every entry resolves to its own permission.
  for (const auto& row : mgmt::rbac::permission_catalogue()) {
    EXPECT_EQ(mgmt::auth_jwt::permission_from_id(mgmt::auth_jwt::permission_id(row.permission)), row.permission);
  }

  // Three accounts separate the two role ids that differ only in case. "risk" counts 2 because a
  // disabled account still holds its role, and "Risk" counts 1 because role ids are compared
  // exactly.
  std::vector<config::MgmtAuthUser> accounts(3);
  accounts[0].role = "risk";
  accounts[1].role = "risk";
  accounts[1].status = "disabled";
  accounts[2].role = "Risk";
  EXPECT_EQ(mgmt::accounts::builtin_role_json("risk", "审计", accounts).dump(),
            R"({"accountCount":2,"builtin":true,"id":"risk","name":"审计","permissions":["device.view","audit.view"]})");
  // The repeated permission comes back twice, so the stored list is shown as it is, without
  // merging. The last member is true here, yet the row still reads "builtin":false.
  const config::MgmtAuthRole stored{"Risk", "Mine", {"ops.restart", "ops.restart"}, true};
  EXPECT_EQ(mgmt::accounts::custom_role_json(stored, accounts).dump(),
            R"({"accountCount":1,"builtin":false,"id":"Risk","name":"Mine","permissions":["ops.restart","ops.restart"]})");
  for (std::string_view id : {"ops", "risk", "system"}) EXPECT_TRUE(mgmt::accounts::is_builtin_role_id(id)) << id;
  // No trimming or case folding happens before the comparison, so " ops" and "OPS" do not pass for
  // the built-in id.
  for (std::string_view id : {"OPS", "System", " ops", ""}) EXPECT_FALSE(mgmt::accounts::is_builtin_role_id(id)) << id;
}

TEST(Catalogue, PermissionListsAreCheckedExactly) {
  // Turns a check into one line of text. On a refusal it also asserts the parts shared by these
  // cases, status 400 and the full allowed list, so the expectations below need only the field and
  // the reason.
  const auto outcome = [](std::vector<std::string> list) -> std::string {
    auto checked = mgmt::accounts::parse_permissions(list);
    if (checked) return "ok";
    EXPECT_EQ(checked.error().status, 400u);
    const auto body = json::parse(checked.error().body);
    EXPECT_EQ(body["allowed"], kAllowedPermissions);
    return body["field"].get<std::string>() + " | " + body["reason"].get<std::string>();
  };
  // An empty list is valid: a role may grant nothing. Duplicates pass as well, as the next case
  // shows.
  EXPECT_EQ(outcome({}), "ok");
  EXPECT_EQ(outcome({"audit.view", "audit.view"}), "ok");
  EXPECT_EQ(outcome({"device.view", "DEVICE.VIEW"}), R"(permissions | unknown permission "DEVICE.VIEW")");
  EXPECT_EQ(outcome({" device.view"}), R"(permissions | unknown permission " device.view")");
  // Both entries are unknown but only "x" is named: the check reports the first offender in list
  // order.
  EXPECT_EQ(outcome({"x", "y"}), R"(permissions | unknown permission "x")");
}

TEST(Roles, IdsFromDisplayNames) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Ops Team", "ops_team"},
      {" \u3000Ops Team\t", "ops_team"},
      {"Line 2 / Operators", "line_2___operators"},
      {"__Shift-B__", "shift_b"},
      {"Zone 3 班组", "zone_3"},
      {"Ops", "ops"},
      {"班组", std::nullopt},
      {"   ", std::nullopt},
      {"é", std::nullopt},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(mgmt::accounts::role_id_from_name(name), id) << name;
}

// The members a body was read with; absent optional ones left out.
template <class T>
void put(json& out, const char* key, const std::optional<T>& v) {
  // Leaving the key out, instead of writing null, lets an expected string tell an absent member
  // from one that was sent empty.
  if (v) out[key] = *v;
}
// These overloads are picked by the body's type, which is what lets the single generic `show`
// below print the result of all four readers.
json fields(const mgmt::accounts::RoleCreateBody& b) { return {{"name", b.name}, {"permissions", b.permissions}}; }
json fields(const mgmt::accounts::RoleUpdateBody& b) {
  json out = json::object();
  put(out, "name", b.name);
  put(out, "permissions", b.permissions);
  return out;
}
json fields(const mgmt::accounts::AccountCreateBody& b) {
  return {{"account", b.account}, {"password", b.password}, {"role", b.role}};
}
json fields(const mgmt::accounts::AccountUpdateBody& b) {
  json out = json::object();
  put(out, "password", b.password);
  put(out, "role", b.role);
  put(out, "status", b.status);
  return out;
}

TEST(Bodies, ReadWithTheirConfirmationMembers) {
  // Prints the body members and the three confirmation members together, because one read of the
  // JSON must deliver both. An error is passed through word for word, including its line and
  // column.
  const auto show = [](const auto& read) -> std::string {
    if (!read) return "error " + read.error();
    return fmt::format("ok {} | reason={} note={} confirm={}", fields(read->body).dump(), read->danger.reason,
                       read->danger.note, read->danger.confirm);
  };
  // Missing members read as empty, unknown ones are skipped, and `confirm` is carried along
  // without being judged. Errors stop at the first problem in reading order. In the fourth case
  // the integer at column 20 is reported, although a second `note` follows it. A duplicate is
  // reported at the end of the repeated key, before its value: in the third case the second "name"
  // spans columns 13 to 18, hence column 18.
  const std::vector<std::pair<std::string, std::string>> role_create = {
      {"{}", R"(ok {"name":"","permissions":[]} | reason= note= confirm=)"},
      {R"({"name":"a","reason":"r","x":[1],"confirm":"anything"})",
       R"(ok {"name":"a","permissions":[]} | reason=r note= confirm=anything)"},
      {R"({"name":"a","name":"b"})", "error duplicate field `name` at line 1 column 18"},
      {R"({"note":"1","name":5,"note":"2"})", "error invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"({"name":"a","note":"1","note":"2"})", "error duplicate field `note` at line 1 column 29"},
      {R"({"name":"a","confirm":5})", "error invalid type: integer `5`, expected a string at line 1 column 23"},
      {R"(["a",[]])", "error invalid type: sequence, expected struct RoleCreateBody at line 1 column 8"},
      {"", "error EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [body, expected] : role_create) EXPECT_EQ(show(mgmt::accounts::read_role_create(body)), expected) << body;
  // For the optional members of an update, null means the same as absent, so this body asks for no
  // change.
  EXPECT_EQ(show(mgmt::accounts::read_role_update(R"({"name":null,"permissions":null,"reason":"x"})")),
            "ok {} | reason=x note= confirm=");
  // A required string has no such leeway: null is a type error, placed at the last character of
  // the literal, column 15.
  EXPECT_EQ(show(mgmt::accounts::read_account_create(R"({"account":null})")),
            "error invalid type: null, expected a string at line 1 column 15");
  // The role keeps its surrounding spaces. Reading does not normalise, so the later exact
  // comparison sees what the client sent.
  EXPECT_EQ(show(mgmt::accounts::read_account_update(R"({"status":null,"role":" ops "})")),
            R"(ok {"role":" ops "} | reason= note= confirm=)");

  // Reads the confirmation members on their own. Unlike the role body above, this reader takes an
  // array too, filling reason, note and confirm by position and leaving the missing ones empty. A
  // fourth element is refused where it starts, column 14.
  const auto trio = [](std::string_view body) {
    auto read = mgmt::accounts::parse_danger_trio(body);
    return read ? fmt::format("ok {}|{}|{}", read->reason, read->note, read->confirm) : "error " + read.error();
  };
  EXPECT_EQ(trio("{}"), "ok ||");
  EXPECT_EQ(trio(R"(["why"])"), "ok why||");
  EXPECT_EQ(trio(R"({"reason":"r","other":null})"), "ok r||");
  EXPECT_EQ(trio(R"({"reason":null})"), "error invalid type: null, expected a string at line 1 column 14");
  EXPECT_EQ(trio(R"({"note":"a","note":"b"})"), "error duplicate field `note` at line 1 column 18");
  EXPECT_EQ(trio(R"(["a","b","c","d"])"), "error trailing characters at line 1 column 14");
  EXPECT_EQ(trio(""), "error EOF while parsing a value at line 1 column 0");
}

// Leaving out the status models an account stored without one, which the tests below expect to be
// treated as active.
config::MgmtAuthUser user(std::string name, std::string role, std::optional<std::string> status = std::nullopt) {
  config::MgmtAuthUser u;
  u.name = std::move(name);
  u.role = std::move(role);
  u.status = std::move(status);
  return u;
}

TEST(Accounts, UsableAccountsAndAdministrators) {
  struct Case {
    std::vector<config::MgmtAuthUser> accounts;
    std::size_t usable;
    std::size_t admins;
  };
  // Only the exact text "disabled" shuts an account out, so "Disabled" and "" both count as
  // usable. The role must also be an exact built-in id: "custom" and "SYSTEM" add nothing to
  // either number. In the fourth case both accounts are usable but only the "system" one is an
  // administrator, giving 2 and 1.
  const std::vector<Case> cases = {
      {{}, 0, 0},
      {{user("a", "system")}, 1, 1},
      {{user("a", "system", "disabled")}, 0, 0},
      {{user("a", "system", "Disabled"), user("b", "ops", "")}, 2, 1},
      {{user("a", "custom"), user("b", "SYSTEM")}, 0, 0},
      {{user("a", "risk"), user("b", "ops", "active")}, 2, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(mgmt::accounts::count_usable_accounts(cases[i].accounts), cases[i].usable) << i;
    EXPECT_EQ(mgmt::accounts::count_active_administrators(cases[i].accounts), cases[i].admins) << i;
  }
  // Known means either a configured custom role or a built-in one: "line" is found in the list,
  // and "risk" is accepted without being in it.
  const std::vector<config::MgmtAuthRole> roles = {{"line", "Line", {}, false}};
  EXPECT_TRUE(mgmt::accounts::is_known_role(roles, "line"));
  EXPECT_TRUE(mgmt::accounts::is_known_role(roles, "risk"));
  EXPECT_FALSE(mgmt::accounts::is_known_role(roles, "Line"));
  EXPECT_FALSE(mgmt::accounts::is_known_role(roles, " line"));

  auto shown = user("a", "ops");
  // The hash is set so that the exact comparison below fails if it ever reaches the JSON.
  shown.password_hash = "$argon2id$secret";
  EXPECT_EQ(mgmt::accounts::account_json(shown).dump(),
            R"({"account":"a","created_at":null,"display_name":null,"last_login_at":null,"role":"ops","status":"active"})");
  shown.created_at_ms = 5;
  // The largest 64-bit value. Times are sent as decimal strings, since a client that reads JSON
  // numbers as doubles would round this one.
  shown.last_login_at_ms = 18446744073709551615ULL;
  shown.display_name = "A";
  shown.status = "disabled";
  EXPECT_EQ(mgmt::accounts::account_json(shown).dump(),
            R"({"account":"a","created_at":"5","display_name":"A","last_login_at":"18446744073709551615","role":"ops","status":"disabled"})");
}

// ---- Routes against a real management state ----

config::GatewayConfig with_accounts(std::vector<config::MgmtAuthUser> users) {
  config::GatewayConfig c;
  c.mgmt_auth = config::MgmtAuthSection{std::move(users), {}};
  return c;
}

TEST(Commit, WithoutAStoreEveryWriteIsRefusedAndNothingMoves) {
  AccountsFixture f(with_accounts({user("root", "system")}), AccountsFixture::Store::none);
  // One row for each kind of write. The update row targets an existing account with a harmless
  // status, so the absent store is the reason left for refusing it.
  const auto routes = std::vector<std::tuple<AccountsFixture::Route, std::string, std::vector<std::pair<std::string, std::string>>>>{
      {mgmt::accounts::create_role, R"({"name":"r"})", {}},
      {mgmt::accounts::create_account, R"({"account":"b","role":"ops","password":"12345678"})", {}},
      {mgmt::accounts::update_account, R"({"status":"active"})", {{"account", "root"}}},
  };
  for (const auto& [route, body, params] : routes) {
    const auto r = f.call(route, body, params);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"x({"error":"internal","message":"config store not configured; write refused (fail-closed)"})x");
    const auto record = f.last_record();
    ASSERT_TRUE(record);
    // The journal files this as "bad_request" although the client gets a 500, and `authorized` is
    // false even though the caller was allowed to ask. Anything that filters the journal must not
    // expect the HTTP status there.
    EXPECT_EQ(std::tie(record->outcome, record->detail, record->authorized),
              std::make_tuple(std::string("bad_request"), std::string("config store not bound"), false));
  }
  // Version, event stream and the configuration in memory are checked separately, since a write
  // could leak into one of them without the others.
  EXPECT_EQ(f.version(), 1u);
  EXPECT_TRUE(f.state->events_since(0).empty());
  EXPECT_EQ(f.config()->mgmt_auth->users.size(), 1u);
}

TEST(Commit, AFailedHashRefusesAndNoWeakerDigestStandsIn) {
  // The injected hasher returns an empty optional, its way of saying that it failed.
  AccountsFixture f(with_accounts({user("root", "system")}), AccountsFixture::Store::bound,
                    AccountsFixture::Audit::none, [](std::string_view) { return std::optional<std::string>(); });
  const auto made = f.call(mgmt::accounts::create_account, R"({"account":"b","role":"ops","password":"12345678"})");
  EXPECT_EQ(made.status, 500u);
  EXPECT_EQ(made.body, R"x({"error":"internal","message":"password hashing unavailable; account not created"})x");
  EXPECT_EQ(f.last_record()->detail, "password hash unavailable");
  const auto changed = f.call(mgmt::accounts::update_account, R"({"password":"abcdefgh"})", {{"account", "root"}});
  EXPECT_EQ(changed.body, R"x({"error":"internal","message":"password hashing unavailable; change not applied"})x");
  EXPECT_EQ(f.version(), 1u);
  // Compares the whole user list, password hash included, so a substitute digest stored for root
  // would show up even if the version had stayed the same.
  EXPECT_EQ(f.config()->mgmt_auth->users, std::vector<config::MgmtAuthUser>{user("root", "system")});
}

TEST(Commit, CommitsAnnounceTheirVersionAndConcurrentWritesBuildOnEachOther) {
  AccountsFixture f(with_accounts({user("root", "system")}));
  // The spaces around the reason are there on purpose: the journal detail below holds it trimmed,
  // as reason="audit".
  const auto created = f.call(mgmt::accounts::create_role, R"({"name":"Ops Team","reason":" audit "})");
  EXPECT_EQ(created.body, R"({"accepted":true,"config_version":"2"})");
  // The event must carry the version given in the reply, so that a client can match the
  // announcement to its own write.
  EXPECT_EQ(mgmt::event_json(f.state->events_since(0).back().first), R"({"type":"config_reloaded","version":"2"})");
  const auto record = f.last_record();
  EXPECT_EQ(std::tie(record->actor, record->action, record->outcome, record->detail, record->authorized),
            std::make_tuple(std::string(test::kDevAdmin), std::string("role_create"), std::string("accepted"),
                            std::string(R"(create role "ops_team"; reason="audit"; config_version=2)"), true));

  // Two writes at once: the second is built on what the first committed, so both roles stay.
  boost::asio::io_context io;
  // The routes take the request by reference, so both requests are locals that outlive io.run(). A
  // temporary passed to co_spawn would be gone before the coroutine used it.
  auto first = AccountsFixture::request(f.admin(), R"({"name":"A"})", {}, "/");
  auto second = AccountsFixture::request(f.admin(), R"({"name":"B"})", {}, "/");
  std::vector<unsigned> statuses;
  for (auto* r : {&first, &second}) {
    boost::asio::co_spawn(io, mgmt::accounts::create_role(f.state, *r),
                          [&](std::exception_ptr, mgmt::Response reply) { statuses.push_back(reply.status); });
  }
  // Both coroutines are queued before the loop starts, so their work can interleave on this one
  // thread until both have replied.
  io.run();
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200}));
  // Version 2 came from "Ops Team", and the two writes add one each. A lost update could still
  // answer 200 twice, which is why the role list is compared too.
  EXPECT_EQ(f.version(), 4u);
  std::vector<std::string> ids;
  for (const auto& role : f.config()->mgmt_auth->roles) ids.push_back(role.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ops_team", "a", "b"}));

  // A name without ASCII letters or digits takes an id made of the time.
  const auto timed = f.call(mgmt::accounts::create_role, R"({"name":"班组"})");
  EXPECT_EQ(timed.status, 200u);
  EXPECT_TRUE(f.config()->mgmt_auth->roles.back().id.starts_with("role-"));
}

// A fake PHC string: the accounts store what the hasher gives.
constexpr std::string_view kFakePhc = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA";

TEST(Commit, PasswordsAreHashedOutsideTheWriteLock) {
  // Every configuration write waits for the lock: an Argon2 run held under it stalled device writes
  // behind a handful of account changes.
  std::atomic<int> hashed{0};
  // Counts hasher calls made while the configuration lock was taken. Both counters are atomic so
  // that they hold whichever thread the hasher runs on.
  std::atomic<int> under_lock{0};
  AccountsFixture f(with_accounts({user("root", "system")}), AccountsFixture::Store::bound, AccountsFixture::Audit::none,
                    [&](std::string_view) {
                      ++hashed;
                      // is_locked() asks whether anyone holds the mutex. Nothing else in this test
                      // writes during the calls, so a hit can only come from the route under test.
                      if (config_store::config_write_mutex().is_locked()) ++under_lock;
                      return std::optional<std::string>(kFakePhc);
                    });
  // Building the fixture may already call the hasher, so the later check uses the difference: one
  // call for the create and one for the password change.
  const int at_start = hashed.load();  // the fixture's development administrator
  EXPECT_EQ(f.call(mgmt::accounts::create_account, R"({"account":"b","role":"ops","password":"12345678"})").status, 200u);
  EXPECT_EQ(f.call(mgmt::accounts::update_account, R"({"password":"abcdefgh"})", {{"account", "b"}}).status, 200u);
  EXPECT_EQ(hashed.load() - at_start, 2);
  EXPECT_EQ(under_lock.load(), 0);
  EXPECT_EQ(f.config()->mgmt_auth->users.back().password_hash, kFakePhc);
}

TEST(Commit, ARoleDeletedWhileAnAccountWriteWaitsIsNotGivenToIt) {
  // Another writer holds the lock while the account write arrives, and drops the role before it
  // lets go: the role is checked against the configuration the account is written into.
  using Route = boost::asio::awaitable<mgmt::Response> (*)(std::shared_ptr<mgmt::MgmtState>, mgmt::Request&);
  struct Case {
    const char* name;
    Route route;
    std::string body;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // Both ways of giving an account a role are covered: "create" puts it on a new account, "update"
  // moves an existing one to it.
  const std::vector<Case> cases = {
      {"create", mgmt::accounts::create_account, R"({"account":"carol","role":"line","password":"12345678"})", {}},
      {"update", mgmt::accounts::update_account, R"({"role":"line"})", {{"account", "bob"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = with_accounts({user("root", "system"), user("bob", "ops")});
    config.mgmt_auth->roles.push_back({"line", "Line", {"device.view"}, false});
    AccountsFixture f(config, AccountsFixture::Store::bound, AccountsFixture::Audit::none,
                      [](std::string_view) { return std::optional<std::string>(kFakePhc); });
    // The test plays the other writer and takes the lock before the route starts, so the route
    // cannot commit until `held` is reset.
    auto held = config_store::config_write_mutex().try_lock();
    ASSERT_TRUE(held);
    boost::asio::io_context io;
    auto request = AccountsFixture::request(f.admin(), c.body, c.params, "/");
    std::optional<mgmt::Response> reply;
    boost::asio::co_spawn(io, c.route(f.state, request),
                          [&](std::exception_ptr, mgmt::Response r) { reply = std::move(r); });
    // poll() runs what is ready and returns without blocking, where run() would wait for a route
    // that cannot finish while this thread holds the lock. The empty reply proves that the route
    // is still pending.
    io.poll();
    ASSERT_FALSE(reply);
    auto without = *f.config();
    without.mgmt_auth->roles.clear();
    // Replaces the configuration directly, while the lock is still held. This has to come before
    // the release, or the route could commit with the role still present.
    f.state->shared()->config_handle()->replace(std::move(without));
    held.reset();
    // An io_context that has stopped makes run() return at once. poll() can leave it in that
    // state, so it is restarted before the waiting route is driven to its end.
    io.restart();
    io.run();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400u) << reply->body;
    EXPECT_EQ(json::parse(reply->body)["reason"], R"(unknown role "line")");
    // Covers the update case, where bob must keep his old role. The size check after it covers the
    // create case, where carol must not have been added.
    for (const auto& account : f.config()->mgmt_auth->users) EXPECT_NE(account.role, "line") << account.name;
    EXPECT_EQ(f.config()->mgmt_auth->users.size(), 2u);
  }
}

TEST(Commit, RefusalsAreRecordedAsAuthorisationFailures) {
  AccountsFixture f(with_accounts({user("root", "system")}));
  // The token carries only AccountView, so the permission check answers before the lockout guard
  // looks at root. The journal still names the token's subject as the actor.
  const auto denied = f.call(mgmt::accounts::delete_account, "{}", {{"account", "root"}}, "/",
                             f.token("ops", {mgmt::auth_jwt::Permission::AccountView}));
  EXPECT_EQ(denied.status, 403u);
  EXPECT_EQ(denied.body, R"({"error":"forbidden","message":"role \"ops\" is not granted \"account.update\""})");
  auto record = f.last_record();
  EXPECT_EQ(std::tie(record->actor, record->outcome, record->detail, record->authorized),
            std::make_tuple(std::string(test::kDevAdmin), std::string("denied"), std::string("forbidden"), false));
  // Now the caller has the right, but root is the only configured account. The signed-in
  // development administrator is not in that list and does not count as a way in.
  const auto last = f.call(mgmt::accounts::delete_account, "{}", {{"account", "root"}});
  EXPECT_EQ(json::parse(last.body)["reason"], "deleting this account would leave zero usable accounts (login lockout)");
  EXPECT_EQ(f.last_record()->detail, "delete would leave zero usable accounts");
  // The path parameter is matched exactly, and the quotes in the message make the leading space
  // visible.
  const auto unknown = f.call(mgmt::accounts::delete_account, "{}", {{"account", " root"}});
  EXPECT_EQ(unknown.body, R"({"error":"not_found","message":"account \" root\" not found"})");
  EXPECT_EQ(f.last_record()->detail, R"(unknown account " root")");
  // An empty token string stands for a request without credentials, which is answered with 401,
  // not the 403 given to a known caller without the permission.
  const auto no_token = f.call(mgmt::accounts::list_accounts, "", {}, "/", std::string());
  EXPECT_EQ(no_token.status, 401u);
  EXPECT_EQ(f.version(), 1u);
}

}  // namespace
}  // namespace brenvo
