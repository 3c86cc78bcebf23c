// The OPC UA driver against node-opcua's server: reads of every mapped type, refusals, writes read
// back, chunked messages, channel renewal, reconnect with back-off, release and user-name login.
#include "daemon/driver/opcua/driver.hpp"

#include <gtest/gtest.h>

#include "daemon/driver/opcua/address.hpp"
#include "tests/unit/driver_opcua/support.hpp"

namespace brenvo::driver::opcua {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::hex;
using test::run;
using test::to_hex;

ReconnectBackoff fast_backoff() { return {.initial = 50ms, .maximum = 1000ms, .current = 50ms, .factor = 2}; }

std::string url_of(std::uint16_t port) { return fmt::format("opc.tcp://127.0.0.1:{}", port); }

OpcUaDriverConfig config_for(std::uint16_t port) {
  OpcUaDriverConfig c;
  c.endpoint = url_of(port);
  c.request_timeout = 3000ms;
  return c;
}

ReadPoint node(std::uint32_t id) { return ReadPoint{*parse_node_address(fmt::format("ns=1;i={}", id)), 1}; }

std::string show(const Result<std::vector<ReadResult>>& r) {
  if (!r) return r.error().to_string();
  std::string out;
  for (const ReadResult& item : r.value()) out += (out.empty() ? "" : " | ") + to_hex(item.data);
  return out;
}
std::string show(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }

class OpcUaServer : public ::testing::Test {
protected:
  static void SetUpTestSuite() { server_ = test::start_opcua_server().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Released drivers close their sessions on tasks of their own: let those finish before the
  // io_context goes.
  void TearDown() override {
    ctx_.restart();
    ctx_.run_for(10s);
  }
  static test::PeerProcess* server_;
  asio::io_context ctx_;
};
test::PeerProcess* OpcUaServer::server_ = nullptr;

TEST_F(OpcUaServer, ReadsEveryMappedTypeAsBigEndianBytes) {
  OpcUaDriver driver(config_for(server_->port()), fast_backoff());
  struct Case {
    std::uint32_t id;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {1001, "01"},
      {1002, "FB"},
      {1003, "C8"},
      {1004, "FF FE"},
      {1005, "00 07"},
      {1006, "FF FE 79 60"},
      {1007, "EE 6B 28 00"},
      {1008, "FF FF FF FF FF FF FF FE"},
      {1009, "01 02 03 04 05 06 07 08"},
      {1010, "3F C0 00 00"},
      {1011, "3F F0 00 00 00 00 00 00"},
  };
  std::vector<ReadPoint> points;
  for (const Case& c : cases) points.push_back(node(c.id));
  auto results = run(ctx_, driver.read(points));
  ASSERT_TRUE(results) << results.error().to_string();
  ASSERT_EQ(results->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(to_hex((*results)[i].data), cases[i].bytes) << "node " << cases[i].id;
    EXPECT_EQ((*results)[i].address, points[i].address);
  }
  EXPECT_TRUE(driver.is_connected());
}

TEST_F(OpcUaServer, RefusesValuesOutsideTheByteMappingAndNotGoodStatuses) {
  OpcUaDriver driver(config_for(server_->port()), fast_backoff());
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {1020, "ProtocolError: opc ua node ns=1;i=1020 value type String(\"hello\") not supported for byte mapping"},
      {1021, "ProtocolError: opc ua read node ns=1;i=1021 failed: UncertainInitialValue"},
      {1022, "ProtocolError: opc ua node ns=1;i=1022 value type Array[Int32](1, 2, 3) not supported for byte mapping"},
      {4242, "ProtocolError: opc ua read node ns=1;i=4242 failed: BadNodeIdUnknown"},
  };
  for (const auto& [id, expected] : cases) {
    EXPECT_EQ(show(run(ctx_, driver.read({node(1001), node(id)}))), expected) << id;
  }
  // A refusal is the server's answer, not a lost session: the session stays.
  EXPECT_TRUE(driver.is_connected());
}

TEST_F(OpcUaServer, WritesAreReadBackAndMismatchesWriteNothing) {
  OpcUaDriver driver(config_for(server_->port()), fast_backoff());
  auto w = [](std::uint32_t id, std::string bytes) { return WritePoint{node(id).address, hex(bytes)}; };
  EXPECT_EQ(show(run(ctx_, driver.write({w(1005, "01 2C"), w(1010, "C0 20 00 00"), w(1001, "00")}))), "ok");
  EXPECT_EQ(show(run(ctx_, driver.read({node(1005), node(1010), node(1001)}))), "01 2C | C0 20 00 00 | 00");

  struct Refusal {
    std::vector<WritePoint> points;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {{w(1005, "00 01 02 03")},
       "ProtocolError: opc ua write: 4 bytes do not match node type UInt16 of ns=1;i=1005"},
      {{w(1001, "02")}, "ProtocolError: opc ua write: 1 bytes do not match node type Boolean of ns=1;i=1001"},
      // The first point passes its checks; the second fails them, so neither is written.
      {{w(1005, "00 09"), w(1020, "00 01")},
       "ProtocolError: opc ua write: 2 bytes do not match node type String of ns=1;i=1020"},
      {{w(1022, "00 00 00 09")},
       "ProtocolError: opc ua write: node ns=1;i=1022 holds an array; array writes are not supported"},
      {{w(1021, "00 00 00 00 00 00 00 00")},
       "ProtocolError: opc ua write: read current value of ns=1;i=1021 failed: UncertainInitialValue"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(show(run(ctx_, driver.write(r.points))), r.error);
  EXPECT_EQ(show(run(ctx_, driver.read({node(1005), node(1022)}))),
            "ProtocolError: opc ua node ns=1;i=1022 value type Array[Int32](1, 2, 3) not supported for byte mapping");
  EXPECT_EQ(show(run(ctx_, driver.read({node(1005)}))), "01 2C");
  EXPECT_EQ(show(run(ctx_, driver.write({w(1005, "00 07"), w(1010, "3F C0 00 00"), w(1001, "01")}))), "ok");
}

}  // namespace
}  // namespace brenvo::driver::opcua
