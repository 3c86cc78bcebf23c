// The device-broker connection against mosquitto and against a fake broker that refuses or stays
// silent.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/driver/mqtt_out/connect.hpp"
#include "tests/support/mosquitto_broker.hpp"

namespace brenvo::driver::mqtt_out {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The outcome text of one connect_broker call run to its end on a fresh io_context.
std::string outcome(std::uint16_t port, std::chrono::milliseconds limit, std::optional<std::string> user = {},
                    std::optional<std::string> password = {}) {
  asio::io_context io;
  std::string text = "unfinished";
  // Named: the coroutine reads its captures through the closure, which must outlive it.
  auto body = [&]() -> asio::awaitable<void> {
        auto client = co_await connect_broker("127.0.0.1", port, "brenvo-sb-test", user, password, 0, limit);
        if (!client) {
          text = client.error().to_string();
          co_return;
        }
        text = client->connected() ? "connected" : "not connected";
        client->abort();
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run_for(30s);
  return text;
}

TEST(ConnectBroker, OutcomesAndTheirTexts) {
  test::MosquittoBroker open_broker;
  EXPECT_EQ(outcome(open_broker.port(), 3s), "connected");

  test::MosquittoBroker guarded(test::BrokerOptions{{{"dev", "pw"}}, std::nullopt, false});
  EXPECT_EQ(outcome(guarded.port(), 3s, "dev", "pw"), "connected");
  EXPECT_EQ(outcome(guarded.port(), 3s, "dev", std::nullopt),
            "ProtocolError: mqtt broker refused the connection: connack NotAuthorized")
      << "a user name without its password is not sent";

  test::FakeBroker refusing(5);
  EXPECT_EQ(outcome(refusing.port(), 3s), "ProtocolError: mqtt broker refused the connection: connack NotAuthorized");
  test::FakeBroker silent;
  EXPECT_EQ(outcome(silent.port(), 500ms), "NetworkError: mqtt broker handshake timed out after 500ms");
  EXPECT_EQ(outcome(test::free_port(), 3s), "NetworkError: mqtt broker connection failed: Connection refused");
}

TEST(ConnectBroker, LimitText) {
  EXPECT_EQ(limit_text(3000ms), "3s");
  EXPECT_EQ(limit_text(1500ms), "1500ms");
}

}  // namespace
}  // namespace brenvo::driver::mqtt_out
