// A group poll of an OPC UA device through the southbound handler with the driver's binding and
// the value codec: node addresses parse, one Read serves every point, and the bytes decode into the
// samples the server holds.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/codec/value.hpp"
#include "daemon/config/model.hpp"
#include "daemon/driver/opcua/driver.hpp"
#include "daemon/southbound/handler.hpp"
#include "daemon/southbound/plan.hpp"
#include "tests/unit/driver_opcua/support.hpp"

namespace brenvo::driver::opcua {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

config::PointConfig point(std::string id, std::string data_type) {
  config::PointConfig p;
  p.device_id = "ua";
  p.point_id = id;
  p.protocol = "opcua";
  p.address = id;
  p.data_type = std::move(data_type);
  return p;
}

asio::awaitable<Result<std::vector<southbound::Sample>>> poll(std::shared_ptr<southbound::SouthboundHandler> h,
                                                              std::vector<std::string> ids) {
  co_return co_await h->poll_group("ua", ids);
}

TEST(OpcUaPoll, SouthboundPollDecodesNodeValuesIntoSamples) {
  auto server = test::start_opcua_server();
  config::GatewayConfig cfg;
  config::DeviceConfig device;
  device.device_id = "ua";
  device.protocol = "opcua";
  device.endpoint = fmt::format("opc.tcp://127.0.0.1:{}", server->port());
  cfg.devices = {device};
  cfg.points = {point("ns=1;i=1004", "int16"), point("ns=1;i=1010", "float32"),
                point("ns=1;i=1011", "float64"), point("ns=1;i=1001", "bool"),
                point("ns=1;i=1007", "uint32"), point("ns=1;i=1020", "int16")};
  auto drivers = std::make_shared<southbound::DriverFactories>();
  drivers->add("opcua", driver_binding());
  southbound::SouthboundOptions options;
  options.drivers = drivers;
  options.decoder = codec::decode_scaled;
  auto handler = southbound::SouthboundHandler::create(southbound::build_device_plans(cfg), std::move(options));

  asio::io_context ctx;
  auto samples = test::run(ctx, poll(handler, {"ns=1;i=1004", "ns=1;i=1010", "ns=1;i=1011", "ns=1;i=1001",
                                               "ns=1;i=1007"}));
  ASSERT_TRUE(samples) << samples.error().to_string();
  std::vector<std::pair<std::string, double>> got;
  for (const southbound::Sample& s : *samples) {
    got.emplace_back(s.source, s.value);
    EXPECT_EQ(s.quality, 1U);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{
                     {"ns=1;i=1004", -2.0}, {"ns=1;i=1010", 1.5}, {"ns=1;i=1011", 1.0}, {"ns=1;i=1001", 1.0},
                     {"ns=1;i=1007", 4000000000.0}}));

  // A String node fails the device's read with the driver's text.
  auto refused = test::run(ctx, poll(handler, {"ns=1;i=1004", "ns=1;i=1020"}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(
                "opc ua node ns=1;i=1020 value type String(\"hello\") not supported for byte mapping"),
            std::string::npos)
      << refused.error().to_string();
  handler.reset();
  ctx.restart();
  ctx.run_for(10s);
}

}  // namespace
}  // namespace brenvo::driver::opcua
