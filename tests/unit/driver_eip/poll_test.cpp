// One poll of an EtherNet/IP device through the southbound handler, its driver binding and the
// value codec: little-endian tag values give the expected samples with a little-endian byte_order.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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

TEST(EipPoll, OnePollThroughTheHandlerGivesTheTagValues) {
  test::PeerProcess peer({BRENVO_PYTHON, BRENVO_PEERS_DIR "/eip_server.py"});

  config::GatewayConfig cfg;
  config::DeviceConfig device;
  device.device_id = "plc";
  device.protocol = "ethernet-ip";
  device.endpoint = fmt::format("127.0.0.1:{}", peer.port());
  cfg.devices.push_back(device);
  cfg.points = {
      tag_point("Flag", "bool", ""),
      tag_point("Small", "int8", ""),
      tag_point("Count", "int16", "little"),
      tag_point("Total", "int32", "DCBA"),
      tag_point("Huge", "int64", "dcba"),
      tag_point("Level", "float32", "little"),
      tag_point("Program:Main.Speed", "float32", "little"),
      tag_point("Table[7]", "int32", "little"),
      // Without byte_order the bytes are read big-endian: 123456789 little-endian is 0x15CD5B07.
      tag_point("Total ", "int32", ""),
  };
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
  ASSERT_TRUE(done) << "the poll did not finish within 30 s";
  ASSERT_FALSE(thrown);
  ASSERT_TRUE(polled) << polled.error().to_string();

  std::map<std::string, double> values;
  for (const Sample& s : *polled) {
    EXPECT_EQ(s.quality, 1U) << s.source;
    values[s.source] = s.value;
  }
  const std::map<std::string, double> expected{
      {"Flag", 1},
      {"Small", -5},
      {"Count", -1234},
      {"Total", 123456789},
      {"Huge", 1099511627783.0},
      {"Level", 21.5},
      {"Program:Main.Speed", 12.5},
      {"Table[7]", 70},
      {"Total ", 0x15CD5B07},
  };
  EXPECT_EQ(values, expected);
}

}  // namespace
}  // namespace brenvo::southbound
