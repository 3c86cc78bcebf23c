// The FINS driver against the FINS test responder (every access form, write checks and stops,
// end codes, silence, a late reply), the connection step's IPv6 refusal, polls through the
// southbound handler with the FINS binding and the value codec, and control writes encoded by the
// control model (bit points with and without a data_type).
#include "daemon/driver/fins/driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "daemon/codec/value.hpp"
#include "daemon/config/model.hpp"
#include "daemon/control/writes/model.hpp"
#include "daemon/driver/fins/address.hpp"
#include "daemon/southbound/handler.hpp"
#include "tests/peers/peer_process.hpp"
#include "tests/unit/driver_modbus/test_support.hpp"
#include "tests/unit/support/allocation_count.hpp"

namespace brenvo::driver::fins {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using test::PeerProcess;
using test::run;
using test::to_hex;

// Short, so that the silent cases end quickly; the factory's own drivers use 2 s.
constexpr std::chrono::milliseconds kTestTimeout = 400ms;

std::unique_ptr<PeerProcess> responder(std::vector<std::string> knobs = {}) {
  std::vector<std::string> argv = {BRENVO_PYTHON, BRENVO_PEERS_DIR "/fins_responder.py"};
  argv.insert(argv.end(), knobs.begin(), knobs.end());
  return std::make_unique<PeerProcess>(argv, 15s, PeerProcess::Ready::reported);
}

udp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

PointAddress at(std::string_view text) {
  auto a = read_address(text);
  if (!a) throw std::runtime_error(a.error().to_string());
  return *a;
}

ReadPoint rp(std::string_view text, std::uint32_t count = 1) { return {at(text), count}; }
WritePoint wp(std::string_view text, std::vector<std::uint8_t> value) { return {at(text), std::move(value)}; }

std::string show(const Result<std::vector<ReadResult>>& r) {
  if (!r) return r.error().to_string();
  std::string out;
  for (const ReadResult& item : *r) {
    out += (out.empty() ? "" : " | ") + (item.refusal ? "refused: " + *item.refusal : to_hex(item.data));
  }
  return out;
}

std::string show(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }

class FinsDriverTest : public ::testing::Test {
protected:
  void start(std::vector<std::string> knobs = {}) {
    peer = responder(std::move(knobs));
    driver = std::make_unique<FinsDriver>(loopback(peer->port()), 1, 0, kTestTimeout);
  }
  Result<std::vector<ReadResult>> read(std::vector<ReadPoint> points) {
    return run(ctx, driver->read(std::move(points)));
  }
  Result<void> write(std::vector<WritePoint> points) { return run(ctx, driver->write(std::move(points))); }

  asio::io_context ctx;
  std::unique_ptr<PeerProcess> peer;
  std::unique_ptr<FinsDriver> driver;
};

TEST_F(FinsDriverTest, ReadsEveryAreaByWordAndBit) {
  start();
  ASSERT_EQ(show(run(ctx, driver->connect())), "ok");
  std::vector<ReadPoint> points = {rp("DM100"), rp("DM100", 2), rp("HR10"), rp("WR5"), rp("AR3"),
                                   rp("CIO0.3"), rp("CIO0.2"), rp("WR5.7"), rp("HR10.4"), rp("AR3.0")};
  auto r = read(points);
  EXPECT_EQ(show(r), "12 34 | 12 34 56 78 | 12 34 | 00 FF | BE EF | 01 | 00 | 01 | 01 | 01");
  ASSERT_TRUE(r);
  for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ((*r)[i].address, points[i].address);
}

TEST_F(FinsDriverTest, WritesWordsAndBitsAndReadsThemBack) {
  start();
  // Never connected: the first write creates the client.
  EXPECT_EQ(show(write({wp("DM200", {0x12, 0x34}), wp("DM300", {0xDE, 0xAD, 0xBE, 0xEF}),
                        wp("HR20.3", {0x00, 0x01}), wp("HR20.5", {0x01}), wp("WR1.0", {0x01}),
                        wp("WR1.0", {0x00, 0x00})})),
            "ok");
  EXPECT_EQ(show(read({rp("DM200"), rp("DM300", 2), rp("HR20"), rp("WR1")})),
            "12 34 | DE AD BE EF | 00 28 | 00 00");
  EXPECT_EQ(show(write({wp("HR20.3", {0x00, 0x00})})), "ok");
  EXPECT_EQ(show(read({rp("HR20")})), "00 20");
}

TEST_F(FinsDriverTest, WriteChecksEveryPointBeforeSendingAny) {
  start();
  struct Case {
    WritePoint bad;
    std::string_view message_start;
  };
  const Case cases[] = {
      {wp("HR20.3", {0, 0, 1}), "ProtocolError: fins bit write requires 1 or 2 bytes (0x00/0x01), got 3 for HR20.3"},
      {wp("HR20.3", {}), "ProtocolError: fins bit write requires 1 or 2 bytes (0x00/0x01), got 0 for HR20.3"},
      {wp("DM400", {0x12}), "ProtocolError: fins word write requires whole words (2 bytes each, at most 999), got 1 for DM400"},
      {wp("DM65535", {0, 1, 0, 2}), "ProtocolError: fins: 2 words from DM65535 pass word 65535, the last a command addresses"},
  };
  for (const Case& c : cases) {
    auto r = write({wp("DM400", {0x11, 0x11}), c.bad});
    EXPECT_TRUE(show(r).starts_with(c.message_start)) << show(r);
  }
  PointAddress dm_bit = at("DM1");
  dm_bit.bit = true;
  EXPECT_TRUE(show(write({wp("DM400", {0x11, 0x11}), WritePoint{dm_bit, {1}}}))
                  .starts_with("ProtocolError: fins driver: DM area does not support bit access for "));
  EXPECT_EQ(show(read({rp("DM400")})), "00 00");
}

TEST_F(FinsDriverTest, AnAddressBeyondItsAreaIsThatPointsRefusal) {
  start();
  EXPECT_EQ(show(read({rp("DM100"), rp("DM40000"), rp("HR10")})),
            "12 34 | refused: fins end code 0x1103 address range error | 12 34");
}

TEST_F(FinsDriverTest, WriteStopsAtTheFirstRefusalAndKeepsEarlierPoints) {
  start();
  auto r = write({wp("DM500", {0x00, 0x05}), wp("DM40000", {0x00, 0x06}), wp("DM501", {0x00, 0x07})});
  EXPECT_EQ(show(r), "ProtocolError: fins end code 0x1103 address range error");
  EXPECT_EQ(show(read({rp("DM500"), rp("DM501")})), "00 05 | 00 00");
}

// An end code about the command's own address or data (a parameter error, a read or write it
// cannot do there) is that point's refusal; others (an unknown command, the controller's state)
// fail the read.
TEST_F(FinsDriverTest, EndCodesAreJudgedWithFlagsMaskedAndNamed) {
  struct Case {
    std::string code;
    std::string expected;
    Fault fault;  // of a failed read; a refusal marks none
  };
  const Case cases[] = {
      {"0401", "ProtocolError: fins end code 0x0401 undefined command", Fault::device},
      {"84C1", "ProtocolError: fins end code 0x0401 undefined command", Fault::device},
      {"2101", "refused: fins end code 0x2101 read-only area", Fault::transport},
      {"2201", "ProtocolError: fins end code 0x2201 not executable while running", Fault::device},
      // Normal completion with the non-fatal CPU error flag, but no data in it.
      {"0040", "ProtocolError: fins invalid response: fins read returned zero words for count=1", Fault::transport},
  };
  for (const Case& c : cases) {
    start({"--end-code", c.code});
    EXPECT_EQ(show(read({rp("DM100")})), c.expected) << c.code;
    EXPECT_EQ(driver->take_fault(), c.fault) << c.code;
  }
}

// A write's end code refuses it, unless it says the remote node never answered the node that
// relayed it: then the controller may have carried it out, as with a write that got no answer.
TEST_F(FinsDriverTest, AWriteTheRemoteNodeNeverAnsweredMayHaveBeenCarriedOut) {
  struct Case {
    std::string code;
    std::string expected;
    bool unanswered;
    Fault fault;
  };
  const Case cases[] = {
      {"0205", "ProtocolError: fins end code 0x0205 response timeout", true, Fault::device},
      {"0204", "ProtocolError: fins end code 0x0204 destination node busy", false, Fault::device},
      {"2101", "ProtocolError: fins end code 0x2101 read-only area", false, Fault::point},
  };
  for (const Case& c : cases) {
    start({"--end-code", c.code});
    const Result<void> r = write({wp("DM100", {0x00, 0x01})});
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(show(r), c.expected) << c.code;
    EXPECT_EQ(r.error().is_unanswered(), c.unanswered) << c.code;
    EXPECT_EQ(driver->take_fault(), c.fault) << c.code;
  }
}

TEST_F(FinsDriverTest, SilentControllerFailsEachReadWithANetworkError) {
  start({"--silent"});
  const auto began = std::chrono::steady_clock::now();
  auto r = read({rp("DM100")});
  EXPECT_EQ(show(r), "NetworkError: fins: no response within 400ms (communication timeout)");
  EXPECT_GE(std::chrono::steady_clock::now() - began, kTestTimeout);
  EXPECT_EQ(show(read({rp("DM101")})), "NetworkError: fins: no response within 400ms (communication timeout)");
}

TEST_F(FinsDriverTest, LateReplyIsNeverTakenForTheNextCommand) {
  start({"--stale-reply"});
  EXPECT_EQ(read({rp("DM100")}).error().kind(), ErrorKind::NetworkError);
  // The held reply (old SID, DE AD) arrives first now and is dropped.
  EXPECT_EQ(show(read({rp("DM101")})), "56 78");
  EXPECT_EQ(show(read({rp("HR10")})), "12 34");
}

TEST_F(FinsDriverTest, ClosedPortIsANetworkError) {
  asio::io_context probe;
  udp::socket s(probe, loopback(0));
  const std::uint16_t port = s.local_endpoint().port();
  s.close();
  FinsDriver d(loopback(port), 1, 0, kTestTimeout);
  auto r = run(ctx, d.read({rp("DM1")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NetworkError);
}

TEST_F(FinsDriverTest, EmptyListsTouchNothingAndDisconnectAlwaysSucceeds) {
  FinsDriver d(loopback(9), 1, 0, kTestTimeout);
  EXPECT_EQ(show(run(ctx, d.read({}))), "");
  EXPECT_EQ(show(run(ctx, d.write({}))), "ok");
  EXPECT_FALSE(d.has_client());
  EXPECT_EQ(show(run(ctx, d.disconnect())), "ok");
  EXPECT_EQ(show(run(ctx, d.disconnect())), "ok");
  auto r = run(ctx, d.read({ReadPoint{PointAddress{}, 1}}));
  EXPECT_TRUE(show(r).starts_with("ProtocolError: fins driver received a non-fins point address carrier"));
  EXPECT_FALSE(d.has_client());
}

// ---- through the connection step and the southbound handler ----------------------------------

// A driver connected on another strand than the device's task (a poll made outside it, on a
// strand over an any_io_executor): the task's polls move to the socket's strand once, instead of
// each command hopping there and back, so a poll costs about what it costs a driver connected on
// the task's own strand.
TEST(FinsDriverSteadyPoll, APollFromAnotherStrandMovesThereOnceNotPerRequest) {
  const auto peer = responder();
  asio::io_context ctx;
  const auto elsewhere = asio::make_strand(asio::any_io_executor(ctx.get_executor()));
  const auto task = asio::make_strand(ctx);
  std::vector<ReadPoint> points;
  for (int i = 0; i < 10; ++i) {
    points.push_back(rp("DM100"));
    points.push_back(rp("DM100", 2));
    points.push_back(rp("CIO0.3"));
  }
  FinsDriver at_home(loopback(peer->port()), 1, 0, 2s);
  FinsDriver away(loopback(peer->port()), 1, 0, 2s);
  ASSERT_EQ(show(run(ctx, asio::co_spawn(task, at_home.connect(), asio::use_awaitable))), "ok");
  ASSERT_EQ(show(run(ctx, asio::co_spawn(elsewhere, away.connect(), asio::use_awaitable))), "ok");
  std::vector<ReadResult> home_results;
  std::vector<ReadResult> away_results;
  const std::size_t inline_cost =
      run(ctx, asio::co_spawn(task, test::poll_allocations(at_home, points, home_results, 2), asio::use_awaitable));
  const std::size_t moved_cost =
      run(ctx, asio::co_spawn(task, test::poll_allocations(away, points, away_results, 2), asio::use_awaitable));
  EXPECT_LT(moved_cost, inline_cost + points.size() / 2) << "polled inline: " << inline_cost;
  ASSERT_EQ(away_results.size(), points.size());
  EXPECT_EQ(away_results, home_results);
  EXPECT_EQ(to_hex(away_results[27].data), "12 34");
  EXPECT_EQ(to_hex(away_results[28].data), "12 34 56 78");
  EXPECT_EQ(to_hex(away_results[29].data), "01");
}

config::PointConfig fins_point(std::string id, std::optional<std::string> type = std::nullopt) {
  config::PointConfig p;
  p.device_id = "plc";
  p.point_id = id;
  p.address = id;
  p.protocol = "fins";
  p.data_type = std::move(type);
  return p;
}

config::GatewayConfig fins_config(std::string endpoint, std::vector<config::PointConfig> points) {
  config::GatewayConfig cfg;
  config::DeviceConfig d;
  d.device_id = "plc";
  d.endpoint = std::move(endpoint);
  d.custom = std::map<std::string, std::string>{{"source_node", "1"}, {"dest_node", "0"}};
  cfg.devices = {d};
  cfg.points = std::move(points);
  return cfg;
}

std::shared_ptr<southbound::SouthboundHandler> handler(const config::GatewayConfig& cfg) {
  auto drivers = std::make_shared<southbound::DriverFactories>();
  drivers->add("fins", driver_binding());
  southbound::SouthboundOptions options;
  options.drivers = drivers;
  options.decoder = codec::decode_scaled;
  return southbound::SouthboundHandler::create(southbound::build_device_plans(cfg), std::move(options));
}

asio::awaitable<Result<std::vector<scheduler::Sample>>> poll_all(
    std::shared_ptr<southbound::SouthboundHandler> h, std::vector<std::string> ids) {
  co_return co_await h->poll_group("plc", ids);
}

TEST(FinsSouthbound, OnePollGivesTheDecodedSamples) {
  auto peer = responder();
  const auto cfg = fins_config(fmt::format("127.0.0.1:{}", peer->port()),
                               {fins_point("HR10"), fins_point("DM100", "uint32"), fins_point("CIO0.3", "bool"),
                                fins_point("AR3", "int16")});
  asio::io_context ctx;
  auto r = run(ctx, poll_all(handler(cfg), {"HR10", "DM100", "CIO0.3", "AR3"}));
  ASSERT_TRUE(r) << r.error().to_string();
  // The uint32 point reads two words, DM100 and DM101.
  const std::vector<scheduler::Sample> expected = {
      {std::nullopt, "HR10", 0x1234, 1},
      {std::nullopt, "DM100", static_cast<double>(0x12345678u), 1},
      {std::nullopt, "CIO0.3", 1, 1},
      {std::nullopt, "AR3", static_cast<double>(static_cast<std::int16_t>(0xBEEF)), 1}};
  EXPECT_EQ(*r, expected);
}

// A point's read and a control write of it, each the way the daemon takes them: the poll through
// the handler and the value codec, the write through the control model's address and encoding.
struct BitRead {
  const char* address;
  std::optional<std::string> data_type;
  std::optional<std::string> byte_order;
  double shown;
};

TEST(FinsSouthbound, ADottedAddressReadsItsBitWithOrWithoutADataType) {
  // The responder holds CIO0 = 0x0008 and HR10 = 0x1234 (bits 2, 4, 5, 9 and 12 set).
  const BitRead cases[] = {
      {"CIO0.3", std::nullopt, std::nullopt, 1},
      {"CIO0.2", std::nullopt, std::nullopt, 0},
      {"CIO0.3", std::nullopt, "DCBA", 1},
      {"HR10.4", std::nullopt, "BADC", 1},
      {"HR10.9", std::nullopt, "CDAB", 1},
      {"CIO0.3", "bool", std::nullopt, 1},
      {"HR10.2", "bool", "DCBA", 1},
      {"HR10.3", "bool", "DCBA", 0},
      {"HR10.4", "uint8", "DCBA", 1},
      // An address without a bit stays a word.
      {"CIO0", std::nullopt, std::nullopt, 8},
      {"HR10", std::nullopt, "DCBA", 0x3412},
  };
  auto peer = responder();
  for (const BitRead& c : cases) {
    SCOPED_TRACE(fmt::format("{} data_type {} byte_order {}", c.address, c.data_type.value_or("-"),
                             c.byte_order.value_or("-")));
    config::PointConfig point = fins_point(c.address, c.data_type);
    point.byte_order = c.byte_order;
    asio::io_context ctx;
    auto r = run(ctx, poll_all(handler(fins_config(fmt::format("127.0.0.1:{}", peer->port()), {point})),
                               {c.address}));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].value, c.shown);
    EXPECT_EQ((*r)[0].quality, 1);
  }
}

struct BitWrite {
  const char* address;
  std::optional<std::string> data_type;
  std::optional<std::string> byte_order;
  nlohmann::json value;
  // The word the address lies in, cleared before the write, as read after it; or the refusal.
  std::string outcome;
};

TEST(FinsSouthbound, AWriteToADottedAddressTakesItsBitWithOrWithoutADataType) {
  const BitWrite cases[] = {
      {"CIO1.5", std::nullopt, std::nullopt, true, "00 20"},
      {"CIO1.5", std::nullopt, std::nullopt, 1, "00 20"},
      {"CIO1.5", std::nullopt, "DCBA", 1, "00 20"},
      {"HR20.12", std::nullopt, std::nullopt, true, "10 00"},
      {"CIO1.5", "bool", std::nullopt, true, "00 20"},
      {"CIO1.5", "bool", "DCBA", 1, "00 20"},
      // A bit holds 0 or 1 alone, with a data_type or without.
      {"CIO1.5", std::nullopt, std::nullopt, 2, "data_type bool expects a JSON boolean or 0/1, got 2"},
      {"CIO1.5", std::nullopt, std::nullopt, 256, "data_type bool expects a JSON boolean or 0/1, got 256"},
      {"CIO1.5", "bool", std::nullopt, 2, "data_type bool expects a JSON boolean or 0/1, got 2"},
      // An address without a bit stays a word.
      {"CIO1", std::nullopt, std::nullopt, 0x1234, "12 34"},
      {"CIO1", std::nullopt, std::nullopt, true, "data_type u16 expects a non-negative integer, got true"},
  };
  auto peer = responder();
  asio::io_context ctx;
  FinsDriver driver(loopback(peer->port()), 1, 0, kTestTimeout);
  for (const BitWrite& c : cases) {
    SCOPED_TRACE(fmt::format("{} data_type {} byte_order {} value {}", c.address, c.data_type.value_or("-"),
                             c.byte_order.value_or("-"), c.value.dump()));
    config::PointConfig point = fins_point(c.address, c.data_type);
    point.byte_order = c.byte_order;
    const southbound::DevicePlans plans = southbound::build_device_plans(fins_config("127.0.0.1:1", {point}));
    const southbound::PointWriteMeta& meta = plans.at("plc").write_meta.at(c.address);
    auto address = ctrl::validate_write_address("plc", meta);
    ASSERT_TRUE(address) << address.error();
    auto encoded = ctrl::encode_point_value(meta, c.value);
    if (!encoded) {
      EXPECT_EQ(encoded.error(), c.outcome);
      continue;
    }
    Address word = *from_point_address(*address);
    word.bit.reset();
    ASSERT_EQ(show(run(ctx, driver.write({WritePoint{to_point_address(word), {0x00, 0x00}}}))), "ok");
    const WritePoint written{*address, encoded->bytes, encoded->device_typed, encoded->declared, encoded->order,
                             encoded->part};
    ASSERT_EQ(show(run(ctx, driver.write({written}))), "ok");
    EXPECT_EQ(show(run(ctx, driver.read({ReadPoint{to_point_address(word), 1}}))), c.outcome);
  }
}

TEST(FinsSouthbound, SilentControllerFailsThePollAfterTwoSeconds) {
  auto peer = responder({"--silent"});
  const auto cfg = fins_config(fmt::format("127.0.0.1:{}", peer->port()), {fins_point("DM100")});
  asio::io_context ctx;
  const auto began = std::chrono::steady_clock::now();
  auto r = run(ctx, poll_all(handler(cfg), {"DM100"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "NetworkError: fins: no response within 2000ms (communication timeout)");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2s);
}

TEST(FinsSouthbound, IPv6EndpointIsRefusedBeforeAnyTraffic) {
  const auto cfg = fins_config("[::1]:9600", {fins_point("DM100")});
  asio::io_context ctx;
  auto r = run(ctx, poll_all(handler(cfg), {"DM100"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "ConfigError: southbound poll: device plc (fins) endpoint resolved to the IPv6 address ::1; "
            "FINS needs an IPv4 address (configure an IPv4 endpoint)");
}

TEST(FinsBinding, ChecksWriteAddressesWithTheGrammar) {
  const auto binding = driver_binding();
  EXPECT_TRUE(binding.write_address("CIO0.5"));
  EXPECT_FALSE(binding.write_address("DM100.1"));
  EXPECT_EQ(binding.read_address("WR10")->start, 10u);
}

}  // namespace
}  // namespace brenvo::driver::fins
