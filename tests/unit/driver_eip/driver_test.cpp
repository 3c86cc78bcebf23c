// The EtherNet/IP driver against the project's CIP tag responder: every access form read and
// written, writes typed by the tag's own type, refusals before traffic, device statuses, garbled
// replies and time-outs whose late replies are never taken for a later request.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <bit>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/common/async/timeout.hpp"
#include "daemon/driver/eip/driver.hpp"
#include "tests/peers/peer_process.hpp"
#include "tests/unit/driver_modbus/test_support.hpp"
#include "tests/unit/support/allocation_count.hpp"

namespace brenvo::driver::eip {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;
using test::hex;
using test::to_hex;

std::vector<std::string> peer_args(std::vector<std::string> extra = {}) {
  std::vector<std::string> args{BRENVO_PYTHON, BRENVO_PEERS_DIR "/eip_server.py"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

tcp::endpoint local(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

PointAddress tag(std::string_view text) { return check_tag(text).value(); }

std::vector<ReadPoint> reads(std::initializer_list<std::string_view> tags) {
  std::vector<ReadPoint> points;
  for (const std::string_view t : tags) points.push_back({tag(t), 1});
  return points;
}

template <typename T>
std::vector<std::uint8_t> le(T value) {
  std::vector<std::uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));  // the test host is little-endian, as CIP is
  return bytes;
}

// One driver on its own io_context against a responder.
class EipDriverTest : public ::testing::Test {
protected:
  void start(std::vector<std::string> extra = {}, milliseconds timeout = milliseconds(3000)) {
    peer_.emplace(peer_args(std::move(extra)));
    driver_.emplace(local(peer_->port()), timeout);
    ASSERT_TRUE(run(driver_->connect()));
  }

  template <typename T>
  T run(asio::awaitable<T> op) {
    return test::run(io_, std::move(op));
  }

  Result<std::vector<ReadResult>> read(std::vector<ReadPoint> points) {
    return run(driver_->read(std::move(points)));
  }

  Result<void> write(std::vector<WritePoint> points) { return run(driver_->write(std::move(points))); }

  std::vector<std::uint8_t> value_of(std::string_view t) {
    auto got = read(reads({t}));
    EXPECT_TRUE(got) << t << ": " << got.error().to_string();
    return got ? (*got)[0].data : std::vector<std::uint8_t>{};
  }

  void TearDown() override {
    if (driver_) (void)run(driver_->disconnect());
  }

  asio::io_context io_;
  std::optional<test::PeerProcess> peer_;
  std::optional<EipDriver> driver_;
};

TEST_F(EipDriverTest, ReadsEveryAccessFormAsTheDeviceHoldsIt) {
  start();
  const auto points = reads({"Flag", "Small", "Count", "Total", "Huge", "Level", "Program:Main.Speed",
                             "Table[5]", "Table[300]", "Motor.Speed", " Total "});
  auto got = read(points);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), points.size());
  const std::vector<std::vector<std::uint8_t>> expected{
      le<std::uint8_t>(1),          le<std::int8_t>(-5),      le<std::int16_t>(-1234),
      le<std::int32_t>(123456789),  le<std::int64_t>((1LL << 40) + 7),
      le<float>(21.5F),             le<float>(12.5F),         le<std::int32_t>(50),
      le<std::int32_t>(3000),       le<float>(1.5F),          le<std::int32_t>(123456789)};
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(to_hex((*got)[i].data), to_hex(expected[i])) << *points[i].address.tag;
    EXPECT_EQ((*got)[i].address, points[i].address);
  }
}

TEST_F(EipDriverTest, WritesUseTheTagsOwnTypeAndReadBack) {
  start();
  // Each value has the tag's size; a REAL and a BOOL reach the device as REAL and BOOL (sent as
  // DINT and SINT by length, the responder would refuse them as a controller does).
  const std::vector<std::pair<std::string_view, std::vector<std::uint8_t>>> values{
      {"Flag", {0x00}},
      {"Small", le<std::int8_t>(100)},
      {"Count", le<std::int16_t>(-2)},
      {"Total", le<std::int32_t>(-7)},
      {"Huge", le<std::int64_t>(-(1LL << 50))},
      {"Level", le<float>(3.25F)},
      {"Program:Main.Speed", le<float>(-0.5F)},
      {"Table[300]", le<std::int32_t>(31337)},
      {"Motor.Speed", le<float>(99.0F)},
  };
  std::vector<WritePoint> points;
  for (const auto& [t, v] : values) points.push_back({tag(t), v});
  auto written = write(points);
  ASSERT_TRUE(written) << written.error().to_string();
  for (const auto& [t, v] : values) EXPECT_EQ(to_hex(value_of(t)), to_hex(v)) << t;
  EXPECT_EQ(to_hex(value_of("Table[299]")), to_hex(le<std::int32_t>(2990)));
  EXPECT_EQ(to_hex(value_of("__writes")), to_hex(le<std::int32_t>(9)));
}

// A value sent as its JSON type (big-endian) is written in the tag's own type and width, by
// value, in the point's order (CIP's own unless it names another); one the tag's type cannot hold
// is refused unwritten.
TEST_F(EipDriverTest, DeviceTypedValuesAreWrittenInTheTagsOwnType) {
  start();
  const auto typed = [](std::string_view t, codec::DataType as, std::vector<std::uint8_t> be) {
    return WritePoint{tag(t), std::move(be), as, std::nullopt, codec::ByteOrder::DCBA};
  };
  using codec::DataType;
  auto written = write({typed("Flag", DataType::Bool, {0x00}),
                        typed("Small", DataType::Int64, hex("FFFFFFFF FFFFFFF9")),
                        typed("Count", DataType::Float64, hex("4008000000000000")),  // 3.0
                        typed("Total", DataType::Int64, hex("00000000 00010000")),
                        typed("Level", DataType::Float64, hex("4004000000000000"))});  // 2.5
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(to_hex(value_of("Flag")), to_hex(le<std::uint8_t>(0)));
  EXPECT_EQ(to_hex(value_of("Small")), to_hex(le<std::int8_t>(-7)));
  EXPECT_EQ(to_hex(value_of("Count")), to_hex(le<std::int16_t>(3)));
  EXPECT_EQ(to_hex(value_of("Total")), to_hex(le<std::int32_t>(65536)));
  EXPECT_EQ(to_hex(value_of("Level")), to_hex(le<float>(2.5F)));

  auto refused = write({typed("Small", DataType::Int64, hex("00000000 0000012C"))});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "ConfigError: eip: write to tag Small refused: value 300 does not fit the device's type Int8");
  // A point typed float32 on a DINT: the DINT takes the value, never the float's bits.
  WritePoint as_float = typed("Total", DataType::Float64, hex("3FF8000000000000"));  // 1.5
  as_float.declared = DataType::Float32;
  refused = write({as_float});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "ConfigError: eip: write to tag Total refused: value 1.5 does not fit the device's type Int32");
  // A byte_order given orders the tag's bytes as the point reads them.
  WritePoint ordered = typed("Total", DataType::Int64, hex("00000000 000003E8"));  // 1000
  ordered.order = codec::ByteOrder::ABCD;
  ASSERT_TRUE(write({ordered}));
  EXPECT_EQ(to_hex(value_of("Total")), "00 00 03 E8");
  EXPECT_EQ(to_hex(value_of("Small")), to_hex(le<std::int8_t>(-7)));
  EXPECT_EQ(to_hex(value_of("__writes")), to_hex(le<std::int32_t>(6)));
}

TEST_F(EipDriverTest, WritesTheDeviceCannotTakeAreRefusedBeforeAnyWrite) {
  start();
  const struct {
    std::string_view tag;
    std::vector<std::uint8_t> value;
    std::string_view error;
  } cases[] = {
      {"Motor", hex("07000000 0000C03F"),
       "ConfigError: eip: write to tag Motor refused: it is a structure (handle 0x1A2B); write its "
       "members"},
      {"Level", le<std::int16_t>(3), "ConfigError: eip: write to tag Level refused: 2 value bytes for "
                                     "type REAL, which takes 4"},
      {"Total", le<std::int64_t>(1), "ConfigError: eip: write to tag Total refused: 8 value bytes for "
                                     "type DINT, which takes 4"},
      {"Flag", {}, "ConfigError: eip: write to tag Flag refused: 0 value bytes for type BOOL, which "
                   "takes 1"},
      {"Nope", le<std::int32_t>(1),
       "ProtocolError: eip protocol (cip status): Read Tag Nope: general status 0x05 (path "
       "destination unknown)"},
  };
  for (const auto& c : cases) {
    auto written = write({{tag(c.tag), c.value}});
    ASSERT_FALSE(written) << c.tag;
    EXPECT_EQ(written.error().to_string(), c.error);
  }
  EXPECT_EQ(to_hex(value_of("__writes")), to_hex(le<std::int32_t>(0)));
  EXPECT_EQ(to_hex(value_of("Level")), to_hex(le<float>(21.5F)));

  // A refusal ends the list: points before it stay written, later ones are not attempted.
  auto written = write({{tag("Count"), le<std::int16_t>(5)},
                        {tag("Level"), le<std::int16_t>(3)},
                        {tag("Total"), le<std::int32_t>(9)}});
  ASSERT_FALSE(written);
  EXPECT_EQ(to_hex(value_of("Count")), to_hex(le<std::int16_t>(5)));
  EXPECT_EQ(to_hex(value_of("Total")), to_hex(le<std::int32_t>(123456789)));
  EXPECT_EQ(to_hex(value_of("__writes")), to_hex(le<std::int32_t>(1)));
}

// A status the device gives one tag (unknown, an index beyond its array) and a structure, whose
// first bytes are no value of an atomic type, are that point's refusal, the tags around it read; a
// failed route is the controller's answer and a garbled reply the connection's, and both fail the
// read.
TEST_F(EipDriverTest, DeviceStatusesStructuresAndGarbledReplies) {
  start();
  auto refused = read(reads({"Total", "Nope", "Table[400]", "Motor", "Count"}));
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_EQ(to_hex((*refused)[0].data), to_hex(le<std::int32_t>(123456789)));
  EXPECT_EQ((*refused)[1].refusal,
            "eip protocol (cip status): Read Tag Nope: general status 0x05 (path destination unknown)");
  EXPECT_EQ((*refused)[1].refusal_code, 0x050000u);
  EXPECT_EQ((*refused)[2].refusal,
            "eip protocol (cip status): Read Tag Table[400]: general status 0xFF (general error), extended "
            "status 0x2105");
  EXPECT_EQ((*refused)[2].refusal_code, 0xFF2105u);
  EXPECT_EQ((*refused)[3].refusal,
            "eip: tag Motor is not read: it is a structure (handle 0x1A2B); read its members (Motor.<member>)");
  EXPECT_TRUE((*refused)[3].data.empty());
  EXPECT_FALSE((*refused)[3].type);
  EXPECT_EQ(to_hex((*refused)[4].data), to_hex(le<std::int16_t>(-1234)));
  const struct {
    std::string_view tag;
    std::string_view error;
    Fault fault;
  } cases[] = {
      {"Unrouted",
       "eip protocol (cip status): Read Tag Unrouted: Unconnected Send failed: general status 0x01 "
       "(connection failure), extended status 0x0204",
       Fault::device},
      {"Garbled", "eip protocol (reply): Read Tag Garbled: SendRRData reply item 0x00B2 claims 20 "
                  "bytes, 10 remain",
       Fault::transport},
      {"Mismatched",
       "eip protocol (reply): Read Tag Mismatched: reply service 0xCD does not answer service 0x4C",
       Fault::transport},
  };
  for (const auto& c : cases) {
    // The failing point ends the read as a whole: nothing is returned for the point before it.
    auto got = read(reads({"Total", c.tag}));
    ASSERT_FALSE(got) << c.tag;
    EXPECT_EQ(got.error().kind(), ErrorKind::ProtocolError) << c.tag;
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(driver_->take_fault(), c.fault) << c.tag;
  }
  // Refused before any traffic.
  auto bad = read(reads({"My Tag"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "ProtocolError: eip: invalid tag My Tag: unexpected character ' ' at position 3");
  PointAddress untagged;
  untagged.area = U'E';
  auto no_tag = read({{untagged, 1}});
  ASSERT_FALSE(no_tag);
  EXPECT_EQ(no_tag.error().to_string(),
            "ProtocolError: eip: point address has no tag name (expected an EIP tag)");
  // The session stays usable after the device's refusals.
  EXPECT_EQ(to_hex(value_of("Total")), to_hex(le<std::int32_t>(123456789)));
}

// An Unconnected Send that timed out (0x01, extended 0x0204) says the controller behind the route
// never answered: a write it carried may have been carried out. The read a write starts with is
// refused so before anything is written.
TEST_F(EipDriverTest, AWriteWhoseRouteTimedOutMayHaveBeenCarriedOut) {
  start();
  const struct {
    std::string_view tag;
    bool unanswered;
  } cases[] = {{"RouteLost", true}, {"Unrouted", false}};
  for (const auto& c : cases) {
    const Result<void> written = write({{tag(c.tag), le<std::int32_t>(5)}});
    ASSERT_FALSE(written) << c.tag;
    EXPECT_EQ(written.error().is_unanswered(), c.unanswered) << written.error().to_string();
    EXPECT_EQ(driver_->take_fault(), Fault::device) << c.tag;
  }
  EXPECT_EQ(to_hex(value_of("RouteLost")), to_hex(le<std::int32_t>(5)));
  EXPECT_EQ(to_hex(value_of("__writes")), to_hex(le<std::int32_t>(1)));
}

TEST_F(EipDriverTest, LateRepliesAreNeverTakenForALaterRequest) {
  // The responder answers in order: Late's answer comes 200 ms into the next request, and that
  // request's own answer right after it, well within its second.
  start({"--late-ms", "1200"}, milliseconds(1000));
  const auto begun = std::chrono::steady_clock::now();
  auto late = read(reads({"Late"}));
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "NetworkError: eip: read timed out");
  EXPECT_GE(took, milliseconds(1000));
  // The same client goes on: Late's answer (77) arrives while Total waits and is skipped.
  EXPECT_EQ(to_hex(value_of("Total")), to_hex(le<std::int32_t>(123456789)));
  // An answer carrying another request's sender context is skipped too.
  EXPECT_EQ(to_hex(value_of("Stray")), to_hex(le<std::int32_t>(42)));

  auto late_write = write({{tag("Late"), le<std::int32_t>(1)}});
  ASSERT_FALSE(late_write);
  EXPECT_EQ(late_write.error().to_string(), "NetworkError: eip: write timed out");
}

asio::awaitable<bool> drained(std::shared_ptr<SessionClosings> closings) {
  co_await closings->drained();
  co_return true;
}

// A read its caller cut short (a poll aborted at its time limit) keeps the connection of a request
// sent whole, so the dropped driver still ends its session, on a task the stop waits for; a
// controller keeps a session nobody unregistered until its own time-out.
TEST_F(EipDriverTest, ADriverDroppedAfterACutShortReadStillEndsItsSessionCounted) {
  start({"--late-ms", "1500"});
  auto closings = std::make_shared<SessionClosings>();
  {
    EipDriver cut(local(peer_->port()), milliseconds(3000), closings);
    ASSERT_TRUE(run(cut.connect()));
    auto timed = run(async::with_timeout(cut.read(reads({"Late"})), milliseconds(200)));
    EXPECT_FALSE(timed && *timed);
  }
  EXPECT_EQ(closings->running(), 1U);
  EXPECT_TRUE(run(drained(closings)));
  // The responder takes the UnRegisterSession after its late reply; the session left is the
  // fixture's own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto sessions = value_of("__sessions");
  while (sessions != le<std::int32_t>(1) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
    sessions = value_of("__sessions");
  }
  EXPECT_EQ(to_hex(sessions), to_hex(le<std::int32_t>(1)));
}

TEST_F(EipDriverTest, ASilentControllerFailsAfterTheDefaultTimeoutAndTheClientIsReused) {
  start({"--silent"});
  for (int i = 0; i < 2; ++i) {
    const auto begun = std::chrono::steady_clock::now();
    auto got = read(reads({"Total"}));
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "NetworkError: eip: read timed out");
    EXPECT_GE(took, milliseconds(3000));
    EXPECT_TRUE(driver_->has_client());
  }
}

TEST_F(EipDriverTest, ConnectReadAndDisconnectFollowTheClientsLifecycle) {
  // Before connect: an empty read or write needs nothing, anything else asks for connect.
  EipDriver idle(local(1), milliseconds(300));
  EXPECT_TRUE(run(idle.read({})));
  EXPECT_TRUE(run(idle.write({})));
  EXPECT_TRUE(run(idle.disconnect()));
  EXPECT_EQ(run(idle.read(reads({"Total"}))).error().to_string(),
            "ProtocolError: eip: read on disconnected driver (call connect first)");
  EXPECT_EQ(run(idle.write({{tag("Total"), le<std::int32_t>(1)}})).error().to_string(),
            "ProtocolError: eip: write on disconnected driver (call connect first)");

  EipDriver v6({asio::ip::make_address("::1"), 44818}, milliseconds(300));
  auto refused = run(v6.connect());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ConfigError);
  EXPECT_TRUE(refused.error().message().starts_with(
      "eip: EtherNet/IP (CIP) requires an IPv4 endpoint ("));
  EXPECT_FALSE(v6.has_client());

  // Connect sends nothing: a closed port shows only on the first read, as an I/O failure.
  start();
  const std::uint16_t port = peer_->port();
  peer_.reset();
  EipDriver gone(local(port), milliseconds(1000));
  ASSERT_TRUE(run(gone.connect()));
  auto unreachable = run(gone.read(reads({"Total"})));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().to_string(), "NetworkError: eip io (connect): Connection refused");

  peer_.emplace(peer_args());
  driver_.emplace(local(peer_->port()), milliseconds(3000));
  ASSERT_TRUE(run(driver_->connect()));
  EXPECT_EQ(to_hex(value_of("Count")), to_hex(le<std::int16_t>(-1234)));
  ASSERT_TRUE(run(driver_->disconnect()));
  EXPECT_FALSE(driver_->has_client());
  EXPECT_EQ(read(reads({"Count"})).error().to_string(),
            "ProtocolError: eip: read on disconnected driver (call connect first)");
  // A new connect opens a new session; the disconnect ended the old one.
  ASSERT_TRUE(run(driver_->connect()));
  EXPECT_EQ(to_hex(value_of("__sessions")), to_hex(le<std::int32_t>(1)));
  // Connecting again ends the held client's session before the new one opens, each time.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run(driver_->connect()));
    EXPECT_EQ(to_hex(value_of("__sessions")), to_hex(le<std::int32_t>(1))) << "connect " << i;
  }
  // A held client whose session was never opened has nothing to end.
  ASSERT_TRUE(run(driver_->connect()));
  ASSERT_TRUE(run(driver_->connect()));
  EXPECT_EQ(to_hex(value_of("__sessions")), to_hex(le<std::int32_t>(1)));
  // A driver released with its session open (the connection table drops one after every failed
  // poll) ends it on a task of its own.
  for (int i = 0; i < 3; ++i) {
    EipDriver released(local(peer_->port()), milliseconds(3000));
    ASSERT_TRUE(run(released.connect()));
    ASSERT_TRUE(run(released.read(reads({"Count"}))));
  }
  io_.restart();
  io_.run_for(std::chrono::seconds(10));  // returns once the ending tasks are done
  EXPECT_EQ(to_hex(value_of("__sessions")), to_hex(le<std::int32_t>(1)));
}

// A driver connected on another strand than the device's task (a poll made outside it, on a
// strand over an any_io_executor): the task's polls move to the connection's strand once, instead
// of each request hopping there and back, so a poll costs about what it costs a driver connected
// on the task's own strand.
TEST(EipDriverSteadyPoll, APollFromAnotherStrandMovesThereOnceNotPerRequest) {
  test::PeerProcess peer(peer_args());
  asio::io_context io;
  const auto elsewhere = asio::make_strand(asio::any_io_executor(io.get_executor()));
  const auto task = asio::make_strand(io);
  std::vector<ReadPoint> points;
  for (int i = 0; i < 10; ++i) {
    for (const ReadPoint& point : reads({"Total", "Level", "Count"})) points.push_back(point);
  }
  EipDriver at_home(local(peer.port()), milliseconds(3000));
  EipDriver away(local(peer.port()), milliseconds(3000));
  ASSERT_TRUE(test::run(io, asio::co_spawn(task, at_home.connect(), asio::use_awaitable)));
  ASSERT_TRUE(test::run(io, asio::co_spawn(elsewhere, away.connect(), asio::use_awaitable)));
  std::vector<ReadResult> home_results;
  std::vector<ReadResult> away_results;
  const std::size_t inline_cost =
      test::run(io, asio::co_spawn(task, test::poll_allocations(at_home, points, home_results, 2), asio::use_awaitable));
  const std::size_t moved_cost =
      test::run(io, asio::co_spawn(task, test::poll_allocations(away, points, away_results, 2), asio::use_awaitable));
  EXPECT_LT(moved_cost, inline_cost + points.size() / 2) << "polled inline: " << inline_cost;
  ASSERT_EQ(away_results.size(), points.size());
  EXPECT_EQ(away_results, home_results);
  EXPECT_EQ(to_hex(away_results[0].data), to_hex(le<std::int32_t>(123456789)));
  EXPECT_EQ(to_hex(away_results[29].data), to_hex(le<std::int16_t>(-1234)));
  (void)test::run(io, at_home.disconnect());
  (void)test::run(io, away.disconnect());
}

TEST(EipAdapter, TagChecksAndClientErrorsHaveTheirTexts) {
  auto carrier = check_tag("  MyTag1 \t");
  ASSERT_TRUE(carrier);
  PointAddress expected;
  expected.area = U'E';
  expected.tag = "MyTag1";
  EXPECT_EQ(*carrier, expected);
  EXPECT_EQ(check_tag(" \t ").error().to_string(),
            "ProtocolError: eip: empty tag name is not a valid point address");
  EXPECT_EQ(to_hex(tag_from_address(tag("Program:Main.MyTag")).value()),
            to_hex(hex("91 0C 50726F6772616D3A4D61696E 91 05 4D79546167 00")));

  EXPECT_EQ(map_client_error({FailureKind::io, "receive", "connection closed by peer"}).to_string(),
            "NetworkError: eip io (receive): connection closed by peer");
  EXPECT_EQ(map_client_error({FailureKind::protocol, "cip status", "x"}).to_string(),
            "ProtocolError: eip protocol (cip status): x");

  const auto binding = driver_binding();
  EXPECT_TRUE(binding.write_address("Program:Main.MyTag"));
  EXPECT_FALSE(binding.write_address("   "));
  southbound::DriverRequest request;
  request.device_id = "plc";
  EXPECT_EQ(binding.create(request).error().to_string(), "ConfigError: eip: device plc has no socket address");
}

}  // namespace
}  // namespace brenvo::driver::eip
