// The southbound handler as control write port: address checks by protocol, unknown devices,
// driver writes with their per-point outcomes, MQTT write refusals, and a port that follows reloads.
#include <gtest/gtest.h>

#include "daemon/logging/capture.hpp"
#include "daemon/southbound/address.hpp"
#include "tests/unit/southbound_handler/support.hpp"

namespace brenvo::southbound::test {
namespace {

using namespace std::chrono_literals;
using Custom = std::map<std::string, std::string>;

// Every device in the configuration runs on the one fake passed in, so its counters (built,
// write_calls, live_drivers) add up over all devices and a test reads them as totals. The fake is
// registered for modbus-tcp and s7.
std::shared_ptr<SouthboundHandler> make_handler(const config::GatewayConfig& cfg,
                                                std::shared_ptr<FakeDevice> dev) {
  SouthboundOptions o;
  o.drivers = fake_factories(std::move(dev), {"modbus-tcp", "s7"});
  o.decoder = be16_decoder;
  return SouthboundHandler::create(build_device_plans(cfg), std::move(o));
}

// The value goes out high byte first: 42 becomes {0, 42} and 300 becomes {1, 44}. EXPECT is used
// because an ASSERT macro can't return from a function with a result, so a bad address is recorded
// as a test failure and the write carries a default address instead of reading an empty result.
driver::WritePoint register_write(std::string_view address, std::uint16_t value) {
  auto a = PointAddressParser::parse(address);
  EXPECT_TRUE(a.has_value());
  return driver::WritePoint{a.value_or(driver::PointAddress{}),
                            {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)}};
}

struct CheckCase {
  std::string protocol;
  std::string address;
  // The whole error text, compared for equality, so a change of wording in the handler has to be
  // repeated here.
  std::string error;  // empty: accepted
};

class CheckWrite : public ::testing::TestWithParam<CheckCase> {};

// The configured point p1 is there only to give device d its protocol; the address under test is
// the one from the case, which no configured point has. A refusal therefore comes from the
// protocol's address form and not from the point being known or unknown.
TEST_P(CheckWrite, AcceptsTheProtocolsAddressFormOnly) {
  const CheckCase& c = GetParam();
  config::GatewayConfig cfg;
  cfg.devices = {device("d", "127.0.0.1")};
  cfg.points = {point("d", "p1", c.protocol)};
  auto h = make_handler(cfg, std::make_shared<FakeDevice>());
  // Inside the coroutine the checks that must stop use CO_ASSERT: the ASSERT macros of gtest
  // expand to a plain return, which a coroutine doesn't accept.
  run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await h->check_write("d", std::nullopt, c.address);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      CO_ASSERT(!r.has_value(), "address accepted");
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  });
}

// The braces are filled with the address exactly as the case gives it, so these rows also check
// that the refusal quotes the address back unchanged.
constexpr const char* kModbusBad =
    "ConfigError: device d protocol modbus-tcp write address {} is invalid (expected 0xxxx coil or "
    "4xxxx holding register)";

// The first row shows that the protocol name is matched without regard to case or outer blanks.
// The blank http address is echoed untrimmed: its two spaces stand between the two separating
// ones, which makes the four spaces in the expected text. The two mqtt refusals cover a wildcard
// inside a topic and a topic that is nothing but one. The snmp text repeats the list of writable
// protocols in order, so adding a protocol to that list changes this row and the snmp row of the
// write table test.
INSTANTIATE_TEST_SUITE_P(
    Protocols, CheckWrite,
    ::testing::Values(
        CheckCase{" Modbus-TCP ", "00001", ""}, CheckCase{"modbus-tcp", "30001", ""},
        CheckCase{"modbus-rtu", "40001", ""},
        CheckCase{"modbus-tcp", "30001.5", fmt::format(kModbusBad, "30001.5")},
        CheckCase{"modbus-tcp", "DB1.DBW2", fmt::format(kModbusBad, "DB1.DBW2")},
        CheckCase{"s7", "DB1.DBX0.0", ""},
        CheckCase{"s7", "DB1.DBQ2",
                  "ConfigError: device d protocol s7 write address DB1.DBQ2 is invalid (expected an S7 "
                  "address like DB1.DBW2 or DB1.DBX0.0)"},
        CheckCase{"mc", "D100", ""}, CheckCase{"https", "anything at all", ""},
        CheckCase{"http", "  ",
                  "ConfigError: device d protocol http write address    is invalid (expected a "
                  "non-empty JSONPath or URL path)"},
        CheckCase{"mqtt", "plant/line1/temp", ""},
        CheckCase{"mqtt", "plant/+/temp",
                  "ConfigError: device d protocol mqtt write address plant/+/temp is invalid (expected "
                  "an exact mqtt topic without `+` / `#` wildcards)"},
        CheckCase{"mqtt", "#",
                  "ConfigError: device d protocol mqtt write address # is invalid (expected an exact "
                  "mqtt topic without `+` / `#` wildcards)"},
        CheckCase{"snmp", "1.3.6",
                  "ConfigError: device d protocol snmp does not support control writes (writable: "
                  "modbus-tcp, modbus-rtu, s7, fins, ads, mc, ethernet-ip, opcua, http, mqtt)"},
        CheckCase{"fins", "DM100",
                  "ConfigError: device d protocol fins has no driver in this build; control writes are "
                  "refused"}));

// A stored point naming another endpoint is never written at its device's, however a raw write
// spells its register, nor is any register it spans (a float32 two); the device's other registers
// are. A disabled device takes no write at all.
TEST(WritePort, RefusesTheRegistersOfAPointNamingAnotherEndpointAndADisabledDevice) {
  // Point 40009 keeps the device's own endpoint and is the control: it must stay writable next to
  // 40010, which doesn't. Device off has a point of its own, so its refusal can't be put down to a
  // missing row.
  config::GatewayConfig cfg;
  cfg.devices = {device("plc", "127.0.0.1:1502"), device("off", "127.0.0.1:1503")};
  cfg.devices[1].enabled = false;
  cfg.points = {point("plc", "40009"), point("plc", "40010"), point("plc", "40020"), point("plc", "40030"),
                point("off", "40001")};
  // This point has no data type set and covers one register, which is why 40011 is still accepted
  // below.
  cfg.points[1].endpoint = "127.0.0.1:1599";
  cfg.points[2].endpoint = "127.0.0.1:1599";
  // A float32 takes two registers, 40020 and 40021, so 40019 and 40022 are the nearest free
  // neighbours.
  cfg.points[2].data_type = "float32";
  cfg.points[3].endpoint = "127.0.0.1:1599";
  // A float64 takes four registers, 40030 to 40033; the cases try the last one of the span and
  // 40034, the first one after it.
  cfg.points[3].data_type = "float64";
  auto h = make_handler(cfg, std::make_shared<FakeDevice>());
  // The part of the refusal that names the point and both endpoints. It is shared by direct hits
  // on a point and by hits inside its span.
  const auto names = [](std::string_view id) {
    return fmt::format("point \"{}\" names endpoint \"127.0.0.1:1599\", but its device is reached at "
                       "\"127.0.0.1:1502\"",
                       id);
  };
  const std::string astray = names("40010");
  // The braces stay in the string on purpose and are filled later with the address as the write
  // spelled it, while the point's own address is fixed here. A format string put together at run
  // time needs fmt::runtime, because fmt otherwise wants one it can check while compiling.
  const std::string within_float =
      "write address \"{}\" is within the 2 registers of point \"40020\"; " + names("40020");
  const std::string within_double =
      "write address \"{}\" is within the 4 registers of point \"40030\"; " + names("40030");
  // The spellings 400010, 4010 and 40010 with a blank on either side all name the register of
  // 40010, so the comparison has to be made on the parsed address and not on the text. The
  // addresses 00010 and 00021 have the same numbers in the coil area, and are accepted because a
  // coil is not the holding register of that number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"40010", astray}, {"400010", astray}, {"4010", astray}, {" 40010", astray}, {"40010 ", astray},
      {"40009", ""},     {"400009", ""},     {"40011", ""},    {"00010", ""},
      {"40020", names("40020")},
      {"40021", fmt::format(fmt::runtime(within_float), "40021")},
      {"400021", fmt::format(fmt::runtime(within_float), "400021")},
      {"40033", fmt::format(fmt::runtime(within_double), "40033")},
      {"40019", ""},     {"40022", ""},      {"40034", ""},    {"00021", ""},
  };
  run_bounded([&]() -> asio::awaitable<void> {
    for (const auto& [address, refusal] : cases) {
      auto r = co_await h->check_write("plc", std::nullopt, address);
      if (refusal.empty()) {
        EXPECT_TRUE(r.has_value()) << address << ": " << r.error().to_string();
      } else {
        CO_ASSERT(!r.has_value(), address + " accepted");
        // Only the fragment is searched for, so the handler may put more text around it.
        EXPECT_NE(r.error().to_string().find(refusal), std::string::npos) << r.error().to_string();
      }
    }
    // The point and address match the stored row, which leaves the disabled flag as the reason for
    // the refusal.
    auto off = co_await h->check_write("off", std::string("40001"), "40001");
    CO_ASSERT(!off.has_value(), "a disabled device took a write");
    EXPECT_EQ(off.error().to_string(),
              "ConfigError: device off is disabled (enabled: false): it is neither polled nor written; enable it "
              "to write to it");
  });
}

TEST(WritePort, UnknownDevicesAndPointsAreReportedNotGuessed) {
  config::GatewayConfig cfg;
  cfg.devices = {device("plc", "127.0.0.1:1502")};
  cfg.points = {point("plc", "40001")};
  cfg.points[0].data_type = "int16";
  auto dev = std::make_shared<FakeDevice>();
  auto h = make_handler(cfg, dev);
  EXPECT_TRUE(h->has_device("plc"));
  EXPECT_FALSE(h->has_device("ghost"));
  // An unknown device and an unknown point of a known device both give an empty result, so a
  // caller of point_write_meta can't tell the two apart from it alone; has_device can.
  EXPECT_FALSE(h->point_write_meta("ghost", "40001").has_value());
  EXPECT_FALSE(h->point_write_meta("plc", "40002").has_value());
  const auto meta = h->point_write_meta("plc", "40001");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->data_type, "int16");
  EXPECT_EQ(meta->protocol, "modbus-tcp");
  run_bounded([&]() -> asio::awaitable<void> {
    auto check = co_await h->check_write("ghost", std::string("40001"), "40001");
    CO_ASSERT(!check.has_value(), "unknown device checked fine");
    EXPECT_EQ(check.error().to_string(),
              "ConfigError: device ghost is not registered (no device or point row)");
    // The write path words its refusal differently from check_write, which speaks of a missing
    // row; both are configuration errors.
    auto write = co_await write_points(*h, "ghost", register_write("40001", 1));
    CO_ASSERT(!write.has_value(), "unknown device written");
    EXPECT_EQ(write.error().to_string(), "ConfigError: unknown device group ghost");
    // A call with no points succeeds with an empty result even for a device that doesn't exist, so
    // an empty success says nothing about the device.
    auto none = co_await write_points(*h, "ghost");
    CO_ASSERT(none.has_value(), none.error().to_string());
    EXPECT_TRUE(none->empty());
  });
  // No driver was made by creating the handler, by the lookups or by the refused calls: a driver
  // is built only when a write needs one.
  EXPECT_TRUE(dev->built.empty());
}

struct WriteCase {
  std::string name;
  // Given to the fake as the outcome of the first write; without a value that write succeeds.
  std::optional<DaemonError> device_error;
  // One entry per point, in the order the points were passed. It is compared only when failure is
  // empty, so the cases that fail the whole call leave it empty too.
  std::vector<PointWriteResult> results;
  // Whether the second write has to build another driver, because the first one dropped its
  // connection.
  bool reconnects;
  // A value the driver refused before writing it fails the call as the request's fault, and so
  // does a write sent and never answered.
  std::string failure = {};
  // What the driver's table says the failure speaks for.
  driver::Fault fault = driver::Fault::transport;
};

// Found by gtest through the argument's namespace, so a failing case is shown by its name and not
// as a dump of its bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class DriverWrite : public ::testing::TestWithParam<WriteCase> {};

// Each case makes two calls: the first meets the injected error, the second must succeed whatever
// happened before. The second is what makes a dropped connection visible, since only a further
// write builds a replacement.
TEST_P(DriverWrite, RefusedWritesAreResultsAndLinkFailuresDropTheConnection) {
  config::GatewayConfig cfg;
  cfg.devices = {device("plc", "127.0.0.1:1502")};
  cfg.points = {point("plc", "40001")};
  auto dev = std::make_shared<FakeDevice>();
  auto h = make_handler(cfg, dev);
  logging::ScopedCapture capture;
  run_bounded([&]() -> asio::awaitable<void> {
    dev->write_error = GetParam().device_error;
    dev->error_fault = GetParam().fault;
    // Two points in one call, so that a case shows the error repeated for each point while the
    // driver is still called once for both.
    auto r = co_await write_points(*h, "plc", register_write("40001", 42), register_write("40002", 7));
    if (GetParam().failure.empty()) {
      CO_ASSERT(r.has_value(), r.error().to_string());
      EXPECT_EQ(*r, GetParam().results);
    } else {
      CO_ASSERT(!r.has_value(), "a refused value was reported delivered");
      EXPECT_EQ(r.error().to_string(), GetParam().failure);
      EXPECT_EQ(r.error(), *GetParam().device_error);  // a write sent and unanswered stays marked so
    }
    // The injected error is not cleared here, so this relies on the fake using it for a single
    // write.
    auto again = co_await write_points(*h, "plc", register_write("40001", 43));
    CO_ASSERT(again.has_value(), again.error().to_string());
    EXPECT_EQ(*again, (std::vector<PointWriteResult>{{"ok", true}}));
  });
  // One driver call per write_points call, not per point: the two points of the first call arrive
  // together as write_calls[0]. It also shows that a failed write is not sent a second time.
  ASSERT_EQ(dev->write_calls.size(), 2u);
  EXPECT_EQ(dev->write_calls[0][0].value, (std::vector<std::uint8_t>{0, 42}));  // bytes unchanged
  EXPECT_EQ(dev->built.size(), GetParam().reconnects ? 2u : 1u);
  bool warned = false;
  for (const auto& rec : capture.records()) {
    if (rec.message == "southbound control dispatch failed") {
      // The optional is tested first, so the dereference at the end of the chain is reached only
      // when an error was injected.
      warned = GetParam().device_error && rec.text("device_id") == "plc" && rec.text("address") == "127.0.0.1:1502" &&
               rec.text("protocol") == "modbus-tcp" &&
               rec.text("error") == GetParam().device_error->to_string();
    }
  }
  EXPECT_EQ(warned, GetParam().device_error.has_value());
}

// The fault decides about the connection, not the kind of error: DeviceException, DeviceBusy and
// MalformedAnswer are all protocol errors, but the first two carry the point and device faults and
// keep the connection, while the third is left at the default transport fault and loses it. The
// configuration error also has the default fault, yet it keeps the connection and fails the call.
// The last argument names the cases, so the names must be unique and made of characters gtest
// accepts in a test name.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, DriverWrite,
    ::testing::Values(
        WriteCase{"Delivered", std::nullopt, {{"ok", true}, {"ok", true}}, false},
        WriteCase{"LinkLost",
                  DaemonError::network("modbus transport error: broken pipe"),
                  {{"dispatch failed: NetworkError: modbus transport error: broken pipe", false},
                   {"dispatch failed: NetworkError: modbus transport error: broken pipe", false}},
                  true},
        // The device answered: the connection that carried its answer serves on.
        WriteCase{"DeviceException", DaemonError::protocol("modbus exception IllegalDataAddress"),
                  {{"dispatch failed: ProtocolError: modbus exception IllegalDataAddress", false},
                   {"dispatch failed: ProtocolError: modbus exception IllegalDataAddress", false}},
                  false, {}, driver::Fault::point},
        WriteCase{"DeviceBusy", DaemonError::protocol("modbus exception ServerDeviceBusy"),
                  {{"dispatch failed: ProtocolError: modbus exception ServerDeviceBusy", false},
                   {"dispatch failed: ProtocolError: modbus exception ServerDeviceBusy", false}},
                  false, {}, driver::Fault::device},
        WriteCase{"MalformedAnswer", DaemonError::protocol("modbus protocol error: byte count 3"),
                  {{"dispatch failed: ProtocolError: modbus protocol error: byte count 3", false},
                   {"dispatch failed: ProtocolError: modbus protocol error: byte count 3", false}},
                  true},
        WriteCase{"ConfigErrorKeepsTheConnection", DaemonError::config("bad value"), {}, false,
                  "ConfigError: bad value"},
        // Possibly carried out: no refusal to report as a result, and the link is in doubt.
        WriteCase{"Unanswered", DaemonError::unanswered(DaemonError::network("modbus writing register 40001: timed out")),
                  {}, true, "NetworkError: modbus writing register 40001: timed out"}),
    [](const auto& info) { return info.param.name; });

// A device that restarted ended the connection held for writes (nothing reads it between them): the
// next write goes on a new connection, once; while the device is still down it is refused at the
// connect, never sent down the dead connection where its outcome would be unknown.
TEST(WritePort, AWriteNeverGoesDownAConnectionTheDeviceEnded) {
  // The port is the same throughout, so connections are told apart by their place in dev->built
  // and not by their address.
  config::GatewayConfig cfg;
  cfg.devices = {device("plc", "127.0.0.1:1502")};
  cfg.points = {point("plc", "40001")};
  auto dev = std::make_shared<FakeDevice>();
  auto h = make_handler(cfg, dev);
  run_bounded([&]() -> asio::awaitable<void> {
    auto first = co_await write_points(*h, "plc", register_write("40001", 1));
    CO_ASSERT(first.has_value(), first.error().to_string());
    // Marks the first connection built as ended. Nothing tells the handler: it has to notice by
    // itself before it sends the next write.
    dev->ended_up_to = 1;  // the device restarted
    auto after_restart = co_await write_points(*h, "plc", register_write("40001", 2));
    CO_ASSERT(after_restart.has_value(), after_restart.error().to_string());
    EXPECT_EQ(*after_restart, (std::vector<PointWriteResult>{{"ok", true}}));
    EXPECT_EQ(dev->built.size(), 2u);
    // Raised to 2 to cover the replacement as well. With the connect error set too, the handler
    // can neither use the held connection nor get a new one.
    dev->ended_up_to = 2;  // and went down again
    dev->connect_error = DaemonError::network("modbus tcp connect 127.0.0.1:1502: Connection refused");
    auto while_down = co_await write_points(*h, "plc", register_write("40001", 3));
    CO_ASSERT(!while_down.has_value(), "a write to a device that is down was delivered");
    EXPECT_EQ(while_down.error().to_string(), "NetworkError: modbus tcp connect 127.0.0.1:1502: Connection refused");
    // The difference matters to a caller: this write is known not to have reached the device,
    // whereas an unanswered one may have been carried out.
    EXPECT_FALSE(while_down.error().is_unanswered());
  });
  // Each write reached a device once, the second on the new connection; the third none.
  ASSERT_EQ(dev->write_calls.size(), 2u);
  // The second recorded write carries the value 2, and with two records in all the value 3 was
  // never handed to a driver.
  EXPECT_EQ(dev->write_calls[1][0].value, (std::vector<std::uint8_t>{0, 2}));
}

// A write the driver refuses before any traffic fails as the request's fault: no connection is made
// for it, and one already held stays. The same check is there for a batch to make before it sends.
TEST(WritePort, WriteTheDriverRefusesBeforeTrafficKeepsTheConnection) {
  config::GatewayConfig cfg;
  cfg.devices = {device("plc", "127.0.0.1:1502")};
  cfg.points = {point("plc", "40001")};
  auto dev = std::make_shared<FakeDevice>();
  // The fake refuses with a protocol error, but both check_write_point and write_points are
  // expected to give it back as a configuration error with the same message, which marks it as the
  // caller's mistake.
  dev->refuse_write = [](const driver::WritePoint& p) -> Result<void> {
    if (p.value.size() != 2) return fail(ErrorKind::ProtocolError, "fake write takes 2 bytes");
    return {};
  };
  auto h = make_handler(cfg, dev);
  driver::WritePoint wide = register_write("40001", 1);
  // Four bytes where the fake takes two; the address stays valid, so the size is the only ground
  // for refusal.
  wide.value = {0, 0, 0, 1};
  const Result<void> checked = h->check_write_point("plc", wide);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().to_string(), "ConfigError: fake write takes 2 bytes");
  EXPECT_TRUE(h->check_write_point("plc", register_write("40001", 5)).has_value());
  run_bounded([&]() -> asio::awaitable<void> {
    auto refused = co_await write_points(*h, "plc", wide);
    CO_ASSERT(!refused.has_value(), "a refused write was delivered");
    EXPECT_EQ(refused.error().to_string(), "ConfigError: fake write takes 2 bytes");
    // The refusal came before any driver was built for a connection, so a bad value costs the
    // device nothing.
    EXPECT_TRUE(dev->built.empty());
    auto ok = co_await write_points(*h, "plc", register_write("40001", 5));
    CO_ASSERT(ok.has_value(), ok.error().to_string());
    // The refused point stands beside a good one. The call fails as a whole and the good value 6
    // is not sent either, so one bad point stops its entire group.
    auto again = co_await write_points(*h, "plc", wide, register_write("40001", 6));
    CO_ASSERT(!again.has_value(), "a refused write was delivered");
  });
  // Nothing of the refused batches reached the driver, and the one connection stayed.
  EXPECT_EQ(dev->write_calls.size(), 1u);
  EXPECT_EQ(dev->built.size(), 1u);
}

TEST(WritePort, FollowsReloadsOfTheHandlerItWasMadeFrom) {
  config::GatewayConfig cfg;
  cfg.devices = {device("plc", "127.0.0.1:1502")};
  cfg.points = {point("plc", "40001")};
  auto dev = std::make_shared<FakeDevice>();
  auto poller = make_handler(cfg, dev);
  auto port = poller->make_write_port();
  run_bounded([&]() -> asio::awaitable<void> {
    // Gives the port a connection to the old address before the reload, so that the reload has
    // something to make stale.
    auto first = co_await write_points(*port, "plc", register_write("40001", 1));
    CO_ASSERT(first.has_value(), first.error().to_string());

    config::GatewayConfig moved = cfg;
    moved.devices[0].endpoint = "127.0.0.1:1503";
    moved.devices.push_back(device("added", "127.0.0.1:1504"));
    moved.points.push_back(point("added", "40001"));
    // Only the poller is told of the new configuration. The port must see it without a reload of
    // its own, both the moved device and the added one.
    co_await poller->on_reload(moved);

    EXPECT_TRUE(port->has_device("added"));
    auto readdressed = co_await write_points(*port, "plc", register_write("40001", 2));
    CO_ASSERT(readdressed.has_value(), readdressed.error().to_string());
    auto added = co_await write_points(*port, "added", register_write("40001", 3));
    CO_ASSERT(added.has_value(), added.error().to_string());
    EXPECT_EQ(*added, (std::vector<PointWriteResult>{{"ok", true}}));
  });
  // One driver for each address: plc at 1502, plc again at 1503 after the move, and added at 1504.
  // With three built and two live, the one for 1502 must have been closed.
  ASSERT_EQ(dev->built.size(), 3u);
  EXPECT_EQ(dev->built[0].address->port(), 1502);
  EXPECT_EQ(dev->built[1].address->port(), 1503);
  EXPECT_EQ(dev->built[2].address->port(), 1504);
  EXPECT_EQ(dev->live_drivers, 2);  // the connection to the old address is gone
  EXPECT_TRUE(poller->cached_device_ids().empty());  // the port's connections are its own
}

// The one table of what each protocol's devices take: Modbus its raw registers and coils, every
// writable protocol its configured points, only an MQTT device a payload published as it is.
TEST(WriteTable, EachProtocolTakesItsOwnOperations) {
  using Op = WriteOp;
  // The common tail of the refusals for both raw Modbus operations; the part before it names the
  // device, its protocol and the operation.
  const std::string raw_only =
      ": write_register and write_coil write Modbus holding registers and coils only; a point of another protocol "
      "is written with write_value and its point_id";
  const std::string mqtt_only =
      ": it publishes to a point of an mqtt device; a point of another protocol is written with write_value";
  struct Case {
    std::string protocol;
    Op op;
    std::string refusal;  // empty: taken
  };
  // The publish_mqtt refusal for the first protocol prints Modbus-TCP without its blanks but with
  // its capitals: the name is trimmed for the message and lowered only for the comparison. The
  // snmp row takes no operation at all, so even write_value is refused, with the text check_write
  // gives.
  const std::vector<Case> cases = {
      {" Modbus-TCP ", Op::write_register, ""},
      {"modbus-rtu", Op::write_coil, ""},
      {"modbus-tcp", Op::write_value, ""},
      {" Modbus-TCP ", Op::publish_mqtt, "ConfigError: device d (protocol Modbus-TCP) takes no publish_mqtt" + mqtt_only},
      {"http", Op::write_register, "ConfigError: device d (protocol http) takes no write_register" + raw_only},
      {"https", Op::write_coil, "ConfigError: device d (protocol https) takes no write_coil" + raw_only},
      {"http", Op::write_value, ""},
      {"mqtt", Op::write_register, "ConfigError: device d (protocol mqtt) takes no write_register" + raw_only},
      {"mqtt", Op::publish_mqtt, ""},
      {"mqtt", Op::write_value, ""},
      {"ads", Op::write_coil, "ConfigError: device d (protocol ads) takes no write_coil" + raw_only},
      {"s7", Op::write_register, "ConfigError: device d (protocol s7) takes no write_register" + raw_only},
      {"opcua", Op::publish_mqtt, "ConfigError: device d (protocol opcua) takes no publish_mqtt" + mqtt_only},
      {"ethernet-ip", Op::write_value, ""},
      {"snmp", Op::write_value,
       "ConfigError: device d protocol snmp does not support control writes (writable: modbus-tcp, modbus-rtu, s7, "
       "fins, ads, mc, ethernet-ip, opcua, http, mqtt)"},
  };
  for (const Case& c : cases) {
    // Adds the protocol and operation to each failure in the loop, which would otherwise not tell
    // which row it came from.
    SCOPED_TRACE(c.protocol + " " + std::string(write_op_name(c.op)));
    Result<void> taken = check_write_op("d", c.protocol, c.op);
    // The same row decides for a device's plan, whatever its address.
    config::GatewayConfig cfg;
    cfg.devices = {device("d", "127.0.0.1")};
    cfg.points = {point("d", "40001", c.protocol)};
    const auto plans = build_device_plans(cfg);
    // No drivers are passed and 40001 is not an address in every protocol's form, so an accepted
    // operation may still be refused here on other grounds. That is why this result is compared
    // only for the refused rows, where it must have the same text as check_write_op: the operation
    // is judged before the address and the driver.
    const Result<void> checked =
        check_write_address("d", plans.at("d"), "40001", DriverFactories{}, c.op);
    if (c.refusal.empty()) {
      EXPECT_TRUE(taken.has_value()) << taken.error().to_string();
    } else {
      ASSERT_FALSE(taken.has_value());
      EXPECT_EQ(taken.error().to_string(), c.refusal);
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().to_string(), taken.error().to_string());
    }
  }
}

// The address is given twice, as text for the checks and parsed inside the write; both come from
// the same argument, so they can't disagree.
BatchCommand register_command(std::string device_id, std::string_view address, std::uint16_t value) {
  return BatchCommand{std::move(device_id), std::nullopt, std::string(address), WriteOp::write_register,
                      register_write(address, value)};
}

// Returns the vector from an ordinary function, which keeps a braced list out of the coroutines
// that await the write.
std::vector<driver::WritePoint> one_write(std::string_view address, std::uint16_t value) {
  return {register_write(address, value)};
}

// A batch is checked whole before anything is sent: the write table and the drivers' own checks
// first, for every command, and only a batch that passes them all asks its devices, each of them
// on the connection its writes will go on, before the first write.
TEST(WriteBatch, ChecksEveryCommandBeforeAnyDeviceIsAskedOrWritten) {
  config::GatewayConfig cfg;
  cfg.devices = {device("plc", "127.0.0.1:1502"), device("s7", "127.0.0.1:1503")};
  cfg.points = {point("plc", "40001"), point("s7", "DB1.DBW0", "s7")};
  auto dev = std::make_shared<FakeDevice>();
  // Stands for a check that needs the device's answer. The parsed start of 40009 is 9, so that
  // address is refused and 40001 passes.
  dev->precheck = [](const driver::WritePoint& p) -> Result<void> {
    if (p.address.start == 9) return std::unexpected(DaemonError::config("value 300 does not fit the device's type Int8"));
    return {};
  };
  auto h = make_handler(cfg, dev);
  // Built outside the coroutine (g++ 12 and braced lists across a co_await).
  std::vector<BatchCommand> wrong_protocol = {register_command("plc", "40001", 1), register_command("s7", "40001", 2)};
  std::vector<BatchCommand> device_refuses = {register_command("plc", "40001", 1), register_command("plc", "40009", 2)};
  std::vector<BatchCommand> fits = {register_command("plc", "40001", 1)};
  run_bounded([&]() -> asio::awaitable<void> {
    auto refused = h->open_batch();
    // The result has one entry per command in the order given, and an empty entry means no
    // objection. The first command stays empty although the batch can't go ahead, so a caller has
    // to look at all entries before it writes.
    auto found = co_await refused->check(std::move(wrong_protocol));
    CO_ASSERT(found.size() == 2, "one refusal or none per command");
    EXPECT_FALSE(found[0]);
    CO_ASSERT(found[1].has_value(), "a Modbus operation at an S7 device was taken");
    EXPECT_NE(found[1]->message().find("device s7 (protocol s7) takes no write_register"), std::string::npos);
    // Refused before any device was asked.
    EXPECT_TRUE(dev->built.empty());
    EXPECT_TRUE(dev->prechecked.empty());

    auto batch = h->open_batch();
    found = co_await batch->check(std::move(device_refuses));
    CO_ASSERT(found.size() == 2, "one refusal or none per command");
    EXPECT_FALSE(found[0]);
    CO_ASSERT(found[1].has_value(), "the device's refusal was not found");
    EXPECT_EQ(found[1]->to_string(), "ConfigError: value 300 does not fit the device's type Int8");
    // Both commands passed the earlier checks and so both were put to the device, but nothing was
    // written.
    EXPECT_EQ(dev->prechecked.size(), 2u);
    EXPECT_TRUE(dev->write_calls.empty());

    // The connection the check made is the one a write goes on.
    auto fine = h->open_batch();
    found = co_await fine->check(std::move(fits));
    CO_ASSERT(!found.at(0), found.at(0)->to_string());
    // Counted here and not compared with a fixed number, because the checks above may have built
    // connections of their own. Only growth during the write would show that the checked
    // connection was not used.
    const std::size_t built = dev->built.size();
    auto written = co_await fine->write("plc", one_write("40001", 1));
    CO_ASSERT(written.has_value(), written.error().to_string());
    EXPECT_EQ(dev->built.size(), built);
  });
  EXPECT_EQ(dev->write_calls.size(), 1u);
}

// A batch keeps the plans installed when it was opened to its last write: a device moved or removed
// meanwhile is written where the batch was checked, while a batch opened after the change follows it.
// The connection it made for a device since moved or removed goes with the batch.
TEST(WriteBatch, KeepsThePlansItWasOpenedWithToItsEnd) {
  config::GatewayConfig cfg;
  cfg.devices = {device("plc", "127.0.0.1:1502"), device("gone", "127.0.0.1:1504")};
  cfg.points = {point("plc", "40001"), point("gone", "40001")};
  auto dev = std::make_shared<FakeDevice>();
  auto poller = make_handler(cfg, dev);
  auto port = poller->make_write_port();
  // Built outside the coroutine for the same reason as the commands.
  const std::vector<std::string> both = id_list("plc", "gone");
  std::vector<BatchCommand> commands = {register_command("plc", "40001", 1), register_command("gone", "40001", 2)};
  run_bounded([&]() -> asio::awaitable<void> {
    auto batch = port->open_batch();
    // The check connects to both devices at their old addresses, which gives the first two
    // drivers, 1502 and 1504.
    auto found = co_await batch->check(std::move(commands));
    CO_ASSERT(!found.at(0) && !found.at(1), "a batch that fits was refused");

    config::GatewayConfig moved;
    // Moves plc to port 1503 and leaves gone out altogether, the two kinds of change a running
    // batch has to outlast.
    moved.devices = {device("plc", "127.0.0.1:1503")};
    moved.points = {point("plc", "40001")};
    co_await poller->on_reload(moved);

    // The same question gets two answers at the same moment: the batch still knows the removed
    // device while the port it came from already doesn't.
    EXPECT_TRUE(batch->has_device("gone"));
    EXPECT_FALSE(port->has_device("gone"));
    for (const std::string& id : both) {
      auto written = co_await batch->write(id, one_write("40001", 3));
      CO_ASSERT(written.has_value(), written.error().to_string());
    }
    // Lets go of the old plans and their connections before the next batch is opened, so the new
    // one can't be served by what the old one held.
    batch.reset();
    auto after = port->open_batch();
    auto written = co_await after->write("plc", one_write("40001", 4));
    CO_ASSERT(written.has_value(), written.error().to_string());
  });
  // Both writes of the old batch used the connections its check had made. The third driver, for
  // 1503, belongs to the write of the batch opened after the reload.
  ASSERT_EQ(dev->built.size(), 3u);
  EXPECT_EQ(dev->built[0].address->port(), 1502);
  EXPECT_EQ(dev->built[1].address->port(), 1504);
  EXPECT_EQ(dev->built[2].address->port(), 1503);
  ASSERT_EQ(dev->write_calls.size(), 3u);
  // The batch's connections to the old endpoints closed with it.
  EXPECT_EQ(dev->live_drivers, 1);
  // The connection to the current address outlives the batch that made it and stays with the port
  // for later writes. Together with the single live driver this shows that only the outdated ones
  // were closed.
  EXPECT_EQ(port->cached_device_ids(), std::vector<std::string>{"plc"});
}

TEST(WritePort, SharesTheHandlersPlansRatherThanACopyOfThem) {
  config::GatewayConfig cfg;
  cfg.devices = {device("plc", "127.0.0.1:1502")};
  cfg.points = {point("plc", "40001")};
  auto poller = make_handler(cfg, std::make_shared<FakeDevice>());
  auto port = poller->make_write_port();
  // Compares the pointers and not the contents: equal copies would pass a comparison of values and
  // still drift apart at the next reload.
  EXPECT_EQ(port->poll_plan("plc").get(), poller->poll_plan("plc").get());
  run_bounded([&]() -> asio::awaitable<void> {
    config::GatewayConfig more = cfg;
    more.points.push_back(point("plc", "40002"));
    co_await poller->on_reload(more);
  });
  // Read again after the reload, since the reload installs a plan with a second slot for the added
  // point. The port must then return that same object.
  const auto plan = poller->poll_plan("plc");
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->slots().size(), 2u);
  EXPECT_EQ(port->poll_plan("plc").get(), plan.get());
}

TEST(WritePort, PortMountedWithoutPointsWritesOnceDevicesAppear) {
  auto dev = std::make_shared<FakeDevice>();
  // An empty configuration is a valid start: the handler and its port exist without plans and gain
  // them at the first reload.
  auto poller = make_handler(config::GatewayConfig{}, dev);
  auto port = poller->make_write_port();
  EXPECT_FALSE(port->has_device("plc"));
  run_bounded([&]() -> asio::awaitable<void> {
    config::GatewayConfig cfg;
    cfg.devices = {device("plc", "127.0.0.1:1502")};
    cfg.points = {point("plc", "40001")};
    co_await poller->on_reload(cfg);
    auto checked = co_await port->check_write("plc", std::nullopt, "40001");
    EXPECT_TRUE(checked.has_value());
    auto r = co_await write_points(*port, "plc", register_write("40001", 5));
    CO_ASSERT(r.has_value(), r.error().to_string());
    EXPECT_EQ(*r, (std::vector<PointWriteResult>{{"ok", true}}));
  });
}

// In contrast to a write port, a duplicate doesn't follow the handler it came from: removing every
// device from the original leaves the copy's plans in place.
TEST(WritePort, DuplicateIsAnIndependentSnapshot) {
  config::GatewayConfig cfg;
  cfg.devices = {device("plc", "127.0.0.1:1502")};
  cfg.points = {point("plc", "40001")};
  auto poller = make_handler(cfg, std::make_shared<FakeDevice>());
  auto copy = poller->duplicate();
  run_bounded([&]() -> asio::awaitable<void> {
    const config::GatewayConfig empty;
    co_await poller->on_reload(empty);
  });
  EXPECT_FALSE(poller->has_device("plc"));
  EXPECT_TRUE(copy->has_device("plc"));
}

TEST(WritePort, MqttWriteWithoutTopicOrSettingsFailsBeforeAnyConnection) {
  config::GatewayConfig cfg;
  // Port 9 (discard) on loopback: a write that tried to connect would fail differently.
  cfg.devices = {device("m", "127.0.0.1:9", Custom{}), device("bare", "127.0.0.1:9")};
  cfg.points = {point("m", "a/b", "mqtt"), point("bare", "a/b", "mqtt")};
  auto h = make_handler(cfg, std::make_shared<FakeDevice>());
  const std::string no_topic =
      "ConfigError: device m mqtt write point has no publish topic (the point's identifier — the row's "
      "address field in the UI — must hold the MQTT topic, e.g. sensor/temp)";
  run_bounded([&]() -> asio::awaitable<void> {
    driver::WritePoint untagged{driver::PointAddress{}, {'1'}};
    auto r1 = co_await write_points(*h, "m", untagged);
    CO_ASSERT(!r1.has_value(), "untagged write succeeded");
    EXPECT_EQ(r1.error().to_string(), no_topic);
    driver::WritePoint blank = untagged;
    // A topic of blanks alone counts as no topic and gets the same refusal as an absent one.
    blank.address.tag = "  ";
    auto r2 = co_await write_points(*h, "m", blank);
    CO_ASSERT(!r2.has_value(), "blank-topic write succeeded");
    EXPECT_EQ(r2.error().to_string(), no_topic);
    driver::WritePoint tagged = untagged;
    // With a good topic the missing settings are the only thing left to refuse.
    tagged.address.tag = "a/b";
    auto r3 = co_await write_points(*h, "bare", tagged);
    CO_ASSERT(!r3.has_value(), "write without mqtt settings succeeded");
    EXPECT_EQ(r3.error().to_string(),
              "ConfigError: device bare has protocol mqtt but no mqtt device configuration (check the "
              "device endpoint and custom.client_id)");
  });
}

TEST(WritePort, DaemonErrorWrapsAnyErrorAsConfigError) {
  // The inner error keeps its own kind within the text, so the storage error can still be read in
  // the message although the outer kind is now the configuration one.
  EXPECT_EQ(daemon_error(DaemonError::storage("ledger busy")).to_string(),
            "ConfigError: daemon error: StorageError: ledger busy");
}

}  // namespace
}  // namespace brenvo::southbound::test
