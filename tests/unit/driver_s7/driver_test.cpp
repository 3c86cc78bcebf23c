// S7 driver through the device driver interface: our fault peer for every way a device can refuse,
// garble or go silent; node-snap7's S7Server for real reads and writes; and a poll through the
// southbound handler with the value codec.
#include "daemon/driver/s7/driver.hpp"

#include <bit>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "daemon/codec/value.hpp"
#include "daemon/config/model.hpp"
#include "daemon/southbound/address.hpp"
#include "daemon/southbound/handler.hpp"
#include "daemon/southbound/plan.hpp"
#include "tests/peers/peer_process.hpp"
#include "tests/unit/driver_modbus/test_support.hpp"

namespace brenvo::driver::s7 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::run;
using test::to_hex;

// Bounds each step against the fault peer, which goes silent in some modes. The expected outcomes
// spell it as "300ms", so a new value here must be carried into those texts.
constexpr std::chrono::milliseconds kTimeout = 300ms;

// Port 0 serves listeners: the system picks a free port, which the test then reads back.
tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Throws on a text the parser refuses, so that a mistyped address ends the test with the parser's
// own message instead of dereferencing an error.
PointAddress parse(std::string_view text) {
  auto a = southbound::PointAddressParser::parse(text);
  if (!a) throw std::runtime_error(a.error().to_string());
  return *a;
}

// The count is fixed at 1 because the driver refuses any other; a test of that refusal builds its
// ReadPoint by hand.
std::vector<ReadPoint> reads(std::initializer_list<std::string_view> texts) {
  std::vector<ReadPoint> out;
  for (const auto t : texts) out.push_back({parse(t), 1});
  return out;
}

// Turns an outcome into one string, so that success and the exact error text are checked by the
// same comparison.
std::string show(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }
// An error of the whole call yields its text alone. Otherwise each item gives its refusal or its
// bytes in hex, joined by " | " in request order; an empty list gives an empty string.
std::string show(const Result<std::vector<ReadResult>>& r) {
  if (!r) return r.error().to_string();
  std::string out;
  for (const ReadResult& item : *r) out += (out.empty() ? "" : " | ") + (item.refusal ? *item.refusal : to_hex(item.data));
  return out;
}

// Starts a peer process of its own for each call, so no state passes from one fault mode to the
// next. The PDU size travels as command line text, hence the string.
std::unique_ptr<test::PeerProcess> fault_peer(const std::string& mode, const std::string& pdu = "480") {
  return std::make_unique<test::PeerProcess>(std::vector<std::string>{
      BRENVO_PYTHON, BRENVO_PEERS_DIR "/s7_fault_peer.py", "--mode", mode, "--pdu", pdu});
}

// ---------------------------------------------------------------------------------------------
// Handshake faults

TEST(S7DriverHandshake, RefusalsAndGarbageDuringSetUp) {
  struct Case {
    std::string mode;
    std::string outcome;
  };
  // The error kind follows the layer: a lost connection, silence or a broken TPKT header is a
  // NetworkError, while a well-framed TPDU of the wrong sort is a ProtocolError. The phase "(s7
  // handshake)" in the read errors tells these apart from the same faults during a later exchange.
  const Case cases[] = {
      {"reset-after-cr",
       "NetworkError: s7 handshake rejected by peer: Connection reset by peer —— PLC 在 S7 握手阶段拒绝了连接"
       "：请确认 S7-1200/1500 已勾选「允许 PUT/GET 通信访问」(TIA → CPU 属性 → 保护 & 安全 → 连接机制)，且设备 "
       "custom 的 rack/slot 与 PLC 实际机架/槽位一致（S7-1500 通常为 0/1）"},
      {"bad-tpkt", "NetworkError: s7 read tpkt header (s7 handshake): s7: invalid TPKT header [4, 0, 0, 7]"},
      {"short-tpkt", "NetworkError: s7 read tpkt header (s7 handshake): s7: TPKT total length too small: 3"},
      {"not-cc",
       "ProtocolError: s7 handshake: expected COTP ConnectConfirm, got Data { code: 0xF0, header_len: 3, "
       "user_data_len: 0 }"},
      {"silent-handshake", "NetworkError: s7 read tpkt header (s7 handshake): timed out after 300ms"},
  };
  for (const Case& c : cases) {
    auto peer = fault_peer(c.mode);
    asio::io_context ctx;
    S7Driver driver(loopback(peer->port()), kTimeout, 1);
    // connect() is called directly, so the outcome belongs to the set-up alone; a failure must
    // also leave no half-open session behind, which the next check covers.
    EXPECT_EQ(show(run(ctx, driver.connect())), c.outcome) << c.mode;
    EXPECT_FALSE(driver.is_connected()) << c.mode;
  }
}

TEST(S7DriverHandshake, GrantedPduSizeIsCappedAt480) {
  // 960 lies above the driver's limit and comes down to 480; 240 lies below it and is kept as
  // granted. A driver that ignored the grant would pass the first pair but fail the second.
  for (const auto& [granted, expected] : {std::pair{"960", 480}, std::pair{"240", 240}}) {
    auto peer = fault_peer("normal", granted);
    asio::io_context ctx;
    S7Driver driver(loopback(peer->port()), kTimeout, 1);
    ASSERT_EQ(show(run(ctx, driver.connect())), "ok");
    EXPECT_EQ(driver.pdu_size(), expected);
  }
}

TEST(S7DriverHandshake, RefusedConnect) {
  asio::io_context ctx;
  // Binding to port 0 and closing again yields a port number on which nobody listens, so the
  // connect is refused at once rather than timing out.
  tcp::acceptor acceptor(ctx, loopback(0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  S7Driver driver(loopback(port), kTimeout, 1);
  // No connect() comes first: read() opens the session by itself, and the failure to do so becomes
  // the outcome of the read.
  EXPECT_EQ(show(run(ctx, driver.read(reads({"DB1.DBW0"})))),
            fmt::format("NetworkError: s7 connect to 127.0.0.1:{}: Connection refused", port));
}

// A listener whose accept queue is full never completes the TCP handshake: the connect is bounded
// by the driver's time-out instead of the operating system's two minutes.
TEST(S7DriverHandshake, ConnectTimesOut) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx);
  acceptor.open(tcp::v4());
  acceptor.bind(loopback(0));
  // The backlog is kept as small as possible and nothing ever accepts, so one waiting connection
  // is enough to fill the queue.
  acceptor.listen(0);
  const std::uint16_t port = acceptor.local_endpoint().port();
  // Takes the place in the queue. It must stay in scope until the driver has given up, since
  // closing it earlier could change what the driver's connect meets.
  tcp::socket filler(ctx);
  filler.connect(loopback(port));
  S7Driver driver(loopback(port), kTimeout, 1);
  // The runner gets 5 s, far more than the driver's 300 ms, so that it is the driver's own
  // time-out that ends the connect and shapes the text.
  EXPECT_EQ(show(run(ctx, driver.connect(), 5s)),
            fmt::format("NetworkError: s7 connect to 127.0.0.1:{}: timed out after 300ms", port));
}

// ---------------------------------------------------------------------------------------------
// Exchange faults

TEST(S7DriverExchange, FaultsEndTheSessionExceptDeviceRefusals) {
  // keeps_session also decides the fault class expected from take_fault(): device when the session
  // lives on, transport when it ends.
  struct Case {
    std::string mode;
    std::string outcome;
    bool keeps_session;
  };
  // Only the error class case is a well-formed answer from the controller, so the stream is still
  // in step and can be used again. After a wrong PDU type or silence the driver can't tell which
  // answer comes next, and the session must go.
  const Case cases[] = {
      {"ack-pdu", "ProtocolError: s7 read: response has unexpected pdu type Ack", false},
      {"error-class", "ProtocolError: s7 read: S7 header error class 0x81 code 0x04", true},
      {"silent", "NetworkError: s7 read tpkt header: timed out after 300ms", false},
  };
  for (const Case& c : cases) {
    auto peer = fault_peer(c.mode);
    asio::io_context ctx;
    S7Driver driver(loopback(peer->port()), kTimeout, 1);
    EXPECT_EQ(show(run(ctx, driver.read(reads({"DB1.DBW0"})))), c.outcome) << c.mode;
    EXPECT_EQ(driver.is_connected(), c.keeps_session) << c.mode;
    // A session that serves on carried the controller's own answer.
    EXPECT_EQ(driver.take_fault(), c.keeps_session ? Fault::device : Fault::transport) << c.mode;
  }
}

// After a time-out the next read starts a new session: the late answer of the first can never
// be taken for its own.
TEST(S7DriverExchange, ReadAfterATimeOutUsesAFreshSession) {
  // One peer process and one driver serve both reads, so the second read can only succeed if the
  // driver itself reconnects after the first has failed.
  auto peer = fault_peer("silent-first");
  asio::io_context ctx;
  S7Driver driver(loopback(peer->port()), kTimeout, 1);
  EXPECT_EQ(show(run(ctx, driver.read(reads({"DB1.DBW4"})))),
            "NetworkError: s7 read tpkt header: timed out after 300ms");
  // The same address is read again, without a connect() in between, and now yields its two bytes.
  EXPECT_EQ(show(run(ctx, driver.read(reads({"DB1.DBW4"})))), "20 21");
}

// The fill byte after an odd item holds stale data: the items after it are still read right.
TEST(S7DriverExchange, StaleFillBytesAreSkipped) {
  auto peer = fault_peer("stale-fill");
  asio::io_context ctx;
  S7Driver driver(loopback(peer->port()), kTimeout, 1);
  // The bit and the byte each bring one data byte and are followed by another item, so both have a
  // fill byte after them. Taking that stale byte for the next return code would spoil the items
  // behind it. The word needs no fill, and the last bit has no item after it.
  EXPECT_EQ(show(run(ctx, driver.read(reads({"DB1.DBX0.1", "DB1.DBB3", "DB1.DBW4", "M0.0"})))),
            "01 | 18 | 20 21 | 00");
}

TEST(S7DriverExchange, RefusalsBeforeAnyTraffic) {
  asio::io_context ctx;
  // Nothing listens on port 1: any traffic attempt would fail with a connect error instead.
  S7Driver driver(loopback(1), kTimeout, 1);
  // Empty lists succeed without a connection; the empty text stands for a list without results,
  // not for an error.
  EXPECT_EQ(show(run(ctx, driver.read({}))), "");
  EXPECT_EQ(show(run(ctx, driver.write({}))), "ok");
  // The first point is valid, yet the whole call is refused because of the second, and the message
  // describes the point at fault.
  EXPECT_EQ(show(run(ctx, driver.read({{parse("DB1.DBW0"), 1}, {parse("DB1.DBW2"), 2}}))),
            "ProtocolError: s7 read requires count == 1 (one element per address: bit/byte/word/dword), "
            "got count 2 for ReadPoint { address: PointAddress { db: 1, area: Some('W'), start: 2, bit: "
            "false, bit_index: 0, tag: None }, count: 2 }");
  // Only the first 61 characters are compared, which ends just inside the bracket; the frame tests
  // check the full text of this refusal.
  EXPECT_EQ(show(run(ctx, driver.read(reads({"DB1.DBW0", "V10"})))).substr(0, 61),
            "ProtocolError: s7 driver does not support address area 'V' (e");
  // Write refusals name the address as the operator writes it.
  struct WriteRefusal {
    const char* address;
    std::vector<std::uint8_t> value;
    const char* refusal;
  };
  // Covers a wrong length for bit, byte, word and dword. I0.1 has the right length but the value
  // 2, which no bit can hold. The messages show the bytes for bit writes and only their number for
  // the wider ones.
  const WriteRefusal writes[] = {
      {"DB1.DBX0.5", {1, 0}, "s7 bit write requires exactly 1 byte 0x00/0x01, got 2 byte(s) [1, 0] for DB1.DBX0.5"},
      {"DB1.DBB0", {1, 2}, "s7 Byte write requires exactly 1 byte(s), got 2 for DB1.DBB0"},
      {"DB12.DBD8", {1, 2}, "s7 DWord write requires exactly 4 byte(s), got 2 for DB12.DBD8"},
      {"QW4", {1}, "s7 Word write requires exactly 2 byte(s), got 1 for QW4"},
      {"I0.1", {2}, "s7 bit write requires exactly 1 byte 0x00/0x01, got 1 byte(s) [2] for I0.1"},
      {"M10.7", {1, 0}, "s7 bit write requires exactly 1 byte 0x00/0x01, got 2 byte(s) [1, 0] for M10.7"},
  };
  for (const WriteRefusal& w : writes) {
    EXPECT_EQ(show(run(ctx, driver.write({{parse(w.address), w.value}}))), std::string("ProtocolError: ") + w.refusal);
  }
  // A connect attempt would already have shown as a NetworkError in the texts above; this confirms
  // that no session exists either.
  EXPECT_FALSE(driver.is_connected());
}

// ---------------------------------------------------------------------------------------------
// node-snap7's S7Server (memory described in tests/peers/npm/snap7/server.js)

class S7DriverSnap7 : public ::testing::Test {
protected:
  // One server is started for the whole suite. GoogleTest runs this before any fixture object
  // exists, so a failed start is kept as text for SetUp() to report.
  static void SetUpTestSuite() {
    try {
      peer_ = std::make_unique<test::PeerProcess>(
          std::vector<std::string>{BRENVO_NODE, BRENVO_PEERS_DIR "/npm/snap7/server.js"});
    } catch (const std::exception& e) {
      startup_error_ = std::string(e.what()) + " (node-snap7 missing? run scripts/setup-deps.sh)";
    }
  }
  // Releases the process at the end of the suite instead of leaving it to static destruction.
  static void TearDownTestSuite() { peer_.reset(); }
  // A fatal failure here makes GoogleTest skip the test body, so no test reaches endpoint() while
  // peer_ is null.
  void SetUp() override {
    if (!startup_error_.empty()) GTEST_FAIL() << startup_error_;
  }

  static tcp::endpoint endpoint() { return loopback(peer_->port()); }

  // Belongs to the single test, as GoogleTest builds a new fixture object for each one; only the
  // server and its memory are shared.
  asio::io_context ctx_;
  // The server's memory outlives each test. Writes therefore go to DB2, M10 and QB20, away from
  // the DB1, input, output and M1 values whose contents other tests expect.
  static inline std::unique_ptr<test::PeerProcess> peer_;
  static inline std::string startup_error_;
};

TEST_F(S7DriverSnap7, ReadsEveryAreaAndWidth) {
  S7Driver driver(endpoint(), 3s, 1);
  ASSERT_EQ(show(run(ctx_, driver.connect())), "ok");
  EXPECT_EQ(driver.pdu_size(), 480);
  const auto points = reads({"DB1.DBX1.0", "DB1.DBX2.0", "DB1.DBB10", "DB1.DBW2", "DB1.DBD4", "DB1.300",
                             "I0.5", "I0.0", "IB1", "IW2", "ID4", "Q1.0", "QB2", "QW4", "QD8",
                             "M1.0", "M1.2"});
  const auto result = run(ctx_, driver.read(points));
  EXPECT_EQ(show(result),
            "01 | 00 | 0A | 02 03 | 04 05 06 07 | 2C | 01 | 00 | A1 | A2 A3 | A4 A5 A6 A7 | 01 | 52 | "
            "54 55 | 58 59 5A 5B | 01 | 00");
  ASSERT_TRUE(result);
  // Results must come back in request order, each with its own address, since callers match them
  // by place.
  for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ((*result)[i].address, points[i].address);
}

// 50 points need three requests at 480 bytes (and node-snap7 answers at most 20 items of one).
TEST_F(S7DriverSnap7, FiftyPointsAreSplitIntoRequests) {
  S7Driver driver(endpoint(), 3s, 1);
  std::vector<ReadPoint> points;
  // Each address holds its own number (DBB100 holds 100, DBB149 holds 149), so a batch that is
  // lost, doubled or put back in the wrong place shows up as a wrong value.
  for (int i = 0; i < 50; ++i) points.push_back({parse(fmt::format("DB1.DBB{}", 100 + i)), 1});
  const auto result = run(ctx_, driver.read(points));
  ASSERT_TRUE(result) << show(result);
  ASSERT_EQ(result->size(), 50U);
  for (int i = 0; i < 50; ++i) EXPECT_EQ((*result)[i].data, Bytes{static_cast<std::uint8_t>(100 + i)});
}

TEST_F(S7DriverSnap7, WritesReadBack) {
  S7Driver driver(endpoint(), 3s, 1);
  // Two bits of the same byte are written as separate items: bit 0 gives 0x01 and bit 3 gives
  // 0x08, so DBB0 reads back as 0x09. Neither write may disturb the other's bit.
  const std::vector<WritePoint> writes = {
      {parse("DB2.DBX0.0"), {0x01}},       {parse("DB2.DBX0.3"), {0x01}},
      {parse("DB2.DBB1"), {0xAB}},         {parse("DB2.DBW2"), {0xBE, 0xEF}},
      {parse("DB2.DBD4"), {1, 2, 3, 4}},   {parse("M10.2"), {0x01}},
      {parse("QB20"), {0x77}},
  };
  ASSERT_EQ(show(run(ctx_, driver.write(writes))), "ok");
  EXPECT_EQ(show(run(ctx_, driver.read(reads({"DB2.DBB0", "DB2.DBB1", "DB2.DBW2", "DB2.DBD4", "M10.2",
                                              "QB20"})))),
            "09 | AB | BE EF | 01 02 03 04 | 01 | 77");
  // Clearing bit 0 must leave bit 3 alone: 0x09 becomes 0x08, not 0x00.
  ASSERT_EQ(show(run(ctx_, driver.write({{parse("DB2.DBX0.0"), {0x00}}}))), "ok");
  EXPECT_EQ(show(run(ctx_, driver.read(reads({"DB2.DBB0"})))), "08");
}

// A data block the controller lacks, or an offset past its end, is that point's answer: the
// points around it are read in the same request, on the same session.
TEST_F(S7DriverSnap7, FailingItemIsNamedByItsReturnCode) {
  S7Driver driver(endpoint(), 3s, 1);
  EXPECT_EQ(show(run(ctx_, driver.read(reads({"DB1.DBW0", "DB99.DBW0", "DB1.DBW600", "DB1.DBB3"})))),
            "00 01 | s7 read: item 1 return code 0x0A (object does not exist) | s7 read: item 2 return code 0x05 "
            "(address out of range) | 03");
  EXPECT_TRUE(driver.is_connected());
  // Unlike a read, a write has no result per item: one refused item turns the whole call into an
  // error.
  EXPECT_EQ(show(run(ctx_, driver.write({{parse("DB2.DBB8"), {0x01}}, {parse("DB99.DBB0"), {0x01}}}))),
            "ProtocolError: s7 write: item 1 return code 0x0A (expected 0xFF)");
  // The item before the refused one was stored all the same, so an error from write() doesn't mean
  // that nothing was written.
  EXPECT_EQ(show(run(ctx_, driver.read(reads({"DB2.DBB8"})))), "01");
}

// The connection table's way in: the S7 binding, the plan's points and the value codec.
TEST_F(S7DriverSnap7, PollThroughTheSouthboundHandler) {
  config::GatewayConfig cfg;
  config::DeviceConfig device;
  device.device_id = "plc";
  device.endpoint = fmt::format("127.0.0.1:{}", peer_->port());
  device.custom = southbound::CustomMap{{"rack", "0"}, {"slot", "1"}};
  cfg.devices.push_back(device);
  // Each pair is an address, which also serves as the point id, and a data type. An empty type
  // leaves data_type unset, so the codec must choose by the width of the address.
  const std::pair<std::string, std::string> points[] = {
      {"DB1.DBW2", ""}, {"DB1.DBD4", ""}, {"DB1.DBX1.0", ""}, {"IW2", "int16"}, {"M1.0", ""},
      {"DB1.DBD8", "float"},
      // Bits above .0, with and without a type: DB1 byte 3 = 0x03, byte 2 = 0x02, M1 = 0x03, I0 = 0xA0.
      {"DB1.DBX3.1", ""}, {"DB1.DBX3.2", ""}, {"DB1.DBX2.1", "bool"}, {"M1.1", ""}, {"I0.5", ""},
      {"I0.6", "bool"},
      // An area the driver does not serve: refused before any traffic, the others still read.
      {"V100", ""}};
  std::vector<std::string> ids;
  for (const auto& [id, type] : points) {
    config::PointConfig p;
    p.device_id = "plc";
    p.point_id = id;
    p.protocol = "s7";
    p.address = id;
    if (!type.empty()) p.data_type = type;
    cfg.points.push_back(p);
    ids.push_back(id);
  }
  auto drivers = std::make_shared<southbound::DriverFactories>();
  drivers->add("s7", driver_binding());
  auto handler = southbound::SouthboundHandler::create(southbound::build_device_plans(cfg),
                                                       {drivers, {}, codec::decode_scaled});
  // Starts as an error, so a coroutine that throws before the assignment fails the check below
  // with "not polled" rather than passing with an empty result.
  Result<std::vector<southbound::Sample>> polled = fail(ErrorKind::ConfigError, "not polled");
  bool done = false;
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        polled = co_await handler->poll_group("plc", ids);
        // Drops the device's cached driver while the io_context still runs, so that nothing of it
        // is left for after the test.
        co_await handler->evict_device_cache("plc");
      },
      [&](std::exception_ptr) { done = true; });
  // Returns as soon as the context has no work left; 20 s is only the upper bound. The flag is set
  // on an exception as well, so it proves the end of the coroutine, not its success.
  ctx_.run_for(20s);
  ASSERT_TRUE(done);
  ASSERT_TRUE(polled) << polled.error().to_string();
  std::map<std::string, double> values;
  for (const auto& s : *polled) values[s.source] = s.value;
  // Bytes 02 03 are read with the high byte first: 0x0203 = 515.
  EXPECT_EQ(values["DB1.DBW2"], 0x0203);
  EXPECT_EQ(values["DB1.DBD4"], 0x04050607);
  EXPECT_EQ(values["DB1.DBX1.0"], 1);
  // The type int16 makes the value signed: 0xA2A3 is 41635, which becomes 41635 - 65536 = -23901.
  EXPECT_EQ(values["IW2"], static_cast<std::int16_t>(0xA2A3));
  EXPECT_EQ(values["M1.0"], 1);
  // The four bytes 08 09 0A 0B are taken as the bit pattern of a float, not converted as a number;
  // widening to double is exact, so equality holds.
  EXPECT_EQ(values["DB1.DBD8"], static_cast<double>(std::bit_cast<float>(0x08090A0BU)));
  EXPECT_EQ(values["DB1.DBX3.1"], 1);
  EXPECT_EQ(values["DB1.DBX3.2"], 0);
  EXPECT_EQ(values["DB1.DBX2.1"], 1);
  EXPECT_EQ(values["M1.1"], 1);
  EXPECT_EQ(values["I0.5"], 1);
  EXPECT_EQ(values["I0.6"], 0);
  // Uses contains() because operator[] would insert the very key whose absence is checked.
  EXPECT_FALSE(values.contains("V100"));
  EXPECT_EQ(values.size(), 12U);
}

// What the driver refuses before any traffic is offered to the southbound side as checks, with the
// driver's own texts, so that a refused point or write never costs the device its connection.
TEST(S7Binding, ChecksBeforeTrafficAreTheDriversOwnRefusals) {
  const southbound::DriverBinding binding = driver_binding();
  // Both checks are optional callables, so they are tested for presence before being called.
  ASSERT_TRUE(binding.check_read && binding.check_write);
  EXPECT_TRUE(binding.check_read({parse("DB1.DBX3.1"), 1}, {}));
  EXPECT_TRUE(binding.check_read({parse("V100"), 1}, {}).error().message().starts_with(
      "s7 driver does not support address area 'V' (expected"));
  // A count of 2 is refused here too, although the address itself is valid.
  EXPECT_FALSE(binding.check_read({parse("DB1.DBW2"), 2}, {}));
  EXPECT_TRUE(binding.check_write({parse("DB1.DBX0.3"), {0x01}}));
  EXPECT_TRUE(binding.check_write({parse("DB1.DBD4"), {1, 2, 3, 4}}));
  EXPECT_TRUE(binding.check_write({parse("DB1.DBB0"), {0x01, 0x02}}).error().message().starts_with(
      "s7 Byte write requires exactly 1 byte(s), got 2"));
  EXPECT_FALSE(binding.check_write({parse("V10"), {0x01, 0x02}}));
}

}  // namespace
}  // namespace brenvo::driver::s7
