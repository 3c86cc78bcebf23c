// The ADS driver against the ADS test responder: memory and symbol reads and writes, the write
// length check, handle releases on every path, device codes with hints, foreign reply sources,
// silence; then one poll through the southbound handler with the ADS binding and the value codec.
#include "daemon/driver/ads/driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <memory>
#include <thread>

#include "daemon/codec/value.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/config/model.hpp"
#include "daemon/southbound/handler.hpp"
#include "tests/peers/peer_process.hpp"
#include "tests/unit/driver_modbus/test_support.hpp"
#include "tests/unit/support/allocation_count.hpp"
#include "tests/unit/support/write_batch.hpp"

namespace brenvo::driver::ads {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::PeerProcess;
using test::run;
using test::to_hex;

// How long a case that wants the silence of a responder waits for a reply: short, so that such a
// case is quick, and named in its expected failure.
constexpr std::chrono::milliseconds kTestTimeout = 400ms;
// How long a case that wants a reply waits for it: a Python responder on a machine several times
// busier than its cores answered after more than 400 ms.
constexpr std::chrono::milliseconds kReplyTimeout = 10s;
const AmsAddress kLoopbackTarget{{127, 0, 0, 1, 1, 1}, 851};

std::unique_ptr<PeerProcess> responder(std::vector<std::string> knobs = {}) {
  std::vector<std::string> argv = {BRENVO_PYTHON, BRENVO_PEERS_DIR "/ads_responder.py"};
  argv.insert(argv.end(), knobs.begin(), knobs.end());
  return std::make_unique<PeerProcess>(argv);
}

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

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

class AdsDriverTest : public ::testing::Test {
protected:
  void start(std::vector<std::string> knobs = {}, AmsAddress target = kLoopbackTarget,
             std::chrono::milliseconds timeout = kReplyTimeout) {
    peer = responder(std::move(knobs));
    driver = std::make_unique<AdsDriver>(loopback(peer->port()), target, timeout);
    ASSERT_EQ(show(run(ctx, driver->connect())), "ok");
  }
  Result<std::vector<ReadResult>> read(std::vector<ReadPoint> points) {
    return run(ctx, driver->read(std::move(points)));
  }
  Result<void> write(std::vector<WritePoint> points) { return run(ctx, driver->write(std::move(points))); }

  // Handles the responder holds open, asked on a connection of its own.
  std::uint32_t open_handles() {
    AdsDriver probe(loopback(peer->port()), kLoopbackTarget, 3s);
    if (!run(ctx, probe.connect())) throw std::runtime_error("handle report: no connection");
    auto r = run(ctx, probe.read({rp("0x7FFF0000:0:4")}));
    if (!r) throw std::runtime_error("handle report: " + r.error().to_string());
    return le32((*r)[0].data);
  }
  // Waits (bounded) until the responder holds no handle; returns what it holds at the end.
  std::uint32_t open_handles_settled() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::uint32_t n = open_handles();
    while (n != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      n = open_handles();
    }
    return n;
  }

  asio::io_context ctx;
  std::unique_ptr<PeerProcess> peer;
  std::unique_ptr<AdsDriver> driver;
};

TEST_F(AdsDriverTest, ReadsMemoryRangesAndSymbols) {
  start();
  std::vector<ReadPoint> points = {rp("M0"), rp("M12"), rp("I0"), rp("Q0"), rp("0x4020:0:8"),
                                   rp("0x4020:0", 10), rp("MAIN.counter"), rp("GVL.flag"), rp("MAIN.word")};
  auto r = read(points);
  EXPECT_EQ(show(r),
            "78 56 34 12 | 00 00 AC 41 | 01 02 03 04 | 0A 0B 0C 0D | 78 56 34 12 00 00 00 00 | "
            "78 56 34 12 | D2 04 00 00 | 01 | FE FF");
  ASSERT_TRUE(r);
  for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ((*r)[i].address, points[i].address);
  // A symbol's type by its type's name, as the controller's; a range has none of its own, only
  // its address's: the unsigned integer of its size.
  using codec::DataType;
  using Types = std::pair<std::optional<DataType>, std::optional<DataType>>;
  const Types types[] = {{{}, DataType::Uint32}, {{}, DataType::Uint32}, {{}, DataType::Uint32},
                         {{}, DataType::Uint32}, {{}, DataType::Uint64}, {{}, DataType::Uint32},
                         {DataType::Int32, {}},  {DataType::Bool, {}},   {DataType::Int16, {}}};
  for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ(Types((*r)[i].type, (*r)[i].address_type), types[i]) << i;
  EXPECT_EQ(open_handles(), 0u);
  EXPECT_EQ(driver->source(), (AmsAddress{{127, 0, 0, 1, 1, 1}, 58913}));
}

TEST_F(AdsDriverTest, WritesMemoryRangesAndSymbolsAndReadsThemBack) {
  start();
  EXPECT_EQ(show(write({wp("M20", {1, 2, 3, 4}), wp("0x4020:30:2", {5, 6}), wp("MAIN.counter", {0x10, 0x27, 0, 0}),
                        wp("GVL.flag", {0})})),
            "ok");
  EXPECT_EQ(show(read({rp("M20"), rp("0x4020:30:2"), rp("MAIN.counter"), rp("GVL.flag")})),
            "01 02 03 04 | 05 06 | 10 27 00 00 | 00");
  EXPECT_EQ(open_handles(), 0u);
}

// A point without a data_type is written in the type its symbol or range reports, little-endian;
// a value that type cannot hold is refused before anything of the batch is written.
TEST_F(AdsDriverTest, DeviceTypedWritesTakeTheSymbolsOrRangesOwnType) {
  using codec::DataType;
  const auto typed = [](std::string_view at_text, DataType as, std::uint64_t bits) {
    std::vector<std::uint8_t> value(as == DataType::Bool ? 1 : 8);
    for (std::size_t i = 0; i < value.size(); ++i) value[value.size() - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return WritePoint{at(at_text), std::move(value), as, std::nullopt, codec::ByteOrder::DCBA};
  };
  start();
  EXPECT_EQ(show(write({typed("MAIN.word", DataType::Int64, static_cast<std::uint64_t>(-3)),
                        typed("MAIN.speed", DataType::Float64, std::bit_cast<std::uint64_t>(2.5)),
                        typed("GVL.flag", DataType::Bool, 0), typed("M20", DataType::Int64, 305419896)})),
            "ok");
  EXPECT_EQ(show(read({rp("MAIN.word"), rp("MAIN.speed"), rp("GVL.flag"), rp("M20")})),
            "FD FF | 00 00 20 40 | 00 | 78 56 34 12");
  EXPECT_EQ(show(write({typed("M24", DataType::Int64, 1), typed("MAIN.word", DataType::Int64, 40000)})),
            "ConfigError: ads: write to MAIN.word refused: value 40000 does not fit the device's type Int16; "
            "the write was not sent");
  EXPECT_EQ(show(read({rp("M24"), rp("MAIN.word")})), "00 00 00 00 | FD FF");
  // A point's own type and order: written in the symbol's type by value (a REAL receives 7.0, not the
  // bits of an integer), in the range's bytes as the point reads them (ABCD: high byte first).
  WritePoint speed = typed("MAIN.speed", DataType::Int64, 7);
  speed.declared = DataType::Int32;
  WritePoint range = typed("M28", DataType::Int64, 1000);
  range.declared = DataType::Int32;
  range.order = codec::ByteOrder::ABCD;
  EXPECT_EQ(show(write({speed, range})), "ok");
  EXPECT_EQ(show(read({rp("MAIN.speed"), rp("M28")})), "00 00 E0 40 | 00 00 03 E8");
  WritePoint fraction = typed("MAIN.counter", DataType::Float64, std::bit_cast<std::uint64_t>(7.5));
  fraction.declared = DataType::Float32;
  EXPECT_EQ(show(write({fraction})),
            "ConfigError: ads: write to MAIN.counter refused: value 7.5 does not fit the device's type Int32; the write was not sent");
  EXPECT_EQ(open_handles(), 0u);
}

// A controller that answers a handle request only at the handle's own length still serves its
// symbols, and tells their types in their symbol entries; one that will not tell them leaves them
// without a type (never one guessed from the size), and a write that needs it is refused.
TEST_F(AdsDriverTest, SymbolsOfAControllerWithPlainHandlesAreTypedByTheirEntries) {
  using codec::DataType;
  start({"--plain-handles"});
  auto r = read({rp("MAIN.counter"), rp("GVL.flag"), rp("MAIN.word")});
  ASSERT_EQ(show(r), "D2 04 00 00 | 01 | FE FF");
  EXPECT_EQ((*r)[0].type, DataType::Int32);
  EXPECT_EQ((*r)[1].type, DataType::Bool);
  EXPECT_EQ((*r)[2].type, DataType::Int16);
  EXPECT_EQ(open_handles(), 0u);

  start({"--plain-handles", "--error", "701@F009"});
  r = read({rp("MAIN.word"), rp("M0")});
  ASSERT_EQ(show(r), "FE FF | 78 56 34 12");
  EXPECT_EQ((*r)[0].type, std::nullopt);
  EXPECT_EQ((*r)[0].address_type, std::nullopt);
  const std::vector<std::uint8_t> five{0, 0, 0, 0, 0, 0, 0, 5};
  EXPECT_EQ(show(write({WritePoint{at("MAIN.word"), five, DataType::Int64, std::nullopt, codec::ByteOrder::DCBA}})),
            "ConfigError: ads: write to MAIN.word refused: the device tells no type for the point and the point has "
            "no data_type; give the point a data_type to write it; the write was not sent");
  // A bits point names a data_type, but one whose width is the symbol's type.
  EXPECT_EQ(show(write({WritePoint{at("MAIN.word"), five, DataType::Bits, std::nullopt, codec::ByteOrder::DCBA}})),
            "ConfigError: ads: write to MAIN.word refused: the symbol's type is unknown (the device does not tell "
            "it), so the width of data_type Bits, which is that type's, cannot be taken from it; give the point a "
            "number type of the symbol's 2 bytes to write it; the write was not sent");
  EXPECT_EQ(show(write({WritePoint{at("MAIN.word"), five, DataType::Int64, DataType::Int16, codec::ByteOrder::DCBA}})),
            "ok");
  EXPECT_EQ(show(read({rp("MAIN.word")})), "05 00");
  EXPECT_EQ(open_handles(), 0u);
}

// A symbol that is no single value (a structure, an array, a string) is its point's refusal, known
// from its handle's type name or its entry, and is never written: its first bytes read or written as
// a point's type would be a number the controller never held. One whose type the controller tells
// nothing of is one whole value.
TEST_F(AdsDriverTest, SymbolsThatAreNoSingleValueAreRefusedAndNeverWritten) {
  using codec::DataType;
  const std::string refused =
      "refused: ads: symbol MAIN.motor is not read: it is a structure (ST_Motor); read its members "
      "(MAIN.motor.<member>) | refused: ads: symbol MAIN.arr is not read: it is an array (ARRAY [0..1] OF INT); read "
      "its elements (MAIN.arr[<index>]) | refused: ads: symbol MAIN.name is not read: it is a string (STRING(11)); a "
      "point's value is a number | FE FF";
  const std::vector<std::uint8_t> value(8, 0);
  for (const std::vector<std::string>& knobs : {std::vector<std::string>{}, std::vector<std::string>{"--plain-handles"}}) {
    start(knobs);
    auto r = read({rp("MAIN.motor"), rp("MAIN.arr"), rp("MAIN.name"), rp("MAIN.word")});
    EXPECT_EQ(show(r), refused) << knobs.size();
    EXPECT_EQ(show(write({WritePoint{at("MAIN.motor"), value, DataType::Float64, DataType::Float64,
                                     codec::ByteOrder::DCBA}})),
              "ConfigError: ads: write to MAIN.motor refused: it is a structure (ST_Motor); write its parts; the write was not sent");
    EXPECT_EQ(open_handles(), 0u);
  }
  start({"--plain-handles", "--error", "701@F009"});
  auto r = read({rp("MAIN.motor"), rp("M0")});
  ASSERT_EQ(show(r), "07 00 00 00 00 00 C0 3F | 78 56 34 12");
  EXPECT_TRUE((*r)[0].whole_value);
  EXPECT_FALSE((*r)[1].whole_value);
}

// What a batch's check was told of a symbol holds for the connection it asked on: a write on a
// connection made since (the controller restarted, perhaps with another program) asks again.
TEST_F(AdsDriverTest, ABatchsSymbolTypesHoldForTheConnectionTheyWereAskedOn) {
  start({"--log"});
  const std::vector<WritePoint> word = {WritePoint{at("MAIN.word"), test::float64_value(9), codec::DataType::Float64,
                                                   std::nullopt, codec::ByteOrder::DCBA}};
  WriteTypesBox types;
  ASSERT_EQ(show(run(ctx, driver->precheck_in_batch(word[0], types))), "ok");
  ASSERT_EQ(show(run(ctx, driver->write_in_batch(word, types))), "ok");
  ASSERT_EQ(show(run(ctx, driver->connect())), "ok");
  ASSERT_EQ(show(run(ctx, driver->write_in_batch(word, types))), "ok");
  // The handles the batch wrote by are released once it ends (the first with its connection).
  types.reset();
  EXPECT_EQ(open_handles_settled(), 0u);
  const std::vector<std::string> lines = test::peer_lines_until(*peer, "ADS 2 7fff0000 0");
  // Asked at the check and once more on the new connection, never for the write on the first.
  EXPECT_EQ(test::count_of(lines, "ADS 9 f007 0"), 2u);
  EXPECT_EQ(test::count_of(lines, "SET MAIN.word 9"), 2u);
}

// A batch writes each symbol by the handle its check took: a program downloaded between the check
// and the write (MAIN.speed a REAL at the check, a DINT after) voids the handle, and the controller
// refuses the write instead of taking the REAL's bytes into the DINT.
TEST_F(AdsDriverTest, ABatchWritesOnTheHandleItsCheckTook) {
  start({"--log", "--download-after-write", "MAIN.counter"});
  const auto typed = [](std::string_view symbol, double value) {
    return WritePoint{at(symbol), test::float64_value(value), codec::DataType::Float64, std::nullopt,
                      codec::ByteOrder::DCBA};
  };
  const std::vector<WritePoint> counter = {typed("MAIN.counter", 5)};
  const std::vector<WritePoint> speed = {typed("MAIN.speed", 7)};
  WriteTypesBox types;
  ASSERT_EQ(show(run(ctx, driver->precheck_in_batch(counter[0], types))), "ok");
  ASSERT_EQ(show(run(ctx, driver->precheck_in_batch(speed[0], types))), "ok");
  ASSERT_EQ(show(run(ctx, driver->write_in_batch(counter, types))), "ok");
  const Result<void> refused = run(ctx, driver->write_in_batch(speed, types));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().is_unanswered()) << show(refused);
  EXPECT_NE(show(refused).find("ads write by handle: invalid symbol version (0x711)"), std::string::npos)
      << show(refused);
  types.reset();
  EXPECT_EQ(open_handles_settled(), 0u);
  const std::vector<std::string> lines = test::peer_lines_until(*peer, "ADS 2 7fff0000 0");
  EXPECT_EQ(test::count_of(lines, "SET MAIN.counter 5"), 1u);
  const auto speed_set = [](const std::string& line) { return line.starts_with("SET MAIN.speed"); };
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), speed_set), 0);
}

TEST_F(AdsDriverTest, WriteLengthMustMatchTheRangeOrSymbolBeforeAnythingIsWritten) {
  start();
  struct Case {
    WritePoint bad;
    std::string expected;
  };
  const Case cases[] = {
      {wp("M12", {1, 2, 3, 4, 5, 6, 7, 8}),
       "ConfigError: ads: write to 0x4020:12 refused: 8 value bytes for a memory range that holds 4 bytes; the "
       "write was not sent"},
      {wp("0x4020:0:8", {1, 2}),
       "ConfigError: ads: write to 0x4020:0:8 refused: 2 value bytes for a memory range that holds 8 bytes; the "
       "write was not sent"},
      {wp("MAIN.counter", {1, 2, 3, 4, 5, 6, 7, 8}),
       "ConfigError: ads: write to MAIN.counter refused: 8 value bytes for a symbol that holds 4 bytes; the write "
       "was not sent"},
      {wp("GVL.flag", {}),
       "ConfigError: ads: write to GVL.flag refused: 0 value bytes for a symbol that holds 1 bytes; the write was "
       "not sent"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(write({wp("M40", {9, 9, 9, 9}), c.bad})), c.expected);
  }
  // Neither the valid first point nor the memory behind M12 was touched.
  EXPECT_EQ(show(read({rp("M40"), rp("M12"), rp("M16"), rp("0x4020:0:8")})),
            "00 00 00 00 | 00 00 AC 41 | 00 00 00 00 | 78 56 34 12 00 00 00 00");
  EXPECT_EQ(open_handles(), 0u);
}

TEST_F(AdsDriverTest, WriteStopsAtTheFirstDeviceRefusal) {
  start();
  EXPECT_EQ(show(write({wp("M50", {1, 1, 1, 1}), wp("0x4020:65535:2", {1, 2}), wp("M54", {2, 2, 2, 2})})),
            "ProtocolError: ads write data: invalid index offset (0x703)");
  EXPECT_EQ(show(read({rp("M50"), rp("M54")})), "01 01 01 01 | 00 00 00 00");
}

TEST_F(AdsDriverTest, HandleIsReleasedWhenTheReadByHandleFailsOrIsShort) {
  struct Case {
    std::vector<std::string> knobs;
    std::string expected;
  };
  const Case cases[] = {
      // A value shorter than the symbol is that point's answer.
      {{"--short-group", "F005"}, "refused: ads reply read by handle: got less data than expected (0x3)"},
      {{"--silent-group", "F005"}, "NetworkError: ads io: no reply within 400ms"},
      {{"--error", "20@F005"},
       "ProtocolError: ads read by handle: unknown ADS error (0x20)；ADS 0x20：按句柄读/写不可用（RW_SYMVAL_BYHANDLE "
       "0xF005）。HSL 类仿真器能取句柄但取不到值（取值链路残），请改用「直接内存寻址」 ig:offset[:size]（如 0x4020:0 即 M0）"},
  };
  for (const Case& c : cases) {
    start(c.knobs, kLoopbackTarget, c.knobs[0] == "--silent-group" ? kTestTimeout : kReplyTimeout);
    EXPECT_EQ(show(read({rp("MAIN.counter")})), c.expected);
    EXPECT_EQ(open_handles_settled(), 0u) << c.knobs[0];
    // The same failure on a write by handle.
    if (c.knobs[0] == "--silent-group") {
      EXPECT_EQ(show(write({wp("MAIN.counter", {1, 0, 0, 0})})), c.expected);
      EXPECT_EQ(open_handles_settled(), 0u);
    }
  }
}

TEST_F(AdsDriverTest, HandleIsReleasedWhenAPollIsAbandonedMidRead) {
  peer = responder({"--silent-group", "F005"});
  for (const bool drop_driver : {false, true}) {
    driver = std::make_unique<AdsDriver>(loopback(peer->port()), kLoopbackTarget, 3s);
    ASSERT_EQ(show(run(ctx, driver->connect())), "ok");
    // Cancelled at 300 ms while the read by handle waits for its (never coming) reply.
    (void)run(ctx, async::with_timeout(driver->read({rp("MAIN.counter")}), 300ms));
    if (drop_driver) driver.reset();  // as the connection table does after an abandoned poll
    EXPECT_EQ(open_handles_settled(), 0u) << "driver dropped: " << drop_driver;
  }
}

// An error code of the device's own range (0x700-0x7FF) answers one point: that point's refusal,
// the points beside it read. Other codes fail the read.
TEST_F(AdsDriverTest, DeviceCodesNameTheRequestAndCarryTheirHints) {
  struct Case {
    std::string knob;
    std::string point;
    std::string expected;
  };
  const Case cases[] = {
      {"710@F003", "MAIN.counter",
       "refused: ads get symbol handle: symbol not found (0x710)；ADS 0x710：控制器中没有这个符号。请核对符号名的拼写与前缀（如 MAIN.counter、GVL.flag）"},
      {"40@F007", "MAIN.counter",
       "ProtocolError: ads read symbol info: unknown ADS error (0x40)；ADS 0x40：符号信息/按名读服务不可用（GET_SYMINFO_BYNAME "
       "0xF007 / 按名读 0xF004）。HSL 类仿真器未实现这些服务；真机 TwinCAT 下通常表示符号名不存在或拼写错误。请改用「直接内存寻址」 "
       "ig:offset[:size]（如 0x4020:0 即 M0）"},
      {"704", "M0", "refused: ads read data: reading or writing not permitted (0x704)"},
      // The controller's own state: the device's answer, on a connection that serves on.
      {"708", "M0", "ProtocolError: ads read data: device busy (0x708)"},
      {"719", "MAIN.counter", "ProtocolError: ads read symbol info: device timeout (0x719)"},
  };
  for (const Case& c : cases) {
    start({"--error", c.knob});
    EXPECT_EQ(show(read({rp(c.point)})), c.expected);
    EXPECT_EQ(driver->take_fault(), c.expected.starts_with("refused") ? Fault::transport : Fault::device) << c.knob;
  }
  start();
  EXPECT_EQ(show(read({rp("M0"), rp("MAIN.nothing"), rp("0x4020:65535:2"), rp("MAIN.word")})),
            "78 56 34 12 | refused: ads read symbol info: symbol not found (0x710)；ADS 0x710：控制器中没有这个符号。请核对符号名的拼写与前缀（如 MAIN.counter、GVL.flag）"
            " | refused: ads read data: invalid index offset (0x703) | FE FF");
  EXPECT_EQ(open_handles(), 0u);
}

TEST_F(AdsDriverTest, RepliesFromAnotherAmsAddressAreRefused) {
  const std::string fixed =
      "ProtocolError: ADS 应答源地址与配置的目标 AMS NetID 不一致（设备身份不匹配）；请核对设备 custom 的 ams_net_id 是否等于倍福 PLC "
      "实际 AMS NetID （通常 = PLC 的 IP 地址 + .1.1，可在 TwinCAT 系统配置中查看）";
  for (const auto& knobs : {std::vector<std::string>{"--source-port", "852"},
                            std::vector<std::string>{"--source-net-id", "10.9.9.9.1.1"}}) {
    start(knobs);
    EXPECT_EQ(show(read({rp("M0")})), fixed) << knobs[0];
  }
  // A target the device does not serve: its router answers for it.
  start({}, AmsAddress{{127, 0, 0, 1, 1, 1}, 852});
  EXPECT_EQ(show(read({rp("M0")})), "ProtocolError: ads read data: target port not found (0x6)");
  start({"--net-id", "10.1.2.3.1.1"}, AmsAddress{{10, 1, 2, 3, 1, 1}, 851});
  EXPECT_EQ(show(read({rp("M0")})), "78 56 34 12");
}

TEST_F(AdsDriverTest, SilenceAndRefusedConnectsAreNetworkErrors) {
  start({"--silent"}, kLoopbackTarget, kTestTimeout);
  EXPECT_EQ(show(read({rp("M0")})), "NetworkError: ads io: no reply within 400ms");
  // A late reply can never answer the next request: each waits for its own invoke ID.
  EXPECT_EQ(show(read({rp("M4")})), "NetworkError: ads io: no reply within 400ms");

  tcp::acceptor closed(ctx, loopback(0));
  const std::uint16_t port = closed.local_endpoint().port();
  closed.close();
  AdsDriver refused(loopback(port), kLoopbackTarget, kTestTimeout);
  EXPECT_EQ(show(run(ctx, refused.connect())),
            fmt::format("NetworkError: ads io: connect 127.0.0.1:{}: Connection refused", port));
}

// A controller that takes one connection at a time refuses a second one: a reconnect lets the held
// connection go before it opens the new one.
TEST_F(AdsDriverTest, ReconnectClosesTheHeldConnectionFirst) {
  start({"--max-connections", "1"});
  EXPECT_EQ(show(read({rp("M0")})), "78 56 34 12");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(show(run(ctx, driver->connect())), "ok");
    EXPECT_EQ(show(read({rp("M0")})), "78 56 34 12") << "reconnect " << i;
  }
}

TEST_F(AdsDriverTest, NothingRunsWithoutAConnection) {
  AdsDriver d(loopback(9), kLoopbackTarget, kTestTimeout);
  EXPECT_EQ(show(run(ctx, d.read({}))), "");
  EXPECT_EQ(show(run(ctx, d.write({}))), "ok");
  EXPECT_EQ(show(run(ctx, d.read({rp("M0")}))),
            "ProtocolError: ads: read on disconnected driver (call connect first)");
  EXPECT_EQ(show(run(ctx, d.write({wp("M0", {1, 2, 3, 4})}))),
            "ProtocolError: ads: write on disconnected driver (call connect first)");
  EXPECT_EQ(show(run(ctx, d.disconnect())), "ok");
  EXPECT_EQ(show(run(ctx, d.disconnect())), "ok");
}

// ---- replies longer than the request can produce -------------------------------------------

// The reply to an AMS request as a scripted controller sends it: addresses swapped, the invoke ID
// echoed, `data` after the header, and `claimed` (data bytes) in both length fields.
std::vector<std::uint8_t> scripted_reply(std::span<const std::uint8_t> request, std::vector<std::uint8_t> data,
                                         std::uint32_t claimed) {
  std::vector<std::uint8_t> out(frame_header_size);
  const auto put32 = [&out](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(2, ams_header_size + claimed);
  std::copy_n(request.begin() + 14, 8, out.begin() + 6);  // target: the requester
  std::copy_n(request.begin() + 6, 8, out.begin() + 14);  // source: the addressed controller
  std::copy_n(request.begin() + 22, 2, out.begin() + 22);  // command
  out[24] = 0x05;
  put32(26, claimed);
  std::copy_n(request.begin() + 34, 4, out.begin() + 34);  // invoke ID
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A corrupted length field (up to the 16 MiB frame cap) must not make the client buffer that much:
// a reply longer than the pending request can be answered with ends the connection at its header,
// while a reply of exactly that size is taken. A read of 4 bytes is answered with at most 12 data
// bytes (result, length, data), a write with 4 (result).
TEST(AdsClientFrames, RepliesLongerThanTheRequestCanProduceEndTheConnection) {
  struct Case {
    std::string name;
    bool write;
    std::vector<std::uint8_t> data;  // sent after the header
    std::uint32_t claimed;
    std::string outcome;
  };
  const std::vector<std::uint8_t> value = {0, 0, 0, 0, 4, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
  const Case cases[] = {
      {"read answered in full", false, value, 12, "11 22 33 44"},
      {"read answered with one byte more", false, {0, 0, 0, 0, 4, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55}, 13,
       "ads io: AMS/TCP frame length 45 exceeds the largest reply of the pending requests (12 data bytes)"},
      {"read header claiming nearly 16 MiB", false, {}, (16u << 20) - 64,
       "ads io: AMS/TCP frame length 16777184 exceeds the largest reply of the pending requests (12 data bytes)"},
      {"write answered in full", true, {0, 0, 0, 0}, 4, "ok"},
      {"write answered with a read's reply", true, {}, 12,
       "ads io: AMS/TCP frame length 44 exceeds the largest reply of the pending requests (4 data bytes)"},
  };
  for (const Case& c : cases) {
    test::ScriptedPeer peer([&c](int, std::span<const std::uint8_t> request) {
      if (request.size() < frame_header_size) return test::PeerAction{};
      return test::PeerAction{.reply = scripted_reply(request, c.data, c.claimed)};
    });
    asio::io_context ctx;
    // A limit far beyond the test's own: a client that waited for the claimed body would show it.
    auto client = run(ctx, Client::connect(ctx.get_executor(), peer.endpoint(),
                                           {.target = kLoopbackTarget, .timeout = 20s}));
    ASSERT_TRUE(client) << c.name;
    std::string outcome;
    if (c.write) {
      const std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
      auto done = run(ctx, client->write(0x4020, 0, bytes, "write data"), 10s);
      outcome = done ? "ok" : map_client_error(done.error()).message();
    } else {
      auto data = run(ctx, client->read(0x4020, 0, 4, "read data"), 10s);
      outcome = data ? to_hex(*data) : map_client_error(data.error()).message();
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(client->is_open(), c.outcome == "ok" || c.outcome == "11 22 33 44") << c.name;
  }
}

// A driver connected on another strand than the device's task (a poll made outside it, on a
// strand over an any_io_executor): the task's polls move to the connection's strand once, instead
// of each request (a symbol's four included) hopping there and back, so a poll costs about what it
// costs a driver connected on the task's own strand.
TEST(AdsDriverSteadyPoll, APollFromAnotherStrandMovesThereOnceNotPerRequest) {
  const auto peer = responder();
  asio::io_context ctx;
  const auto elsewhere = asio::make_strand(asio::any_io_executor(ctx.get_executor()));
  const auto task = asio::make_strand(ctx);
  std::vector<ReadPoint> points;
  for (int i = 0; i < 28; ++i) points.push_back(rp(i % 2 == 0 ? "M0" : "0x4020:0:8"));
  points.push_back(rp("MAIN.counter"));
  points.push_back(rp("GVL.flag"));
  AdsDriver at_home(loopback(peer->port()), kLoopbackTarget, kReplyTimeout);
  AdsDriver away(loopback(peer->port()), kLoopbackTarget, kReplyTimeout);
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
  EXPECT_EQ(to_hex(away_results[1].data), "78 56 34 12 00 00 00 00");
  EXPECT_EQ(to_hex(away_results[28].data), "D2 04 00 00");
  EXPECT_EQ(to_hex(away_results[29].data), "01");
}

// ---- through the connection step and the southbound handler ----------------------------------

config::PointConfig ads_point(std::string id, std::string type, std::string order = "DCBA") {
  config::PointConfig p;
  p.device_id = "plc";
  p.point_id = id;
  p.address = id;
  p.protocol = "ads";
  p.data_type = std::move(type);
  p.byte_order = std::move(order);
  return p;
}

std::shared_ptr<southbound::SouthboundHandler> handler(const config::GatewayConfig& cfg) {
  auto drivers = std::make_shared<southbound::DriverFactories>();
  drivers->add("ads", driver_binding());
  southbound::SouthboundOptions options;
  options.drivers = drivers;
  options.decoder = codec::decode_scaled;
  return southbound::SouthboundHandler::create(southbound::build_device_plans(cfg), std::move(options));
}

asio::awaitable<Result<std::vector<scheduler::Sample>>> poll_all(
    std::shared_ptr<southbound::SouthboundHandler> h, std::vector<std::string> ids) {
  co_return co_await h->poll_group("plc", ids);
}

config::GatewayConfig ads_config(std::string endpoint, std::map<std::string, std::string> custom) {
  config::GatewayConfig cfg;
  config::DeviceConfig d;
  d.device_id = "plc";
  d.endpoint = std::move(endpoint);
  d.custom = std::move(custom);
  cfg.devices = {d};
  cfg.points = {ads_point("M0", "uint32"), ads_point("M12", "float32"), ads_point("MAIN.counter", "int32"),
                ads_point("MAIN.word", "int16"), ads_point("GVL.flag", "bool", "")};
  return cfg;
}

TEST(AdsSouthbound, OnePollGivesTheDecodedSamples) {
  auto peer = responder();
  const auto cfg = ads_config(fmt::format("127.0.0.1:{}", peer->port()), {{"ams_net_id", "127.0.0.1.1.1"}});
  asio::io_context ctx;
  auto r = run(ctx, poll_all(handler(cfg), {"M0", "M12", "MAIN.counter", "MAIN.word", "GVL.flag"}));
  ASSERT_TRUE(r) << r.error().to_string();
  const std::vector<scheduler::Sample> expected = {{std::nullopt, "M0", static_cast<double>(0x12345678), 1},
                                                   {std::nullopt, "M12", 21.5, 1},
                                                   {std::nullopt, "MAIN.counter", 1234, 1},
                                                   {std::nullopt, "MAIN.word", -2, 1},
                                                   {std::nullopt, "GVL.flag", 1, 1}};
  EXPECT_EQ(*r, expected);
}

// A command of a point without a data_type, written in the symbol's own type.
southbound::BatchCommand typed_command(std::string symbol, double value) {
  WritePoint point{at(symbol), test::float64_value(value), codec::DataType::Float64, std::nullopt,
                   codec::ByteOrder::DCBA};
  return {"plc", symbol, symbol, southbound::WriteOp::write_value, std::move(point)};
}

// A batch asks the controller each symbol's size and type once, at its check, and every command is
// written at its turn in what the check was told: a second command to the symbol asks nothing, nor
// does a write. The next batch asks again: the controller may have been changed between the two.
TEST(AdsSouthbound, ABatchAsksEachSymbolOnceAndWritesInWhatItWasTold) {
  auto peer = responder({"--log"});
  const auto cfg = ads_config(fmt::format("127.0.0.1:{}", peer->port()), {{"ams_net_id", "127.0.0.1.1.1"}});
  const auto h = handler(cfg);
  // What the responder was asked since the last call: a report read on a connection of its own
  // marks the end.
  const auto requests = [&] {
    asio::io_context io;
    AdsDriver report(loopback(peer->port()), kLoopbackTarget, kReplyTimeout);
    if (!run(io, report.connect())) throw std::runtime_error("report: no connection");
    if (!run(io, report.read({rp("0x7FFF0000:0:4")}))) throw std::runtime_error("report: not read");
    return test::peer_lines_until(*peer, "ADS 2 7fff0000 0");
  };
  const auto sets = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      if (line.starts_with("SET ")) out.push_back(line.substr(4));
    }
    return out;
  };
  using Outcomes = std::vector<std::string>;
  asio::io_context ctx;
  std::vector<southbound::BatchCommand> first = {typed_command("MAIN.word", 5), typed_command("MAIN.word", -6),
                                                 typed_command("MAIN.counter", 70000)};
  EXPECT_EQ(run(ctx, test::write_batch(h, first)), (Outcomes{"written", "written", "written"}));
  std::vector<std::string> lines = requests();
  // Per symbol its information (the size) and a handle (its type's name), which its writes go by.
  EXPECT_EQ(test::count_of(lines, "ADS 9 f007 0"), 2u);
  EXPECT_EQ(test::count_of(lines, "ADS 9 f003 0"), 2u);
  EXPECT_EQ(sets(lines), (Outcomes{"MAIN.word 5", "MAIN.word -6", "MAIN.counter 70000"}));

  std::vector<southbound::BatchCommand> second = {typed_command("MAIN.word", 8)};
  EXPECT_EQ(run(ctx, test::write_batch(h, second)), (Outcomes{"written"}));
  lines = requests();
  EXPECT_EQ(test::count_of(lines, "ADS 9 f007 0"), 1u);
  EXPECT_EQ(sets(lines), (Outcomes{"MAIN.word 8"}));
  test::run_void(ctx, h->evict_device_cache("plc"), 30s);
}

TEST(AdsSouthbound, SilentControllerFailsThePollAfterThreeSeconds) {
  auto peer = responder({"--silent"});
  const auto cfg = ads_config(fmt::format("127.0.0.1:{}", peer->port()), {{"ams_net_id", "127.0.0.1.1.1"}});
  asio::io_context ctx;
  const auto began = std::chrono::steady_clock::now();
  auto r = run(ctx, poll_all(handler(cfg), {"M0"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "NetworkError: ads io: no reply within 3000ms");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3s);
}

TEST(AdsSouthbound, MalformedNetIdIsRefusedBeforeAnyTraffic) {
  auto peer = responder();
  const auto cfg = ads_config(fmt::format("127.0.0.1:{}", peer->port()), {{"ams_net_id", "127.0.0.1.1"}});
  asio::io_context ctx;
  auto r = run(ctx, poll_all(handler(cfg), {"M0"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "ConfigError: ads: ams_net_id missing or malformed in device custom; collection/probe refused "
            "(fail-closed); expected 6-octet dotted NetId, e.g. 192.168.1.10.1.1");
}

}  // namespace
}  // namespace brenvo::driver::ads
