// The MQTT subscriber source's pure parts: broker URLs, topic filters, the queue and messages.
#include <gtest/gtest.h>

#include <cmath>

#include "daemon/driver/mqtt_in/mqtt_in.hpp"

namespace brenvo::driver::mqtt_in {
namespace {

// Exercises the MQTT source without a broker. Broker URLs and topic filters are checked through
// free functions, while the driver is fed by calling push and handle_message directly. Both put
// values into a bounded queue that drain empties, so the tests drain after a step to see just what
// that step produced. The driver also remembers what each topic last had, which makes the order of
// messages matter when retained ones are told apart as repeats or new readings.
TEST(MqttInBrokerUrlTest, AcceptsPlainTcpForms) {
  const std::vector<std::pair<std::string, BrokerAddress>> ok = {
      {"tcp://broker", {"broker", 1883}},
      {" mqtt://broker:1884/ ", {"broker", 1884}},
      {"10.0.0.1", {"10.0.0.1", 1883}},
      {"h:+1", {"h", 1}},
      {"tcp://[fd00::1]:1884", {"fd00::1", 1884}},
  };
  for (const auto& [url, want] : ok) {
    SCOPED_TRACE(url);
    const auto got = parse_broker_url(url);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, want);
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"mqtts://b:8883", "mqtt broker mqtts://b:8883 uses TLS which is not supported in V1 (use tcp:// or mqtt://)"},
      {"ssl://b", "mqtt broker ssl://b uses TLS which is not supported in V1 (use tcp:// or mqtt://)"},
      {"tls://b", "mqtt broker tls://b uses TLS which is not supported in V1 (use tcp:// or mqtt://)"},
      {"MQTT://b", "mqtt broker MQTT://b has a scheme other than tcp:// or mqtt://"},
      {"tcp://", "mqtt broker tcp:// names no host"},
      {":1883", "mqtt broker :1883 has an empty host"},
      {"b:70000", "mqtt broker b:70000 has port `70000`, which is not a number from 1 to 65535"},
      {"b:port", "mqtt broker b:port has port `port`, which is not a number from 1 to 65535"},
      {"h:+0", "mqtt broker h:+0 has port 0 (ports are 1 to 65535)"},
      {"tcp://b:1883/[::1]:1883",
       "mqtt broker tcp://b:1883/****** holds a path or a `;` parameter after the host and port, which no broker "
       "connection takes"},
  };
  for (const auto& [url, message] : refused) {
    SCOPED_TRACE(url);
    const auto got = parse_broker_url(url);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), DaemonError::config(message));
  }
}

// A + stands for exactly one level, so a/+/c matches neither a/c nor a/b/c/d. A closing /# also
// covers the parent, so a/# matches a. A wildcard that shares its level with other text, or a #
// before the last level, matches nothing, not even a topic spelled the same.
TEST(MqttInTopicTest, MatchesFilters) {
  struct Case {
    std::string filter, topic;
    bool want;
  };
  const std::vector<Case> cases = {
      {"a/+/c", "a/b/c", true},  {"a/+/c", "a/b/c/d", false}, {"a/+/c", "a/c", false},
      {"a/#", "a", true},        {"a/#", "a/b", true},        {"a/#", "a/b/c", true},
      {"a/b#", "a/b#", false},   {"a/b+", "a/b+", false},     {"#/a", "x/a", false},
      {"plant/t1", "plant/t1", true}, {"plant/t1", "plant/T1", false}, {"plant/t1", "plant/t1/", false},
      {"+", "", true},           {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter + " ~ " + c.topic);
    EXPECT_EQ(topic_matches(c.filter, c.topic), c.want);
  }
}

TEST(MqttInQueueTest, KeepsTheNewestCapacityValuesAndCountsDrops) {
  MqttInDriver driver("d", 1024, {{"t", "", "p"}});
  // 1100 values into 1024 places push out the oldest 76, numbers 0 to 75, so the queue runs from
  // 76 to 1099.
  for (int i = 0; i < 1100; ++i) driver.push({"p", static_cast<double>(i), 1, ""});
  EXPECT_EQ(driver.dropped_total(), 76u);
  EXPECT_GT(driver.last_message_ms(), 0);
  const auto values = driver.drain();
  ASSERT_EQ(values.size(), 1024u);
  EXPECT_EQ(values.front().value, 76);
  EXPECT_EQ(values.back().value, 1099);
  EXPECT_TRUE(driver.drain().empty());
  // Feeding the queue by hand does not make the driver count as connected.
  EXPECT_FALSE(driver.connected());
}

TEST(MqttInMessageTest, OneValuePerMatchingPointInEntryOrder) {
  MqttInDriver driver("d", 1024,
                      {{"plant/t", "v", "a"}, {"plant/other", "v", "x"}, {"plant/t", "w", "b"},
                       {"plant/t", "", "whole"}});
  // Values come out in the order of the point entries, and the entry for plant/other stays silent.
  // A field that cannot be read as a number still yields a value: quality 3, NaN and the reason,
  // so one bad field does not hide the others.
  driver.handle_message("plant/t", R"({"v":21.5,"w":"warm"})");
  auto values = driver.drain();
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].source, "a");
  EXPECT_EQ(values[0].value, 21.5);
  EXPECT_EQ(values[0].quality, 1u);
  EXPECT_EQ(values[1].source, "b");
  EXPECT_EQ(values[1].quality, 3u);
  EXPECT_TRUE(std::isnan(values[1].value));
  EXPECT_EQ(values[1].message, "json path w: string \"warm\" is not numeric");
  EXPECT_EQ(values[2].source, "whole");
  EXPECT_EQ(values[2].message, "json path : unsupported json type object for numeric conversion");

  // Not JSON: BAD for every matching point; unmatched and non-UTF-8 topics leave no trace.
  driver.handle_message("plant/t", "warm");
  driver.handle_message("plant/none", "1");
  driver.handle_message("plant/\xff", "1");
  values = driver.drain();
  ASSERT_EQ(values.size(), 3u);
  for (const auto& v : values) {
    EXPECT_EQ(v.quality, 3u);
    EXPECT_TRUE(std::isnan(v.value));
    EXPECT_TRUE(v.message.starts_with("payload json parse: ")) << v.message;
  }

  // Beyond the payload limit nothing is parsed; the points still learn that something came.
  driver.handle_message("plant/other", std::string(kMaxPayloadBytes, ' '));
  // The limit is inclusive: 10240 spaces are still parsed and fail as JSON, while one more byte is
  // refused by size before parsing.
  driver.handle_message("plant/other", " " + std::string(kMaxPayloadBytes, ' '));
  values = driver.drain();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].message, "payload json parse: EOF while parsing a value at line 1 column 10240");
  EXPECT_EQ(values[1].message, "payload of 10241 bytes exceeds the 10240-byte limit");
  EXPECT_EQ(values[1].quality, 3u);
  // One the client refused to read at all is reported by its size.
  driver.handle_message("plant/other", "", 200U << 20);
  values = driver.drain();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].message, "payload of 209715200 bytes exceeds the 10240-byte limit");
  EXPECT_EQ(values[0].quality, 3u);
}

// A broker hands a retained message over at every subscription (a reconnect, a change of the
// device): one the device already had is a repeat, anything else a new reading.
TEST(MqttInMessageTest, ARetainedMessageTheTopicHadIsARepeat) {
  MqttInDriver earlier("d", 64, {{"t", "", "p"}, {"u", "", "q"}});
  struct Step {
    std::string what;
    std::string topic;
    std::string payload;
    std::uint64_t refused_bytes;
    bool retained;
    bool repeat;
  };
  // The steps share one driver, so each depends on those before it. The 7 published live makes the
  // retained 7 after it a repeat. Memory is per topic, so the 8 on u is new although t just had
  // it. A message refused for its size clears what t had, so the following 8 counts as new again.
  const std::vector<Step> steps = {
      {"retained, nothing had", "t", "7", 0, true, false},
      {"the same published now", "t", "7", 0, false, false},
      {"the same retained again", "t", "7", 0, true, true},
      {"retained, another payload", "t", "8", 0, true, false},
      {"retained, what another topic had", "u", "8", 0, true, false},
      {"read past unseen", "t", "", 200U << 20, true, false},
      {"retained after one unseen", "t", "8", 0, true, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    earlier.handle_message(step.topic, step.payload, step.refused_bytes, step.retained);
    const auto values = earlier.drain();
    // A repeat is flagged, not dropped: it still yields its value.
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].repeat, step.repeat);
  }

  // A subscriber replacing it on the same broker had what it received.
  MqttInDriver next("d", 64, {{"t", "", "p"}, {"v", "", "r"}});
  // Must come before the first message. It hands over that t last had 8, so a retained 8 is a
  // repeat for the new driver as well, and the 9 after it is new.
  next.take_received(earlier);
  next.handle_message("t", "8", 0, true);
  next.handle_message("t", "9", 0, true);
  const auto values = next.drain();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_TRUE(values[0].repeat);
  EXPECT_EQ(values[0].value, 8);
  EXPECT_FALSE(values[1].repeat);
}

TEST(MqttInMessageTest, DrainGivesSamplesBySource) {
  MqttInDriver driver("d", 4, {{"t", "", "p"}});
  driver.handle_message("t", "7");
  const auto samples = driver.drain();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].source, "p");
  EXPECT_EQ(samples[0].value, 7);
  EXPECT_EQ(samples[0].quality, 1u);
}

}  // namespace
}  // namespace brenvo::driver::mqtt_in
