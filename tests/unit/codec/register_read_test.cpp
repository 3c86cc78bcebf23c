// Multi-register values end to end below the data plane: the southbound handler with the real
// Modbus driver and the value codec reads a pymodbus peer, and the read count follows each point's
// decode specification.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <bit>
#include <cmath>
#include <exception>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "daemon/codec/value.hpp"
#include "daemon/config/model.hpp"
#include "daemon/driver/modbus/driver.hpp"
#include "daemon/southbound/handler.hpp"
#include "daemon/southbound/plan.hpp"
#include "tests/peers/peer_process.hpp"

namespace brenvo::southbound {
namespace {

namespace asio = boost::asio;

config::PointConfig register_point(std::string id, std::string data_type, std::string byte_order = "") {
  config::PointConfig p;
  p.device_id = "plc";
  p.point_id = std::move(id);
  p.protocol = "modbus-tcp";
  p.address = p.point_id;
  p.data_type = std::move(data_type);
  if (!byte_order.empty()) p.byte_order = std::move(byte_order);
  return p;
}

TEST(RegisterRead, EachValueComesFromTheRegistersItNeeds) {
  // The peer's holding registers: hr[0] = 0x1234, hr[1] = 0x5678, hr[i] = i from 2 on.
  test::PeerProcess peer({BRENVO_PYTHON, BRENVO_PEERS_DIR "/modbus_server.py"});

  config::GatewayConfig cfg;
  config::DeviceConfig device;
  device.device_id = "plc";
  device.endpoint = fmt::format("127.0.0.1:{}", peer.port());
  cfg.devices.push_back(device);
  cfg.points = {
      register_point("40001", "int32"),
      register_point("40003", "uint64"),
      register_point("40005", "float32", "CDAB"),
      register_point("30001", "uint16"),
      register_point("40002", "uint8"),
  };
  auto drivers = std::make_shared<DriverFactories>();
  drivers->add("modbus-tcp", driver::modbus::driver_binding());
  auto handler = SouthboundHandler::create(build_device_plans(cfg), {drivers, {}, codec::decode_scaled});

  std::vector<std::string> ids{"40001", "40003", "40005", "30001", "40002"};
  Result<std::vector<Sample>> polled = fail(ErrorKind::ConfigError, "not polled");
  asio::io_context io;
  bool done = false;
  std::exception_ptr thrown;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        polled = co_await handler->poll_group("plc", ids);
        // Drop the connection before the io_context goes away.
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
  for (const Sample& s : *polled) values[s.source] = s.value;
  ASSERT_EQ(values.size(), 5U);
  EXPECT_EQ(values["40001"], 0x12345678);                           // hr[0], hr[1]
  EXPECT_EQ(values["40003"], double(0x0002000300040005ULL));        // hr[2..5]
  // hr[4] = 4, hr[5] = 5 with the words swapped: 0x00050004 as a float's bits.
  EXPECT_EQ(values["40005"], double(std::bit_cast<float>(0x00050004U)));
  EXPECT_EQ(values["30001"], 0x1000);
  // A one-byte type is the register's low-order byte (earlier builds read the high one, 0x56).
  EXPECT_EQ(values["40002"], 0x78);
}

TEST(RegisterRead, CountsFollowTheDecodeSpecificationOnWordCarriersOnly) {
  const auto spec = [](codec::DataType t) {
    codec::DecodeSpec s;
    s.data_type = t;
    return s;
  };
  const auto address = [](char32_t area, bool bit = false) {
    driver::PointAddress a;
    a.area = area;
    a.bit = bit;
    return a;
  };
  struct Case {
    std::string protocol;
    driver::PointAddress address;
    codec::DataType type;
    std::uint32_t count;
  };
  const Case cases[] = {
      {"modbus-tcp", address(U'4'), codec::DataType::Float32, 2},
      {" Modbus-RTU ", address(U'3'), codec::DataType::Float64, 4},
      {"modbus-tcp", address(U'4'), codec::DataType::Uint16, 1},
      {"modbus-tcp", address(U'0', true), codec::DataType::Float32, 1},  // a coil is one bit
      {"mc", address(U'D'), codec::DataType::Int32, 2},
      {"mc", address(U'M', true), codec::DataType::Int32, 1},
      {"fins", address(U'F'), codec::DataType::Uint64, 4},
      {"fins", address(U'F', true), codec::DataType::Uint64, 1},
      {"s7", address(U'D'), codec::DataType::Float32, 1},
      {"ads", address(U'A'), codec::DataType::Float64, 1},
      {"ethernet-ip", address(U'E'), codec::DataType::Int32, 1},
      {"http", address(U'H'), codec::DataType::Float32, 1},
      {"opcua", driver::PointAddress{}, codec::DataType::Float32, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_unit_count(c.protocol, c.address, spec(c.type)), c.count)
        << c.protocol << " " << codec::data_type_name(c.type);
  }
}

}  // namespace
}  // namespace brenvo::southbound
