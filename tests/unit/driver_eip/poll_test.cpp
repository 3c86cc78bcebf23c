// An EtherNet/IP device through the southbound handler and its driver binding: one poll with the
// value codec gives the expected samples (little-endian tags with a little-endian byte_order), and
// control writes take the write port's path, refusals included.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <exception>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/codec/value.hpp"
#include "daemon/config/model.hpp"
#include "daemon/driver/eip/driver.hpp"
#include "daemon/southbound/handler.hpp"
#include "daemon/southbound/plan.hpp"
#include "tests/peers/peer_process.hpp"
#include "tests/support/run_io.hpp"
#include "tests/unit/support/write_batch.hpp"

namespace brenvo::southbound {
namespace {

namespace asio = boost::asio;

config::PointConfig tag_point(std::string id, std::string data_type, std::string byte_order) {
  config::PointConfig p;
  p.device_id = "plc";
  p.point_id = std::move(id);
  p.protocol = "ethernet-ip";
  p.address = p.point_id;
  p.data_type = std::move(data_type);
  if (!byte_order.empty()) p.byte_order = std::move(byte_order);
  return p;
}

// One poll of every point of `points` on a device "plc" at the peer: the values by point id, all
// GOOD.
std::map<std::string, double> poll_values(const test::PeerProcess& peer, std::vector<config::PointConfig> points) {
  config::GatewayConfig cfg;
  config::DeviceConfig device;
  device.device_id = "plc";
  device.protocol = "ethernet-ip";
  device.endpoint = fmt::format("127.0.0.1:{}", peer.port());
  cfg.devices.push_back(device);
  cfg.points = std::move(points);
  auto drivers = std::make_shared<DriverFactories>();
  drivers->add("ethernet-ip", driver::eip::driver_binding());
  auto handler = SouthboundHandler::create(build_device_plans(cfg), {drivers, {}, codec::decode_scaled});

  std::vector<std::string> ids;
  for (const auto& p : cfg.points) ids.push_back(p.point_id);
  Result<std::vector<Sample>> polled = fail(ErrorKind::ConfigError, "not polled");
  asio::io_context io;
  bool done = false;
  std::exception_ptr thrown;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        polled = co_await handler->poll_group("plc", ids);
        co_await handler->evict_device_cache("plc");
      },
      [&](std::exception_ptr e) {
        done = true;
        thrown = e;
      });
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(done) << "the poll did not finish within 30 s";
  EXPECT_FALSE(thrown);
  std::map<std::string, double> values;
  if (!polled) {
    ADD_FAILURE() << polled.error().to_string();
    return values;
  }
  for (const Sample& s : *polled) {
    EXPECT_EQ(s.quality, 1U) << s.source;
    values[s.source] = s.value;
  }
  return values;
}

TEST(EipPoll, OnePollThroughTheHandlerGivesTheTagValues) {
  test::PeerProcess peer({BRENVO_PYTHON, BRENVO_PEERS_DIR "/eip_server.py"});
  const auto values = poll_values(peer, {
      tag_point("Flag", "bool", ""),
      tag_point("Small", "int8", ""),
      tag_point("Count", "int16", "little"),
      tag_point("Total", "int32", "DCBA"),
      tag_point("Huge", "int64", "dcba"),
      tag_point("Level", "float32", "little"),
      tag_point("Program:Main.Speed", "float32", "little"),
      tag_point("Table[7]", "int32", "little"),
      // Without byte_order the bytes are read little-endian, as CIP keeps them; a byte_order given
      // is taken at its word: 123456789 little-endian read big-endian is 0x15CD5B07.
      tag_point("Total ", "int32", ""),
      tag_point("Total  ", "int32", "ABCD"),
  });
  const std::map<std::string, double> expected{
      {"Flag", 1},
      {"Small", -5},
      {"Count", -1234},
      {"Total", 123456789},
      {"Huge", 1099511627783.0},
      {"Level", 21.5},
      {"Program:Main.Speed", 12.5},
      {"Table[7]", 70},
      {"Total ", 123456789},
      {"Total  ", 0x15CD5B07},
  };
  EXPECT_EQ(values, expected);
}

// Without a data_type every tag reads as the type the controller reports with it, in its own
// little-endian order: one-byte BOOL and SINT tags as well as the wider ones.
TEST(EipPoll, TagsWithoutDataTypeReadAsTheirReportedType) {
  test::PeerProcess peer({BRENVO_PYTHON, BRENVO_PEERS_DIR "/eip_server.py"});
  std::vector<config::PointConfig> points;
  for (const char* tag : {"Flag", "Small", "Count", "Total", "Huge", "Level", "Table[7]", "Motor.Speed"}) {
    config::PointConfig p = tag_point(tag, "", "");
    p.data_type.reset();
    points.push_back(p);
  }
  const std::map<std::string, double> expected{
      {"Flag", 1},  {"Small", -5}, {"Count", -1234}, {"Total", 123456789}, {"Huge", 1099511627783.0},
      {"Level", 21.5}, {"Table[7]", 70}, {"Motor.Speed", 1.5},
  };
  EXPECT_EQ(poll_values(peer, points), expected);
}

TEST(EipPoll, ControlWritesReachTheTagThroughTheWritePort) {
  test::PeerProcess peer({BRENVO_PYTHON, BRENVO_PEERS_DIR "/eip_server.py"});
  config::GatewayConfig cfg;
  config::DeviceConfig device;
  device.device_id = "plc";
  device.protocol = "ethernet-ip";
  device.endpoint = fmt::format("127.0.0.1:{}", peer.port());
  cfg.devices.push_back(device);
  cfg.points = {tag_point("Level", "float32", "little")};
  auto drivers = std::make_shared<DriverFactories>();
  drivers->add("ethernet-ip", driver::eip::driver_binding());
  auto handler = SouthboundHandler::create(build_device_plans(cfg), {drivers, {}, codec::decode_scaled});
  const auto port = handler->make_write_port();

  const auto value = [](float f) {
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &f, 4);  // little-endian host, as CIP
    return bytes;
  };
  // Built outside the coroutine: g++ 12 mishandles braced arguments of a coroutine call.
  std::vector<driver::WritePoint> good_write{{driver::eip::check_tag("Level").value(), value(-8.5F)}};
  std::vector<driver::WritePoint> short_write{{driver::eip::check_tag("Level").value(), {0x01, 0x02}}};
  const std::vector<std::string> level{"Level"};
  Result<void> good_address = fail(ErrorKind::ConfigError, "not run");
  Result<void> blank_address = fail(ErrorKind::ConfigError, "not run");
  Result<std::vector<PointWriteResult>> written = fail(ErrorKind::ConfigError, "not run");
  Result<std::vector<PointWriteResult>> refused = fail(ErrorKind::ConfigError, "not run");
  Result<std::vector<Sample>> polled = fail(ErrorKind::ConfigError, "not polled");
  asio::io_context io;
  bool done = false;
  std::exception_ptr thrown;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        good_address = co_await port->check_write("plc", std::nullopt, "Program:Main.Speed");
        blank_address = co_await port->check_write("plc", std::nullopt, "  ");
        written = co_await port->write("plc", good_write);
        refused = co_await port->write("plc", short_write);
        polled = co_await handler->poll_group("plc", level);
        co_await port->evict_device_cache("plc");
        co_await handler->evict_device_cache("plc");
      },
      [&](std::exception_ptr e) {
        done = true;
        thrown = e;
      });
  io.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(done) << "the writes did not finish within 30 s";
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(good_address);
  ASSERT_FALSE(blank_address);
  EXPECT_EQ(blank_address.error().to_string(),
            "ConfigError: device plc protocol ethernet-ip write address    is invalid (expected a CIP "
            "tag like MyTag1 or Program:Main.MyTag)");
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, (std::vector<PointWriteResult>{{"ok", true}}));
  // Refused before anything was written: the request's fault, not a delivery that failed.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "ConfigError: eip: write to tag Level refused: 2 value bytes for type REAL, which takes 4");
  ASSERT_TRUE(polled) << polled.error().to_string();
  ASSERT_EQ(polled->size(), 1U);
  EXPECT_EQ(polled->front().value, -8.5);
}

// A batch reads each tag's type once, at its check, and every command is written at its turn in
// that type: a second command to the tag reads nothing more, nor does a write.
TEST(EipPoll, ABatchReadsEachTagsTypeOnceAndWritesInIt) {
  test::PeerProcess peer({BRENVO_PYTHON, BRENVO_PEERS_DIR "/eip_server.py", "--report"});
  config::GatewayConfig cfg;
  config::DeviceConfig device;
  device.device_id = "plc";
  device.protocol = "ethernet-ip";
  device.endpoint = fmt::format("127.0.0.1:{}", peer.port());
  cfg.devices.push_back(device);
  cfg.points = {tag_point("Level", "", ""), tag_point("Total", "", "")};
  for (auto& p : cfg.points) p.data_type.reset();
  auto drivers = std::make_shared<DriverFactories>();
  drivers->add("ethernet-ip", driver::eip::driver_binding());
  auto handler = SouthboundHandler::create(build_device_plans(cfg), {drivers, {}, codec::decode_scaled});
  const auto command = [](std::string tag, double value) {
    driver::WritePoint point{driver::eip::check_tag(tag).value(), test::float64_value(value), codec::DataType::Float64,
                             std::nullopt, codec::ByteOrder::DCBA};
    return BatchCommand{"plc", tag, tag, WriteOp::write_value, std::move(point)};
  };
  std::vector<BatchCommand> commands = {command("Level", 2.5), command("Level", -0.5), command("Total", 7)};
  asio::io_context io;
  EXPECT_EQ(test::run(io, test::write_batch(handler, commands)),
            (std::vector<std::string>{"written", "written", "written"}));
  test::run_void(io, handler->evict_device_cache("plc"), std::chrono::seconds(30));

  // A read on a connection of its own marks the end of what the batch asked.
  driver::eip::EipDriver report(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port()),
                                std::chrono::milliseconds(3000));
  ASSERT_TRUE(test::run(io, report.connect()));
  std::vector<driver::ReadPoint> writes{{driver::eip::check_tag("__writes").value(), 1}};
  ASSERT_TRUE(test::run(io, report.read(writes)));
  const std::vector<std::string> lines = test::peer_lines_until(peer, "READ __writes");
  EXPECT_EQ(test::count_of(lines, "READ Level"), 1u);
  EXPECT_EQ(test::count_of(lines, "READ Total"), 1u);
  EXPECT_EQ(test::count_of(lines, "WRITE Level"), 2u);
  EXPECT_EQ(test::count_of(lines, "WRITE Total"), 1u);
  std::vector<std::string> sets;
  for (const std::string& line : lines) {
    if (line.starts_with("SET ")) sets.push_back(line.substr(4));
  }
  EXPECT_EQ(sets, (std::vector<std::string>{"Level 2.5", "Level -0.5", "Total 7"}));
  (void)test::run(io, report.disconnect());
}

}  // namespace
}  // namespace brenvo::southbound
