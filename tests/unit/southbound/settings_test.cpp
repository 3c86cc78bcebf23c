// Device protocol settings: lenient readers with their defaults, and the shared checks.
#include <limits>

#include <gtest/gtest.h>

#include "daemon/southbound/settings.hpp"

namespace brenvo::southbound {
namespace {

using namespace std::chrono_literals;

// Feeds small string maps to the per-protocol readers and compares the structs they return, then
// runs the checks built on such settings. The readers report no errors: an unusable number becomes
// the default, while Modbus text is kept until modbus_unit_id or modbus_max_outstanding judges it
// against the framing. The Modbus, JSONPath and simulation checks return a value or an error whose
// full wording is compared, so rewording a message means changing its row here. Whether a blank
// counts as absent differs from key to key. The tests share no state and can run in any order.
TEST(ProtocolSettings, FinsDefaultsAndLenientNumbers) {
  const auto unrelated = fins_settings_from_custom({{"other", "x"}});
  EXPECT_EQ(unrelated, (FinsSettings{1, 0, "udp"}));
  // A transport that is present but blank becomes an empty string, not the default "udp"; the
  // default is for a missing key.
  EXPECT_EQ(fins_settings_from_custom({{"transport", "  "}}).transport, "");
  EXPECT_EQ(fins_settings_from_custom({{"transport", " TCP "}}).transport, "tcp");

  // The node must fit eight bits: 256 and -1 fall back to 1 instead of wrapping to 0 and 255. A
  // leading plus, leading zeros and outer blanks are accepted, but trailing text as in "12a"
  // discards the whole number.
  const std::pair<std::string, std::uint8_t> nodes[] = {
      {"256", 1}, {"-1", 1}, {"+", 1}, {"12a", 1}, {"", 1}, {"+7", 7}, {"007", 7}, {" 9 ", 9}};
  for (const auto& [text, expected] : nodes) {
    EXPECT_EQ(fins_settings_from_custom({{"source_node", text}}).source_node, expected) << text;
  }
}

TEST(ProtocolSettings, AdsAndS7) {
  const auto empty = ads_settings_from_custom({});
  EXPECT_EQ(empty.ams_net_id, std::nullopt);
  EXPECT_EQ(empty.ams_port, 851);
  // Missing and blank stay distinguishable for the net id: no key gives nullopt, a blank value
  // gives an engaged empty string.
  EXPECT_EQ(ads_settings_from_custom({{"ams_net_id", " "}}).ams_net_id, std::optional<std::string>(""));
  // 70000 is above the 16-bit limit of 65535, so the default 851 is used, not the wrapped 4464.
  EXPECT_EQ(ads_settings_from_custom({{"ams_port", "70000"}}).ams_port, 851);
  EXPECT_EQ(ads_settings_from_custom({{"ams_port", "852"}}).ams_port, 852);
  // Keys are read independently: the bad slot falls back to 0 without losing the valid rack.
  EXPECT_EQ(s7_settings_from_custom({{"rack", "1"}, {"slot", "x"}}), (S7Settings{1, 0}));
}

TEST(ProtocolSettings, HttpHeadersAuthMethodsTimeout) {
  // The header text is split at semicolons, then at the colon. The blank piece, "junk" without a
  // colon and ":v" without a name are dropped, while "X-B:" stays as a header with an empty value.
  // Authorization follows the configured headers, and the comparison is order-sensitive.
  const auto s = http_settings_from_custom(
      {{"header", "X-A: 1; ;junk;:v; X-B:"}, {"auth", "Basic"}, {"token", " t "}});
  const std::vector<std::pair<std::string, std::string>> headers{
      {"X-A", "1"}, {"X-B", ""}, {"Authorization", "Basic t"}};
  EXPECT_EQ(s.headers, headers);
  EXPECT_EQ(s.auth, "basic");

  // user:password is encoded; a token without a colon is taken as already encoded.
  for (const auto& [token, sent] : {std::pair{"svc:pw", "Basic c3ZjOnB3"}, std::pair{"c3ZjOnB3", "Basic c3ZjOnB3"},
                                    std::pair{"svc:p:w", "Basic c3ZjOnA6dw=="}}) {
    // With "svc:p:w" the whole seven-byte text is encoded, so a second colon stays part of the
    // password and does not cut it short.
    const auto basic = http_settings_from_custom({{"auth", "basic"}, {"token", token}});
    ASSERT_EQ(basic.headers.size(), 1u);
    EXPECT_EQ(basic.headers[0].second, sent) << token;
  }

  // A token is sent as a bearer token even when auth says "none".
  const auto bearer = http_settings_from_custom({{"auth", "none"}, {"token", "k"}});
  ASSERT_EQ(bearer.headers.size(), 1u);
  EXPECT_EQ(bearer.headers[0].second, "Bearer k");

  // One http_method sets both directions, trimmed and in upper case. Left blank, the two
  // directions differ again: GET for reads, POST for writes.
  const auto post = http_settings_from_custom({{"http_method", " post "}});
  EXPECT_EQ(post.read_method, "POST");
  EXPECT_EQ(post.write_method, "POST");
  const auto blank = http_settings_from_custom({{"http_method", " "}, {"http_pre_script", " "}});
  EXPECT_EQ(blank.read_method, "GET");
  EXPECT_EQ(blank.write_method, "POST");
  EXPECT_EQ(blank.pre_script, std::nullopt);

  // A bare number counts as milliseconds, and a unit suffix is understood too, so "3s" gives 3000
  // ms despite the key's name.
  EXPECT_EQ(http_settings_from_custom({{"http_timeout_ms", "0"}}).timeout, 0ms);
  EXPECT_EQ(http_settings_from_custom({{"http_timeout_ms", "3s"}}).timeout, 3000ms);
  EXPECT_EQ(http_settings_from_custom({}), default_http_settings());
}

// The scheme is compared without regard to case. Bearer and basic need a token, an empty scheme or
// "none" does not, and an unknown scheme is refused even with one.
TEST(ProtocolSettings, HttpAuthCheck) {
  EXPECT_TRUE(http_auth_is_valid("", ""));
  EXPECT_TRUE(http_auth_is_valid("NONE", ""));
  EXPECT_TRUE(http_auth_is_valid("Bearer", "t"));
  EXPECT_FALSE(http_auth_is_valid("bearer", ""));
  EXPECT_FALSE(http_auth_is_valid("basic", ""));
  EXPECT_FALSE(http_auth_is_valid("digest", "t"));
}

TEST(ProtocolSettings, OpcUaAuthMethod) {
  EXPECT_EQ(opcua_auth_method(opcua_settings_from_custom({})), std::nullopt);
  // A policy of "none" in any case is no method by itself, so the result comes from the username.
  EXPECT_EQ(opcua_auth_method(opcua_settings_from_custom({{"security_policy", "NONE"}, {"username", "u"}})),
            std::optional<std::string>("username"));
  // The presence of the key counts, not its content: a blank password already means username
  // authentication.
  EXPECT_EQ(opcua_auth_method(opcua_settings_from_custom({{"password", " "}})),
            std::optional<std::string>("username"));
  EXPECT_EQ(opcua_auth_method(opcua_settings_from_custom({{"security_policy", "Basic256"}})),
            std::optional<std::string>("Basic256"));
  EXPECT_EQ(opcua_auth_method(opcua_settings_from_custom({{"security_policy", " "}})),
            std::optional<std::string>(""));
}

TEST(ProtocolSettings, ModbusUnitIdDefaultsTo255AndIsCheckedByFraming) {
  EXPECT_EQ(modbus_unit_id("d", "modbus-tcp", std::nullopt), 255);
  // The default 255 is returned for RTU as well, although a configured RTU unit must lie in 1-247;
  // the range applies to values that were given.
  EXPECT_EQ(modbus_unit_id("d", "modbus-rtu", modbus_settings_from_custom({})), 255);
  EXPECT_EQ(modbus_unit_id("d", "modbus-rtu", modbus_settings_from_custom({{"unit_id", " "}})), 255);
  // The protocol name is trimmed and compared without case before the range is chosen, so this 17
  // is checked as an RTU unit.
  EXPECT_EQ(modbus_unit_id("d", " Modbus-RTU ", modbus_settings_from_custom({{"unit_id", " 17 "}})), 17);
  EXPECT_EQ(modbus_unit_id("d", "modbus-tcp", modbus_settings_from_custom({{"unit_id", "0"}})), 0);
  EXPECT_EQ(modbus_unit_id("d", "modbus-tcp", modbus_settings_from_custom({{"unit_id", "+255"}})), 255);

  struct Bad {
    std::string protocol, value, range;
  };
  // Unlike the FINS node, an unusable unit id is refused rather than replaced by the default. Zero
  // fails only for RTU here, where it is the broadcast address that no device answers.
  const Bad bad[] = {{"modbus-rtu", "0", "1-247"},   {"modbus-rtu", "248", "1-247"},
                     {"modbus-tcp", "256", "0-255"}, {"modbus-tcp", "-1", "0-255"},
                     {"modbus-tcp", "1x", "0-255"}};
  for (const auto& b : bad) {
    const auto got = modbus_unit_id("plc-7", b.protocol, modbus_settings_from_custom({{"unit_id", b.value}}));
    // Stops the test before error() is called on a result that holds a value.
    ASSERT_FALSE(got.has_value()) << b.value;
    EXPECT_EQ(got.error().kind(), ErrorKind::ConfigError);
    EXPECT_EQ(got.error().message(),
              "southbound poll: device plc-7 (" + b.protocol + ") has an invalid unit_id \"" +
                  b.value + "\" (expected a whole number " + b.range +
                  "); collection refused (fail-closed)");
  }
}

// Blank or missing means 1. TCP takes 1-16, while RTU takes nothing but 1, because its replies
// carry no id to match them to several open requests.
TEST(ProtocolSettings, ModbusMaxOutstandingDefaultsTo1AndIsCheckedByFraming) {
  EXPECT_EQ(modbus_max_outstanding("d", "modbus-tcp", std::nullopt), 1U);
  EXPECT_EQ(modbus_max_outstanding("d", "modbus-tcp", modbus_settings_from_custom({})), 1U);
  EXPECT_EQ(modbus_max_outstanding("d", "modbus-tcp",
                                   modbus_settings_from_custom({{"max_outstanding", " "}})),
            1U);
  EXPECT_EQ(modbus_max_outstanding("d", " Modbus-TCP ",
                                   modbus_settings_from_custom({{"max_outstanding", " 16 "}})),
            16U);
  EXPECT_EQ(modbus_max_outstanding("d", "modbus-rtu",
                                   modbus_settings_from_custom({{"max_outstanding", "1"}})),
            1U);

  // Holds the complete expectation text, not just a range, since the RTU refusal gives a reason
  // instead.
  struct Bad {
    std::string protocol, value, expected;
  };
  const Bad bad[] = {{"modbus-tcp", "0", "a whole number 1-16"},
                     {"modbus-tcp", "17", "a whole number 1-16"},
                     {"modbus-tcp", "8x", "a whole number 1-16"},
                     {"modbus-rtu", "8", "1: RTU frames carry no transaction id"}};
  for (const auto& b : bad) {
    const auto got = modbus_max_outstanding(
        "plc-7", b.protocol, modbus_settings_from_custom({{"max_outstanding", b.value}}));
    ASSERT_FALSE(got.has_value()) << b.value;
    EXPECT_EQ(got.error().kind(), ErrorKind::ConfigError);
    EXPECT_EQ(got.error().message(),
              "southbound poll: device plc-7 (" + b.protocol + ") has an invalid max_outstanding \"" +
                  b.value + "\" (expected " + b.expected + "); collection refused (fail-closed)");
  }
}

TEST(JsonPathAddress, TranslatesOrRefuses) {
  // Indexes become dotted segments, so "$.a[0][1]" gives "a.0.1". Empty segments vanish, which
  // makes "$..a" the plain "a" and no recursive search. Blanks and a plus inside the brackets are
  // removed.
  const std::pair<std::string, std::string> ok[] = {
      {"$.a[0][1]", "a.0.1"}, {"$..a", "a"}, {" $.data.items[2].value ", "data.items.2.value"},
      {"$.a[ +3 ]", "a.3"}};
  for (const auto& [in, out] : ok) {
    const auto got = validate_json_path_address(in, "http point p");
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().to_string();
    EXPECT_EQ(*got, out);
  }
  // A dot ends a segment even inside brackets, so "$.a[1.2]" leaves "a[1" and fails as unclosed.
  // The reported byte counts from the "a", not from the start of the address, where the bracket is
  // at byte 3.
  const std::pair<std::string, std::string> bad[] = {
      {"$", "has an empty path after '$'"},
      {"$...", "has an empty path after '$'"},
      {"$.a[x]", "has a non-integer array index [x]"},
      {"$.a[-1]", "has a non-integer array index [-1]"},
      {"$.a[1", "has an unclosed array index at byte 1"},
      {"$.a[1.2]", "has an unclosed array index at byte 1"},
      {"data.x", "is not a JSONPath (must start with '$', e.g. $.data.temperature)"},
      {"", "is not a JSONPath (must start with '$', e.g. $.data.temperature)"},
  };
  for (const auto& [in, tail] : bad) {
    const auto got = validate_json_path_address(in, "http point \"p\"");
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().kind(), ErrorKind::ConfigError);
    // The context is quoted in the message with its own quotes escaped, which is why the point
    // name appears with backslashes.
    EXPECT_EQ(got.error().message(),
              "southbound poll: \"http point \\\"p\\\"\" address \"" + in + "\" " + tail);
  }
}

TEST(MqttClientId, BlankFallsBackToDeviceId) {
  // The prefix belongs to the fallback alone; a configured id is trimmed and used without it.
  EXPECT_EQ(mqtt_client_id("dev1", "  "), "brenvo-sb-dev1");
  EXPECT_EQ(mqtt_client_id("dev1", " mine "), "mine");
}

TEST(SimulationCheck, DefaultsBoundsAndRefusals) {
  const auto defaults = validate_sim_config(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(*defaults, (SimSettings{0.0, 100.0, 2, SimMode::random}));

  // Too many decimals are cut to 6 rather than refused.
  EXPECT_EQ(validate_sim_config(std::nullopt, 0.0, 1.0, 9)->decimals, 6u);
  // Equal bounds are accepted; the order check refuses only a minimum above the maximum.
  EXPECT_EQ(validate_sim_config(" Ramp ", 5.0, 5.0, 0)->mode, SimMode::ramp);
  EXPECT_EQ(validate_sim_config("fixed", std::nullopt, std::nullopt, std::nullopt)->mode,
            SimMode::fixed);
  EXPECT_EQ(validate_sim_config(" ", std::nullopt, std::nullopt, std::nullopt)->mode, SimMode::random);

  EXPECT_EQ(validate_sim_config("sine", 0.0, 1.0, 2).error(),
            "unknown sim_mode \"sine\" (supported: random | fixed | ramp)");
  EXPECT_EQ(validate_sim_config(std::nullopt, 6.0, 5.0, 2).error(),
            "sim_min (6) must not exceed sim_max (5)");
  // Infinity passes the order check, 0.5 being below it, so finiteness needs a refusal of its own.
  EXPECT_EQ(validate_sim_config(std::nullopt, 0.5, std::numeric_limits<double>::infinity(), 2).error(),
            "sim_min / sim_max must be finite numbers (got min=0.5, max=inf)");
}

}  // namespace
}  // namespace brenvo::southbound
