// Device plans from a configuration, decode-specification derivation and the poll-time lookup.
#include <functional>

#include <gtest/gtest.h>

#include "daemon/config/model.hpp"
#include "daemon/logging/capture.hpp"
#include "daemon/southbound/plan.hpp"

namespace brenvo::southbound {
namespace {

// Sets the four fields a plan needs and leaves the others at their defaults. The address is built
// from the point id, so a test can tell when an endpoint was taken from an address and from which
// point.
config::PointConfig point(std::string device, std::string id, std::string protocol) {
  config::PointConfig p;
  p.device_id = std::move(device);
  p.point_id = std::move(id);
  p.protocol = std::move(protocol);
  // Reads the id from the point, since the parameter has already been moved from.
  p.address = "addr-of-" + p.point_id;
  return p;
}

// Endpoint and custom map stay optional because an absent map and an empty one lead to different
// plans.
config::DeviceConfig device(std::string id, std::optional<std::string> endpoint,
                            std::optional<CustomMap> custom) {
  config::DeviceConfig d;
  d.device_id = std::move(id);
  d.endpoint = std::move(endpoint);
  d.custom = std::move(custom);
  return d;
}

// Lets a test leave out the byte order, which then counts as not configured.
Result<DecodeSpec> derive(std::string_view id, std::string_view protocol,
                          std::optional<std::string> data_type,
                          std::optional<std::string> byte_order = std::nullopt) {
  return derive_decode_spec(id, protocol, data_type, byte_order);
}

// Case, blanks, `-` and `_` are ignored in a data type word. A blank word counts as not given, so
// register 40001 gets its natural type Uint16.
TEST(DecodeSpecDerivation, DataTypeWords) {
  const std::pair<std::string, DataType> words[] = {
      {"Float-32", DataType::Float32}, {"UINT_16", DataType::Uint16}, {" u 16 ", DataType::Uint16},
      {"int", DataType::Int16},        {"long", DataType::Int64},     {"counter", DataType::Uint64},
      {"sint", DataType::Int8},        {"dword", DataType::Uint32},   {"real", DataType::Float32},
      {"String", DataType::Text},      {"bitset", DataType::Bits},    {"boolean", DataType::Bool},
      {"  ", DataType::Uint16}};
  for (const auto& [word, type] : words) {
    const auto spec = derive("40001", "modbus-tcp", word);
    ASSERT_TRUE(spec.has_value()) << word << ": " << spec.error().to_string();
    EXPECT_EQ(spec->data_type, type) << word;
  }
  // A lone `-` is not blank, so it is refused although nothing remains once separators are
  // dropped; `float16` is simply unknown. Both messages quote the word as configured and escape
  // the quote in the point id.
  for (const std::string word : {"-", "float16"}) {
    const auto spec = derive("p\"1", "modbus-tcp", word);
    ASSERT_FALSE(spec.has_value()) << word;
    EXPECT_EQ(spec.error().to_string(),
              "ConfigError: southbound decode: unparseable data_type \"" + word +
                  "\" for point \"p\\\"1\" (protocol \"modbus-tcp\"); expected one of "
                  "bool/int8/int16/int32/int64/uint8/uint16/uint32/uint64/float32/float64/text/bits");
  }
}

// The same separators are ignored here, so `c d a b` is CDAB. Unlike a data type, a text of
// separators alone (`--`) counts as not given and yields the protocol's order, ABCD for Modbus.
TEST(DecodeSpecDerivation, ByteOrderWords) {
  const std::pair<std::optional<std::string>, ByteOrder> orders[] = {
      {std::nullopt, ByteOrder::ABCD}, {"ab-cd", ByteOrder::ABCD}, {"little", ByteOrder::DCBA},
      {" ", ByteOrder::ABCD},          {"--", ByteOrder::ABCD},    {"c d a b", ByteOrder::CDAB},
      {"Big", ByteOrder::ABCD},        {"badc", ByteOrder::BADC}};
  for (const auto& [text, order] : orders) {
    const auto spec = derive("40001", "modbus-tcp", std::nullopt, text);
    ASSERT_TRUE(spec.has_value()) << text.value_or("<none>");
    EXPECT_EQ(spec->byte_order, order) << text.value_or("<none>");
  }
  // The longer word LITTLE_ENDIAN is refused in a configuration although parse_byte_order, tested
  // below, accepts it; the two vocabularies differ.
  for (const std::string text : {"XYZ", "LITTLE_ENDIAN"}) {
    const auto spec = derive("40001", "modbus-tcp", "bogus", text);
    ASSERT_FALSE(spec.has_value()) << text;
    // The byte order is checked before the data type.
    EXPECT_EQ(spec.error().to_string(), "ConfigError: unknown byte_order \"" + text +
                                            "\" (expected one of: ABCD, CDAB, BADC, DCBA)");
  }
}

// Without a data type the S7 address decides: a bit gives Bool, and byte, word and double word
// give Uint8, Uint16 and Uint32. A given data type wins over the address, as in the rows with
// `float` and `bool`.
TEST(DecodeSpecDerivation, S7DefaultsFollowTheAddress) {
  struct Case {
    std::string id;
    std::optional<std::string> data_type;
    DataType type;
    // Expected as 0 in every row, even for bit 3 of DB1.DBX0.3: the bit number in the address
    // doesn't reach the specification.
    std::uint8_t bit_index;
  };
  const Case cases[] = {
      {"DB1.DBX0.3", std::nullopt, DataType::Bool, 0},
      {"DB1.DBD4", std::nullopt, DataType::Uint32, 0},
      {"DB1.DBW2", std::nullopt, DataType::Uint16, 0},
      {"DB1.0", std::nullopt, DataType::Uint8, 0},
      {"DB1.DBX0.3", "float", DataType::Float32, 0},
      {"I0.5", std::nullopt, DataType::Bool, 0},
      {"Q1.2", std::nullopt, DataType::Bool, 0},
      {"M3.6", std::nullopt, DataType::Bool, 0},
      // Width forms: the width code in bit_index is no bit number.
      {"IB2", std::nullopt, DataType::Uint8, 0},
      {"IW64", std::nullopt, DataType::Uint16, 0},
      {"ID8", std::nullopt, DataType::Uint32, 0},
      {"QB0", std::nullopt, DataType::Uint8, 0},
      {"QW2", std::nullopt, DataType::Uint16, 0},
      {"QD4", std::nullopt, DataType::Uint32, 0},
      {"IW64", "bool", DataType::Bool, 0},
      {"C5", std::nullopt, DataType::Uint16, 0},
  };
  for (const auto& c : cases) {
    // The padded, upper-case protocol shows that the S7 rules apply after trimming and ignoring
    // case.
    const auto spec = derive(c.id, " S7 ", c.data_type);
    ASSERT_TRUE(spec.has_value()) << c.id << ": " << spec.error().to_string();
    EXPECT_EQ(spec->data_type, c.type) << c.id;
    EXPECT_EQ(spec->bit_index, c.bit_index) << c.id;
  }
  // A byte has bits 0 to 7, so bit 9 is no valid address. The id is parsed even when the data type
  // is given, and the failure is a protocol error rather than a configuration error.
  const auto bad = derive("DB1.DBX0.9", "s7", "uint16");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::ProtocolError);
  // Other protocols never parse the id.
  EXPECT_TRUE(derive("DB1.DBX0.9", "modbus-tcp", std::nullopt).has_value());
}

// The S7 driver answers a bit address with that bit alone, one byte 0x00 or 0x01: the value is
// that byte whatever the bit number, typed bool or left to the address.
TEST(DecodeSpecDerivation, S7BitsAreTheByteTheDriverAnswers) {
  // Mostly bits other than 0, where a bit number left in the specification would show: bit 1 of
  // the answered byte 0x01 is 0, so DB1.DBX3.1 would read off while it is on.
  for (const std::string id : {"DB1.DBX3.0", "DB1.DBX3.1", "DB1.DBX2.7", "M1.1", "I0.5", "Q7.3"}) {
    for (const std::optional<std::string>& type : {std::optional<std::string>{}, std::optional<std::string>{"bool"}}) {
      const auto spec = derive(id, "s7", type);
      ASSERT_TRUE(spec.has_value()) << id << ": " << spec.error().to_string();
      const std::uint8_t on[] = {0x01};
      const std::uint8_t off[] = {0x00};
      EXPECT_EQ(codec::decode_scaled(*spec, on), 1.0) << id << " " << type.value_or("<none>");
      EXPECT_EQ(codec::decode_scaled(*spec, off), 0.0) << id << " " << type.value_or("<none>");
    }
  }
}

// A point without a data_type is read and written as its address naturally holds it; where the
// device reports each value's type, that type decides.
TEST(DecodeSpecDerivation, NaturalTypeWithoutDataType) {
  // One row per kind of address: the type its protocol gives it and the order in which its bytes
  // arrive.
  struct Case {
    std::string protocol;
    std::string id;
    std::optional<DataType> type;  // none: the device's reported type
    ByteOrder order;
  };
  // The protocol matters as much as the id: M3 is a bit device for `mc`, while M0 under `ads` is a
  // symbol name whose type the device reports. The orders split the same way: DCBA for mc,
  // ethernet-ip and ads, ABCD for the others.
  const Case cases[] = {
      {"mc", "M3", DataType::Bool, ByteOrder::DCBA},
      {"mc", "X10", DataType::Bool, ByteOrder::DCBA},
      {"mc", "Y7", DataType::Bool, ByteOrder::DCBA},
      {"mc", "D100", DataType::Uint16, ByteOrder::DCBA},
      {"s7", "DB1.DBX0.1", DataType::Bool, ByteOrder::ABCD},
      {"s7", "DB1.DBB4", DataType::Uint8, ByteOrder::ABCD},
      {"s7", "DB1.DBD4", DataType::Uint32, ByteOrder::ABCD},
      {"modbus-tcp", "40001", DataType::Uint16, ByteOrder::ABCD},
      {"fins", "DM100", DataType::Uint16, ByteOrder::ABCD},
      {"ethernet-ip", "Motor.Speed", std::nullopt, ByteOrder::DCBA},
      {"ads", "MAIN.counter", std::nullopt, ByteOrder::DCBA},
      {"ads", "M0", std::nullopt, ByteOrder::DCBA},
      {"opcua", "ns=2;i=5", std::nullopt, ByteOrder::ABCD},
  };
  for (const Case& c : cases) {
    // natural_data_type and the derived specification are checked side by side, because reads use
    // the one and write metadata carries the other.
    const NaturalType natural = natural_data_type(c.protocol, c.id);
    EXPECT_EQ(natural.type, c.type) << c.protocol << " " << c.id;
    const auto spec = derive(c.id, c.protocol, std::nullopt);
    ASSERT_TRUE(spec.has_value()) << c.id << ": " << spec.error().to_string();
    // device_typed must be set exactly when no natural type exists; set wrongly, it would let a
    // reported type replace the one the address fixes, or the reverse.
    EXPECT_EQ(spec->device_typed, !c.type.has_value()) << c.id;
    // For a device-typed point the data type in the specification is no statement about the value,
    // so it isn't compared.
    if (c.type) {
      EXPECT_EQ(spec->data_type, *c.type) << c.id;
    }
    EXPECT_EQ(spec->byte_order, c.order) << c.id;
  }
  // A given data_type keeps the protocol's order; a given byte_order always wins.
  const auto typed = derive("Speed", "ethernet-ip", "int32", std::nullopt);
  ASSERT_TRUE(typed.has_value());
  EXPECT_FALSE(typed->device_typed);
  EXPECT_EQ(typed->data_type, DataType::Int32);
  EXPECT_EQ(typed->byte_order, ByteOrder::DCBA);
  // A byte order alone doesn't settle the type: the point stays device-typed and just the order
  // changes.
  const auto ordered = derive("Speed", "ethernet-ip", std::nullopt, "abcd");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_TRUE(ordered->device_typed);
  EXPECT_EQ(ordered->byte_order, ByteOrder::ABCD);
  const auto swapped = derive("D10", "mc", "uint32", "badc");
  ASSERT_TRUE(swapped.has_value());
  EXPECT_EQ(swapped->byte_order, ByteOrder::BADC);

  // The write metadata carries the same choice for the control plane.
  config::GatewayConfig cfg;
  auto bit = point("m", "M3", "mc");
  auto word = point("m", "D1", "mc");
  auto tag = point("e", "Flag", "ethernet-ip");
  // A bit address with a configured word type, to show that the configured text is carried in the
  // metadata.
  auto typed_bit = point("m", "M4", "mc");
  typed_bit.data_type = "uint16";
  cfg.points = {bit, word, tag, typed_bit};
  const DevicePlans plans = build_device_plans(cfg);
  EXPECT_EQ(plans.at("m").write_meta.at("M3").natural, (NaturalType{DataType::Bool, ByteOrder::DCBA}));
  EXPECT_EQ(plans.at("m").write_meta.at("D1").natural, (NaturalType{DataType::Uint16, ByteOrder::DCBA}));
  EXPECT_EQ(plans.at("e").write_meta.at("Flag").natural, (NaturalType{std::nullopt, ByteOrder::DCBA}));
  EXPECT_EQ(plans.at("m").write_meta.at("M4").data_type, "uint16");
}

TEST(DecodeSpecDerivation, FixedFieldsOfTheSpecification) {
  const auto spec = derive("40001", "modbus-tcp", std::nullopt);
  ASSERT_TRUE(spec.has_value());
  // The expected value is filled field by field and compared as a whole, so a derivation that
  // changes another field of the specification fails here too.
  DecodeSpec expected;
  expected.data_type = DataType::Uint16;
  expected.byte_order = ByteOrder::ABCD;
  expected.scale = 1.0;
  expected.offset = 0.0;
  expected.valid_range = std::nullopt;
  expected.bit_index = 0;
  expected.bit_width = 16;
  expected.text_mode = TextMode::terminated(0);
  expected.trim_nul = true;
  expected.lossy_utf8 = false;
  EXPECT_EQ(*spec, expected);
}

// Each block breaks one rule and compares the full message. Resetting the specification in between
// keeps an earlier fault from being the one reported.
TEST(DecodeSpecValidation, ChecksInOrder) {
  const auto message = [](const DecodeSpec& s) {
    const auto r = validate_decode_spec(s);
    return r ? std::string("ok") : r.error().to_string();
  };
  // A default-constructed specification passes, so every failure below comes from the field just
  // set.
  DecodeSpec s;
  EXPECT_EQ(message(s), "ok");
  s.scale = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(message(s), "ConfigError: decode spec: scale/offset must be finite, got scale=NaN offset=0");
  s = {};
  // The bounds are finite but reversed, 5 above 1, which is refused rather than swapped.
  s.valid_range = {{5.0, 1.0}};
  EXPECT_EQ(message(s), "ConfigError: decode spec: valid_range must be finite and min <= max, got [5, 1]");
  s = {};
  // One past the highest bit of a 64-bit value.
  s.bit_index = 64;
  EXPECT_EQ(message(s), "ConfigError: decode spec: bit_index must be 0-63, got 64");
  s = {};
  s.bit_width = 0;
  EXPECT_EQ(message(s), "ConfigError: decode spec: bit_width must be 1-64, got 0");
  s = {};
  s.text_mode = TextMode::fixed(0);
  EXPECT_EQ(message(s), "ConfigError: decode spec: fixed string length must be >= 1");
  s = {};
  // Bits 60 to 67 would run past the 64 available, but index and width are added up for the Bits
  // type alone, so the default type still passes.
  s.bit_index = 60;
  s.bit_width = 8;
  EXPECT_EQ(message(s), "ok");
  // The same numbers now matter: 60 + 8 = 68 is over 64, though each is within its own range.
  s.data_type = DataType::Bits;
  EXPECT_EQ(message(s), "ConfigError: decode spec: bit_index 60 + bit_width 8 exceeds 64 bits");
}

// This parser knows the long names as well as the letter codes, after trimming and ignoring case.
// It answers an unknown word with no value instead of an error, so the caller decides what that
// means.
TEST(ByteOrderParser, CodecWords) {
  EXPECT_EQ(parse_byte_order(" little_endian "), ByteOrder::DCBA);
  EXPECT_EQ(parse_byte_order("abcd"), ByteOrder::ABCD);
  EXPECT_EQ(parse_byte_order("big_word_swap"), ByteOrder::CDAB);
  EXPECT_EQ(parse_byte_order("BIG_BYTE_SWAP"), ByteOrder::BADC);
  EXPECT_EQ(parse_byte_order(""), std::nullopt);
  EXPECT_EQ(parse_byte_order("ENDIAN"), std::nullopt);
}

// The whole word must match: `httpx` and `s7-1500` begin with a known protocol but are not taken
// for it.
TEST(ProtocolWords, TrimmedAndCaseInsensitive) {
  EXPECT_TRUE(is_s7_protocol(" S7 "));
  EXPECT_TRUE(is_mc_protocol("MC"));
  EXPECT_TRUE(is_mqtt_protocol("Mqtt"));
  EXPECT_TRUE(is_ethernet_ip_protocol("Ethernet-IP "));
  EXPECT_TRUE(is_http_protocol("HTTPS"));
  EXPECT_TRUE(is_http_protocol(" http"));
  EXPECT_FALSE(is_http_protocol("httpx"));
  EXPECT_FALSE(is_s7_protocol("s7-1500"));
}

// Each test fills this configuration with devices and points and builds the plans from it; it
// starts out empty for each one.
class PlanBuilder : public ::testing::Test {
protected:
  config::GatewayConfig cfg;
};

TEST_F(PlanBuilder, FirstPointDecidesProtocolEndpointAndSettings) {
  // The unit_id in this first record must not survive: the later record of the same device
  // replaces it whole, without merging the custom maps.
  cfg.devices.push_back(device("plc", "10.0.0.1", CustomMap{{"rack", "2"}, {"unit_id", "9"}}));
  cfg.devices.push_back(device("plc", "10.0.0.2", CustomMap{{"rack", "3"}}));  // later record wins
  // No custom map here and an empty one in the next record: the first gives no settings at all,
  // the second gives defaults for every protocol.
  cfg.devices.push_back(device("bare", "10.0.0.9", std::nullopt));
  cfg.devices.push_back(device("empty", std::nullopt, CustomMap{}));
  // A device without points gets no plan, so this one must be missing from the result.
  cfg.devices.push_back(device("unused", "x", CustomMap{}));
  cfg.points.push_back(point("plc", "DB1.DBW2", "s7"));
  auto second = point("plc", "40001", "modbus-tcp");
  // An endpoint named by a later point doesn't move the device; the record's endpoint stays in
  // force.
  second.endpoint = "10.9.9.9";
  cfg.points.push_back(second);
  cfg.points.push_back(point("bare", "40001", "modbus-tcp"));
  cfg.points.push_back(point("empty", "40001", "modbus-tcp"));
  auto own = point("orphan", "40001", "modbus-tcp");
  own.endpoint = " ";
  cfg.points.push_back(own);

  const DevicePlans plans = build_device_plans(cfg);
  ASSERT_EQ(plans.size(), 4u);
  EXPECT_FALSE(plans.contains("unused"));

  const DevicePlan& plc = plans.at("plc");
  // The second point is a Modbus one, but the first point has already settled the protocol; both
  // ids stay in the plan, in configuration order.
  EXPECT_EQ(plc.protocol, "s7");
  EXPECT_EQ(plc.endpoint, "10.0.0.2");
  EXPECT_EQ(plc.point_ids, (std::vector<std::string>{"DB1.DBW2", "40001"}));
  // Settings are read from the custom map for every protocol, not just for the device's own, so an
  // S7 device has Modbus settings too.
  ASSERT_TRUE(plc.s7.has_value());
  EXPECT_EQ(plc.s7->rack, 3);
  ASSERT_TRUE(plc.modbus.has_value());
  // Absent because the winning record has no unit_id, although the earlier one had 9.
  EXPECT_EQ(plc.modbus->unit_id, std::nullopt);

  const DevicePlan& bare = plans.at("bare");
  EXPECT_EQ(bare.endpoint, "10.0.0.9");
  EXPECT_FALSE(bare.fins || bare.ads || bare.s7 || bare.http || bare.opcua || bare.mqtt ||
               bare.modbus);

  const DevicePlan& empty = plans.at("empty");
  // Neither the record nor the point has an endpoint, so the first point's address takes its
  // place.
  EXPECT_EQ(empty.endpoint, "addr-of-40001");
  ASSERT_TRUE(empty.fins && empty.ads && empty.s7 && empty.http && empty.opcua && empty.mqtt &&
              empty.modbus);
  EXPECT_EQ(*empty.fins, FinsSettings{});
  EXPECT_EQ(*empty.http, default_http_settings());
  EXPECT_EQ(*empty.mqtt, MqttInSettings{});

  // A blank point endpoint falls through to the address when no device record exists.
  EXPECT_EQ(plans.at("orphan").endpoint, "addr-of-40001");
}

// A device is reached at one endpoint: its record's, else its first point's. A point naming
// another is astray (never read or written there); blank, the device's own, or trimmed alike, it
// follows.
TEST_F(PlanBuilder, PointsNamingAnotherEndpointAreAstray) {
  cfg.devices.push_back(device("plc", "10.0.0.1", std::nullopt));
  cfg.devices.push_back(device("loose", std::nullopt, std::nullopt));
  // Four ways for a point to relate to its device's endpoint: another one, none, the same with
  // blanks around it, and blank.
  for (const auto& [id, own] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"40001", "10.0.0.7"}, {"40002", std::nullopt}, {"40003", " 10.0.0.1 "}, {"40004", " "}}) {
    auto p = point("plc", id, "modbus-tcp");
    p.endpoint = own;
    cfg.points.push_back(p);
  }
  // These two have nothing but their addresses, and the addresses differ.
  cfg.points.push_back(point("loose", "40001", "modbus-tcp"));
  cfg.points.push_back(point("loose", "40002", "modbus-tcp"));

  const DevicePlans plans = build_device_plans(cfg);
  const DevicePlan& plc = plans.at("plc");
  EXPECT_EQ(plc.endpoint, "10.0.0.1");
  EXPECT_EQ(std::vector(plc.astray.begin(), plc.astray.end()),
            (std::vector<std::pair<std::string, std::string>>{{"40001", "10.0.0.7"}}));
  // Here the first point's address is the device's endpoint, so the second point's own address
  // puts it astray.
  const DevicePlan& loose = plans.at("loose");
  EXPECT_EQ(loose.endpoint, "addr-of-40001");
  EXPECT_EQ(std::vector(loose.astray.begin(), loose.astray.end()),
            (std::vector<std::pair<std::string, std::string>>{{"40002", "addr-of-40002"}}));
  // The single-device function must agree with the plans built above; otherwise two parts of the
  // program would disagree on where a device is reached.
  EXPECT_EQ(device_connection_endpoint(cfg, "plc"), "10.0.0.1");
  EXPECT_EQ(device_connection_endpoint(cfg, "loose"), "addr-of-40001");
}

// A device without an endpoint of its own is reached where its first point names (A); a stored
// point names C. A change that makes that stored point the first, unchanged, carries the device to
// C without naming it; a change that names the endpoint (a point edited, a new point first, the
// device given one) moves the device as asked, and one that keeps A moves nothing.
TEST(ConnectionMoves, OnlyAStoredPointBecomingTheFirstMovesADeviceUnnamed) {
  // Builds a point of device `g` whose endpoint and address name the same place. The endpoint is
  // copied first because the next assignment moves the text away.
  const auto at = [](std::string id, std::string endpoint) {
    auto p = point("g", std::move(id), "modbus-tcp");
    p.endpoint = endpoint;
    p.address = std::move(endpoint);
    return p;
  };
  config::GatewayConfig before;
  before.devices.push_back(device("g", std::nullopt, std::nullopt));
  before.points = {at("40001", "A"), at("40010", "C")};
  config::GatewayConfig cleared;  // the device at E by its own endpoint, its first point naming C
  cleared.devices.push_back(device("g", "E", std::nullopt));
  // Names no endpoint itself and has the device's own as its address, so it asks for no other
  // place.
  auto follows = point("g", "40002", "modbus-tcp");
  follows.address = "E";
  cleared.points = {at("40010", "C"), follows};

  // `from` points to one of the two configurations above, `change` edits a copy of it, and `moved`
  // holds the old and new endpoint, or nothing when no move is to be reported.
  struct Case {
    const char* what;
    const config::GatewayConfig* from;
    std::function<void(config::GatewayConfig&)> change;
    std::optional<std::pair<std::string, std::string>> moved;
  };
  // The first two rows are the unnamed moves. In the others the device keeps its endpoint, the
  // change itself names the new one, or the device is gone.
  const Case cases[] = {
      {"the carrier deleted", &before, [](auto& c) { c.points.erase(c.points.begin()); },
       std::pair<std::string, std::string>{"A", "C"}},
      {"the device's own endpoint cleared", &cleared, [](auto& c) { c.devices[0].endpoint.reset(); },
       std::pair<std::string, std::string>{"E", "C"}},
      {"the carrier deleted and the stored point edited to D",
       &before, [&](auto& c) { c.points = {at("40010", "D")}; }, std::nullopt},
      {"the carrier deleted, a new point naming D first",
       &before, [&](auto& c) { c.points = {at("40020", "D"), at("40010", "C")}; }, std::nullopt},
      {"the carrier deleted, the device given D", &before,
       [](auto& c) {
         c.points.erase(c.points.begin());
         c.devices[0].endpoint = "D";
       },
       std::nullopt},
      {"the carrier deleted, the stored point now naming A", &before,
       [&](auto& c) { c.points = {at("40010", "A")}; }, std::nullopt},
      {"the device and its points deleted", &before,
       [](auto& c) {
         c.points.clear();
         c.devices.clear();
       },
       std::nullopt},
      {"a point added", &before, [&](auto& c) { c.points.push_back(at("40003", "A")); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, because several rows start from the same configuration and compare against it
    // afterwards.
    config::GatewayConfig after = *c.from;
    c.change(after);
    // With one device in the configuration, asking for it by id and asking for any moved device
    // must give the same answer.
    const auto one = unnamed_connection_move(*c.from, after, "g");
    const auto any = unnamed_connection_move(*c.from, after);
    EXPECT_EQ(one, any);
    if (!c.moved) {
      EXPECT_EQ(one, std::nullopt);
      continue;
    }
    EXPECT_EQ(one, (ConnectionMove{"g", "modbus-tcp", c.moved->first, c.moved->second}));
  }

  // Of several devices, the first moved in the order of the devices' first points.
  config::GatewayConfig two = before;
  // Gives a second device `f` the same two points and puts them ahead of those of `g`. There is no
  // device record for `f`, so a move is found for a device known through its points alone.
  auto of_f = before.points;
  for (auto& p : of_f) p.device_id = "f";
  two.points.insert(two.points.begin(), of_f.begin(), of_f.end());
  config::GatewayConfig moved = two;
  // Removes the first point of both devices at once, which carries each from A to C.
  moved.points.erase_if([](const auto& p) { return p.point_id == "40001"; });
  EXPECT_EQ(unnamed_connection_move(two, moved), (ConnectionMove{"f", "modbus-tcp", "A", "C"}));
  // Asking for `g` by id must find its move even though that of `f` comes first.
  EXPECT_EQ(unnamed_connection_move(two, moved, "g"), (ConnectionMove{"g", "modbus-tcp", "A", "C"}));
}

// A repeated id is one point in the plan, but its parts are settled separately: write metadata
// comes from the later entry, while the decode specification stays with the last one that could be
// derived.
TEST_F(PlanBuilder, RepeatedIdsLaterPointWinsButFailureKeepsEarlierSpec) {
  auto a = point("dev", "40001", "modbus-tcp");
  a.data_type = "float";
  a.sim_enabled = true;
  a.sim_mode = "fixed";
  auto b = point("dev", "40001", "modbus-tcp");
  // An unusable type, so deriving the second specification fails and leaves the first one,
  // Float32, in the map.
  b.data_type = "nonsense";
  b.byte_order = "CDAB";
  b.sim_enabled = true;
  b.sim_mode = "sine";
  cfg.points = {a, b};

  // Must exist before the plans are built, as the warning is logged during the build.
  logging::ScopedCapture capture;
  const DevicePlans plans = build_device_plans(cfg);
  const DevicePlan& plan = plans.at("dev");
  EXPECT_EQ(plan.point_ids, std::vector<std::string>{"40001"});
  EXPECT_EQ(plan.decode_specs.at("40001").data_type, DataType::Float32);
  // A simulation entry that can't be used stays in the map as an error. Dropping it would make the
  // point look like an ordinary one that is read from the device.
  ASSERT_FALSE(plan.sim.at("40001").has_value());
  // The metadata holds the configured text unchecked, even a type from which no specification
  // could be derived.
  EXPECT_EQ(plan.write_meta.at("40001").data_type, "nonsense");
  EXPECT_EQ(plan.write_meta.at("40001").byte_order, "CDAB");

  const auto records = capture.records();
  // One warning for the one failed derivation; the simulation error is kept in the plan and not
  // logged here.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  EXPECT_EQ(records[0].target, "daemon::southbound");
  EXPECT_EQ(records[0].message,
            "southbound: point decode spec derivation failed; the point is left out of its "
            "device's polls until the configuration changes (never decoded with defaults)");
  EXPECT_EQ(records[0].text("group"), "dev");
  EXPECT_EQ(records[0].text("point_id"), "40001");
  // The derivation's own error is passed on as a field, so the log names the cause beside the
  // fixed message.
  EXPECT_EQ(records[0].text("error").value_or("").rfind("ConfigError: southbound decode:", 0), 0u);
}

// The index counts distinct HTTP points in order of first appearance: `$.a` is 0, `$.b` is 1, and
// the repeated `$.a` takes no new place. A write uses it to reach its entry, so a shift would lead
// to another point.
TEST_F(PlanBuilder, HttpPointsAndWriteMeta) {
  cfg.points.push_back(point("web", "$.a", "http"));
  cfg.points.push_back(point("web", "$.b", " HTTPS "));
  cfg.points.push_back(point("web", "$.a", "http"));
  cfg.points.push_back(point("web", "40001", "modbus-tcp"));
  const DevicePlan plan = build_device_plans(cfg).at("web");
  ASSERT_EQ(plan.http_points.size(), 2u);
  EXPECT_EQ(plan.http_points[1], (HttpPoint{"$.b", "$.b"}));
  EXPECT_EQ(plan.write_meta.at("$.a").http_index, 0u);
  EXPECT_EQ(plan.write_meta.at("$.b").http_index, 1u);
  // The protocol is matched without blanks and case but stored as configured.
  EXPECT_EQ(plan.write_meta.at("$.b").protocol, " HTTPS ");
  // A point of another protocol has no index, which is different from index 0.
  EXPECT_EQ(plan.write_meta.at("40001").http_index, std::nullopt);
}

// Points in any order, some repeated: each id finds its own (last) entry and an id between two
// others finds none.
TEST_F(PlanBuilder, PointsOutOfIdOrderAreEachFound) {
  // Out of order on purpose, with 40002 and 40001 repeated under another type, so both the sorting
  // and the rule that the last entry wins are tested.
  const std::pair<const char*, const char*> rows[] = {
      {"40010", "int16"}, {"40002", "uint32"}, {"40030", "float"}, {"40001", "int32"},
      {"40002", "float64"}, {"40020", "uint16"}, {"40001", "bool"}};
  for (const auto& [id, type] : rows) {
    auto p = point("dev", id, "modbus-tcp");
    p.data_type = type;
    cfg.points.push_back(p);
  }
  // Takes a copy: a reference would point into the temporary map, which is gone after this
  // statement.
  const DevicePlan plan = build_device_plans(cfg).at("dev");
  const std::pair<const char*, DataType> expected[] = {{"40001", DataType::Bool},    {"40002", DataType::Float64},
                                                       {"40010", DataType::Int16},   {"40020", DataType::Uint16},
                                                       {"40030", DataType::Float32}};
  // Seven rows with two repeats leave five entries.
  EXPECT_EQ(plan.decode_specs.size(), 5u);
  EXPECT_EQ(plan.write_meta.size(), 5u);
  for (const auto& [id, type] : expected) {
    ASSERT_TRUE(plan.decode_specs.contains(id)) << id;
    EXPECT_EQ(plan.decode_specs.at(id).data_type, type) << id;
    // The entry must also carry the id it was looked up by, which a lookup landing on a neighbour
    // would fail.
    EXPECT_EQ(plan.write_meta.at(id).point_id, id);
  }
  EXPECT_EQ(plan.write_meta.at("40002").data_type, "float64");
  // Ids before the first, between two and after the last. As text, `4001` sorts just ahead of
  // 40010 and is its beginning, so a prefix match would wrongly find it.
  for (const char* id : {"40000", "40003", "40015", "40031", "4001"}) {
    EXPECT_EQ(plan.decode_specs.find(id), plan.decode_specs.end()) << id;
    EXPECT_EQ(plan.write_meta.find(id), plan.write_meta.end()) << id;
  }
}

TEST_F(PlanBuilder, LookupFailsClosed) {
  auto good = point("dev", "40001", "modbus-tcp");
  auto bad = point("dev", "40002", "modbus-tcp");
  // No specification can be derived from this type, so the point is in the plan but missing from
  // decode_specs.
  bad.data_type = "float16";
  cfg.points = {good, bad};
  logging::ScopedCapture capture;  // keeps the expected WARN out of the test output
  DevicePlan plan = build_device_plans(cfg).at("dev");

  // The same id twice gives two specifications, one per requested id, so results line up with the
  // request.
  const std::vector<std::string> ok_ids{"40001", "40001"};
  const auto specs = lookup_decode_spec(plan, ok_ids);
  ASSERT_TRUE(specs.has_value());
  EXPECT_EQ(specs->size(), 2u);

  // One point without a specification fails the whole lookup, even though the other is valid; a
  // caller has to leave such points out of the request beforehand.
  const std::vector<std::string> with_bad{"40001", "40002"};
  EXPECT_EQ(lookup_decode_spec(plan, with_bad).error().to_string(),
            "ConfigError: southbound poll: point 40002 has no valid decode spec (check data_type / "
            "byte_order / address syntax); refusing to fall back to default to avoid silently "
            "returning a wrong value");

  // Broken after the build to show that lookup validates a stored specification again and wraps
  // the validator's message in its own.
  plan.decode_specs.at("40001").bit_width = 0;
  EXPECT_EQ(lookup_decode_spec(plan, ok_ids).error().to_string(),
            "ConfigError: southbound poll: point 40001 decode spec build failed: ConfigError: "
            "decode spec: bit_width must be 1-64, got 0");
}

}  // namespace
}  // namespace brenvo::southbound
