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
#include "tests/unit/support/write_batch.hpp"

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

// A configuration of one OPC UA device "ua" at the peer's port, with these points.
config::GatewayConfig device_at(std::uint16_t port, std::vector<config::PointConfig> points = {}) {
  config::GatewayConfig cfg;
  config::DeviceConfig device;
  device.device_id = "ua";
  device.protocol = "opcua";
  device.endpoint = fmt::format("opc.tcp://127.0.0.1:{}", port);
  cfg.devices = {device};
  cfg.points = std::move(points);
  return cfg;
}

asio::awaitable<Result<std::vector<southbound::Sample>>> poll(std::shared_ptr<southbound::SouthboundHandler> h,
                                                              std::vector<std::string> ids) {
  co_return co_await h->poll_group("ua", ids);
}

// A southbound handler over the configuration's devices with the OPC UA driver and the scaled decoder.
std::shared_ptr<southbound::SouthboundHandler> opcua_handler(const config::GatewayConfig& cfg) {
  auto drivers = std::make_shared<southbound::DriverFactories>();
  drivers->add("opcua", driver_binding());
  southbound::SouthboundOptions options;
  options.drivers = drivers;
  options.decoder = codec::decode_scaled;
  return southbound::SouthboundHandler::create(southbound::build_device_plans(cfg), std::move(options));
}

TEST(OpcUaPoll, SouthboundPollDecodesNodeValuesIntoSamples) {
  auto server = test::start_opcua_server();
  const config::GatewayConfig cfg =
      device_at(server->port(), {point("ns=1;i=1004", "int16"), point("ns=1;i=1010", "float32"),
                                 point("ns=1;i=1011", "float64"), point("ns=1;i=1001", "bool"),
                                 point("ns=1;i=1007", "uint32"), point("ns=1;i=1020", "int16")});
  auto handler = opcua_handler(cfg);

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

  // A String node is BAD, the node beside it read in the same poll.
  auto refused = test::run(ctx, poll(handler, {"ns=1;i=1004", "ns=1;i=1020"}));
  ASSERT_TRUE(refused) << refused.error().to_string();
  ASSERT_EQ(refused->size(), 2U);
  EXPECT_EQ((*refused)[0].quality, 1U);
  EXPECT_EQ((*refused)[1].quality, 3U);
  handler.reset();
  ctx.restart();
  ctx.run_for(10s);
}

// Without a data_type every node reads as the type the server reports, the one-byte Boolean, SByte
// and Byte included. The UInt64 0x0102030405060708 has no exact float64: BAD, never rounded.
TEST(OpcUaPoll, NodesWithoutDataTypeReadAsTheirReportedType) {
  auto server = test::start_opcua_server();
  config::GatewayConfig cfg = device_at(server->port());
  std::vector<std::string> ids;
  for (int i = 1001; i <= 1011; ++i) {
    config::PointConfig p = point(fmt::format("ns=1;i={}", i), "");
    p.data_type.reset();
    cfg.points.push_back(p);
    ids.push_back(p.point_id);
  }
  auto handler = opcua_handler(cfg);
  asio::io_context ctx;
  auto samples = test::run(ctx, poll(handler, ids));
  ASSERT_TRUE(samples) << samples.error().to_string();
  std::vector<double> got;
  std::vector<std::uint32_t> qualities;
  for (const southbound::Sample& s : *samples) {
    if (s.quality == 1) got.push_back(s.value);
    qualities.push_back(s.quality);
  }
  EXPECT_EQ(got, (std::vector<double>{1, -5, 200, -2, 7, -100000, 4000000000.0, -2, 1.5, 1.0}));
  EXPECT_EQ(qualities, (std::vector<std::uint32_t>{1, 1, 1, 1, 1, 1, 1, 1, 3, 1, 1}));
  handler.reset();
  ctx.restart();
  ctx.run_for(10s);
}

asio::awaitable<void> poll_ignored(std::shared_ptr<southbound::SouthboundHandler> h, std::string device,
                                   std::vector<std::string> ids) {
  auto polled = co_await h->poll_group(device, ids);
  (void)polled;
}

asio::awaitable<Result<std::vector<southbound::Sample>>> poll_device(
    std::shared_ptr<southbound::SouthboundHandler> h, std::string device, std::vector<std::string> ids) {
  co_return co_await h->poll_group(device, ids);
}

// A stopping process runs nothing after the close returns, so every session must be ended by
// then: the one in use, a write port's, and one whose set-up an aborted poll cut short (closed on
// a task of its own). Connects after the close are refused.
TEST(OpcUaPoll, CloseConnectionsEndsEverySessionBeforeItReturns) {
  auto server = test::start_opcua_server({"--log"});
  const std::string endpoint = fmt::format("opc.tcp://127.0.0.1:{}", server->port());
  config::GatewayConfig cfg;
  for (const char* id : {"ua", "ub"}) {
    config::DeviceConfig device;
    device.device_id = id;
    device.protocol = "opcua";
    device.endpoint = endpoint;
    cfg.devices.push_back(device);
    config::PointConfig p = point("ns=1;i=1004", "int16");
    p.device_id = id;
    cfg.points.push_back(p);
  }
  auto handler = opcua_handler(cfg);
  auto port = handler->make_write_port();
  const std::vector<std::string> ids{"ns=1;i=1004"};

  int open = 0;
  auto take_counts = [&](std::chrono::milliseconds wait) {
    while (const std::optional<std::string> line = server->next_line(wait)) {
      if (line->starts_with("SESSIONS ")) open = std::stoi(line->substr(9));
      wait = 0ms;
    }
  };
  asio::io_context ctx;
  ASSERT_TRUE(test::run(ctx, poll_device(handler, "ua", ids)));
  std::vector<driver::WritePoint> writes(1);
  writes[0].address = *parse_node_address("ns=1;i=1004");
  writes[0].value = {0xFF, 0xFE};
  ASSERT_TRUE(test::run(ctx, port->write("ua", writes)));
  // Stepped until the server has created the next session, and not further: its set-up is in flight.
  auto cut = async::spawn(ctx.get_executor(), poll_ignored(handler, "ub", ids));
  ctx.restart();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (open < 3 && std::chrono::steady_clock::now() < deadline) {
    ctx.run_one_for(5ms);
    take_counts(0ms);
  }
  ASSERT_EQ(open, 3);
  cut.abort();

  EXPECT_EQ(test::run(ctx, handler->close_connections(10s)), 0U);
  const auto closed_by = std::chrono::steady_clock::now() + 10s;
  while (open != 0 && std::chrono::steady_clock::now() < closed_by) take_counts(100ms);
  EXPECT_EQ(open, 0);

  auto refused = test::run(ctx, poll_device(handler, "ua", ids));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "NetworkError: southbound: device ua not connected: the daemon is stopping (device sessions closed)");
  handler.reset();
  port.reset();
  ctx.restart();
  ctx.run_for(1s);
}

// A node's own answer to a write is that node's: one the server does not have is refused, and one
// whose value went to the node without a confirmation in time (BadTimeout) may have been carried
// out. Neither speaks for the session, which serves every write after it.
TEST(OpcUaPoll, ANodesAnswerToAWriteKeepsTheSession) {
  auto server = test::start_opcua_server({"--log", "--timed-out-write"});
  const config::GatewayConfig cfg = device_at(server->port(), {point("ns=1;i=1004", "int16")});
  auto handler = opcua_handler(cfg);
  auto port = handler->make_write_port();
  const auto write_to = [](const char* node, std::vector<std::uint8_t> value) {
    std::vector<driver::WritePoint> writes(1);
    writes[0].address = *parse_node_address(node);
    writes[0].value = std::move(value);
    return writes;
  };
  asio::io_context ctx;
  for (int i = 0; i < 4; ++i) {
    auto refused = test::run(ctx, port->write("ua", write_to("ns=1;i=9999", {0x00, 0x01})));
    ASSERT_TRUE(refused) << refused.error().to_string();
    ASSERT_EQ(refused->size(), 1U);
    EXPECT_FALSE((*refused)[0].delivered);
    EXPECT_NE((*refused)[0].reason.find("BadNodeIdUnknown"), std::string::npos) << (*refused)[0].reason;
  }
  auto timed_out = test::run(ctx, port->write("ua", write_to("ns=1;i=1032", {0x00, 0x2A})));
  EXPECT_TRUE(!timed_out && timed_out.error().is_unanswered())
      << (timed_out ? "answered as written or refused" : timed_out.error().to_string());
  ASSERT_TRUE(test::run(ctx, port->write("ua", write_to("ns=1;i=1004", {0xFF, 0xFE}))));

  // Sessions created: each rise of the server's count.
  int created = 0;
  int open = 0;
  bool carried_out = false;
  while (const std::optional<std::string> line = server->next_line(carried_out ? 500ms : 10s)) {
    if (*line == "WRITE 1032 42") carried_out = true;
    if (!line->starts_with("SESSIONS ")) continue;
    const int now = std::stoi(line->substr(9));
    if (now > open) ++created;
    open = now;
  }
  EXPECT_TRUE(carried_out);
  EXPECT_EQ(created, 1);
  handler.reset();
  port.reset();
  ctx.restart();
  ctx.run_for(10s);
}

// A batch reads each node's type once, at its check, and every command is written at its turn in
// that type: a second command to the node reads nothing more, nor does a write.
TEST(OpcUaPoll, ABatchReadsEachNodesTypeOnceAndWritesInIt) {
  auto server = test::start_opcua_server({"--report"});
  const config::GatewayConfig cfg = device_at(server->port(), {point("ns=1;i=1004", ""), point("ns=1;i=1010", "")});
  auto handler = opcua_handler(cfg);
  const auto command = [](std::string node, double value) {
    WritePoint point{*parse_node_address(node), test::float64_value(value), codec::DataType::Float64, std::nullopt,
                     codec::ByteOrder::ABCD};
    return southbound::BatchCommand{"ua", node, node, southbound::WriteOp::write_value, std::move(point)};
  };
  std::vector<southbound::BatchCommand> commands = {command("ns=1;i=1004", 5), command("ns=1;i=1004", -6),
                                                    command("ns=1;i=1010", 2.5)};
  asio::io_context ctx;
  EXPECT_EQ(test::run(ctx, test::write_batch(handler, commands)),
            (std::vector<std::string>{"written", "written", "written"}));

  // A read on a session of its own marks the end of what the batch asked; it reads the values too.
  OpcUaDriverConfig own;
  own.endpoint = fmt::format("opc.tcp://127.0.0.1:{}", server->port());
  OpcUaDriver report(own, ReconnectBackoff{});
  const std::vector<ReadPoint> values{{*parse_node_address("ns=1;i=1004"), 1},
                                      {*parse_node_address("ns=1;i=1010"), 1},
                                      {*parse_node_address("ns=1;i=1011"), 1}};
  auto read = test::run(ctx, report.read(values));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(test::to_hex((*read)[0].data), "FF FA");
  EXPECT_EQ(test::to_hex((*read)[1].data), "40 20 00 00");
  const std::vector<std::string> lines = test::peer_lines_until(*server, "READ ns=1;i=1011");
  // The report's own reads of the two nodes come last.
  EXPECT_EQ(test::count_of(lines, "READ ns=1;i=1004"), 1u + 1u);
  EXPECT_EQ(test::count_of(lines, "READ ns=1;i=1010"), 1u + 1u);
  EXPECT_EQ(test::count_of(lines, "WRITE ns=1;i=1004"), 2u);
  EXPECT_EQ(test::count_of(lines, "WRITE ns=1;i=1010"), 1u);
  EXPECT_TRUE(test::run(ctx, report.disconnect()));
  handler.reset();
  ctx.restart();
  ctx.run_for(10s);
}

}  // namespace
}  // namespace brenvo::driver::opcua
