// Route matching, the 404/405 answers, CORS, the event feed and the operations journal.
#include <gtest/gtest.h>

#include <thread>

#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/common/async/timeout.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/mgmt/core/auth_jwt.hpp"
#include "daemon/mgmt/core/journal.hpp"
#include "daemon/mgmt/core/router.hpp"
#include "daemon/mgmt/routes.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/core/streams.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/mgmt/support.hpp"

namespace brenvo {
namespace {

using mgmt::Method;
using MatchKind = mgmt::Router::Match::Kind;

using test::run;

// Builds a handler whose reply body is the given name followed by "|key=value" for every path
// parameter, in the order `params` holds them. A test can then tell from the body alone which
// route was picked and what it captured: `get_device` reached with id plc-1 answers
// "get_device|id=plc-1".
mgmt::Handler named(std::string name) {
  // The coroutine reads `name` from the lambda object and the request through a reference; neither
  // lives in its own frame. Handler and request must therefore both outlast the awaited call,
  // which is why the tests hold the router and the request in local variables while `run` drives
  // it.
  return [name](mgmt::Request& r) -> boost::asio::awaitable<mgmt::Response> {
    mgmt::Response res;
    res.body = name;
    for (const auto& [k, v] : r.params) res.body += "|" + k + "=" + v;
    co_return res;
  };
}

// A slice of the API's table with the shapes that matter for matching.
mgmt::Router sample_router() {
  mgmt::Router r;
  r.add(Method::Get, "/api/devices", named("list_devices"));
  r.add(Method::Post, "/api/devices", named("create_device"));
  r.add(Method::Get, "/api/devices/:id", named("get_device"));
  r.add(Method::Put, "/api/devices/:id", named("update_device"));
  r.add(Method::Delete, "/api/devices/:id", named("delete_device"));
  r.add(Method::Put, "/api/points/:device_id/:point_id", named("update_point"));
  r.add(Method::Delete, "/api/points/:device_id/:point_id", named("delete_point"));
  // A literal segment that competes with `:id` above it. The literal wins even though it was added
  // later and only for POST, so GET /api/devices/test is answered with "POST" allowed and does not
  // fall back to `get_device`. Only the whole segment counts: "tester" is still an id.
  r.add(Method::Post, "/api/devices/test", named("test_device"));
  r.add(Method::Get, "/api/alerts/rules", named("list_alarm_rules"));
  r.add(Method::Put, "/api/alerts/rules/:id", named("update_alarm_rule"));
  r.add(Method::Delete, "/api/alerts/rules/:id", named("delete_alarm_rule"));
  // Overlaps with /api/alerts/rules/:id on the path /api/alerts/rules/ack. The literal "rules" is
  // preferred at the earlier segment and the choice is not taken back when the method does not
  // fit, so a POST there gets 405 with PUT,DELETE and never reaches `ack`.
  r.add(Method::Post, "/api/alerts/:id/ack", named("ack"));
  r.add(Method::Get, "/api/service/autostart", named("get_autostart"));
  r.add(Method::Put, "/api/service/autostart", named("put_autostart"));
  r.add(Method::Get, "/healthz", named("health"));
  r.add(Method::Get, "/", named("index"));
  // The tail parameter takes the rest of the path with its slashes, so "js/app.js" arrives as one
  // value. It needs something to take: /assets/ alone matches nothing.
  r.add(Method::Get, "/assets/*path", named("asset"));
  return r;
}

// Checks `match` by itself, without the replies `handle` makes of it. How `detail` is read depends
// on the kind of the row; for NotFound it is not looked at.
TEST(Router, MatchingTable) {
  const auto router = sample_router();
  struct Case {
    Method method;
    std::string path;
    MatchKind kind;
    std::string detail;  // handler name with params for Found, Allow for NotAllowed
  };
  // HEAD is never registered, yet it finds the GET handler and is listed after GET in the allowed
  // methods. Paths compare case-sensitively and a trailing slash makes a different path.
  // Parameters are decoded after matching: %E4%B8%AD becomes 中, while %ZZ (not hexadecimal) and
  // %FF (not UTF-8) give BadParam with the name of the parameter.
  const std::vector<Case> cases = {
      {Method::Get, "/api/devices", MatchKind::Found, "list_devices"},
      {Method::Get, "/api/devices/plc-1", MatchKind::Found, "get_device|id=plc-1"},
      {Method::Get, "/api/devices/tester", MatchKind::Found, "get_device|id=tester"},
      {Method::Get, "/api/devices/a%20b%E4%B8%AD", MatchKind::Found, "get_device|id=a b中"},
      {Method::Get, "/api/devices/test", MatchKind::NotAllowed, "POST"},
      {Method::Post, "/api/alerts/rules/ack", MatchKind::NotAllowed, "PUT,DELETE"},
      {Method::Post, "/api/alerts/x/ack", MatchKind::Found, "ack|id=x"},
      {Method::Get, "/api/devices/", MatchKind::NotFound, ""},
      {Method::Get, "/API/devices", MatchKind::NotFound, ""},
      {Method::Patch, "/api/devices/x", MatchKind::NotAllowed, "GET,HEAD,PUT,DELETE"},
      {Method::Head, "/healthz", MatchKind::Found, "health"},
      {Method::Delete, "/api/points/dev", MatchKind::NotFound, ""},
      {Method::Get, "/api/points/dev/p1", MatchKind::NotAllowed, "PUT,DELETE"},
      {Method::Put, "/api/points/dev/p1", MatchKind::Found, "update_point|device_id=dev|point_id=p1"},
      {Method::Put, "/api/service/autostart", MatchKind::Found, "put_autostart"},
      {Method::Post, "/api/service/autostart", MatchKind::NotAllowed, "GET,HEAD,PUT"},
      {Method::Get, "/assets/js/app.js", MatchKind::Found, "asset|path=js/app.js"},
      {Method::Get, "/assets/", MatchKind::NotFound, ""},
      {Method::Get, "/", MatchKind::Found, "index"},
      {Method::Get, "/api/devices/%ZZ", MatchKind::BadParam, "id"},
      {Method::Get, "/api/devices/%FF", MatchKind::BadParam, "id"},
      {Method::Get, "/nope", MatchKind::NotFound, ""},
  };
  for (const auto& c : cases) {
    auto m = router.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.path;
    if (c.kind == MatchKind::NotAllowed) {
      EXPECT_EQ(m.allow, c.detail) << c.path;
    }
    if (c.kind == MatchKind::BadParam) {
      EXPECT_EQ(m.bad_param, c.detail) << c.path;
    }
    if (c.kind == MatchKind::Found) {
      // Only the parameters are filled in, since the handlers made by `named` read nothing else of
      // the request.
      mgmt::Request req;
      req.params = m.params;
      EXPECT_EQ(run((*m.handler)(req)).body, c.detail) << c.path;
    }
  }
}

TEST(Router, ConstructionFaultsThrow) {
  mgmt::Router r;
  r.add(Method::Get, "/a/:id", named("x"));
  // The same method and pattern twice is refused when the table is built, so a later route cannot
  // quietly replace an earlier one.
  EXPECT_THROW(r.add(Method::Get, "/a/:id", named("y")), std::logic_error);
  // One position in the path has one parameter name, whatever the method: with `:id` already
  // there, `:other` is refused even for PUT.
  EXPECT_THROW(r.add(Method::Put, "/a/:other", named("y")), std::logic_error);
  // A tail parameter takes everything that is left, so no segment may follow it.
  EXPECT_THROW(r.add(Method::Get, "/b/*rest/c", named("y")), std::logic_error);
  // A pattern has to begin with a slash.
  EXPECT_THROW(r.add(Method::Get, "nope", named("y")), std::logic_error);
}

// The target holds path and query in one string, as `handle` expects it; splitting them is part of
// what is tested. Header names are given in lower case throughout these tests.
mgmt::Request request(Method method, std::string target, mgmt::Headers headers = {}) {
  mgmt::Request r;
  r.method = method;
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

TEST(Router, HandleAnswersWithoutBodyAndRefusesBadQueries) {
  const auto router = sample_router();
  auto missing = request(Method::Get, "/nope");
  auto r404 = run(router.handle(missing));
  // An unknown path gets a bare status: no body and therefore no content type either.
  EXPECT_EQ(r404.status, 404u);
  EXPECT_TRUE(r404.body.empty());
  EXPECT_EQ(r404.header("content-type"), nullptr);
  auto wrong = request(Method::Delete, "/api/devices");
  auto r405 = run(router.handle(wrong));
  EXPECT_EQ(r405.status, 405u);
  // `header` gives a null pointer for a header that is not there, so the assertion has to stop the
  // test before the next line dereferences it.
  ASSERT_NE(r405.header("allow"), nullptr);
  EXPECT_EQ(*r405.header("allow"), "GET,HEAD,POST");
  // The query takes no part in matching. An escaped value and a key without "=" are both well
  // formed, so the request reaches its handler.
  auto good_query = request(Method::Get, "/api/devices?token=a%20b&x");
  EXPECT_EQ(run(router.handle(good_query)).body, "list_devices");
}

// A path or query that does not decode to text is refused before the handler, in plain text.
TEST(Router, UndecodableTargetsAreRefusedInPlainText) {
  const auto router = sample_router();
  // The ways to be undecodable differ: %ZZ, "%E" at the end and a lone "%" are not complete
  // escapes; %FF and %FE never occur in UTF-8; %C0%AF is an overlong form of "/"; %E4 opens a
  // three-byte character that never comes. In the path the message names the parameter that
  // failed, in the query it speaks of the whole string.
  const struct {
    Method method;
    const char* target;
    const char* body;
  } cases[] = {
      {Method::Get, "/api/devices/%FF", "Invalid URL: path parameter `id` is not valid percent-encoded UTF-8"},
      {Method::Get, "/api/devices/%ZZ", "Invalid URL: path parameter `id` is not valid percent-encoded UTF-8"},
      {Method::Get, "/api/devices/ab%E", "Invalid URL: path parameter `id` is not valid percent-encoded UTF-8"},
      // A lone lead byte of a two-byte sequence; a head request refuses like its get.
      {Method::Head, "/api/devices/%C3", "Invalid URL: path parameter `id` is not valid percent-encoded UTF-8"},
      {Method::Delete, "/api/points/d1/%C0%AF",
       "Invalid URL: path parameter `point_id` is not valid percent-encoded UTF-8"},
      {Method::Get, "/assets/js/%FE.js", "Invalid URL: path parameter `path` is not valid percent-encoded UTF-8"},
      {Method::Get, "/api/devices?x=%E4", "Failed to deserialize query string: not valid percent-encoded UTF-8"},
      {Method::Get, "/api/devices/d1?x=%", "Failed to deserialize query string: not valid percent-encoded UTF-8"},
  };
  for (const auto& c : cases) {
    auto req = request(c.method, c.target);
    const auto r = run(router.handle(req));
    EXPECT_EQ(r.status, 400u) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    ASSERT_NE(r.header("content-type"), nullptr) << c.target;
    EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8") << c.target;
  }
  // Well-formed escapes, multi-byte text among them, reach the handler decoded.
  auto fine = request(Method::Get, "/api/devices/%E6%B5%8B%20%41");
  // %E6%B5%8B are the three bytes of 测, %20 is the space and %41 is "A".
  EXPECT_EQ(run(router.handle(fine)).body, "get_device|id=测 A");
}

TEST(Cors, Origins) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost", true},        {"http://localhost:5173", true},
      {"http://127.0.0.1:8080", true},   {"http://[::1]", true},
      {"http://[::1]:3000", true},       {"http://localhost:", true},
      {"https://localhost", false},      {"http://LOCALHOST", false},
      {"http://localhost.evil.com", false}, {"http://127.0.0.1.nip.io", false},
      {"http://brenvo-console.local", true}, {"https://brenvo-console.local", true},
      {"http://brenvo-console.local:80", false}, {"null", false},
      {"", false},
  };
  for (const auto& [origin, allowed] : cases) EXPECT_EQ(mgmt::is_allowed_origin(origin), allowed) << origin;
}

TEST(Cors, PreflightAndSimpleRequests) {
  const auto router = sample_router();
  // No route exists for this path. The 204 shows that a preflight is answered before any matching
  // takes place.
  auto preflight = request(Method::Options, "/whatever",
                           {{"origin", "http://localhost:5173"}, {"access-control-request-method", "PUT"}});
  auto r = run(router.handle(preflight));
  EXPECT_EQ(r.status, 204u);
  // The origin is echoed rather than answered with "*". The reply thus differs by origin, and
  // `vary` keeps a cache from handing it to a page of another one.
  EXPECT_EQ(*r.header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(*r.header("vary"), "Origin");
  EXPECT_EQ(*r.header("access-control-allow-methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(*r.header("access-control-allow-headers"), "Authorization, Content-Type");
  EXPECT_EQ(*r.header("access-control-max-age"), "600");

  // A foreign origin gets the same 204 but no headers at all; it is the absence of the allow
  // headers that makes the browser refuse the real request.
  auto foreign = request(Method::Options, "/api/devices", {{"origin", "https://localhost"}});
  auto f = run(router.handle(foreign));
  EXPECT_EQ(f.status, 204u);
  EXPECT_TRUE(f.headers.empty());

  // Error replies carry the allowed origin too, otherwise a page could not read the status. The
  // list of methods belongs to the preflight alone.
  auto simple = request(Method::Get, "/nope", {{"origin", "http://127.0.0.1:9"}});
  auto s = run(router.handle(simple));
  EXPECT_EQ(s.status, 404u);
  EXPECT_EQ(*s.header("access-control-allow-origin"), "http://127.0.0.1:9");
  EXPECT_EQ(s.header("access-control-allow-methods"), nullptr);

  // A control byte after an otherwise good host makes the origin fail, so the byte is never copied
  // into a reply header.
  auto binary = request(Method::Get, "/nope", {{"origin", "http://localhost\x01"}});
  EXPECT_EQ(run(router.handle(binary)).header("access-control-allow-origin"), nullptr);
}

// The value comes back raw, with %20 and "+" left as they were sent. A bare `token` without "=" is
// passed over in favour of a later one with a value. An empty value is still a value, distinct
// from no token, and the key is case-sensitive.
TEST(Cors, QueryToken) {
  EXPECT_EQ(mgmt::query_token("/api/stream?a=1&token&token=x%20y+z"), "x%20y+z");
  EXPECT_EQ(mgmt::query_token("/api/stream?token="), "");
  EXPECT_EQ(mgmt::query_token("/api/stream?Token=x"), std::nullopt);
  EXPECT_EQ(mgmt::query_token("/api/stream"), std::nullopt);
}

// Gives a state over an empty configuration that keeps its data in `dir`. The tests declare their
// TempDir before the state, so it is destroyed after it and the directory object outlives its
// user.
std::shared_ptr<mgmt::MgmtState> test_state(const std::filesystem::path& dir) {
  auto shared = bootstrap::DaemonShared::create();
  mgmt::MgmtOptions options;
  options.data_dir = dir;
  options.argon2_permits = 1;
  auto state = mgmt::MgmtState::create(shared, config::GatewayConfig{}, std::move(options));
  EXPECT_TRUE(state);
  return *state;
}

TEST(EventFeed, BacklogKeepsTheNewest256AndResumesByNumber) {
  test::TempDir dir;
  auto state = test_state(dir.path());
  // `publish_event` returns the number it gave the event. Counting starts at 1, so nothing may
  // have been published while the state was made.
  for (std::uint64_t i = 1; i <= 300; ++i) ASSERT_EQ(state->publish_event(mgmt::ConfigReloaded{i}), i);
  const auto all = state->events_since(0);
  ASSERT_EQ(all.size(), 256u);
  // 300 events less the 256 kept leaves 44 dropped, so the oldest one still there is number 45.
  EXPECT_EQ(all.front().second, 45u);
  EXPECT_EQ(all.back().second, 300u);
  EXPECT_TRUE(state->events_since(300).empty());
  // The number passed is the last one already seen and is itself left out: 298 gives 299 and 300.
  EXPECT_EQ(state->events_since(298).size(), 2u);
}

TEST(EventFeed, WritersAtOnceLeaveBacklogAndFeedInSeqOrder) {
  // A subscriber resumes from the backlog and then drops what the feed brings at or below the
  // last seq it sent: an event numbered before another but queued after it would be lost to it.
  test::TempDir dir;
  auto state = test_state(dir.path());
  // Subscribed before the first writer starts, so the feed covers every number handed out below.
  auto receiver = state->subscribe();
  std::vector<std::thread> writers;
  // Four writers send 60 device events each, and the first also publishes the current state at i =
  // 0, 20 and 40, two events a time: 240 + 6 = 246. The total has to stay within the 256 the
  // backlog keeps, or the check that counts from 1 would fail for a good backlog.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // Mixes the two ways to publish, since both draw their numbers from the same count and
        // must not overtake each other.
        if (t == 0 && i % 20 == 0) state->publish_current_state();
        state->publish_event(mgmt::DeviceChanged{fmt::format("d{}", t)});
      }
    });
  }
  for (auto& w : writers) w.join();
  std::uint64_t last = 0;
  for (const auto& [event, seq] : state->events_since(0)) {
    // Demands numbers without gap or repeat, which is stricter than mere order.
    EXPECT_EQ(seq, last + 1);
    last = seq;
  }
  EXPECT_EQ(last, state->last_event_seq());
  std::uint64_t fed = 0;
  while (auto got = receiver.try_recv()) {
    // The feed keeps the newest few; a lagging receiver is told so and goes on with them.
    if (const auto* event = std::get_if<mgmt::SequencedEvent>(&*got)) {
      // Only growth is asked here, not succession: a receiver that fell behind skips numbers. The
      // notice that it lagged is the other thing `try_recv` can yield, and the loop passes over
      // it.
      EXPECT_GT(event->second, fed);
      fed = event->second;
    }
  }
  // Whatever was skipped, the newest event must have come through the feed.
  EXPECT_EQ(fed, last);
}

TEST(EventFeed, JsonFormsAndCurrentState) {
  // A frame is an event line, one data line and an empty line that ends it. Sequence and version
  // are written as strings, which keeps 64-bit numbers exact for readers that hold numbers as
  // doubles.
  EXPECT_EQ(mgmt::sse_event(mgmt::ConfigReloaded{7}, 12),
            "event: config_reloaded\ndata: {\"seq\":\"12\",\"type\":\"config_reloaded\",\"version\":\"7\"}\n\n");
  EXPECT_EQ(mgmt::event_json_with_seq(mgmt::LifecycleChanged{bootstrap::LifecycleState::running}, 1),
            R"({"seq":"1","state":"running","type":"lifecycle_changed"})");
  // The quote and the newline must come out escaped; a raw newline would break the single data
  // line of a frame.
  EXPECT_EQ(mgmt::event_json(mgmt::DeviceChanged{"a\"b\n"}), R"({"device_id":"a\"b\n","type":"device_changed"})");

  test::TempDir dir;
  auto state = test_state(dir.path());
  // Setting the lifecycle publishes nothing by itself: the first number below is still 1.
  state->shared()->set_lifecycle(bootstrap::LifecycleState::running);
  auto receiver = state->subscribe();
  // Publishes lifecycle and configuration version, in that order, and returns the same pairs that
  // subscribers receive.
  const auto pairs = state->publish_current_state();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (mgmt::SequencedEvent{mgmt::LifecycleChanged{bootstrap::LifecycleState::running}, 1}));
  EXPECT_EQ(pairs[1], (mgmt::SequencedEvent{mgmt::ConfigReloaded{1}, 2}));
  auto first = receiver.try_recv();
  ASSERT_TRUE(first && std::holds_alternative<mgmt::SequencedEvent>(*first));
  EXPECT_EQ(std::get<mgmt::SequencedEvent>(*first).second, 1u);
}

// What a subscriber replays never ends in a lifecycle state the daemon has left: the state kept
// while it started, say, once it runs.
TEST(EventFeed, AReplayEndsInThePresentLifecycleState) {
  using bootstrap::LifecycleState;
  using mgmt::LifecycleChanged;
  test::TempDir dir;
  auto state = test_state(dir.path());
  const auto seqs = [](const std::vector<mgmt::SequencedEvent>& events) {
    std::vector<std::uint64_t> out;
    for (const auto& e : events) out.push_back(e.second);
    return out;
  };
  // Nothing kept: a fresh subscriber gets the present state and version, kept; one resuming none.
  state->shared()->set_lifecycle(LifecycleState::starting);
  // Resuming over an empty backlog yields nothing and also keeps nothing, which is why the fresh
  // replay after it still starts at 1.
  EXPECT_TRUE(state->replay_since(5).empty());
  const auto fresh = state->replay_since(0);
  ASSERT_EQ(seqs(fresh), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(fresh[0].first, mgmt::MgmtEvent(LifecycleChanged{LifecycleState::starting}));
  state->publish_event(mgmt::DeviceChanged{"plc"});

  // The daemon runs: the next replay, from anywhere, ends in a new kept "running"; later ones
  // keep no more.
  state->shared()->set_lifecycle(LifecycleState::running);
  // Subscribed after events 1 to 3 and before the replay, so the first thing it can receive is the
  // event the replay itself adds.
  auto receiver = state->subscribe();
  const auto late = state->replay_since(0);
  ASSERT_EQ(seqs(late), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(late.back().first, mgmt::MgmtEvent(LifecycleChanged{LifecycleState::running}));
  const auto told = receiver.try_recv();
  ASSERT_TRUE(told && std::holds_alternative<mgmt::SequencedEvent>(*told));
  EXPECT_EQ(std::get<mgmt::SequencedEvent>(*told).second, 4u);
  // The backlog already ends in the present state, so replays from here on add nothing and the
  // last number stays 4.
  EXPECT_EQ(seqs(state->replay_since(3)), (std::vector<std::uint64_t>{4}));
  EXPECT_TRUE(state->replay_since(4).empty());
  EXPECT_EQ(state->last_event_seq(), 4u);
}

// A stream the server cancels (it is closing) must not leave its producer task behind: the daemon
// stops its runtime right after, and a producer still parked then is never freed.
TEST(EventFeed, ACancelledStreamHasEndedItsProducerWhenItReturns) {
  test::TempDir dir;
  auto state = test_state(dir.path());
  state->shared()->set_lifecycle(bootstrap::LifecycleState::running);
  // Owners of the state before any stream exists. A producer left behind would hold one more, so
  // the count has to come back to this.
  const auto alone = state.use_count();

  struct Sink : mgmt::StreamSink {
    std::vector<std::string> frames;
    boost::asio::awaitable<bool> write(std::string frame) override {
      frames.push_back(std::move(frame));
      co_return true;
    }
  } sink;
  auto check = [&]() -> boost::asio::awaitable<long> {
    mgmt::Request request;
    request.target = "/api/events";
    auto response = co_await mgmt::events_sse(state, request);
    // Looks every 10 ms, for about 5 seconds at most, until the two frames of the current state
    // have arrived. Should they not come, it ends all the same and the frame count at the end
    // fails.
    auto frames_seen = [&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < 500 && sink.frames.size() < 2; ++i) co_await async::sleep_for(std::chrono::milliseconds(10));
    };
    // The stream would go on for as long as it is read; when `frames_seen` finishes first, the
    // stream is the one cancelled.
    co_await async::first_of(response.stream(sink), frames_seen());
    // The stream function may hold the state itself, so it is dropped before counting.
    response.stream = nullptr;
    // Counted inside the coroutine, while its io_context still exists. Once `run` returns, the
    // context is destroyed along with any task parked in it, and a producer left behind would no
    // longer show.
    co_return state.use_count();
  };
  EXPECT_EQ(test::run<long>(check()), alone);
  EXPECT_EQ(sink.frames.size(), 2u);
}

// A stream opened with a token ends once the token no longer works by the server's own clock, the
// one its requests are checked against, whatever the wall clock says: here the server's clock runs
// a day behind it.
TEST(EventFeed, AStreamEndsWhenTheServersClockPassesItsTokensExpiry) {
  test::TempDir dir;
  // 86,400 seconds in nanoseconds, one day. It is a manual clock, so it stands still until the
  // test advances it.
  auto server_clock = std::make_shared<clock::ManualClock>(clock::wall_ns() - 86'400'000'000'000);
  mgmt::MgmtOptions options;
  // The token below names the development administrator, which exists only when the environment
  // enables it.
  options.env = test::dev_admin_env();
  options.data_dir = dir.path();
  options.argon2_permits = 1;
  options.clock = server_clock;
  auto state = *mgmt::MgmtState::create(bootstrap::DaemonShared::create(), config::GatewayConfig{}, std::move(options));
  // Past its expiry, and taken one second more within the clock leeway.
  const std::int64_t now = server_clock->now_secs();
  const auto leeway = static_cast<std::int64_t>(state->clock_leeway_secs());
  // A token is taken until its expiry plus the leeway. With a leeway of 60 seconds, say, the
  // expiry is now - 59 and the token works until now + 1: enough to open the stream, and gone once
  // the clock moves two seconds.
  const std::string token = *mgmt::auth_jwt::encode(
      {test::kDevAdmin, "system", "j", now + 1 - leeway, now - 100, std::nullopt, mgmt::auth_jwt::all_permissions()},
      state->jwt_key());

  struct Sink : mgmt::StreamSink {
    boost::asio::awaitable<bool> write(std::string) override { co_return true; }
  } sink;
  // Set only if the stream is still running when the clock is about to move. A stream that ended
  // by itself earlier would win the race too, and this flag tells the two apart.
  bool open_before = false;
  auto check = [&]() -> boost::asio::awaitable<std::size_t> {
    mgmt::Request request;
    request.target = "/api/stream";
    request.headers = {{"authorization", "Bearer " + token}};
    auto response = co_await mgmt::live_stream_sse(state, request);
    // Neither of the two indexes the race below can give, so a refusal cannot pass for an ended
    // stream.
    if (!response.stream) co_return 99;  // refused
    auto server_clock_moves = [&]() -> boost::asio::awaitable<void> {
      // Longer than the stream waits between two looks at its token.
      co_await async::sleep_for(std::chrono::milliseconds(2500));
      open_before = true;
      server_clock->advance(std::chrono::seconds(2));
      // Leaves the stream time to notice. If it does not, this side finishes first, the race
      // yields 1 and the test fails instead of hanging.
      co_await async::sleep_for(std::chrono::seconds(30));
    };
    const std::size_t first = co_await async::first_of(response.stream(sink), server_clock_moves());
    response.stream = nullptr;
    co_return first;
  };
  EXPECT_EQ(test::run<std::size_t>(check()), 0u);
  EXPECT_TRUE(open_before);
}

TEST(EventFeed, BuilderStepsApplyOnlyBeforeSharing) {
  test::TempDir dir;
  auto state = mgmt::with_config_path(test_state(dir.path()), "a.toml");
  EXPECT_EQ(state->config_path(), std::filesystem::path("a.toml"));
  // The second owner is what turns the next step into one without effect: the path is set only
  // while the state has a single owner, so this copy must stay alive across the call.
  auto clone = state;
  auto again = mgmt::with_config_path(std::move(state), "b.toml");
  EXPECT_EQ(again->config_path(), std::filesystem::path("a.toml"));
}

TEST(Journal, KeepsTheNewest1024AndIsOnePerState) {
  test::TempDir dir;
  auto state = test_state(dir.path());
  auto journal = mgmt::journal_for(state);
  // One record more than is kept, so number 1 falls out and 2 to 1025 remain.
  for (int i = 0; i < 1025; ++i) journal->append("u", mgmt::OpsAction::auth_bootstrap, true, "accepted", "d");
  // Asks for the journal again instead of using the pointer at hand; the records show that both
  // are the same journal.
  const auto records = mgmt::journal_for(state)->actions_snapshot();
  ASSERT_EQ(records.size(), 1024u);
  EXPECT_EQ(records.front().seq, 2u);
  EXPECT_EQ(records.back().seq, 1025u);
  EXPECT_EQ(records.back().action, "auth.bootstrap");
  EXPECT_TRUE(journal->events_snapshot().empty());
  // Another state gets its own journal even over the same data directory.
  auto other = test_state(dir.path());
  EXPECT_NE(mgmt::journal_for(other), journal);
}

// The README is the operator's manual: its route reference names every route the server answers,
// and no route it does not. Found beside the checkout this executable was built in.
std::filesystem::path readme_path() {
  // The override is returned as it is, without looking whether the file exists. A wrong path reads
  // as empty text and is reported by the search for the heading.
  if (const char* set = std::getenv("BRENVO_README")) return set;
  // Starts from the running executable, not the working directory, and climbs one parent at a
  // time. At the root no relative part is left, which ends the loop.
  for (auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path(); dir.has_relative_path();
       dir = dir.parent_path()) {
    // Both must be there, so a README in some directory on the way up is not mistaken for the one
    // of the checkout.
    if (std::filesystem::exists(dir / "README.md") && std::filesystem::exists(dir / "daemon" / "mgmt")) {
      return dir / "README.md";
    }
  }
  return {};
}

TEST(RouteTable, TheReadmeNamesEveryRouteAndNoOther) {
  const auto path = readme_path();
  ASSERT_FALSE(path.empty()) << "README.md of the checkout not found (set BRENVO_README)";
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  const std::string readme = text.str();
  const auto start = readme.find("\n## Management API routes\n");
  ASSERT_NE(start, std::string::npos) << "no route reference in " << path;
  // Searches from one past the start, because the heading just found begins with the same
  // characters. A "###" heading does not match, so subsections stay in; with no further heading
  // the section runs to the end of the text.
  const auto end = readme.find("\n## ", start + 1);
  const std::string section = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::set<std::string> documented;
  // Takes only table cells of the exact form "| `GET /path` |". A route mentioned in running text,
  // or a cell with other spacing, does not count as documented.
  const std::regex route_cell("\\| `(GET|POST|PUT|PATCH|DELETE) (/[^`]*)` \\|");
  for (auto it = std::sregex_iterator(section.begin(), section.end(), route_cell); it != std::sregex_iterator(); ++it) {
    documented.insert((*it)[1].str() + " " + (*it)[2].str());
  }

  test::TempDir dir;
  const auto router = mgmt::build_router(test_state(dir.path()));
  std::set<std::string> served;
  for (const auto& [method, pattern] : router.routes()) {
    served.insert(fmt::format("{} {}", mgmt::method_text(method), pattern));
  }
  // Two passes, one for each direction, so a failure names every route that differs instead of
  // only saying that the sets are unequal.
  for (const auto& route : served) EXPECT_TRUE(documented.contains(route)) << "not in the README: " << route;
  for (const auto& route : documented) EXPECT_TRUE(served.contains(route)) << "in the README, not served: " << route;
}

}  // namespace
}  // namespace brenvo
