// The device probe's request rules: the budget, the numeric members, the body reader, and the
// target settings taken from a configured device's custom map and point rows.
#include <gtest/gtest.h>

#include "daemon/mgmt/devices/device_probe.hpp"

namespace brenvo {
namespace {

using nlohmann::json;

// Checks how a probe request and the stored configuration become probe settings, calling the
// parsing functions directly. The small helper wraps parsed JSON in an optional, which keeps a
// member that is null apart from one that is absent. Bad input is treated in two ways: a bad
// timeout or body is refused with an error, while the other numeric members and the device's
// custom settings fall back to a default or are capped. The target tests share one configuration,
// whose row order decides which probe address is found.
std::optional<json> value(std::string_view text) { return json::parse(text); }

TEST(DeviceProbeRequest, TimeoutIsClampedOrRefused) {
  // The range is 100 to 10000: 50 is raised to 100 and 20000 lowered to 10000. Strings may carry
  // spaces and a plus sign, and null counts as absent, giving 3000.
  const std::vector<std::pair<std::string, std::uint64_t>> accepted{
      {"50", 100}, {"\"20000\"", 10000}, {"\"+250\"", 250}, {"\" 300 \"", 300}, {"null", 3000}, {"10000", 10000}};
  for (const auto& [text, ms] : accepted) {
    auto got = mgmt::devices::parse_probe_timeout(value(text));
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, ms) << text;
  }
  EXPECT_EQ(mgmt::devices::parse_probe_timeout(std::nullopt).value(), 3000u);
  for (const std::string text : {"-1", "1.5", "true", "\"\"", "\"+\"", "\"-\"", "\"abc\"",
                                 "\"99999999999999999999\"", "[]", "{}"}) {
    auto got = mgmt::devices::parse_probe_timeout(value(text));
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().status, 400u);
    // The reason repeats the value as JSON text, quotes included, but names arrays and objects
    // only by kind. Twenty nines do not fit in 64 bits, so that value is refused and not lowered
    // to 10000.
    EXPECT_EQ(json::parse(got.error().body),
              (json{{"allowed", "integer in [100, 10000] (ms); number or string"},
                    {"error", "validation_failed"},
                    {"field", "timeout_ms"},
                    {"reason", "not a valid u64: " + (text == "[]" ? "an array" : text == "{}" ? "an object" : text)}}))
        << text;
  }
}

TEST(DeviceProbeRequest, NumericMembersFallBackInsteadOfFailing) {
  // rack: fallback 0, maximum 7; slot: maximum 31.
  EXPECT_EQ(mgmt::devices::parse_u64_field(value("9"), 0, 7), 7u);
  EXPECT_EQ(mgmt::devices::parse_u64_field(value("\"40\""), 0, 31), 31u);
  EXPECT_EQ(mgmt::devices::parse_u64_field(value("\" +3 \""), 0, 7), 3u);
  // The fallback 5 differs from both 0 and the maximum 7, so a value that was capped or read as
  // zero would show up here.
  for (const std::string text : {"\"x\"", "-2", "1.5", "true", "\"\"", "\"+\"", "\"-1\"", "[]"}) {
    EXPECT_EQ(mgmt::devices::parse_u64_field(value(text), 5, 7), 5u) << text;
  }
  EXPECT_EQ(mgmt::devices::parse_u64_field(std::nullopt, 5, 7), 5u);

  // A JSON number keeps only its low byte, 300 - 256 = 44, while the same number as a string does
  // not fit and gives 255.
  EXPECT_EQ(mgmt::devices::parse_slave(value("300"), "modbus-tcp"), 44);
  EXPECT_EQ(mgmt::devices::parse_slave(value("\"300\""), "modbus-tcp"), 255);
  EXPECT_EQ(mgmt::devices::parse_slave(value("\" +7 \""), "modbus-rtu"), 7);
  EXPECT_EQ(mgmt::devices::parse_slave(value("-1"), "modbus-rtu"), 255);
  EXPECT_EQ(mgmt::devices::parse_slave(value("true"), "modbus-rtu"), 255);
  EXPECT_EQ(mgmt::devices::parse_slave(std::nullopt, "modbus-tcp"), 255);
  // The default depends on the protocol: with no usable member modbus-rtu gets 1, where modbus-tcp
  // gets 255.
  EXPECT_EQ(mgmt::devices::parse_slave(value("null"), "modbus-rtu"), 1);
}

TEST(DeviceProbeRequest, BodyReaderRefusesRepeatsAndWrongTypes) {
  auto body = mgmt::devices::decode_device_test_body(
      R"({"device_id":" d ","register":"40002","ams_port":"852","custom":{"a":"b"},"extra":1})");
  ASSERT_TRUE(body) << body.error();
  // Texts are handed on as written, spaces included, and the unknown member "extra" is ignored.
  EXPECT_EQ(body->device_id, " d ");
  EXPECT_EQ(body->register_, "40002");
  EXPECT_EQ(body->ams_port, "852");
  EXPECT_EQ(body->custom->at("a"), "b");

  // An array fills the members by position: device id, protocol, address. The members after the
  // end of the array may be left out.
  auto positional = mgmt::devices::decode_device_test_body(R"(["", "modbus-tcp", "127.0.0.1:502"])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->protocol, "modbus-tcp");
  EXPECT_EQ(positional->address, "127.0.0.1:502");

  auto repeated = mgmt::devices::decode_device_test_body(R"({"protocol":"a","protocol":"b"})");
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().find("duplicate field `protocol`"), std::string::npos) << repeated.error();
  // ams_port must be a string here, and a member that is present may not be null.
  for (const std::string text : {R"({"ams_port":851})", R"({"address":null})", "", "{"}) {
    EXPECT_FALSE(mgmt::devices::decode_device_test_body(text)) << text;
  }
}

config::GatewayConfig probe_config() {
  config::GatewayConfig c;
  config::DeviceConfig plc;
  plc.device_id = "plc";
  plc.custom = std::map<std::string, std::string>{{"rack", " +1 "}, {"slot", "40"}, {"ams_port", "70000"},
                                                  {"ams_net_id", " 1.2.3.4.1.1 "}, {"transport", " TCP "},
                                                  {"source_node", "300"}};
  c.devices.push_back(plc);
  config::DeviceConfig bad;
  bad.device_id = "bad";
  bad.custom = std::map<std::string, std::string>{{"rack", "x"}, {"ams_port", "852"}};
  c.devices.push_back(bad);
  // Order matters, because the first usable row is taken. Each device lists rows that must be
  // passed over before the expected one. s7dev and omron exist only through these rows.
  for (const auto& [device, id] : std::vector<std::pair<std::string, std::string>>{
           {"plc", "total"}, {"plc", "D100"}, {"plc", "ns=2;s=Tag"}, {"plc", "30007"}, {"plc", "40001"},
           {"plc", "ns=2;i=5"}, {"s7dev", "M10"},
           {"s7dev", "DB1.DBW2"}, {"omron", "40001"}, {"omron", "DM1.3"}, {"omron", "cio0.3"}}) {
    config::PointConfig p;
    p.device_id = device;
    p.point_id = id;
    if (id == "total") p.point_type = "derived";
    c.points.push_back(p);
  }
  return c;
}

TEST(DeviceProbeTarget, SettingsComeFromTheConfiguredDevice) {
  const auto c = probe_config();
  // " +1 " is read as 1, and slot 40 is capped at 31.
  EXPECT_EQ(mgmt::devices::parse_s7_rack_slot(c, "plc"), std::make_pair(std::uint8_t{1}, std::uint8_t{31}));
  EXPECT_EQ(mgmt::devices::parse_s7_rack_slot(c, "bad"), std::make_pair(std::uint8_t{0}, std::uint8_t{0}));
  EXPECT_EQ(mgmt::devices::parse_s7_rack_slot(c, "none"), std::make_pair(std::uint8_t{0}, std::uint8_t{0}));
  EXPECT_EQ(mgmt::devices::parse_device_custom(c, "plc"), std::make_tuple(std::uint8_t{255}, std::uint8_t{0}, std::string("tcp")));
  EXPECT_EQ(mgmt::devices::parse_device_custom(c, "none"), std::make_tuple(std::uint8_t{1}, std::uint8_t{0}, std::string("udp")));
  // Port 70000 exceeds 16 bits and falls back to 851; unlike the slot, it is not capped.
  EXPECT_EQ(mgmt::devices::parse_ads_target(c, "plc"), std::make_pair(std::optional<std::string>("1.2.3.4.1.1"), std::uint16_t{851}));
  EXPECT_EQ(mgmt::devices::parse_ads_target(c, "bad"), std::make_pair(std::optional<std::string>(), std::uint16_t{852}));
  EXPECT_EQ(mgmt::devices::find_device_config(c, "PLC"), nullptr);

  // The first physical row usable for the protocol, by that protocol's own address grammar (a
  // derived point is none, whatever its name).
  const std::pair<std::string, std::optional<std::string>> plc_rows[] = {
      {"modbus-tcp", "30007"}, {"modbus-rtu", "30007"}, {"mc", "D100"},          {"opcua", "ns=2;i=5"},
      {"ethernet-ip", "D100"}, {"ads", "D100"},         {"http", std::nullopt}, {"mqtt", std::nullopt}};
  for (const auto& [protocol, expected] : plc_rows) {
    EXPECT_EQ(mgmt::devices::probe_address_for_device(c, "plc", protocol), expected) << protocol;
  }
  // M10 comes first but is passed over for the data block address.
  EXPECT_EQ(mgmt::devices::probe_address_for_device(c, "s7dev", "s7"), "DB1.DBW2");
  // FINS rows qualify by the FINS grammar (DM is word access only); the row's text is kept as written.
  EXPECT_EQ(mgmt::devices::probe_address_for_device(c, "omron", "fins"), "cio0.3");
  EXPECT_EQ(mgmt::devices::probe_address_for_device(c, "nobody", "modbus-tcp"), std::nullopt);
  EXPECT_TRUE(mgmt::devices::is_s7_probe_address(" db1.dbx0.1 "));
  EXPECT_FALSE(mgmt::devices::is_s7_probe_address("40001"));
}

}  // namespace
}  // namespace brenvo
