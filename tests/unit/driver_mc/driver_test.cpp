// MC client and driver against our MC responder (every misbehaviour it knows), the driver's
// refusals before traffic, a poll through the southbound handler with the value codec, and the
// responder itself checked against npm mcprotocol.
#include "daemon/driver/mc/driver.hpp"

#include <cstdio>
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

namespace brenvo::driver::mc {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::run;
using test::to_hex;

constexpr std::chrono::milliseconds kTimeout = 500ms;

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

PointAddress parse(std::string_view text) {
  auto a = southbound::PointAddressParser::parse(text);
  if (!a) throw std::runtime_error(a.error().to_string());
  return *a;
}

std::string show(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }
std::string show(const Result<std::vector<ReadResult>>& r) {
  if (!r) return r.error().to_string();
  std::string out;
  for (const ReadResult& item : *r) {
    out += (out.empty() ? "" : " | ") + (item.refusal ? "refused: " + *item.refusal : to_hex(item.data));
  }
  return out;
}

std::unique_ptr<test::PeerProcess> responder(const std::string& mode) {
  return std::make_unique<test::PeerProcess>(
      std::vector<std::string>{BRENVO_PYTHON, BRENVO_PEERS_DIR "/mc_server.py", "--mode", mode});
}

// A driver connected to the responder.
McDriver connected(asio::io_context& ctx, const test::PeerProcess& peer) {
  McDriver driver(loopback(peer.port()), kTimeout);
  const auto c = run(ctx, driver.connect());
  if (!c) throw std::runtime_error(c.error().to_string());
  return driver;
}

// ---------------------------------------------------------------------------------------------
// Against the well-behaved responder (memory described in tests/peers/mc_server.py)

class McDriverResponder : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    try {
      peer_ = responder("normal");
    } catch (const std::exception& e) {
      startup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() { peer_.reset(); }
  void SetUp() override {
    if (!startup_error_.empty()) GTEST_FAIL() << startup_error_;
  }

  asio::io_context ctx_;
  static inline std::unique_ptr<test::PeerProcess> peer_;
  static inline std::string startup_error_;
};

TEST_F(McDriverResponder, ReadsWordsAndBits) {
  McDriver driver = connected(ctx_, *peer_);
  const std::vector<ReadPoint> points = {
      {parse("D100"), 2}, {parse("M5"), 3}, {parse("D0"), 1}, {parse("M0"), 1}, {parse("X17"), 2}, {parse("Y9"), 1}};
  const auto result = run(ctx_, driver.read(points));
  // X17 is input 0x17 = 23: bits 23 and 24 -> 0, 1.
  EXPECT_EQ(show(result), "64 10 65 10 | 00 01 00 | 00 10 | 01 | 00 01 | 01");
  ASSERT_TRUE(result);
  for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ((*result)[i].address, points[i].address);
  EXPECT_TRUE(driver.is_connected());
  // 961 words come in two frames and are joined.
  const auto big = run(ctx_, driver.read({{parse("D0"), 961}}));
  ASSERT_TRUE(big) << show(big);
  ASSERT_EQ((*big)[0].data.size(), 1922U);
  EXPECT_EQ(to_hex(std::span((*big)[0].data).last(2)), "C0 13");
}

TEST_F(McDriverResponder, WritesReadBack) {
  McDriver driver = connected(ctx_, *peer_);
  // A two-byte 1 (as a register-sized value arrives) sets exactly one bit: M19 goes on and M20
  // (off, like M19 before) stays as it was.
  ASSERT_EQ(show(run(ctx_, driver.write({{parse("D10"), {0x34, 0x12}},
                                         {parse("M19"), {0x00, 0x01}},
                                         {parse("M21"), {0x00}},
                                         {parse("Y4"), {0x01}}}))),
            "ok");
  EXPECT_EQ(show(run(ctx_, driver.read({{parse("D10"), 1}, {parse("M19"), 3}, {parse("Y4"), 1}}))),
            "34 12 | 01 00 00 | 01");
}

TEST_F(McDriverResponder, RefusalsCloseTheClientButSendNothing) {
  McDriver driver = connected(ctx_, *peer_);
  EXPECT_EQ(show(run(ctx_, driver.write({{parse("D30"), {0x01, 0x00}}, {parse("Y0"), {0x01, 0x00, 0x02}}}))),
            "ProtocolError: mc: bit write to Y0 takes one bit as 1 or 2 value bytes, got 3 byte(s)");
  EXPECT_FALSE(driver.is_connected());
  EXPECT_EQ(show(run(ctx_, driver.write({{parse("D10"), {0x01}}}))),
            "ProtocolError: mc: write on disconnected driver (call connect first)");
  driver = connected(ctx_, *peer_);
  EXPECT_EQ(show(run(ctx_, driver.read({{parse("D30"), 1}}))), "1E 10");  // the refused write sent nothing
  EXPECT_EQ(show(run(ctx_, driver.write({{parse("D10"), {0x01, 0x00, 0x02}}}))),
            "ProtocolError: mc: word write to D10 needs whole words (2 bytes each), got 3 byte(s)");
  driver = connected(ctx_, *peer_);
  EXPECT_EQ(show(run(ctx_, driver.read({{parse("D0"), 1}, {parse("V10"), 1}}))),
            "ProtocolError: mc: unsupported device area 'V' (expected D/M/X/Y)");
  EXPECT_EQ(show(run(ctx_, driver.read({{parse("D0"), 1}}))),
            "ProtocolError: mc: read on disconnected driver (call connect first)");
  driver = connected(ctx_, *peer_);
  EXPECT_EQ(show(run(ctx_, driver.read({{PointAddress{}, 1}}))),
            "ProtocolError: mc: point address has no device area (expected D/M/X/Y)");
  // Empty lists need no connection; a zero count needs no reply.
  McDriver idle(loopback(1), kTimeout);
  EXPECT_EQ(show(run(ctx_, idle.read({}))), "");
  EXPECT_EQ(show(run(ctx_, idle.write({}))), "ok");
  EXPECT_EQ(show(run(ctx_, idle.disconnect())), "ok");
  driver = connected(ctx_, *peer_);
  const auto zero = run(ctx_, driver.read({{parse("D0"), 0}, {parse("D1"), 1}}));
  ASSERT_TRUE(zero) << show(zero);
  EXPECT_TRUE((*zero)[0].data.empty());
  EXPECT_EQ(to_hex((*zero)[1].data), "01 10");
}

// The connection table's way in: the MC binding, the plan's points and the value codec. A D point
// of a 32-bit type reads two words, which arrive low byte first: byte_order DCBA turns them into
// the value (D1 = 0x1001 high word, D0 = 0x1000 low word).
TEST_F(McDriverResponder, PollThroughTheSouthboundHandler) {
  config::GatewayConfig cfg;
  config::DeviceConfig device;
  device.device_id = "plc";
  device.endpoint = fmt::format("127.0.0.1:{}", peer_->port());
  cfg.devices.push_back(device);
  struct P {
    std::string id, type, order;
  };
  // Bits without a data_type read as bits (n % 3 == 0 is on); an address of no MC device area is
  // refused before any traffic and the others are still read.
  const P points[] = {{"D0", "uint32", "DCBA"}, {"D200", "int16", "BADC"}, {"M3", "bool", ""},
                      {"M4", "bool", ""}, {"M9", "", ""}, {"X6", "", ""}, {"Y7", "", ""},
                      {"40001", "", ""}};
  std::vector<std::string> ids;
  for (const P& p : points) {
    config::PointConfig pc;
    pc.device_id = "plc";
    pc.point_id = p.id;
    pc.protocol = "mc";
    pc.address = p.id;
    if (!p.type.empty()) pc.data_type = p.type;
    if (!p.order.empty()) pc.byte_order = p.order;
    cfg.points.push_back(pc);
    ids.push_back(p.id);
  }
  auto drivers = std::make_shared<southbound::DriverFactories>();
  drivers->add("mc", driver_binding());
  auto handler = southbound::SouthboundHandler::create(southbound::build_device_plans(cfg),
                                                       {drivers, {}, codec::decode_scaled});
  Result<std::vector<southbound::Sample>> polled = fail(ErrorKind::ConfigError, "not polled");
  bool done = false;
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        polled = co_await handler->poll_group("plc", ids);
        co_await handler->evict_device_cache("plc");
      },
      [&](std::exception_ptr) { done = true; });
  ctx_.run_for(20s);
  ASSERT_TRUE(done);
  ASSERT_TRUE(polled) << polled.error().to_string();
  std::map<std::string, double> values;
  for (const auto& s : *polled) values[s.source] = s.value;
  EXPECT_EQ(values["D0"], 0x10011000);
  EXPECT_EQ(values["D200"], 0x10C8);
  EXPECT_EQ(values["M3"], 1);
  EXPECT_EQ(values["M4"], 0);
  EXPECT_EQ(values["M9"], 1);
  EXPECT_EQ(values["X6"], 1);
  EXPECT_EQ(values["Y7"], 0);
  EXPECT_FALSE(values.contains("40001"));
  EXPECT_EQ(values.size(), 7U);
}

// ---------------------------------------------------------------------------------------------
// Misbehaving responders. A reply frame read whole keeps the client: one the controller marked
// abnormal for the point, or that carries other than its points, is that point's refusal; one it
// marked for itself (a command it does not serve) fails the read as the device's answer. Every
// other failure closes the client and is reported with its text.

TEST(McDriverFaults, MisbehavingDevices) {
  struct Case {
    std::string mode;
    std::string outcome;
    bool kept;
    Fault fault;  // of a failed read; a refusal marks none
  };
  const Case cases[] = {
      {"wrong-prefix", "NetworkError: mc io: Invalid MC response prefix: [80, 0, 0, 255, 255, 3, 0, 6, 0]", false,
       Fault::transport},
      {"end-code", "ProtocolError: mc protocol: end code 0xC059", true, Fault::device},
      {"short-payload", "refused: mc protocol: response of 1 byte(s) has no end code", true, Fault::transport},
      {"close-mid", "NetworkError: mc io: bytes remaining on stream", false, Fault::transport},
      {"close-between", "NetworkError: mc io: Connection closed", false, Fault::transport},
      {"silent", "NetworkError: mc io: no reply within 500 ms", false, Fault::transport},
      {"no-data", "refused: mc protocol: reply frame 1 of 1 carries 0 data byte(s) for 2 word(s), expected 4", true,
       Fault::transport},
      {"extra-word", "refused: mc protocol: reply frame 1 of 1 carries 6 data byte(s) for 2 word(s), expected 4", true,
       Fault::transport},
      {"short-word", "refused: mc protocol: reply frame 1 of 1 carries 2 data byte(s) for 2 word(s), expected 4", true,
       Fault::transport},
  };
  for (const Case& c : cases) {
    auto peer = responder(c.mode);
    asio::io_context ctx;
    McDriver driver = connected(ctx, *peer);
    EXPECT_EQ(show(run(ctx, driver.read({{parse("D100"), 2}}))), c.outcome) << c.mode;
    EXPECT_EQ(driver.is_connected(), c.kept) << c.mode;
    EXPECT_EQ(driver.take_fault(), c.fault) << c.mode;
  }
  // A write the controller answers keeps the client too. A whole frame without an end code says
  // nothing of what became of the write: the controller may have carried it out.
  struct WriteCase {
    std::string mode;
    std::string outcome;
    bool unanswered;
    Fault fault;
  };
  const WriteCase writes[] = {
      {"end-code", "ProtocolError: mc protocol: end code 0xC059", false, Fault::device},
      {"short-payload", "ProtocolError: mc protocol: response of 1 byte(s) has no end code", true, Fault::point},
  };
  for (const WriteCase& c : writes) {
    auto peer = responder(c.mode);
    asio::io_context ctx;
    McDriver driver = connected(ctx, *peer);
    const Result<void> written = run(ctx, driver.write({{parse("D30"), {0xA0, 0x0F}}}));
    EXPECT_EQ(show(written), c.outcome) << c.mode;
    EXPECT_EQ(!written && written.error().is_unanswered(), c.unanswered) << c.mode;
    EXPECT_EQ(driver.take_fault(), c.fault) << c.mode;
    EXPECT_TRUE(driver.is_connected()) << c.mode;
  }
}

// An address beyond the controller's area is that point's answer; the points beside it are read
// on the same connection. One beyond what a frame can address is refused before any traffic.
TEST(McDriverFaults, AnAddressBeyondTheAreaIsThatPointsRefusal) {
  auto peer = std::make_unique<test::PeerProcess>(
      std::vector<std::string>{BRENVO_PYTHON, BRENVO_PEERS_DIR "/mc_server.py", "--area-size", "20000"});
  asio::io_context ctx;
  McDriver driver = connected(ctx, *peer);
  EXPECT_EQ(show(run(ctx, driver.read({{parse("D10"), 1}, {parse("D30000"), 1}, {parse("D19999"), 2}, {parse("M3"), 1}}))),
            "0A 10 | refused: mc protocol: end code 0xC056 | refused: mc protocol: end code 0xC056 | 01");
  EXPECT_TRUE(driver.is_connected());
  const auto check = driver_binding().check_read;
  EXPECT_EQ(show(check(ReadPoint{parse("D99999999"), 1}, {})),
            "ProtocolError: mc: D99999999: device number above 0xFFFFFF (16777215), the last an MC frame addresses");
  EXPECT_EQ(show(check(ReadPoint{parse("D16777215"), 2}, {})),
            "ProtocolError: mc: 2 point(s) from D16777215: device number above 0xFFFFFF (16777215), the last an MC "
            "frame addresses");
  EXPECT_EQ(show(check(ReadPoint{parse("D16777215"), 1}, {})), "ok");
}

// A control write to a silent device ends within the time-out instead of holding the device.
TEST(McDriverFaults, SilentDeviceBoundsWrites) {
  auto peer = responder("silent");
  asio::io_context ctx;
  McDriver driver = connected(ctx, *peer);
  EXPECT_EQ(show(run(ctx, driver.write({{parse("M5"), {0x01}}}), 5s)),
            "NetworkError: mc io: no reply within 500 ms");
}

TEST(McDriverFaults, RepliesSplitIntoSegmentsAreAssembled) {
  auto peer = responder("split");
  asio::io_context ctx;
  McDriver driver(loopback(peer->port()), 3s);
  ASSERT_EQ(show(run(ctx, driver.connect())), "ok");
  EXPECT_EQ(show(run(ctx, driver.read({{parse("D100"), 2}, {parse("M5"), 3}}))), "64 10 65 10 | 00 01 00");
}

// Bytes left in the receive buffer by an earlier exchange never answer the next request.
TEST(McDriverFaults, StrayBytesOfAnEarlierExchangeAreDiscarded) {
  auto peer = responder("trailing");
  asio::io_context ctx;
  McDriver driver = connected(ctx, *peer);
  EXPECT_EQ(show(run(ctx, driver.read({{parse("D100"), 2}}))), "64 10 65 10");
  EXPECT_EQ(show(run(ctx, driver.read({{parse("D7"), 1}}))), "07 10");
}

// The reply to a request abandoned at its time-out arrives later; the client that waited was
// closed, so it can never answer the next request on a new client.
TEST(McDriverFaults, LateReplyNeverAnswersTheNextRequest) {
  auto peer = responder("late");
  asio::io_context ctx;
  McDriver driver = connected(ctx, *peer);
  EXPECT_EQ(show(run(ctx, driver.read({{parse("D1"), 1}}))), "NetworkError: mc io: no reply within 500 ms");
  McDriver patient(loopback(peer->port()), 3s);
  ASSERT_EQ(show(run(ctx, patient.connect())), "ok");
  EXPECT_EQ(show(run(ctx, patient.read({{parse("D7"), 1}}))), "07 10");
}

// A controller that takes one connection at a time refuses a second one: a reconnect closes the
// held connection before it opens the new one.
TEST(McDriverFaults, ReconnectClosesTheHeldConnectionFirst) {
  test::PeerProcess peer({BRENVO_PYTHON, BRENVO_PEERS_DIR "/mc_server.py", "--max-connections", "1"});
  asio::io_context ctx;
  McDriver driver = connected(ctx, peer);
  EXPECT_EQ(show(run(ctx, driver.read({{parse("D7"), 1}}))), "07 10");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(show(run(ctx, driver.connect())), "ok");
    EXPECT_EQ(show(run(ctx, driver.read({{parse("D7"), 1}}))), "07 10") << "reconnect " << i;
  }
}

TEST(McDriverFaults, ConnectFailures) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx);
  acceptor.open(tcp::v4());
  acceptor.bind(loopback(0));
  acceptor.listen(0);
  tcp::socket filler(ctx);
  filler.connect(acceptor.local_endpoint());
  McDriver full(acceptor.local_endpoint(), 300ms);
  EXPECT_EQ(show(run(ctx, full.connect(), 5s)), "NetworkError: mc io: Connection timeout");
  tcp::acceptor closed(ctx, loopback(0));
  const auto port = closed.local_endpoint().port();
  closed.close();
  McDriver refused(loopback(port), 300ms);
  EXPECT_EQ(show(run(ctx, refused.connect())), "NetworkError: mc io: Connection refused");
}

// ---------------------------------------------------------------------------------------------
// Our responder against an MC client we did not write.

TEST(McResponderCrossCheck, NpmMcprotocolReadsAndWritesDAndM) {
  auto peer = responder("normal");
  const std::string command = fmt::format("timeout 60 {} {}/npm/mcprotocol/check.js {} 2>&1", BRENVO_NODE,
                                          BRENVO_PEERS_DIR, peer->port());
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("CHECK OK"), std::string::npos) << output;
}

}  // namespace
}  // namespace brenvo::driver::mc
