// Login-table faults mended here: the development administrator is hashed once, a configuration
// with any account keeps the first-administrator route closed, a failed Argon2 hash creates no
// account, and the Argon2 gate bounds how many hashes run at once.
#include <gtest/gtest.h>

#include <sched.h>

#include <future>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/common/async/task.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/async/watch.hpp"
#include <boost/asio/executor_work_guard.hpp>
#include "daemon/config_store/handle.hpp"
#include "daemon/mgmt/core/auth_login.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/mgmt/core/journal.hpp"
#include "daemon/mgmt/core/login_throttle.hpp"
#include "daemon/mgmt/core/refusal_bursts.hpp"
#include "daemon/mgmt/core/semaphore.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/scheduler/runtime.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/mgmt/support.hpp"

namespace brenvo {
namespace {

using test::run;

mgmt::auth_login::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

config::GatewayConfig with_users(std::vector<config::MgmtAuthUser> users) {
  config::GatewayConfig c;
  c.mgmt_auth.emplace();
  c.mgmt_auth->users = std::move(users);
  return c;
}

TEST(LoginTable, DevelopmentAdministratorIsHashedOnceAtStart) {
  test::TempDir dir;
  int hashes = 0;
  mgmt::auth_login::PasswordHasher counting = [&hashes](std::string_view pw) -> std::optional<std::string> {
    ++hashes;
    return mgmt::auth_login::hash_password_argon2id(pw);
  };
  auto table = mgmt::auth_login::build_login_table(config::GatewayConfig{}, env_of({{"BRENVO_DEV_ADMIN_PASS", "devpass1"}}),
                                             dir.path(), counting);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->accounts.size(), 1u);
  EXPECT_EQ(table->accounts[0].name, "root");
  EXPECT_EQ(table->accounts[0].permissions, mgmt::auth_jwt::all_permissions());
  const auto first_hash = table->accounts[0].hash;
  for (int i = 0; i < 3; ++i) {
    mgmt::auth_login::users_from_config(*table, config::GatewayConfig{});
    ASSERT_EQ(table->accounts.size(), 1u);
    EXPECT_EQ(table->accounts[0].hash, first_hash);
  }
  EXPECT_EQ(hashes, 1);
  EXPECT_TRUE(crypto::argon2_verify("devpass1", first_hash));
}

TEST(LoginTable, AnyConfiguredAccountClosesTheFirstAdministratorRoute) {
  const std::vector<std::pair<std::string, config::MgmtAuthUser>> cases = {
      {"disabled", {"a", "system", std::string(64, 'a'), {}, "disabled", {}, {}}},
      {"unknown role", {"a", "nobody", std::string(64, 'a'), {}, {}, {}, {}}},
      {"unusable hash", {"a", "system", "not a hash", {}, {}, {}, {}}},
  };
  for (const auto& [name, user] : cases) {
    const auto config = with_users({user});
    mgmt::auth_login::LoginTable table;
    mgmt::auth_login::users_from_config(table, config);
    EXPECT_TRUE(table.accounts.empty()) << name;
    EXPECT_TRUE(mgmt::auth_login::initialized(config, table)) << name;
  }
  mgmt::auth_login::LoginTable empty;
  EXPECT_FALSE(mgmt::auth_login::initialized(config::GatewayConfig{}, empty));
  empty.accounts.push_back({});  // the development administrator standing in
  EXPECT_TRUE(mgmt::auth_login::initialized(config::GatewayConfig{}, empty));
}

std::shared_ptr<mgmt::MgmtState> state_with(const std::filesystem::path& dir, mgmt::auth_login::PasswordHasher hasher) {
  auto shared = bootstrap::DaemonShared::create();
  shared->set_config_handle(std::make_shared<config_store::ConfigHandle>(config::GatewayConfig{}));
  mgmt::MgmtOptions options;
  options.data_dir = dir;
  options.hasher = std::move(hasher);
  auto state = mgmt::MgmtState::create(shared, config::GatewayConfig{}, std::move(options));
  EXPECT_TRUE(state);
  return *state;
}

mgmt::Request bootstrap_request(std::string body) {
  mgmt::Request r;
  r.method = mgmt::Method::Post;
  r.target = "/api/auth/bootstrap";
  r.body = std::move(body);
  r.peer = mgmt::Peer{boost::asio::ip::make_address("127.0.0.1"), 40000};
  r.headers = {{"host", "127.0.0.1:8080"}};
  return r;
}

TEST(Bootstrap, OnlyAHostNamingLoopbackOpensIt) {
  // A loopback peer can be a browser on the gateway running a page whose name resolves to loopback.
  const std::vector<std::pair<std::string, bool>> cases{
      {"127.0.0.1:8080", true}, {"localhost", true},      {"LocalHost:80", true},   {"[::1]:8080", true},
      {"127.3.2.1", true},      {"evil.example", false},  {"evil.example:8080", false},
      {"10.0.0.5:8080", false}, {"[::1", false},          {"", false},              {"localhost.evil.example", false}};
  for (const auto& [host, loopback] : cases) EXPECT_EQ(mgmt::auth_login::is_loopback_host(&host), loopback) << host;
  EXPECT_FALSE(mgmt::auth_login::is_loopback_host(nullptr));
}

TEST(Bootstrap, FailedArgon2HashCreatesNoAccount) {
  test::TempDir dir;
  auto state = state_with(dir.path(), [](std::string_view) { return std::optional<std::string>(); });
  auto request = bootstrap_request(R"({"username":"admin","password":"12345678"})");
  auto response = run(mgmt::auth_login::bootstrap(state, request));
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, R"({"error":"internal","message":"password hashing failed; account not created"})");
  EXPECT_EQ(state->shared()->config_handle()->config_version(), 1u);
  EXPECT_FALSE(state->shared()->config_snapshot()->mgmt_auth.has_value());
  const auto records = mgmt::journal_for(state)->actions_snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, "failed");
  EXPECT_EQ(records[0].action, "auth.bootstrap");
  EXPECT_EQ(records[0].detail,
            "first-run bootstrap: account=admin peer=127.0.0.1:40000 idempotency_key=none; password hashing failed");
}

TEST(Bootstrap, OnceAnAccountExistsItIsRefusedBeforeAnyPasswordIsHashed) {
  test::TempDir dir;
  auto hashed = std::make_shared<std::atomic<int>>(0);
  auto state = state_with(dir.path(), [hashed](std::string_view password) {
    ++*hashed;
    return mgmt::auth_login::hash_password_argon2id(password);
  });
  auto first = bootstrap_request(R"({"username":"admin","password":"12345678"})");
  ASSERT_EQ(run(mgmt::auth_login::bootstrap(state, first)).status, 200u);
  ASSERT_EQ(hashed->load(), 1);
  // Whatever the body, a closed bootstrap costs no hash; each counts against its address.
  for (const std::string body : {R"({"username":"eve","password":"12345678"})", R"({"username":"eve"})", ""}) {
    auto again = bootstrap_request(body);
    EXPECT_EQ(run(mgmt::auth_login::bootstrap(state, again)).status, 409u) << body;
  }
  EXPECT_EQ(hashed->load(), 1);
  EXPECT_EQ(state->shared()->config_handle()->config_version(), 2u);
}

TEST(Bootstrap, WithoutAStoreTheAccountLivesInMemoryAndLoginsWork) {
  test::TempDir dir;
  auto state = state_with(dir.path(), mgmt::auth_login::hash_password_argon2id);
  auto request = bootstrap_request(R"({"username":" admin ","password":"12345678","displayName":"A"})");
  auto response = run(mgmt::auth_login::bootstrap(state, request));
  ASSERT_EQ(response.status, 200u) << response.body;
  EXPECT_EQ(state->shared()->config_handle()->config_version(), 2u);
  const auto users = state->shared()->config_snapshot()->mgmt_auth->users;
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].display_name, std::optional<std::string>("A"));

  mgmt::Request login;
  login.body = R"({"username":"admin","password":"12345678"})";
  auto ok = run(mgmt::auth_login::login(state, login));
  EXPECT_EQ(ok.status, 200u);
  // The last login is recorded in memory, and is no new configuration version: a version change
  // rebuilds acquisition.
  EXPECT_EQ(state->shared()->config_handle()->config_version(), 2u);
  EXPECT_TRUE(state->shared()->config_snapshot()->mgmt_auth->users[0].last_login_at_ms.has_value());
  login.body = R"({"username":"admin","password":"12345679"})";
  EXPECT_EQ(run(mgmt::auth_login::login(state, login)).body, R"({"error":"unauthorized","message":"invalid credentials"})");
}

TEST(LoginTable, AnAccountWithoutAGenerationGetsOneThatFollowsItsPower) {
  config::GatewayConfig current = with_users({{"a", "viewers", "h1", {}, "active", {}, {}, "g-current"}});
  current.mgmt_auth->roles = {{"viewers", "Viewers", {"device.view"}, false}};
  const auto settled = [&](config::MgmtAuthUser user, std::vector<std::string> permissions) {
    config::GatewayConfig next = current;
    next.mgmt_auth->users = {std::move(user)};
    next.mgmt_auth->roles[0].permissions = std::move(permissions);
    mgmt::auth_login::settle_generations(current, next);
    return next.mgmt_auth->users[0].generation.value_or("none");
  };
  const std::vector<std::string> same{"device.view"};
  // A file of an earlier build that leaves the account as it is keeps its tokens.
  EXPECT_EQ(settled({" a ", "viewers", "h1", {}, {}, {}, {}}, same), "g-current");
  // A generation the write gives stays.
  EXPECT_EQ(settled({"a", "viewers", "h2", {}, {}, {}, {}, "g-given"}, same), "g-given");
  // Any change of power, and an account of another name, gets a new one.
  for (const auto& [user, permissions] : std::vector<std::pair<config::MgmtAuthUser, std::vector<std::string>>>{
           {{"a", "viewers", "h2", {}, {}, {}, {}}, same},
           {{"a", "ops", "h1", {}, {}, {}, {}}, same},
           {{"a", "viewers", "h1", {}, "disabled", {}, {}}, same},
           {{"a", "viewers", "h1", {}, {}, {}, {}}, {"device.view", "audit.view"}},
           {{"b", "viewers", "h1", {}, {}, {}, {}}, same}}) {
    const auto generation = settled(user, permissions);
    EXPECT_EQ(generation.size(), 32u) << user.name << " " << user.role << " " << generation;
  }
}

TEST(Login, APasswordSetWhileALoginVerifiesTheLegacyDigestIsKept) {
  test::TempDir dir;
  std::shared_ptr<mgmt::MgmtState> state;
  const std::string reset = mgmt::auth_login::hash_password_argon2id("new-password-1").value();
  // The administrator's reset lands while the login hashes the old password anew for its upgrade.
  auto racing = [&](std::string_view password) -> std::optional<std::string> {
    auto next = *state->shared()->config_snapshot();
    next.mgmt_auth->users[0].password_hash = reset;
    state->shared()->config_handle()->replace(std::move(next));
    return mgmt::auth_login::hash_password_argon2id(password);
  };
  state = state_with(dir.path(), racing);
  const auto digest = text::hex_encode(mgmt::auth_login::legacy_sha256_digest("old-password-1"));
  state->shared()->config_handle()->replace(with_users({{"old", "ops", digest, {}, {}, {}, {}}}));

  mgmt::Request login;
  login.body = R"({"username":"old","password":"old-password-1"})";
  EXPECT_EQ(run(mgmt::auth_login::login(state, login)).status, 200u);
  EXPECT_EQ(state->shared()->config_snapshot()->mgmt_auth->users[0].password_hash, reset);
  EXPECT_EQ(run(mgmt::auth_login::login(state, login)).status, 401u);
  login.body = R"({"username":"old","password":"new-password-1"})";
  EXPECT_EQ(run(mgmt::auth_login::login(state, login)).status, 200u);
}

TEST(LoginThrottle, AHandfulOfFailuresAMinuteThenOneBurstPerAddress) {
  using namespace std::chrono_literals;
  using Clock = mgmt::LoginThrottle::Clock;
  mgmt::LoginThrottle throttle;
  const auto a = boost::asio::ip::make_address("10.0.0.1");
  const auto b = boost::asio::ip::make_address("10.0.0.2");
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(throttle.admit(a, t0 + i * 1s)) << i;
  // The sixth attempt within the minute waits until the first one has left it.
  EXPECT_EQ(throttle.admit(a, t0 + 10s), std::unexpected(50s));
  EXPECT_EQ(throttle.admit(a, t0 + 59500ms), std::unexpected(1s));
  EXPECT_TRUE(throttle.admit(b, t0 + 10s));
  EXPECT_TRUE(throttle.take_ended(t0 + 59s).empty());

  // Then the address may try again, and its burst is handed out once, with its count.
  EXPECT_TRUE(throttle.admit(a, t0 + 60s));
  const auto ended = throttle.take_ended(t0 + 60s);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].peer, a);
  EXPECT_EQ(ended[0].refused, 2u);
  EXPECT_EQ(ended[0].lasted, 49500ms);
  EXPECT_TRUE(throttle.take_ended(t0 + 61s).empty());

  // At a stop every open burst is taken as it is.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(throttle.admit(b, t0 + 100s));
  EXPECT_EQ(throttle.admit(b, t0 + 110s), std::unexpected(50s));
  const auto open = throttle.take_all();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].peer, b);
  EXPECT_EQ(open[0].refused, 1u);
  EXPECT_TRUE(throttle.take_all().empty());
}

TEST(LoginThrottle, AttemptsCountWhileTheyAreCheckedAndOnlyASuccessGivesOneBack) {
  using namespace std::chrono_literals;
  using Clock = mgmt::LoginThrottle::Clock;
  mgmt::LoginThrottle throttle;
  const auto a = boost::asio::ip::make_address("10.0.0.1");
  const Clock::time_point t0 = Clock::now();
  // A hundred attempts at once, none of them answered yet: five go on to their checks.
  std::vector<mgmt::LoginThrottle::Attempt> let_through;
  for (int i = 0; i < 100; ++i) {
    if (auto attempt = throttle.admit(a, t0)) let_through.push_back(*attempt);
  }
  ASSERT_EQ(let_through.size(), 5u);
  // One of them succeeds: its place is free again, for one attempt.
  throttle.give_back(let_through[2]);
  EXPECT_TRUE(throttle.admit(a, t0 + 1s));
  EXPECT_EQ(throttle.admit(a, t0 + 1s), std::unexpected(59s));
}

TEST(RefusalBursts, TheFirstRefusalOfAMinuteIsRecordedAndTheOthersCountedPerActorAndRoute) {
  using namespace std::chrono_literals;
  mgmt::RefusalBursts bursts({60s, 3});
  const auto t0 = mgmt::RefusalBursts::Clock::now();
  struct Step {
    std::string_view actor;
    std::string_view route;
    std::chrono::milliseconds at;
    bool recorded;
  };
  const Step steps[] = {
      {"op1", "device_update", 0ms, true},   {"op1", "device_update", 1s, false},
      {"op1", "device_update", 59s, false},  {"op1", "device_create", 2s, true},
      {"op2", "device_update", 3s, true},    {"op2", "device_update", 4s, false},
      // Beyond the actors and routes followed, the others count together.
      {"op3", "device_update", 5s, true},    {"op4", "device_update", 6s, false},
      // The minute over: the next refusal is recorded again.
      {"op1", "device_update", 60s, true},   {"op1", "device_update", 61s, false},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(bursts.record_now(step.actor, step.route, t0 + step.at), step.recorded)
        << step.actor << " " << step.route << " " << step.at.count();
  }
  using Row = std::tuple<std::string, std::string_view, std::uint64_t, long>;  // actor, route, counted, seconds
  const auto rows = [](const std::vector<mgmt::RefusalBursts::Burst>& taken) {
    std::vector<Row> out;
    for (const auto& b : taken) {
      out.emplace_back(b.actor, b.route, b.refused, std::chrono::duration_cast<std::chrono::seconds>(b.lasted).count());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // The burst a new minute replaced, and those whose minute is over; a minute without a counted
  // refusal leaves no row.
  EXPECT_EQ(rows(bursts.take_ended(t0 + 65s)), (std::vector<Row>{{"*", "device_update", 1, 1},
                                                                  {"op1", "device_update", 2, 59},
                                                                  {"op2", "device_update", 1, 1}}));
  EXPECT_TRUE(bursts.take_ended(t0 + 65s).empty());
  // At a stop, the bursts still open.
  EXPECT_EQ(rows(bursts.take_all()), (std::vector<Row>{{"op1", "device_update", 1, 1}}));
  EXPECT_TRUE(bursts.take_all().empty());
}

// Callers without an account may be any number of addresses: however many fill the followed
// places, an account's refusals are recorded and counted under its own name.
TEST(RefusalBursts, AnAccountIsCountedUnderItsNamePastTheFollowedCallers) {
  using namespace std::chrono_literals;
  using Standing = mgmt::RefusalBursts::Standing;
  mgmt::RefusalBursts bursts({60s, 3});
  const auto t0 = mgmt::RefusalBursts::Clock::now();
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    EXPECT_TRUE(bursts.record_now(address, "bootstrap", t0, Standing::other));
  }
  EXPECT_TRUE(bursts.record_now("10.0.0.4", "bootstrap", t0 + 1s, Standing::other));
  EXPECT_FALSE(bursts.record_now("10.0.0.5", "bootstrap", t0 + 1s, Standing::other));
  for (const char* account : {"op1", "op2"}) {
    EXPECT_TRUE(bursts.record_now(account, "device_update", t0 + 2s, Standing::account)) << account;
    EXPECT_FALSE(bursts.record_now(account, "device_update", t0 + 3s, Standing::account)) << account;
  }
  std::vector<std::pair<std::string, std::uint64_t>> counted;
  for (const auto& b : bursts.take_all()) counted.emplace_back(b.actor, b.refused);
  std::sort(counted.begin(), counted.end());
  EXPECT_EQ(counted, (std::vector<std::pair<std::string, std::uint64_t>>{{"*", 1}, {"op1", 1}, {"op2", 1}}));
}

// An account's refusals fold only where they are the same: each unlike the ones before is recorded
// with its own detail, and the row of a count names the detail it counted. Past the refusals of
// accounts followed at once, a new one is recorded, each time, rather than folded into another.
TEST(RefusalBursts, AnAccountsRefusalsFoldOnlyWhereTheyAreTheSame) {
  using namespace std::chrono_literals;
  using Standing = mgmt::RefusalBursts::Standing;
  mgmt::RefusalBursts bursts({.window = 60s, .followed = 3, .account_followed = 3});
  const auto t0 = mgmt::RefusalBursts::Clock::now();
  struct Step {
    std::string_view detail;
    std::chrono::milliseconds at;
    bool recorded;
  };
  const Step steps[] = {
      {"backup a changes ops", 0ms, true},   {"backup b changes settings", 100ms, true},
      {"backup a changes ops", 200ms, false}, {"backup a changes ops", 300ms, false},
      {"backup c changes outlets", 400ms, true},
      // Three followed: one more unlike them is recorded each time, the same ones still fold.
      {"backup d changes devices", 500ms, true}, {"backup d changes devices", 600ms, true},
      {"backup b changes settings", 700ms, false},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(bursts.record_now("eng", "settings_rollback", t0 + step.at, Standing::account, step.detail), step.recorded)
        << step.detail << " at " << step.at.count();
  }
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> counted;
  for (const auto& b : bursts.take_all()) counted.emplace_back(b.actor, b.detail, b.refused);
  std::sort(counted.begin(), counted.end());
  EXPECT_EQ(counted, (std::vector<std::tuple<std::string, std::string, std::uint64_t>>{
                         {"eng", "backup a changes ops", 2}, {"eng", "backup b changes settings", 1}}));
  // A caller without an account folds by route, whatever the detail (its source port, say).
  EXPECT_TRUE(bursts.record_now("10.0.0.1", "bootstrap", t0, Standing::other, "peer 10.0.0.1:40001"));
  EXPECT_FALSE(bursts.record_now("10.0.0.1", "bootstrap", t0 + 1s, Standing::other, "peer 10.0.0.1:40002"));
}

struct GateProbe {
  mgmt::AsyncSemaphore gate{2};
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  async::Watch<bool> go{false};
};

boost::asio::awaitable<void> hold_permit(GateProbe& probe) {
  auto permit = co_await probe.gate.acquire();
  const int now = ++probe.running;
  int seen = probe.peak.load();
  while (now > seen && !probe.peak.compare_exchange_weak(seen, now)) {
  }
  auto go = probe.go.subscribe();
  while (!go.borrow()) co_await go.changed();
  --probe.running;
}

TEST(Argon2Gate, NeverRunsMoreThanItsPermits) {
  GateProbe probe;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<async::TaskHandle> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(async::spawn(io.get_executor(), hold_permit(probe)));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (probe.running.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(probe.running.load(), 2);
  EXPECT_EQ(probe.gate.available(), 0u);
  probe.go.send(true);
  while (std::any_of(tasks.begin(), tasks.end(), [](const auto& t) { return !t.is_finished(); }) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  EXPECT_EQ(probe.peak.load(), 2);
  EXPECT_EQ(probe.gate.available(), 2u);
}

// Sized to the cores the process may use (taskset, a container's cpuset), not the machine's: on a
// gateway pinned to two of eight cores, four Argon2 runs and eight io threads would share two.
TEST(Argon2Gate, PermitsAndIoThreadsFollowTheProcessorsThisProcessMayUse) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &original)) cpus.push_back(c);
  }
  // Each row: how many of the allowed processors to keep -> Argon2 permits, io threads.
  struct Row {
    std::size_t keep, permits;
    unsigned io_threads;
  };
  for (const Row& row : {Row{1, 1, 1}, Row{2, 1, 2}, Row{4, 2, 2}}) {
    if (row.keep > cpus.size()) continue;  // this machine has fewer; the smaller rows still ran
    SCOPED_TRACE(row.keep);
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (std::size_t i = 0; i < row.keep; ++i) CPU_SET(cpus[i], &narrowed);
    ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    EXPECT_EQ(mgmt::default_argon2_permits(), row.permits);
    EXPECT_EQ(scheduler::io_thread_count(), row.io_threads);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
}

}  // namespace
}  // namespace brenvo
