// The OPC UA driver against node-opcua's server: reads of every mapped type, refusals, writes read
// back, chunked messages, channel renewal, reconnect with back-off, release and user-name login.
#include "daemon/driver/opcua/driver.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "daemon/common/async/timeout.hpp"
#include "daemon/driver/opcua/address.hpp"
#include "tests/unit/driver_opcua/support.hpp"

namespace brenvo::driver::opcua {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::hex;
using test::run;
using test::to_hex;

ReconnectBackoff fast_backoff() { return {.initial = 50ms, .maximum = 1000ms, .current = 50ms, .factor = 2}; }

std::string url_of(std::uint16_t port) { return fmt::format("opc.tcp://127.0.0.1:{}", port); }

OpcUaDriverConfig config_for(std::uint16_t port) {
  OpcUaDriverConfig c;
  c.endpoint = url_of(port);
  c.request_timeout = 3000ms;
  return c;
}

ReadPoint node(std::uint32_t id) { return ReadPoint{*parse_node_address(fmt::format("ns=1;i={}", id)), 1}; }

std::string show(const Result<std::vector<ReadResult>>& r) {
  if (!r) return r.error().to_string();
  std::string out;
  for (const ReadResult& item : r.value()) {
    out += (out.empty() ? "" : " | ") +
           (item.refusal ? "refused: " + *item.refusal : (item.uncertain ? "uncertain " : "") + to_hex(item.data));
  }
  return out;
}
std::string show(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }

class OpcUaServer : public ::testing::Test {
protected:
  // Knobs every test here copes with: 8 KiB transport buffers (larger messages travel in chunks),
  // endpoints advertised under a host name that does not resolve, a user-name login, 10 sessions.
  static void SetUpTestSuite() {
    server_ = test::start_opcua_server({"--small-buffer", "--hostname", "plant-host.invalid", "--user",
                                        "alice:s3cret", "--max-sessions", "10"})
                  .release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Released drivers close their sessions on tasks of their own: let those finish before the
  // io_context goes.
  void TearDown() override {
    ctx_.restart();
    ctx_.run_for(10s);
  }
  static test::PeerProcess* server_;
  asio::io_context ctx_;
};
test::PeerProcess* OpcUaServer::server_ = nullptr;

TEST_F(OpcUaServer, ReadsEveryMappedTypeAsBigEndianBytes) {
  OpcUaDriver driver(config_for(server_->port()), fast_backoff());
  struct Case {
    std::uint32_t id;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {1001, "01"},
      {1002, "FB"},
      {1003, "C8"},
      {1004, "FF FE"},
      {1005, "00 07"},
      {1006, "FF FE 79 60"},
      {1007, "EE 6B 28 00"},
      {1008, "FF FF FF FF FF FF FF FE"},
      {1009, "01 02 03 04 05 06 07 08"},
      {1010, "3F C0 00 00"},
      {1011, "3F F0 00 00 00 00 00 00"},
  };
  std::vector<ReadPoint> points;
  for (const Case& c : cases) points.push_back(node(c.id));
  auto results = run(ctx_, driver.read(points));
  ASSERT_TRUE(results) << results.error().to_string();
  ASSERT_EQ(results->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(to_hex((*results)[i].data), cases[i].bytes) << "node " << cases[i].id;
    EXPECT_EQ((*results)[i].address, points[i].address);
  }
  EXPECT_TRUE(driver.is_connected());
}

// Each node's status and value are its own point's: a value outside the byte mapping or a Bad
// status is that point's refusal, an Uncertain value is read as uncertain, and the nodes beside
// them are read in the same request.
TEST_F(OpcUaServer, RefusesValuesOutsideTheByteMappingAndNotGoodStatuses) {
  OpcUaDriver driver(config_for(server_->port()), fast_backoff());
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {1020, "01 | refused: opc ua node ns=1;i=1020 value type String(\"hello\") not supported for byte mapping"},
      {1021, "01 | uncertain 40 04 00 00 00 00 00 00"},
      {1022, "01 | refused: opc ua node ns=1;i=1022 value type Array[Int32](1, 2, 3) not supported for byte mapping"},
      {4242, "01 | refused: opc ua read node ns=1;i=4242 failed: BadNodeIdUnknown"},
  };
  for (const auto& [id, expected] : cases) {
    EXPECT_EQ(show(run(ctx_, driver.read({node(1001), node(id)}))), expected) << id;
  }
  // A refusal is the server's answer, not a lost session: the session stays.
  EXPECT_TRUE(driver.is_connected());
}

TEST_F(OpcUaServer, WritesAreReadBackAndMismatchesWriteNothing) {
  OpcUaDriver driver(config_for(server_->port()), fast_backoff());
  auto w = [](std::uint32_t id, std::string bytes) { return WritePoint{node(id).address, hex(bytes)}; };
  EXPECT_EQ(show(run(ctx_, driver.write({w(1005, "01 2C"), w(1010, "C0 20 00 00"), w(1001, "00")}))), "ok");
  EXPECT_EQ(show(run(ctx_, driver.read({node(1005), node(1010), node(1001)}))), "01 2C | C0 20 00 00 | 00");

  struct Refusal {
    std::vector<WritePoint> points;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {{w(1005, "00 01 02 03")},
       "ConfigError: opc ua write: 4 bytes do not match node type UInt16 of ns=1;i=1005; the write was not sent"},
      {{w(1001, "02")},
       "ConfigError: opc ua write: 1 bytes do not match node type Boolean of ns=1;i=1001; the write was not sent"},
      // The first point passes its checks; the second fails them, so neither is written.
      {{w(1005, "00 09"), w(1020, "00 01")},
       "ConfigError: opc ua write: 2 bytes do not match node type String of ns=1;i=1020; the write was not sent"},
      {{w(1022, "00 00 00 09")},
       "ConfigError: opc ua write: node ns=1;i=1022 holds an array; array writes are not supported"},
      {{w(1021, "00 00 00 00 00 00 00 00")},
       "ProtocolError: opc ua write: read current value of ns=1;i=1021 failed: UncertainInitialValue"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(show(run(ctx_, driver.write(r.points))), r.error);
  EXPECT_EQ(show(run(ctx_, driver.read({node(1005), node(1022)}))),
            "01 2C | refused: opc ua node ns=1;i=1022 value type Array[Int32](1, 2, 3) not supported for byte mapping");
  EXPECT_EQ(show(run(ctx_, driver.read({node(1005)}))), "01 2C");
  EXPECT_EQ(show(run(ctx_, driver.write({w(1005, "00 07"), w(1010, "3F C0 00 00"), w(1001, "01")}))), "ok");
}

// A value sent for a point without a data_type (as its JSON type) is written in the node's own
// type; one that type cannot hold is refused and nothing of the request is written.
TEST_F(OpcUaServer, DeviceTypedValuesAreWrittenInTheNodesOwnType) {
  OpcUaDriver driver(config_for(server_->port()), fast_backoff());
  using codec::DataType;
  auto w = [](std::uint32_t id, DataType as, std::string bytes) {
    return WritePoint{node(id).address, hex(bytes), as};
  };
  // A point with a type of its own: the node takes the value, never the bits of the point's type.
  auto typed = [&](std::uint32_t id, DataType as, std::string bytes, DataType declared) {
    WritePoint p = w(id, as, std::move(bytes));
    p.declared = declared;
    return p;
  };
  EXPECT_EQ(show(run(ctx_, driver.write({w(1001, DataType::Bool, "00"),
                                         w(1002, DataType::Int64, "FF FF FF FF FF FF FF F9"),
                                         w(1005, DataType::Float64, "40 59 00 00 00 00 00 00"),  // 100.0
                                         w(1010, DataType::Int64, "00 00 00 00 00 00 00 03")}))),
            "ok");
  EXPECT_EQ(show(run(ctx_, driver.read({node(1001), node(1002), node(1005), node(1010)}))),
            "00 | F9 | 00 64 | 40 40 00 00");
  EXPECT_EQ(show(run(ctx_, driver.write({w(1005, DataType::Int64, "00 00 00 00 00 00 00 07"),
                                         w(1002, DataType::Int64, "00 00 00 00 00 00 00 80")}))),
            "ConfigError: opc ua write: node ns=1;i=1002 refused: value 128 does not fit the device's type Int8; the write was not sent");
  EXPECT_EQ(show(run(ctx_, driver.read({node(1005), node(1002)}))), "00 64 | F9");
  EXPECT_EQ(show(run(ctx_, driver.write({typed(1010, DataType::Int64, "00 00 00 00 00 00 00 05", DataType::Int32)}))),
            "ok");
  EXPECT_EQ(show(run(ctx_, driver.read({node(1010)}))), "40 A0 00 00");
  EXPECT_EQ(show(run(ctx_, driver.write({typed(1006, DataType::Float64, "3F F8 00 00 00 00 00 00", DataType::Float32)}))),
            "ConfigError: opc ua write: node ns=1;i=1006 refused: value 1.5 does not fit the device's type Int32; the write was not sent");
  // The suite shares its server: its values as they were.
  EXPECT_EQ(show(run(ctx_, driver.write({w(1001, DataType::Bool, "01"),
                                         w(1002, DataType::Int64, "FF FF FF FF FF FF FF FB"),
                                         w(1005, DataType::Int64, "00 00 00 00 00 00 00 07"),
                                         w(1010, DataType::Float64, "3F F8 00 00 00 00 00 00")}))),
            "ok");
}

TEST_F(OpcUaServer, ChunkedRequestAndResponseOfAThousandNodes) {
  OpcUaDriver driver(config_for(server_->port()), fast_backoff());
  // About 17 KB of request and 26 KB of response: both cross the 8 KiB buffers several times.
  const std::vector<ReadPoint> points(1000, node(1011));
  auto results = run(ctx_, driver.read(points));
  ASSERT_TRUE(results) << results.error().to_string();
  ASSERT_EQ(results->size(), 1000U);
  for (const ReadResult& r : *results) ASSERT_EQ(to_hex(r.data), "3F F0 00 00 00 00 00 00");
}

// The cause of a failed session set-up, as the client saw it.
std::string session_failure(asio::io_context& ctx, std::uint16_t port, Identity identity) {
  EndpointChoice endpoint;
  endpoint.url = url_of(port);
  endpoint.policy = "None";
  const ClientConfig config;
  auto session = run(ctx, Session::connect(config, endpoint, identity));
  if (!session) return session.error().text();
  std::shared_ptr<Session> s = *session;
  auto loop = async::spawn(ctx.get_executor(), [](std::shared_ptr<Session> s) -> asio::awaitable<void> {
    co_await s->run();
  }(s), async::OnDrop::abort);
  if (run(ctx, s->wait_connected())) {
    (void)run(ctx, s->close());
    return "connected";
  }
  return s->end_reason() ? s->end_reason()->text() : "no reason";
}

TEST_F(OpcUaServer, UserNameLoginIsEncryptedForTheServerAndAWrongPasswordIsRefused) {
  EXPECT_EQ(session_failure(ctx_, server_->port(), Identity{"alice", "s3cret"}), "connected");
  EXPECT_EQ(session_failure(ctx_, server_->port(), Identity{"alice", "wrong"}),
            "BadUserAccessDenied: request refused by the server");
  OpcUaDriverConfig good = config_for(server_->port());
  good.username = "alice";
  good.password = "s3cret";
  OpcUaDriver driver(good, fast_backoff());
  EXPECT_EQ(show(run(ctx_, driver.read({node(1004)}))), "FF FE");

  OpcUaDriverConfig bad = good;
  bad.password = "wrong";
  OpcUaDriver refused(bad, fast_backoff());
  EXPECT_EQ(show(run(ctx_, refused.connect())),
            fmt::format("NetworkError: opc ua session failed to connect {} (event loop ended)", url_of(server_->port())));
  EXPECT_FALSE(refused.is_connected());
}

// A released driver closes its session: twenty drivers dropped without disconnect on a server
// that takes ten sessions leave room for the next one.
TEST_F(OpcUaServer, ReleasedDriversCloseTheirSessions) {
  for (int i = 0; i < 20; ++i) {
    auto driver = std::make_unique<OpcUaDriver>(config_for(server_->port()), fast_backoff());
    ASSERT_EQ(show(run(ctx_, driver->read({node(1004)}))), "FF FE") << "driver " << i;
    driver.reset();
    ctx_.restart();
    ctx_.run_for(3s);  // returns as soon as the closing task has nothing left to do
  }
  OpcUaDriver last(config_for(server_->port()), fast_backoff());
  EXPECT_EQ(show(run(ctx_, last.read({node(1004)}))), "FF FE");
}

TEST_F(OpcUaServer, DisconnectClosesAndTheNextReadConnectsAgain) {
  OpcUaDriver driver(config_for(server_->port()), fast_backoff());
  EXPECT_EQ(show(run(ctx_, driver.disconnect())), "ok");  // never connected
  EXPECT_EQ(show(run(ctx_, driver.connect())), "ok");
  EXPECT_EQ(show(run(ctx_, driver.disconnect())), "ok");
  EXPECT_FALSE(driver.is_connected());
  EXPECT_EQ(show(run(ctx_, driver.disconnect())), "ok");
  EXPECT_EQ(show(run(ctx_, driver.read({node(1005)}))), "00 07");
  EXPECT_TRUE(driver.is_connected());
}

TEST_F(OpcUaServer, ChannelTokenIsRenewedBeforeItsLifetimeEnds) {
  ClientConfig config;
  config.channel_lifetime = 1200ms;
  EndpointChoice endpoint;
  endpoint.url = url_of(server_->port());
  endpoint.policy = "None";
  const Identity anonymous;
  auto session = run(ctx_, Session::connect(config, endpoint, anonymous));
  ASSERT_TRUE(session) << session.error().text();
  std::shared_ptr<Session> s = *session;
  auto loop = async::spawn(ctx_.get_executor(), [](std::shared_ptr<Session> s) -> asio::awaitable<void> {
    co_await s->run();
  }(s), async::OnDrop::abort);
  ASSERT_TRUE(run(ctx_, s->wait_connected()));
  const std::uint32_t first = s->channel_token_id();
  // Reads keep working across renewals (at three quarters of the granted lifetime).
  const auto until = std::chrono::steady_clock::now() + 3000ms;
  int reads = 0;
  while (std::chrono::steady_clock::now() < until) {
    ReadItem item;
    item.node = NodeId{.ns = 1, .kind = NodeId::Kind::numeric, .numeric = 1004, .text = {}};
    auto values = run(ctx_, s->read({item}));
    ASSERT_TRUE(values) << values.error().text();
    ++reads;
    asio::steady_timer pause(ctx_, 100ms);
    run(ctx_, [](asio::steady_timer& t) -> asio::awaitable<int> {
      co_await t.async_wait(asio::use_awaitable);
      co_return 0;
    }(pause));
  }
  EXPECT_GT(s->channel_token_id(), first) << reads << " reads";
  EXPECT_TRUE(run(ctx_, s->close()));
  loop.abort();
}

TEST(OpcUaSettings, RefusalsBeforeAnyTrafficAndBackOffSteps) {
  asio::io_context ctx;
  struct Case {
    std::string endpoint;
    std::string policy;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::filesystem::path> pki;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "None", {}, {}, {}, "ProtocolError: invalid opc ua endpoint url  (expected opc.tcp://host:port)"},
      {"opc.tcp://", "None", {}, {}, {}, "ProtocolError: invalid opc ua endpoint url opc.tcp:// (expected opc.tcp://host:port)"},
      {"OPC.TCP://10.0.0.5:4840", "None", {}, {}, {},
       "ProtocolError: invalid opc ua endpoint url OPC.TCP://10.0.0.5:4840 (expected opc.tcp://host:port)"},
      {"opc.tcp://10.0.0.5:4840", " Basic256Sha256 ", {}, {}, {},
       "ProtocolError: opc ua security policy Basic256Sha256 not supported yet (only \"None\")"},
      {"opc.tcp://10.0.0.5:4840", "None", "alice", {}, {}, "ProtocolError: opc ua username and password must both be set"},
      {"opc.tcp://10.0.0.5:4840", "none", {}, {}, "/nonexistent/pki",
       "ProtocolError: opc ua client config invalid: [\"certificate store /nonexistent/pki is not a directory\"]"},
  };
  ReconnectBackoff backoff;  // 1 s, doubling to 60 s
  OpcUaDriver probe(OpcUaDriverConfig{}, backoff);
  const std::vector<std::chrono::milliseconds> steps = {2s, 4s, 8s, 16s, 32s, 60s};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    OpcUaDriverConfig config;
    config.endpoint = c.endpoint;
    config.security_policy = c.policy;
    config.username = c.user;
    config.password = c.password;
    config.pki_dir = c.pki;
    OpcUaDriver driver(config, backoff);
    EXPECT_EQ(show(run(ctx, driver.connect())), c.error);
    EXPECT_EQ(driver.backoff().current, 2s);
    // The same refusal on every later call, each one a back-off step.
    EXPECT_EQ(show(run(ctx, driver.read({node(1)}))), c.error);
    EXPECT_EQ(driver.backoff().current, 4s);
  }
  // Steps of failed connects: 2, 4, 8, 16, 32, 60, 60 seconds.
  OpcUaDriverConfig bad;
  bad.endpoint = "";
  OpcUaDriver driver(bad, backoff);
  for (const auto step : steps) {
    (void)run(ctx, driver.connect());
    EXPECT_EQ(driver.backoff().current, step);
  }
  (void)run(ctx, driver.connect());
  EXPECT_EQ(driver.backoff().current, 60s);
  // Empty lists never connect.
  EXPECT_EQ(show(run(ctx, driver.read({}))), "");
  EXPECT_EQ(show(run(ctx, driver.write({}))), "ok");
  EXPECT_EQ(driver.backoff().current, 60s);
}

// A server that goes away and comes back: the request fails over to a reconnect after the pause,
// connects fail while it is down with the back-off doubling, and the first connect after its
// return succeeds and resets the back-off.
// Tests with servers of their own; released sessions are closed before the io_context goes.
class OwnServer : public ::testing::Test {
protected:
  void TearDown() override {
    ctx.restart();
    ctx.run_for(10s);
  }
  asio::io_context ctx;
};

TEST_F(OwnServer, ReconnectRetryAndBackOffWhileTheServerIsDown) {
  auto server = test::start_opcua_server();
  const std::uint16_t port = server->port();
  OpcUaDriverConfig config = config_for(port);
  config.request_timeout = 2000ms;
  OpcUaDriver driver(config, fast_backoff());
  ASSERT_EQ(show(run(ctx, driver.read({node(1004)}))), "FF FE");
  server->kill_now();

  const Result<std::vector<ReadResult>> lost = run(ctx, driver.read({node(1004)}));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), ErrorKind::NetworkError);
  EXPECT_TRUE(lost.error().message().starts_with(fmt::format("opc ua connect {}: BadCommunicationError: connect to 127.0.0.1:{}:", url_of(port), port)))
      << lost.error().to_string();
  EXPECT_EQ(driver.backoff().current, 200ms);  // 50 -> 100 at the pause, -> 200 after the failed connect
  EXPECT_FALSE(driver.is_connected());
  EXPECT_FALSE(run(ctx, driver.read({node(1004)})));
  EXPECT_EQ(driver.backoff().current, 400ms);

  server = test::start_opcua_server({"--port", std::to_string(port)});
  EXPECT_EQ(show(run(ctx, driver.read({node(1004)}))), "FF FE");
  EXPECT_EQ(driver.backoff().current, 50ms);
}

// A set-up its caller gives up on (a poll limit) leaves no session behind on the server: set-ups
// cut short at every point of the handshake, on a server with room for two sessions, still leave
// room for the next driver.
TEST_F(OwnServer, SetUpsCutShortLeaveNoSessionOnTheServer) {
  auto server = test::start_opcua_server({"--max-sessions", "2"});
  int cut = 0;
  for (int ms = 1; ms <= 40; ++ms) {
    OpcUaDriver driver(config_for(server->port()), fast_backoff());
    if (!run(ctx, async::with_timeout(driver.read({node(1004)}), std::chrono::milliseconds(ms)))) ++cut;
  }
  ASSERT_GT(cut, 0) << "no set-up was cut short";
  // Returns once the closing tasks are done: on a machine several times busier than its cores
  // forty of them against a slow server took longer than 10 s.
  ctx.restart();
  ctx.run_for(60s);
  // The server lets a closed connection go in its own time, after the driver is done with it, so
  // the next connect may still find its limit full for a moment. A session left open would hold
  // its place for its 60 s timeout, well past this wait.
  OpcUaDriver last(config_for(server->port()), fast_backoff());
  std::string read = show(run(ctx, last.read({node(1004)})));
  for (const auto until = std::chrono::steady_clock::now() + 20s; read != "FF FE" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    read = show(run(ctx, last.read({node(1004)})));
  }
  EXPECT_EQ(read, "FF FE");
}

// A slow but live server: a request that outlasts its limit is retried on a fresh session, and the
// session given up is closed rather than left to its session timeout. Repeated time-outs on a server
// with room for two sessions keep every retry's connect possible, and the server ends with the
// driver's live session only.
TEST_F(OwnServer, TimedOutRequestsLeaveOnlyTheLiveSession) {
  // The limit also bounds each set-up (connect, channel, session), which took over 2.5 s on a
  // loaded machine: it leaves them room, and the slow read still outlasts it.
  auto server = test::start_opcua_server({"--max-sessions", "2", "--slow-read", "10000", "--log"});
  OpcUaDriverConfig config = config_for(server->port());
  config.request_timeout = 5000ms;
  OpcUaDriver driver(config, {.initial = 20ms, .maximum = 20ms, .current = 20ms, .factor = 2});
  const std::string timed_out = "ProtocolError: opc ua request timeout after reconnect";
  int most = 0;
  int open = 0;
  auto take_counts = [&] {
    while (const std::optional<std::string> line = server->next_line(0ms)) {
      if (!line->starts_with("SESSIONS ")) continue;
      open = std::stoi(line->substr(9));
      most = std::max(most, open);
    }
  };
  // Without the close, the second time-out leaves two sessions and the third read's set-up is refused.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(show(run(ctx, driver.read({node(1030)}))), timed_out) << "read " << i;
    take_counts();
  }
  EXPECT_TRUE(driver.is_connected());
  // The closing tasks finish within the request limit.
  EXPECT_TRUE(test::run_until(ctx, [&] {
    take_counts();
    return open == 1;
  })) << open << " sessions open";
  EXPECT_LE(most, 2);
  EXPECT_EQ(show(run(ctx, driver.read({node(1004)}))), "FF FE");
}

// A write whose answer never comes may have been carried out: the failure says so, and no second
// session sends it again. Two writes of their own reach the server as two, in their order.
TEST_F(OwnServer, AnUnansweredWriteIsSentOnce) {
  auto server = test::start_opcua_server({"--unanswered-write"});
  OpcUaDriverConfig config = config_for(server->port());
  config.request_timeout = 2000ms;
  OpcUaDriver driver(config, fast_backoff());
  for (const char* value : {"00 2A", "00 2B"}) {
    const Result<void> written = run(ctx, driver.write({WritePoint{node(1031).address, hex(value)}}));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), "NetworkError: opc ua request timed out after 2000 ms");
    EXPECT_TRUE(written.error().is_unanswered());
  }
  std::vector<std::string> writes;
  while (writes.empty() || writes.back() != "WRITE 1031 43") {
    const std::optional<std::string> line = server->next_line(30s);
    ASSERT_TRUE(line) << "the server printed no second write";
    if (line->starts_with("WRITE ")) writes.push_back(*line);
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"WRITE 1031 42", "WRITE 1031 43"}));
}

// A server that stops answering: the request times out, the reconnect's connect times out too.
TEST_F(OwnServer, RequestAndConnectTimeOuts) {
  auto server = test::start_opcua_server();
  OpcUaDriverConfig config = config_for(server->port());
  config.request_timeout = 700ms;
  OpcUaDriver driver(config, fast_backoff());
  // A loaded machine can make a healthy server miss the short limit too: only the paused server
  // must time out every time.
  auto read_until_answered = [&] {
    std::string last;
    for (int attempt = 0; attempt < 20 && last != "FF FE"; ++attempt) last = show(run(ctx, driver.read({node(1004)})));
    return last;
  };
  ASSERT_EQ(read_until_answered(), "FF FE");
  server->pause();
  EXPECT_EQ(show(run(ctx, driver.read({node(1004)}))),
            fmt::format("NetworkError: opc ua connect {} timed out (get endpoints)", url_of(server->port())));
  EXPECT_FALSE(driver.is_connected());
  server->resume();
  EXPECT_EQ(read_until_answered(), "FF FE");
}

}  // namespace
}  // namespace brenvo::driver::opcua
