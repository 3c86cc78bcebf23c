// MQTT source devices: settings, device check, identity key, broker address and the probe and
// write connection records.
#include <gtest/gtest.h>

#include "daemon/southbound/mqtt_settings.hpp"
#include "daemon/southbound/plan.hpp"

namespace brenvo::southbound {
namespace {

using namespace std::chrono_literals;

// The reader returns plain settings, not a result: a value it can't use gives the field's default,
// so a bad entry never stops the device here.
TEST(MqttInSettingsReader, LenientValues) {
  // The text is read as a number after trimming, so `01` is 1 and `+2` is 2. Anything outside 0 to
  // 2 gives at_least_once. The 256 row guards the order of steps: narrowed to eight bits before
  // the range check it would become 0 and select at_most_once.
  const std::pair<std::string, MqttQos> qos[] = {
      {"1", MqttQos::at_least_once}, {"01", MqttQos::at_least_once}, {"+2", MqttQos::exactly_once},
      {"7", MqttQos::at_least_once}, {"-1", MqttQos::at_least_once}, {"abc", MqttQos::at_least_once},
      {"0", MqttQos::at_most_once},  {"256", MqttQos::at_least_once}, {" 0 ", MqttQos::at_most_once}};
  for (const auto& [text, expected] : qos) {
    EXPECT_EQ(mqtt_settings_from_custom({{"qos", text}}).qos, expected) << text;
  }
  // Trimming and case are forgiven, but `true` is the word that counts; the other usual spellings
  // of yes leave the flag off.
  EXPECT_TRUE(mqtt_settings_from_custom({{"retain", " TRUE "}}).retain);
  EXPECT_FALSE(mqtt_settings_from_custom({{"retain", "yes"}}).retain);
  EXPECT_FALSE(mqtt_settings_from_custom({{"retain", "1"}}).retain);
  // Outer blanks are trimmed, while a blank inside the number makes the whole value unusable and
  // gives the default of 30000.
  EXPECT_EQ(mqtt_settings_from_custom({{"keep_alive_ms", " 45000 "}}).keep_alive_ms, 45000u);
  EXPECT_EQ(mqtt_settings_from_custom({{"keep_alive_ms", "45 000"}}).keep_alive_ms, 30000u);
  // 2^64, one more than an unsigned 64-bit integer holds: the overflow gives the default, not a
  // wrapped 0.
  EXPECT_EQ(mqtt_settings_from_custom({{"keep_alive_ms", "18446744073709551616"}}).keep_alive_ms,
            30000u);

  // Blank credentials differ: a blank user name counts as not given, while a blank password stays
  // present as an empty string.
  const auto creds = mqtt_settings_from_custom({{"username", "   "}, {"password", "   "}});
  EXPECT_EQ(creds.username, std::nullopt);
  EXPECT_EQ(creds.password, std::optional<std::string>(""));
  EXPECT_EQ(mqtt_settings_from_custom({}), MqttInSettings{});
}

TEST(BrokerUrl, ParsesAndRefuses) {
  // Outer blanks and a lone trailing slash are dropped before host and port are taken apart.
  EXPECT_EQ(parse_broker_url(" tcp://broker:1884/ "), (BrokerAddress{"broker", 1884}));
  // Without a port the MQTT default 1883 applies.
  EXPECT_EQ(parse_broker_url("mqtt://h"), (BrokerAddress{"h", 1883}));
  // The scheme is optional, and the port accepts a leading plus sign as a number.
  EXPECT_EQ(parse_broker_url("10.0.0.1:+1883"), (BrokerAddress{"10.0.0.1", 1883}));
  // The rows also fix the order of the checks: user information is reported ahead of both a bad
  // port (`h:x`) and a TLS scheme, so those two messages already carry the masked form of the
  // address.
  const std::pair<std::string, std::string> bad[] = {
      {"mqtts://h", "mqtt broker mqtts://h uses TLS which is not supported in V1 (use tcp:// or mqtt://)"},
      {"tcp:///", "mqtt broker tcp:/// names no host"},
      {":1883", "mqtt broker :1883 has an empty host"},
      {"h:99999", "mqtt broker h:99999 has port `99999`, which is not a number from 1 to 65535"},
      {"h:", "mqtt broker h: has an empty port"},
      {"http://h", "mqtt broker http://h has a scheme other than tcp:// or mqtt://"},
      // What a view masks, where a password may have been put, is masked here too.
      {"tcp://h:1883/?password=pw1",
       "mqtt broker tcp://h:1883/****** holds a query or fragment (`?`, `#`), which no broker connection takes"},
      {"tcp://h:1883#pw1",
       "mqtt broker tcp://h:1883#****** holds a query or fragment (`?`, `#`), which no broker connection takes"},
      {"tcp://h:1883/;token=pw1",
       "mqtt broker tcp://h:1883/****** holds a path or a `;` parameter after the host and port, which no broker "
       "connection takes"},
      {"tcp://u:pw1@h:x", "mqtt broker tcp://******@h:x carries user information (user:pass@)"},
      {"mqtts://u:pw1@h", "mqtt broker mqtts://******@h carries user information (user:pass@)"},
  };
  for (const auto& [url, message] : bad) {
    const auto got = parse_broker_url(url);
    // Must stop the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_EQ(got.error().to_string(), "ConfigError: " + message);
  }
}

// Holds one device plan that passes the check as it stands, with one real topic and one simulated
// point. Each test changes the part it is about and runs validate_mqtt_device on the result; gtest
// builds a new fixture per test, so changes don't carry over.
class MqttDevice : public ::testing::Test {
protected:
  DevicePlan plan;
  void SetUp() override {
    plan.protocol = "mqtt";
    // The blanks around the endpoint and the first point id are deliberate input: the tests below
    // expect them trimmed in the address and the topic.
    plan.endpoint = " tcp://broker:1883 ";
    plan.point_ids = {" a/b ", "sim"};
    // An entry in this map is what marks a point as simulated, which keeps it out of the
    // subscriptions.
    plan.sim.emplace("sim", SimSettings{});
    plan.mqtt = MqttInSettings{};
  }
  // The quote in the device id makes the messages show their escaping. Success gives `ok`, so a
  // comparison with an expected message fails readably.
  std::string error_of() {
    const auto got = validate_mqtt_device("d\"1", plan);
    return got ? std::string("ok") : got.error().to_string();
  }
};

TEST_F(MqttDevice, BuildsSubscriberPlan) {
  plan.mqtt->json_path = "$.data.value";
  plan.mqtt->username = "u";
  plan.mqtt->password = "p";
  // 65535999 ms is 65535.999 s. The fraction is dropped, leaving 65535, the largest value that
  // fits the 16-bit keep-alive.
  plan.mqtt->keep_alive_ms = 65535999;
  const auto got = validate_mqtt_device("dev", plan);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->host, "broker");
  EXPECT_EQ(got->port, 1883);
  EXPECT_EQ(got->client_id, "brenvo-sb-dev");
  EXPECT_EQ(got->keep_alive, 65535s);
  EXPECT_EQ(got->username, std::optional<std::string>("u"));
  // The topic is trimmed and the path loses its `$.`, but the point id keeps its blanks, so it
  // still matches the configured id.
  EXPECT_EQ(got->subscriptions,
            (std::vector<MqttInSubscription>{{"a/b", "data.value", " a/b "}}));

  // The path may be written with or without the leading `$.`; both give the same subscription.
  plan.mqtt->json_path = "data.value";
  EXPECT_EQ(validate_mqtt_device("dev", plan)->subscriptions[0].json_path, "data.value");
  // Without settings the defaults apply.
  plan.mqtt.reset();
  EXPECT_EQ(validate_mqtt_device("dev", plan)->keep_alive, 30s);
}

TEST_F(MqttDevice, Refusals) {
  // One millisecond more than the accepted 65535999, which makes 65536 whole seconds and passes
  // the 16-bit limit.
  plan.mqtt->keep_alive_ms = 65536000;
  EXPECT_EQ(error_of(),
            "ConfigError: southbound mqtt: device \"d\\\"1\" keep_alive 65536s exceeds the u16 "
            "second limit (65535)");
  // Back to a valid value, so the next refusal can come only from the path.
  plan.mqtt->keep_alive_ms = 1000;

  plan.mqtt->json_path = "$.a[x]";
  // The device id is quoted once inside the location text, and that text is quoted again as a
  // whole, hence the doubled escapes.
  EXPECT_EQ(error_of(),
            "ConfigError: southbound poll: \"mqtt device \\\"d\\\\\\\"1\\\" json_path\" address "
            "\"$.a[x]\" has a non-integer array index [x]");
  plan.mqtt->json_path = "";

  // A point without one exact topic is left out; the device's other points are subscribed.
  plan.point_ids = {"a/+", "a/b", "a/#", " "};
  // The wildcards `+` and `#` and the blank id name no exact topic; one usable point is enough for
  // the device to be accepted.
  const auto others = validate_mqtt_device("dev", plan);
  ASSERT_TRUE(others.has_value()) << others.error().to_string();
  EXPECT_EQ(others->subscriptions, (std::vector<MqttInSubscription>{{"a/b", "", "a/b"}}));
  // With one point simulated and the other a wildcard, nothing is left to subscribe, and the whole
  // device is refused.
  plan.point_ids = {"sim", "a/+"};
  EXPECT_EQ(error_of(),
            "ConfigError: southbound mqtt: device \"d\\\"1\" has no subscribable topic (every point "
            "is simulated, derived or has no exact topic)");
  plan.point_ids = {"sim"};
  // An invalid simulation entry still makes the point a simulation point.
  plan.sim["sim"] = std::unexpected(std::string("bad"));
  EXPECT_NE(error_of().find("no subscribable topic"), std::string::npos);

  // The plan still has no topic to subscribe, yet the address is what gets reported: the endpoint
  // is checked before the points.
  plan.endpoint = "ssl://b";
  EXPECT_EQ(error_of(),
            "ConfigError: mqtt broker ssl://b uses TLS which is not supported in V1 (use tcp:// or "
            "mqtt://)");
}

TEST_F(MqttDevice, IdentityFollowsEverySettingAndNeverHoldsCredentials) {
  plan.mqtt->username = "operator";
  plan.mqtt->password = "s3cret-pw";
  const auto base = validate_mqtt_device("dev", plan);
  ASSERT_TRUE(base.has_value());
  // The endpoint appears in its normalized form, without the configured blanks, and the client id
  // is the one derived from the device id.
  EXPECT_EQ(base->identity.rfind("mqtt|dev|tcp://broker:1883|brenvo-sb-dev|true|true|", 0), 0u);
  EXPECT_EQ(base->identity.find("operator"), std::string::npos);
  EXPECT_EQ(base->identity.find("s3cret-pw"), std::string::npos);
  // The end holds the keep-alive in milliseconds and the point as its untrimmed id, a slash and
  // the trimmed topic.
  EXPECT_TRUE(base->identity.ends_with("|30000||" " a/b /a/b"));
  // The same plan must give the same text again; a varying part would make an unchanged device
  // look changed.
  EXPECT_EQ(validate_mqtt_device("dev", plan)->identity, base->identity);

  // Works on a copy, so each change is compared with the base on its own. The result is read
  // unchecked, so a change must leave the device valid.
  const auto identity_after = [&](auto change) {
    DevicePlan p = plan;
    change(p);
    return validate_mqtt_device("dev", p)->identity;
  };
  EXPECT_NE(identity_after([](DevicePlan& p) { p.mqtt->password = "other"; }), base->identity);
  EXPECT_NE(identity_after([](DevicePlan& p) { p.mqtt->username = "admin"; }), base->identity);
  // Moving a character between user name and password is a different credential pair.
  EXPECT_NE(identity_after([](DevicePlan& p) {
              // Simply joined, user name and password give the same text in both plans, so the
              // identity must keep the boundary between them.
              p.mqtt->username = "operators";
              p.mqtt->password = "3cret-pw";
            }),
            base->identity);
  EXPECT_NE(identity_after([](DevicePlan& p) { p.mqtt->client_id = "x"; }), base->identity);
  EXPECT_NE(identity_after([](DevicePlan& p) { p.endpoint = "broker:1884"; }), base->identity);

  // An address that doesn't parse still gets an identity, with the error's text where the address
  // would stand.
  EXPECT_EQ(mqtt_in_identity("dev", "ssl://b", MqttInSettings{}, {}).rfind(
                "mqtt|dev|ERR:ConfigError: mqtt broker ssl://b uses TLS", 0),
            0u);
}

TEST(MqttConnections, ProbeAndWriteUseTheirOwnClientIds) {
  MqttInSettings s;
  s.username = "u";
  s.password = "p";
  s.qos = MqttQos::exactly_once;
  s.retain = true;
  s.keep_alive_ms = 65535999;

  // The bare host is completed to a full address with scheme and port, and the duration becomes
  // the probe's time limit.
  const auto probe = mqtt_in_connection("dev", "broker", s, 2500ms);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->broker_url, "tcp://broker:1883");
  // Only the prefix is compared, because the rest of the id differs from call to call.
  EXPECT_TRUE(probe->client_id.starts_with("brenvo-sb-dev-probe-")) << probe->client_id;
  // Two probes of one device at once each get their own session at the broker.
  EXPECT_NE(mqtt_probe_client_id("dev", MqttInSettings{}), mqtt_probe_client_id("dev", MqttInSettings{}));
  EXPECT_EQ(probe->keep_alive_s, 65535);
  EXPECT_EQ(probe->time_limit, 2500ms);
  EXPECT_EQ(probe->password, std::optional<std::string>("p"));

  // The payload byte 0x31 is the character `1`; the last argument comes back as the wait for the
  // acknowledgement.
  const auto write = mqtt_write_connection("dev", "tcp://broker:1999", s, "t/1", {0x31}, 3000ms);
  ASSERT_TRUE(write.has_value());
  EXPECT_EQ(write->broker_url, "tcp://broker:1999");
  EXPECT_TRUE(write->client_id.starts_with("brenvo-sb-dev-w")) << write->client_id;
  EXPECT_EQ(write->topic, "t/1");
  EXPECT_EQ(write->payload, std::vector<std::uint8_t>{0x31});
  EXPECT_EQ(write->qos, MqttQos::exactly_once);
  EXPECT_TRUE(write->retain);
  EXPECT_EQ(write->ack_wait, 3000ms);

  // Distinct from the subscriber's id, also for a configured client id.
  s.client_id = "line-1";
  // The subscriber uses a configured client id unchanged, whereas probe and write extend it with a
  // suffix of their own.
  const std::string subscriber = mqtt_client_id("dev", s.client_id);
  EXPECT_EQ(subscriber, "line-1");
  EXPECT_NE(mqtt_probe_client_id("dev", s), subscriber);
  EXPECT_NE(mqtt_write_client_id("dev", s), subscriber);
  EXPECT_NE(mqtt_write_client_id("dev", s), mqtt_probe_client_id("dev", s));

  // Two writes to one device at the same time: the broker would drop the earlier session of a
  // repeated id, failing that write.
  const auto first = mqtt_write_connection("dev", "broker", s, "t", {}, 1s);
  const auto second = mqtt_write_connection("dev", "broker", s, "t", {}, 1s);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->client_id, second->client_id);
  EXPECT_TRUE(second->client_id.starts_with("line-1-w")) << second->client_id;
}

// The error's display of a result that must have failed; a success fails the test instead of
// reading an absent error.
template <typename T>
std::string error_text(const Result<T>& result) {
  // EXPECT rather than ASSERT, because a gtest ASSERT needs a function returning void; the next
  // line therefore handles a success itself.
  EXPECT_FALSE(result.has_value()) << "expected a failure";
  return result ? std::string("<succeeded>") : result.error().to_string();
}

TEST(MqttConnections, RefuseKeepAliveBeyondSixteenBitsAndBadEndpoints) {
  MqttInSettings s;
  // 70000 s; cut to 16 bits it would be 70000 - 65536 = 4464 s, a plausible but wrong value, so
  // probe and write both refuse it.
  s.keep_alive_ms = 70000000;
  const std::string expected =
      "ConfigError: southbound mqtt: device \"dev\" keep_alive 70000s exceeds the u16 second "
      "limit (65535)";
  EXPECT_EQ(error_text(mqtt_in_connection("dev", "broker", s, 1s)), expected);
  EXPECT_EQ(error_text(mqtt_write_connection("dev", "broker", s, "t", {}, 1s)), expected);

  // The keep-alive is valid again, which leaves the empty host as the reason to refuse.
  s.keep_alive_ms = 1000;
  EXPECT_EQ(error_text(mqtt_in_connection("dev", ":1", s, 1s)),
            "ConfigError: mqtt broker :1 has an empty host");
}

// The spelling is fixed text that appears in messages, so renaming an enumerator must not change
// it.
TEST(MqttQosNames, AsAcknowledgementMessagesShowThem) {
  EXPECT_EQ(mqtt_qos_name(MqttQos::at_most_once), "AtMostOnce");
  EXPECT_EQ(mqtt_qos_name(MqttQos::at_least_once), "AtLeastOnce");
  EXPECT_EQ(mqtt_qos_name(MqttQos::exactly_once), "ExactlyOnce");
}

}  // namespace
}  // namespace brenvo::southbound
