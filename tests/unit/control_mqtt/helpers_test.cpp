// Texts and decisions of the control-MQTT helpers: broker URLs, settings checks, topics,
// connection errors, the back-off, tokens and idempotency keys.
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "daemon/common/json/reader.hpp"

#include "daemon/common/crypto/crypto.hpp"
#include "daemon/control/mqtt/inbound.hpp"
#include "daemon/control/mqtt/session.hpp"
#include "daemon/control/mqtt/subscriber.hpp"

namespace brenvo::control_mqtt {
namespace {

TEST(BrokerUrl, AcceptedForms) {
  struct Case {
    std::string url;
    BrokerAddress expected;
  };
  const std::vector<Case> cases = {
      {"tcp://127.0.0.1", {"127.0.0.1", 1883, false}},
      {"mqtts://192.0.2.7", {"192.0.2.7", 8883, true}},
      {"ssl://192.0.2.7:8884", {"192.0.2.7", 8884, true}},
      {"tls://h", {"h", 8883, true}},
      {"mqtt://127.0.0.1:1883/", {"127.0.0.1", 1883, false}},
      {"  tcp://host:+1884  ", {"host", 1884, false}},
      {"tcp://[::1]:1884", {"::1", 1884, false}},
      {"tcp://[::1]", {"::1", 1883, false}},
      {"tcp://[fd00::ffff:10.0.0.9]", {"fd00::ffff:10.0.0.9", 1883, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_broker_url(c.url);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(BrokerUrl, RefusalsNameTheFault) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"TCP://127.0.0.1", "control mqtt: broker_url scheme `TCP` unsupported (expected tcp/mqtt/mqtts)"},
      {"127.0.0.1:1883", "control mqtt: broker_url must be `tcp://host:port` or `mqtts://host:port`, got \"127.0.0.1:1883\""},
      {"://127.0.0.1", "control mqtt: broker_url scheme `` unsupported (expected tcp/mqtt/mqtts)"},
      {"tcp://", "control mqtt: broker_url must contain a host"},
      {"tcp://[::1", "control mqtt: malformed IPv6 literal in broker_url"},
      {"tcp://a]b[c", "control mqtt: malformed IPv6 literal in broker_url"},
      {"tcp://:1883", "control mqtt: broker host must not be empty"},
      {"tcp:///1883", std::string(kBrokerPathRefused)},
      // Whatever stands after the port is refused, never quoted: one reading of it took a bracketed
      // literal after a path for the host, another the text before it.
      {"tcp://127.0.0.1:1883/x", std::string(kBrokerPathRefused)},
      {"tcp://plant:1883/[::ffff:10.0.0.9]:1883", std::string(kBrokerPathRefused)},
      {"tcp://plant:1883/;token=T-5", std::string(kBrokerPathRefused)},
      {"tcp://plant:1883;token=T-5", std::string(kBrokerPathRefused)},
      {"tcp://[::1]x", "control mqtt: broker_url holds text after its bracketed host other than `:port`"},
      {"tcp://[127.0.0.2]:1883",
       "control mqtt: broker_url has a bracketed host that is no IPv6 address (brackets only around an IPv6 host: "
       "[fd00::10]:1883)"},
      {"tcp://::1:1884",
       "control mqtt: broker_url names an IPv6 address without brackets (write it [fd00::10]:1883)"},
      {"tcp://h: 1884", "control mqtt: broker_url holds white space or a control character"},
      {"h:1883/;token=T-5",
       "control mqtt: broker_url must be `tcp://host:port` or `mqtts://host:port`, got \"h:1883/******\""},
      {"tcp://h:0", "control mqtt: broker port must be in 1..=65535 (0 is invalid)"},
      {"tcp://h:65536", "control mqtt: broker port `65536` is not a number in 1..=65535"},
      {"tcp://h:-", "control mqtt: broker port `-` is not a number in 1..=65535"},
      {"tcp://h:+", "control mqtt: broker port `+` is not a number in 1..=65535"},
      {"tcp://h:", "control mqtt: broker port must not be empty"},
      // User information is refused before any message could quote the URL with its password.
      {"mqtt://u:pw-7@127.0.0.1:1883", std::string(kBrokerUserinfoRefused)},
      {"u:pw-7@127.0.0.1:1883", std::string(kBrokerUserinfoRefused)},
      // So is a query or fragment, where a password may have been put instead.
      {"tcp://127.0.0.1/?password=pw-7", std::string(kBrokerQueryRefused)},
      {"tcp://127.0.0.1:1883#pw-7", std::string(kBrokerQueryRefused)},
  };
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    auto parsed = parse_broker_url(url);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), DaemonError::config(message));
  }
}

TEST(Settings, ChecksInOrderAndTopicNormalisation) {
  ControlMqttConfig c;
  EXPECT_TRUE(validate_config(c));
  c.broker_url = "tcp://ctl:pw-7@127.0.0.1:1883";
  EXPECT_EQ(validate_config(c).error().message(), kBrokerUserinfoRefused) << "disabled or not";
  c.broker_url = "tcp://127.0.0.1:1883?password=pw-7";
  EXPECT_EQ(validate_config(c).error().message(), kBrokerQueryRefused) << "disabled or not";
  c.broker_url = "tcp://127.0.0.1:1883/;token=pw-7";
  EXPECT_EQ(validate_config(c).error().message(), kBrokerPathRefused) << "disabled or not";
  c.broker_url = "tcp://127.0.0.1:1883";
  // Bounded, enabled or not: a client id no CONNECT could carry would never connect.
  for (auto* field : {&c.client_id, &c.topic}) {
    const std::string kept = *field;
    *field = std::string(256, 'c');
    EXPECT_TRUE(validate_config(c));
    *field = std::string(257, 'c');
    EXPECT_EQ(validate_config(c).error().message(),
              fmt::format("control mqtt: {} is 257 characters long; at most 256 are allowed",
                          field == &c.client_id ? "client_id" : "topic"));
    *field = kept;
  }
  for (auto* credential : {&c.token, &c.username, &c.password}) {
    const std::string_view bad_values[] = {"a\r", "\nb", std::string_view("a\0b", 3)};
    for (const std::string_view bad : bad_values) {
      *credential = bad;
      EXPECT_EQ(validate_config(c).error().message(),
                fmt::format("control mqtt: {} holds CR, LF or NUL",
                            credential == &c.token ? "token" : credential == &c.username ? "username" : "password"));
    }
    credential->clear();
  }
  c.qos = 9;
  EXPECT_EQ(validate_config(c).error().message(), "control mqtt: qos 9 out of range (expected 0/1)");
  c.qos = 0;
  c.broker_url = "no url";
  EXPECT_TRUE(validate_config(c)) << "a disabled configuration takes any other broker URL";
  c.enabled = true;
  EXPECT_EQ(validate_config(c).error().message(),
            "control mqtt: broker_url must be `tcp://host:port` or `mqtts://host:port`, got \"no url\"");
  c.broker_url = " ";
  EXPECT_EQ(validate_config(c).error().message(), "control mqtt: broker_url must not be empty when enabled");
  c.client_id = " ";
  EXPECT_EQ(validate_config(c).error().message(), "control mqtt: client_id must not be empty");
  c.topic = "a/#";
  EXPECT_EQ(validate_config(c).error().message(), "control mqtt: topic must not contain MQTT wildcards (+ / #): a/#");
  c.topic = "   ";
  EXPECT_EQ(validate_config(c).error().message(), "control mqtt: topic must not be empty");

  c.topic = "  a/b/  ";
  EXPECT_EQ(normalized_topic(c), "a/b");
  c.topic = "///";
  EXPECT_EQ(normalized_topic(c), "");
  c.topic = "a/ /";
  EXPECT_EQ(normalized_topic(c), "a/");
}

TEST(Session, BuildRefusesAPasswordWithoutUserAndTouchesNoNetwork) {
  boost::asio::io_context io;
  ControlMqttConfig c;
  c.enabled = true;
  c.broker_url = "tcp://[::1]:1884";
  auto session = client_settings(c, io.get_executor());
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_EQ(session->endpoint, "::1:1884");
  EXPECT_FALSE(session->client->connected());

  c.username = " ";
  c.password = "secret";
  auto refused = client_settings(c, io.get_executor());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ConfigError);
  EXPECT_NE(refused.error().message().find("password without username"), std::string::npos);

  c.broker_url = "TCP://x";
  EXPECT_EQ(client_settings(c, io.get_executor()).error().message(),
            "control mqtt: broker_url scheme `TCP` unsupported (expected tcp/mqtt/mqtts)");
}

TEST(Session, ConnectionErrorTexts) {
  using Kind = mqtt::LinkError::Kind;
  struct Case {
    mqtt::LinkError error;
    DaemonError expected;
  };
  const std::vector<Case> cases = {
      {{Kind::timeout, 0, "x"}, DaemonError::network("control mqtt network timeout")},
      {{Kind::keepalive, 0, "x"}, DaemonError::network("control mqtt flush timeout")},
      {{Kind::tls, 0, "bad cert"}, DaemonError::security("control mqtt tls: bad cert")},
      {{Kind::io, 0, "Connection refused"}, DaemonError::network("control mqtt io: Connection refused")},
      {{Kind::refused, 5, ""}, DaemonError::security("control mqtt: broker refused credentials (NotAuthorized)")},
      {{Kind::refused, 4, ""}, DaemonError::security("control mqtt: broker refused credentials (BadUserNamePassword)")},
      {{Kind::refused, 3, ""}, DaemonError::mqtt("control mqtt: broker refused connection (ServiceUnavailable)")},
      {{Kind::protocol, 0, "bad packet"}, DaemonError::mqtt("control mqtt connection: bad packet")},
  };
  for (const Case& c : cases) EXPECT_EQ(connection_error_text(c.error), c.expected);
}

// The self-test's client must never take over the running subscriber's session.
TEST(Session, SelfTestClientIdIsTheTestedOnesOwnAndNeverTheSubscribers) {
  const std::string first = self_test_client_id("brenvo-control", "brenvo-control");
  ASSERT_TRUE(first.starts_with("brenvo-control-test-")) << first;
  const std::uint64_t n = std::stoull(first.substr(std::string("brenvo-control-test-").size()));
  EXPECT_EQ(self_test_client_id("brenvo-control", "brenvo-control"), fmt::format("brenvo-control-test-{}", n + 1));
  // A tested id of the body's own whose next test id is the subscriber's skips it.
  EXPECT_EQ(self_test_client_id("x", fmt::format("x-test-{}", n + 2)), fmt::format("x-test-{}", n + 3));
}

TEST(Backoff, DoublesToSixtySecondsAndResets) {
  Backoff b;
  std::vector<long> waits;
  for (int i = 0; i < 9; ++i) waits.push_back(static_cast<long>(b.next().count() / 1000));
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  b.reset();
  EXPECT_EQ(b.next().count(), 1000);
}

TEST(Inbound, TopicTokenAndKeys) {
  EXPECT_TRUE(topic_matches("a/b/", "a/b"));
  EXPECT_TRUE(topic_matches("a/b", "a/b"));
  EXPECT_FALSE(topic_matches("a/b/c", "a/b"));
  EXPECT_FALSE(topic_matches("A/b", "a/b"));

  const auto node = [](std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed);
    return std::move(*parsed);
  };
  EXPECT_EQ(offered_token(node(R"({"token":"s3"})")), "s3");
  EXPECT_EQ(offered_token(node(R"({"token":7})")), "");
  EXPECT_EQ(offered_token(node(R"(["token"])")), "");
  json::Node request = node(R"({"token":"a","commands":[],"token":"b"})");
  EXPECT_EQ(offered_token(request), "b");
  remove_token(request);
  ASSERT_EQ(request.object().size(), 1U);
  EXPECT_EQ(request.object()[0].first, "commands");
  EXPECT_EQ(request.key_ends.size(), 1U);
  EXPECT_TRUE(token_matches("s3cret", "s3cret"));
  EXPECT_FALSE(token_matches("s3cre", "s3cret"));
  EXPECT_FALSE(token_matches("", "s3cret"));
  EXPECT_FALSE(token_matches("s3creT", "s3cret"));

  const std::string payload = R"({"commands":[]})";
  const auto digest = crypto::sha256(payload);
  std::string hex;
  for (auto b : digest) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(default_idempotency_key(1'700'000'000'999'999'999ULL, payload), "mqtt:1700000000:" + hex);

  EXPECT_TRUE(mqtt_key_usable("k-1:x"));
  EXPECT_TRUE(mqtt_key_usable(std::string(128, 'k')));
  EXPECT_FALSE(mqtt_key_usable(std::string(129, 'k')));
  for (std::string_view bad : {std::string_view("a/b"), std::string_view("a+b"), std::string_view("a#"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(mqtt_key_usable(bad)) << bad;
  }
  const auto ctx = inbound_context("c", "brenvo/control/issue//", "", {});
  EXPECT_EQ(ctx.topic, "brenvo/control/issue");
  EXPECT_GT(ctx.clock(), 0U);
}

}  // namespace
}  // namespace brenvo::control_mqtt
