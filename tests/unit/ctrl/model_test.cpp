// The command model's readers, validation, value encoder, address check and error mapping,
// against the texts operators and callers see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon/common/json/reader.hpp"
#include "daemon/config/model.hpp"
#include "daemon/control/writes/model.hpp"

namespace brenvo::ctrl {
namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
  return out;
}

nlohmann::json value_of(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : nlohmann::json();
}

// The request reader: what a body turns into, or the reader's refusal.
TEST(ControlModel, RequestReaderTexts) {
  struct Case {
    std::string body;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {R"({"commands":[{"device_id":"d","address":"40001","op":"write_register","value":1,"extra":true}]})", ""},
      {R"({"commands":[["d",null,"40001","write_register",1]],"idempotency_key":null,"reason":null})", ""},
      {R"({"commands":[{"device_id":"d","address":"40001","op":"write_register","value":null}]})", ""},
      {R"({"commands":[{"device_id":"d","device_id":"e","address":"1","op":"x","value":1}]})",
       "duplicate field `device_id`"},
      {R"({"commands":[{"device_id":"d","address":"40001","op":"write_register"}]})", "missing field `value`"},
      {R"({"idempotency_key":"k"})", "missing field `commands`"},
      {R"({"commands":[["d",null,"40001","write_register"]]})",
       "invalid length 4, expected struct RawCommand with 5 elements"},
      {R"({"commands":[["d",null,"40001","write_register",1,2]]})",
       "invalid length 6, expected fewer elements in array"},
      {R"({"commands":{"device_id":"d"}})", "invalid type: map, expected a sequence"},
      {R"({"commands":[{"device_id":7,"address":"1","op":"x","value":1}]})",
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto read = decode_issue_request(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.body << ": " << (read ? "" : read.error().to_string());
    } else {
      ASSERT_FALSE(read.has_value()) << c.body;
      EXPECT_EQ(read.error().reason, c.error) << c.body;
    }
  }
  auto positional = decode_issue_request(R"({"commands":[["d","p","40001","write_register",258]]})");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->commands.at(0).point_id, "p");
  EXPECT_EQ(positional->commands.at(0).value, nlohmann::json(258));

  auto node = json::parse(R"([{"device_id":"d","address":"1","op":"x","value":[1,{"a":2}]}])");
  ASSERT_TRUE(node);
  auto commands = RawCommand::deserialize(*node);
  ASSERT_TRUE(commands);
  EXPECT_EQ(json_text(commands->at(0).value), R"([1,{"a":2}])");
}

// Validation: the first fault wins, with its exact text; what passes keeps key and reason.
TEST(ControlModel, ParseIssueRequestTexts) {
  struct Case {
    std::string body;
    std::string error;  // empty: passes
  };
  auto one = [](std::string_view command, std::string_view rest = "") {
    return fmt::format(R"({{"commands":[{}]{}}})", command, rest);
  };
  const std::vector<Case> cases = {
      {R"({"commands":[],"idempotency_key":"   "})", "commands must contain at least one command"},
      {one(R"({"device_id":"d","address":"40001","op":"write_register","value":1})", R"(,"idempotency_key":"   ")"),
       "idempotency_key must not be empty"},
      {one(R"({"device_id":"d","address":"40001","op":"Write_Register","value":1})"),
       "unsupported op Write_Register; supported: write_register, write_coil, write_value, publish_mqtt"},
      {one(R"({"device_id":"d","address":"40001","op":"write_register","value":65536})"),
       "write_register value 65536 out of u16 range (0..=65535)"},
      {one(R"({"device_id":"d","address":"40001","op":"write_register","value":12.0})"),
       "write_register value must be an integer (0..=65535), got 12.0"},
      {one(R"({"device_id":"d","address":"40001","op":"write_register","value":-1})"),
       "write_register value must be an integer (0..=65535), got -1"},
      {one(R"({"device_id":"d","address":"30001","op":"write_register","value":1})"),
       "write_register requires a 4xxxx holding register address: 30001 is an input register (3xxxx), which is "
       "read-only"},
      {one(R"({"device_id":"d","address":"DB1.DBW2","op":"write_register","value":1})"),
       "write_register requires a 4xxxx holding register address: DB1.DBW2 is no Modbus register (a point of "
       "another protocol is written with write_value and its point_id)"},
      // Whatever another protocol's grammar makes of it, a raw address is a Modbus number or nothing.
      {one(R"({"device_id":"d","address":"DM100","op":"write_register","value":1})"),
       "write_register requires a 4xxxx holding register address: DM100 is no Modbus register (a point of "
       "another protocol is written with write_value and its point_id)"},
      {one(R"({"device_id":"d","address":"$.v","op":"write_register","value":1})"),
       "write_register requires a 4xxxx holding register address: $.v is no Modbus register (a point of "
       "another protocol is written with write_value and its point_id)"},
      {one(R"({"device_id":"d","address":"D100","op":"write_coil","value":1})"),
       "write_coil requires a 0xxxx coil address: D100 is no Modbus coil"},
      {one(R"({"device_id":"d","address":"40010","op":"write_coil","value":true})"),
       "write_coil requires a 0xxxx coil address: 40010 is a holding register (4xxxx), written with write_register"},
      {one(R"({"device_id":"d","address":"400010","op":"write_coil","value":true})"),
       "write_coil requires a 0xxxx coil address: 400010 is a holding register (4xxxx), written with write_register"},
      {one(R"({"device_id":"d","address":"10001","op":"write_coil","value":1})"),
       "write_coil requires a 0xxxx coil address: 10001 is a discrete input (1xxxx), which is read-only"},
      {one(R"({"device_id":"d","address":"30001","op":"write_coil","value":1})"),
       "write_coil requires a 0xxxx coil address: 30001 is an input register (3xxxx), which is read-only"},
      {one(R"({"device_id":"d","address":"50001","op":"write_coil","value":1})"),
       "write_coil requires a 0xxxx coil address: 50001 is no Modbus coil"},
      {one(R"({"device_id":"d","address":"00001","op":"write_coil","value":2})"),
       "write_coil value must be a boolean or 0/1, got 2"},
      {one(R"({"device_id":"d","address":"00001","op":"write_coil","value":1.0})"),
       "write_coil value must be a boolean or 0/1, got 1.0"},
      {one(R"({"device_id":"d","address":"00001","op":"write_coil","value":-1})"),
       "write_coil value must be a boolean or 0/1, got -1"},
      {one(R"({"device_id":"d","address":"00001","op":"write_coil","value":"1"})"),
       "write_coil value must be a boolean or 0/1, got \"1\""},
      {one(R"({"device_id":"d","address":"1","op":"write_value","value":1})"),
       "write_value requires a resolvable point_id (the server needs the persisted data_type/byte_order to encode "
       "the value)"},
      {one(R"({"device_id":"d","point_id":"  ","address":"1","op":"publish_mqtt","value":1})"),
       "publish_mqtt requires a resolvable point_id (the server needs the persisted data_type/byte_order to encode "
       "the value)"},
      {one(R"({"device_id":"d","point_id":"p","address":"anything","op":"write_value","value":"x"})"), ""},
  };
  for (const auto& c : cases) {
    auto raw = decode_issue_request(c.body);
    ASSERT_TRUE(raw) << c.body;
    auto parsed = parse_issue_request(*raw);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << c.body << ": " << (parsed ? "" : parsed.error());
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.body;
      EXPECT_EQ(parsed.error(), c.error) << c.body;
    }
  }

  // The register grammar's errors about a Modbus number are shown whole behind the command's own prefix.
  auto bad = decode_issue_request(one(R"({"device_id":"d","address":"99999999","op":"write_register","value":1})"));
  ASSERT_TRUE(bad);
  auto refused = parse_issue_request(*bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid register address 99999999: ProtocolError: ")) << refused.error();

  // Register and coil bytes; key kept exactly, blank reason dropped, reason with content kept whole.
  auto ok = decode_issue_request(
      R"({"commands":[{"device_id":"d","address":"40001","op":"write_register","value":65535},)"
      R"({"device_id":"d","address":"00003","op":"write_coil","value":true},)"
      R"({"device_id":"d","address":"00003","op":"write_coil","value":1},)"
      R"({"device_id":"d","address":"00003","op":"write_coil","value":0}],"idempotency_key":" k ","reason":"  "})");
  ASSERT_TRUE(ok);
  auto parsed = parse_issue_request(*ok);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->idempotency_key, " k ");
  EXPECT_EQ(parsed->reason, std::nullopt);
  ASSERT_EQ(parsed->commands.size(), 4u);
  EXPECT_EQ(hex(parsed->commands[0].write_point->value), "FF FF");
  EXPECT_EQ(parsed->commands[0].write_point->address.area, U'4');
  EXPECT_EQ(hex(parsed->commands[1].write_point->value), "FF");
  EXPECT_EQ(hex(parsed->commands[2].write_point->value), "FF");
  EXPECT_EQ(hex(parsed->commands[3].write_point->value), "00");
  EXPECT_TRUE(parsed->commands[1].write_point->address.bit);

  auto reasoned = decode_issue_request(
      R"({"commands":[{"device_id":"d","address":"40001","op":"write_register","value":1}],"reason":" why "})");
  ASSERT_TRUE(reasoned);
  EXPECT_EQ(parse_issue_request(*reasoned)->reason, " why ");
}

TEST(ControlModel, EncodeWriteValueTable) {
  struct Case {
    std::string data_type;
    std::string byte_order;
    std::string value;
    std::string expected;  // hex bytes, or the refusal text
  };
  const std::vector<Case> cases = {
      {"Float_32", "", "1.5", "3F C0 00 00"},
      {"REAL", "", "1.5", "3F C0 00 00"},
      {"float", "DCBA", "1.5", "00 00 C0 3F"},
      {"float", "cdab", "1.5", "00 00 3F C0"},
      {"float", "BADC", "1.5", "C0 3F 00 00"},
      {"float", " little ", "1.5", "00 00 C0 3F"},
      {"", "", "258", "01 02"},
      {"int", "", "40000", "data_type i16 value 40000 out of range (-32768..=32767), got 40000"},
      {"sint", "", "-128", "80"},
      {"i32", "", "-1", "FF FF FF FF"},
      {"counter", "", "18446744073709551615", "FF FF FF FF FF FF FF FF"},
      {"i64", "", "18446744073709551615", "data_type i64 expects an integer, got 18446744073709551615"},
      {"i16", "", "1.5", "data_type i16 expects an integer, got 1.5"},
      {"u8", "", "256", "data_type u8 value 256 out of range (0..=255), got 256"},
      {"word", "", "-1", "data_type u16 expects a non-negative integer, got -1"},
      {"bits", "", "65536", "data_type bits value 65536 out of range (0..=65535), got 65536"},
      {"bool", "", "1", "01"},
      {"boolean", "", "false", "00"},
      {"bool", "", "2", "data_type bool expects a JSON boolean or 0/1, got 2"},
      {"f64", "", "\"abc\"", "data_type f64 expects a finite number, got \"abc\""},
      {"double", "", "1", "3F F0 00 00 00 00 00 00"},
      {"u64", "CDAB", "72623859790382856", "03 04 01 02 07 08 05 06"},  // 0x0102030405060708
      {"text", "DCBA", "\"AB\"", "42 41"},
      {"string", "", "1", "data_type text expects a JSON string, got 1"},
      {"u16", "CDAB", "258", "01 02"},
      {"dint", "", "1",
       "unknown data_type dint (expected one of: bool, i8, i16, i32, i64, u8, u16, u32, u64, f32, f64, text, bits)"},
      {"dint", "xyz", "1", "unknown byte_order xyz (expected one of: ABCD, CDAB, BADC, DCBA)"},
      // Beyond the float range: refused, never sent as an infinity.
      {"f32", "", "1e39", "data_type f32 value 1e39 is out of float32 range (at most 3.4028235e+38 either way)"},
  };
  for (const auto& c : cases) {
    auto bytes = encode_write_value(c.data_type, c.byte_order, value_of(c.value));
    const std::string got = bytes ? hex(*bytes) : bytes.error();
    EXPECT_EQ(got, c.expected) << c.data_type << " / " << c.byte_order << " / " << c.value;
  }
}

// A point without a data_type is written as its address naturally holds it, the same choice the
// read plan makes: an S7 bit as one byte 0/1, a byte as one, a double word as four; an MC bit as a
// bit. A data_type, when given, still decides.
TEST(ControlModel, PointWithoutDataTypeIsWrittenInItsNaturalWidth) {
  struct Case {
    std::string protocol;
    std::string id;
    std::optional<std::string> data_type;
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"s7", "DB2.DBX0.3", std::nullopt, "true", "01"},
      {"s7", "M1.1", std::nullopt, "0", "00"},
      {"s7", "DB2.DBB5", std::nullopt, "200", "C8"},
      {"s7", "DB2.DBB5", std::nullopt, "300", "data_type u8 value 300 out of range (0..=255), got 300"},
      {"s7", "DB2.DBW6", std::nullopt, "258", "01 02"},
      {"s7", "DB2.DBD8", std::nullopt, "16909060", "01 02 03 04"},
      {"s7", "QB1", std::nullopt, "7", "07"},
      {"s7", "DB2.DBD8", "float", "1.5", "3F C0 00 00"},
      // Beyond the float range a float32 would go out as an infinity.
      {"s7", "DB2.DBD8", "float", "1e40",
       "data_type f32 value 1e40 is out of float32 range (at most 3.4028235e+38 either way)"},
      {"fins", "DM200", "float32", "-1e39",
       "data_type f32 value -1e39 is out of float32 range (at most 3.4028235e+38 either way)"},
      {"mc", "M3", std::nullopt, "1", "01"},
      // MC words go low byte first, a value of several words low word first.
      {"mc", "D10", std::nullopt, "258", "02 01"},
      {"mc", "D12", "uint32", "269291532", "0C 10 0D 10"},
      {"modbus-tcp", "40001", std::nullopt, "258", "01 02"},
      // A text keeps its bytes in order whatever the protocol's order of numbers.
      {"mc", "D40", "text", "\"AB\"", "41 42"},
  };
  for (const Case& c : cases) {
    config::GatewayConfig cfg;
    config::PointConfig p;
    p.device_id = "d";
    p.point_id = c.id;
    p.protocol = c.protocol;
    p.address = c.id;
    p.data_type = c.data_type;
    cfg.points = {p};
    const auto plans = southbound::build_device_plans(cfg);
    const southbound::PointWriteMeta& meta = plans.at("d").write_meta.at(c.id);
    auto encoded = encode_point_value(meta, value_of(c.value));
    EXPECT_EQ(encoded ? hex(encoded->bytes) : encoded.error(), c.expected) << c.protocol << " " << c.id;
    EXPECT_FALSE(encoded && encoded->device_typed) << c.protocol << " " << c.id;
  }
}

// A bool, int8 or uint8 point reads one part of its register, which its byte order decides: the
// ordered word's bit 0 or low-order byte, the register's high-order byte when the order swaps bytes.
// Its write goes to that part alone (the device's masked write keeps the rest), and the point then
// reads the value written, in every order.
TEST(ControlModel, ANarrowModbusPointIsWrittenIntoThePartItReads) {
  struct Order {
    std::optional<std::string> byte_order;
    bool swaps;  // the register's high-order byte holds the point
  };
  // Spelled every way a point's reads take a byte_order.
  const Order orders[] = {{std::nullopt, false}, {"ABCD", false},   {"CDAB", false},    {"BADC", true},
                          {"DCBA", true},        {"LITTLE", true},  {"c_d_a_b", false}, {"b a d c", true},
                          {"D-C-B-A", true}};
  struct Type {
    std::string data_type;
    std::uint16_t held;
    std::string value;
    std::uint16_t after_plain;
    std::uint16_t after_swapped;
    double reads;
  };
  const Type types[] = {
      {"uint8", 0xA5C3, "126", 0xA57E, 0x7EC3, 126},
      {"int8", 0xA5C3, "-2", 0xA5FE, 0xFEC3, -2},
      {"bool", 0x0101, "false", 0x0100, 0x0001, 0},
      {"bool", 0xFEFE, "true", 0xFEFF, 0xFFFE, 1},
  };
  for (const Order& order : orders) {
    for (const Type& type : types) {
      SCOPED_TRACE(type.data_type + " " + order.byte_order.value_or("(none)") + " " + type.value);
      config::GatewayConfig cfg;
      config::PointConfig p;
      p.device_id = "d";
      p.point_id = "40003";
      p.protocol = "modbus-tcp";
      p.address = p.point_id;
      p.data_type = type.data_type;
      p.byte_order = order.byte_order;
      cfg.points = {p};
      const auto plans = southbound::build_device_plans(cfg);
      auto encoded = encode_point_value(plans.at("d").write_meta.at("40003"), value_of(type.value));
      ASSERT_TRUE(encoded) << encoded.error();
      ASSERT_TRUE(encoded->part);
      ASSERT_EQ(encoded->bytes.size(), 1U);
      // What the device's masked write makes of the register.
      const codec::WordPart& part = *encoded->part;
      const auto after = static_cast<std::uint16_t>((type.held & ~part.mask) | ((encoded->bytes[0] << part.shift) & part.mask));
      EXPECT_EQ(fmt::format("{:04X}", after), fmt::format("{:04X}", order.swaps ? type.after_swapped : type.after_plain));
      const std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(after >> 8), static_cast<std::uint8_t>(after)};
      const auto read = codec::decode_registers(plans.at("d").decode_specs.at("40003"), payload);
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(read->scaled, type.reads);
    }
  }
  // A point that takes the whole register is written whole, with no part.
  config::GatewayConfig cfg;
  config::PointConfig p;
  p.device_id = "d";
  p.point_id = "40003";
  p.protocol = "modbus-tcp";
  p.address = p.point_id;
  p.data_type = "int16";
  p.byte_order = "BADC";
  cfg.points = {p};
  const auto plans = southbound::build_device_plans(cfg);
  auto whole = encode_point_value(plans.at("d").write_meta.at("40003"), value_of("-2"));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(hex(whole->bytes), "FE FF");
  EXPECT_FALSE(whole->part);
}

// A bits point is written as wide as its address holds, which is how wide it is read (an S7
// double word 32 bits, a register 16, a bit address one bit), in its byte order: what is written reads back as the value.
TEST(ControlModel, ABitsPointIsWrittenAtTheWidthItReads) {
  struct Case {
    std::string protocol;
    std::string id;
    std::optional<std::string> byte_order;
    std::string value;
    std::string expected;  // the bytes, or the refusal
  };
  const std::vector<Case> cases = {
      {"s7", "DB2.DBD8", std::nullopt, "305419896", "12 34 56 78"},
      {"s7", "DB2.DBD8", "CDAB", "305419896", "56 78 12 34"},
      {"s7", "DB2.DBD8", "BADC", "4294967295", "FF FF FF FF"},
      {"s7", "DB2.DBD8", "DCBA", "305419896", "78 56 34 12"},
      {"s7", "DB2.DBD8", std::nullopt, "4294967296", "data_type bits value 4294967296 out of range (0..=4294967295), "
                                                     "got 4294967296"},
      {"s7", "DB2.DBW6", "BADC", "4660", "34 12"},
      {"s7", "DB2.DBB5", std::nullopt, "200", "C8"},
      {"modbus-tcp", "40001", "BADC", "4660", "34 12"},
      {"modbus-tcp", "40001", std::nullopt, "65536", "data_type bits value 65536 out of range (0..=65535), got 65536"},
      // MC words go low byte first.
      {"mc", "D10", std::nullopt, "4660", "34 12"},
      // A bit address holds one bit: 2 would be taken for "on" and read back as 1.
      {"s7", "DB2.DBX4.3", std::nullopt, "1", "01"},
      {"s7", "DB2.DBX4.3", std::nullopt, "2", "data_type bits value 2 out of range (0..=1), got 2"},
      {"mc", "M0", std::nullopt, "255", "data_type bits value 255 out of range (0..=1), got 255"},
      {"fins", "CIO0.5", "DCBA", "1", "01"},
      {"fins", "CIO0.5", std::nullopt, "256", "data_type bits value 256 out of range (0..=1), got 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.id + " " + c.byte_order.value_or("(none)") + " " + c.value);
    config::GatewayConfig cfg;
    config::PointConfig p;
    p.device_id = "d";
    p.point_id = c.id;
    p.protocol = c.protocol;
    p.address = c.id;
    p.data_type = "bits";
    p.byte_order = c.byte_order;
    cfg.points = {p};
    const auto plans = southbound::build_device_plans(cfg);
    auto encoded = encode_point_value(plans.at("d").write_meta.at(c.id), value_of(c.value));
    EXPECT_EQ(encoded ? hex(encoded->bytes) : encoded.error(), c.expected);
    if (!encoded) continue;
    const auto read = codec::decode_registers(plans.at("d").decode_specs.at(c.id), encoded->bytes);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(fmt::format("{}", read->scaled), c.value);
  }
}

// A broker's point is published as JSON text once the type it is read in took the value: its
// data_type, else any number, as an untyped point reads one.
TEST(ControlModel, ABrokersPointTakesWhatItsReadTakes) {
  struct Case {
    std::optional<std::string> data_type;
    std::string value;
    std::string refusal;  // empty where the value is taken
  };
  const std::vector<Case> cases = {
      {std::nullopt, "21.5", ""},
      {std::nullopt, "-3", ""},
      {std::nullopt, "70000", ""},
      {std::nullopt, "\"on\"", "data_type f64 expects a finite number, got \"on\""},
      {"int16", "1.5", "data_type i16 expects an integer, got 1.5"},
      {"text", "\"on\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_type.value_or("(none)") + " " + c.value);
    config::GatewayConfig cfg;
    config::PointConfig p;
    p.device_id = "d";
    p.point_id = "plant/v";
    p.protocol = "mqtt";
    p.address = p.point_id;
    p.data_type = c.data_type;
    cfg.points = {p};
    const auto plans = southbound::build_device_plans(cfg);
    auto encoded = encode_point_value(plans.at("d").write_meta.at(p.point_id), value_of(c.value));
    EXPECT_EQ(encoded ? "" : encoded.error(), c.refusal);
  }
}

// Where the device types the value, a bits point reads that type's whole width: it is written as
// wide as that type, in the point's byte order, and refused where it is wider or the type is no
// integer. What is written reads back as the value.
TEST(ControlModel, ABitsPointIsWrittenAsWideAsTheDevicesType) {
  using codec::DataType;
  struct Case {
    std::string protocol;
    std::optional<std::string> byte_order;
    std::string value;
    DataType device;
    std::string expected;  // the bytes, or the refusal
  };
  const std::string no_integer = "is no integer, and data_type Bits takes the bits of an integer";
  const std::vector<Case> cases = {
      {"ethernet-ip", std::nullopt, "4041331395", DataType::Int32, "C3 D2 E1 F0"},
      {"ethernet-ip", std::nullopt, "4041331395", DataType::Uint32, "C3 D2 E1 F0"},
      {"ethernet-ip", "ABCD", "4041331395", DataType::Int32, "F0 E1 D2 C3"},
      {"ethernet-ip", std::nullopt, "65534", DataType::Int16, "FE FF"},
      {"ethernet-ip", std::nullopt, "65536", DataType::Int16, "value 65536 does not fit the device's type Int16"},
      {"ethernet-ip", std::nullopt, "4294967296", DataType::Uint32,
       "value 4294967296 does not fit the device's type Uint32"},
      {"ethernet-ip", std::nullopt, "1", DataType::Bool, "01"},
      {"ethernet-ip", std::nullopt, "5", DataType::Float32, "the device's type Float32 " + no_integer},
      {"ads", std::nullopt, "4041331395", DataType::Int32, "C3 D2 E1 F0"},
      {"ads", std::nullopt, "65535", DataType::Uint16, "FF FF"},
      {"opcua", std::nullopt, "4041331395", DataType::Int32, "F0 E1 D2 C3"},
      {"opcua", std::nullopt, "9007199254740992", DataType::Int64, "00 20 00 00 00 00 00 00"},
      {"opcua", std::nullopt, "5", DataType::Float64, "the device's type Float64 " + no_integer},
      {"opcua", std::nullopt, "5", DataType::Text, "the device's type Text " + no_integer},
      {"opcua", std::nullopt, "-1", DataType::Int32, "data_type bits expects a non-negative integer, got -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.byte_order.value_or("(none)") + " " + c.value + " " +
                 std::string(codec::data_type_name(c.device)));
    config::GatewayConfig cfg;
    config::PointConfig p;
    p.device_id = "d";
    p.point_id = c.protocol == "opcua" ? "ns=2;i=7" : "Tag";
    p.protocol = c.protocol;
    p.address = p.point_id;
    p.data_type = "bits";
    p.byte_order = c.byte_order;
    cfg.points = {p};
    const auto plans = southbound::build_device_plans(cfg);
    auto encoded = encode_point_value(plans.at("d").write_meta.at(p.point_id), value_of(c.value));
    std::expected<std::vector<std::uint8_t>, std::string> bytes = std::unexpected(encoded ? "" : encoded.error());
    if (encoded) {
      const driver::WritePoint point{driver::PointAddress{}, encoded->bytes, encoded->device_typed, encoded->declared,
                                     encoded->order};
      bytes = driver::device_value_bytes(point, c.device);
    }
    EXPECT_EQ(bytes ? hex(*bytes) : bytes.error(), c.expected);
    if (!bytes) continue;
    auto spec = plans.at("d").decode_specs.at(p.point_id);
    spec.held_as = c.device;
    const auto read = codec::decode_registers(spec, *bytes);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(fmt::format("{}", read->scaled), c.value);
  }
}

// Where the device keeps the value in a type of its own (EtherNet/IP, ADS, OPC UA) a point is
// written in the type the device reports for it, by value: the control plane checks the value
// against the point's own data_type, if any, and sends it as its JSON type; the driver re-encodes
// it in the device's type and in the point's byte order (CIP and ADS little-endian, OPC UA
// big-endian), refusing what that type cannot hold exactly.
TEST(ControlModel, PointTypedByItsDeviceIsWrittenInTheDevicesType) {
  using codec::DataType;
  struct Case {
    std::string protocol;
    std::optional<std::string> data_type;
    std::string value;
    DataType device;  // the type the device reports for the point
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ethernet-ip", std::nullopt, "true", DataType::Bool, "01"},
      {"ethernet-ip", std::nullopt, "0", DataType::Bool, "00"},
      {"ethernet-ip", std::nullopt, "2", DataType::Bool, "value 2 does not fit the device's type Bool"},
      {"ethernet-ip", std::nullopt, "-5", DataType::Int8, "FB"},
      {"ethernet-ip", std::nullopt, "128", DataType::Int8, "value 128 does not fit the device's type Int8"},
      {"ethernet-ip", std::nullopt, "-7", DataType::Int32, "F9 FF FF FF"},
      {"ethernet-ip", std::nullopt, "3.0", DataType::Int16, "03 00"},
      {"ethernet-ip", std::nullopt, "1.5", DataType::Int16, "value 1.5 does not fit the device's type Int16"},
      {"ethernet-ip", std::nullopt, "2.5", DataType::Float32, "00 00 20 40"},
      {"ethernet-ip", std::nullopt, "7", DataType::Float32, "00 00 E0 40"},
      {"ethernet-ip", std::nullopt, "16777217", DataType::Float32,
       "value 16777217 does not fit the device's type Float32"},
      {"ethernet-ip", std::nullopt, "true", DataType::Float32, "value true does not fit the device's type Float32"},
      {"ethernet-ip", std::nullopt, "1e39", DataType::Float32, "value 1e+39 does not fit the device's type Float32"},
      {"ethernet-ip", std::nullopt, "-1", DataType::Uint32, "value -1 does not fit the device's type Uint32"},
      {"ethernet-ip", std::nullopt, "18446744073709551615", DataType::Uint64, "FF FF FF FF FF FF FF FF"},
      {"ethernet-ip", std::nullopt, "18446744073709551615", DataType::Int64,
       "value 18446744073709551615 does not fit the device's type Int64"},
      {"opcua", std::nullopt, "false", DataType::Bool, "00"},
      {"opcua", std::nullopt, "255", DataType::Uint8, "FF"},
      {"opcua", std::nullopt, "-2147483648", DataType::Int32, "80 00 00 00"},
      {"opcua", std::nullopt, "0.1", DataType::Float64, "3F B9 99 99 99 99 99 9A"},
      // A point's own data_type is checked first; the device's type then takes the value by value.
      {"ethernet-ip", "int16", "258", DataType::Int16, "02 01"},
      {"ethernet-ip", "float32", "7", DataType::Int32, "07 00 00 00"},
      {"ethernet-ip", "float32", "7.5", DataType::Int32, "value 7.5 does not fit the device's type Int32"},
      {"ads", "int32", "5", DataType::Float32, "00 00 A0 40"},
      {"ads", "real", "21.5", DataType::Float32, "00 00 AC 41"},
      {"opcua", "int32", "70000", DataType::Int16, "value 70000 does not fit the device's type Int16"},
  };
  for (const Case& c : cases) {
    config::GatewayConfig cfg;
    config::PointConfig p;
    p.device_id = "d";
    p.point_id = c.protocol == "opcua" ? "ns=2;i=7" : "Tag";
    p.protocol = c.protocol;
    p.address = p.point_id;
    p.data_type = c.data_type;
    cfg.points = {p};
    const auto plans = southbound::build_device_plans(cfg);
    auto encoded = encode_point_value(plans.at("d").write_meta.at(p.point_id), value_of(c.value));
    ASSERT_TRUE(encoded) << c.value << ": " << encoded.error();
    ASSERT_TRUE(encoded->device_typed) << c.value;
    EXPECT_EQ(encoded->declared.has_value(), c.data_type.has_value()) << c.value;
    const driver::WritePoint point{driver::PointAddress{}, encoded->bytes, encoded->device_typed, encoded->declared,
                                   encoded->order};
    auto bytes = driver::device_value_bytes(point, c.device);
    EXPECT_EQ(bytes ? hex(*bytes) : bytes.error(), c.expected) << c.protocol << " " << c.value;
  }
  // A value the point's own type cannot hold is refused before the device's type is asked; a
  // byte_order given is the order the device's bytes are written in, as they are read.
  const auto meta_of = [](std::string protocol, std::optional<std::string> data_type, std::optional<std::string> order) {
    config::GatewayConfig cfg;
    config::PointConfig p;
    p.device_id = "d";
    p.point_id = "Tag";
    p.protocol = std::move(protocol);
    p.address = "Tag";
    p.data_type = std::move(data_type);
    p.byte_order = std::move(order);
    cfg.points = {p};
    return southbound::build_device_plans(cfg).at("d").write_meta.at("Tag");
  };
  EXPECT_EQ(encode_point_value(meta_of("ethernet-ip", "int16", std::nullopt), value_of("70000")).error(),
            "data_type i16 value 70000 out of range (-32768..=32767), got 70000");
  auto ordered = encode_point_value(meta_of("ethernet-ip", std::nullopt, "ABCD"), value_of("1000"));
  ASSERT_TRUE(ordered);
  const driver::WritePoint big{driver::PointAddress{}, ordered->bytes, ordered->device_typed, ordered->declared,
                               ordered->order};
  EXPECT_EQ(hex(*driver::device_value_bytes(big, DataType::Int32)), "00 00 03 E8");
  // Spelled as the point's reads take it, the order is the same one.
  auto spelled = encode_point_value(meta_of("ethernet-ip", std::nullopt, "a-b-c-d"), value_of("1000"));
  ASSERT_TRUE(spelled);
  EXPECT_EQ(spelled->order, codec::ByteOrder::ABCD);
  // Nothing but a number or a boolean has a type the device could take.
  config::GatewayConfig cfg;
  config::PointConfig p;
  p.device_id = "d";
  p.point_id = "Tag";
  p.protocol = "ethernet-ip";
  p.address = "Tag";
  cfg.points = {p};
  const auto plans = southbound::build_device_plans(cfg);
  auto refused = encode_point_value(plans.at("d").write_meta.at("Tag"), value_of("\"on\""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "point Tag has no data_type and its device types the value: expected a JSON number or boolean, got "
            "\"on\"");
}

TEST(ControlModel, ValidateWriteAddressTable) {
  struct Case {
    std::string protocol;
    std::string address;
    std::string expected;  // debug text of the address, or the refusal text
  };
  const std::vector<Case> cases = {
      {" Modbus-TCP ", "40001",
       "PointAddress { db: 0, area: Some('4'), start: 1, bit: false, bit_index: 0, tag: None }"},
      {"modbus-rtu", "30001",
       "write_value on device d requires a 4xxxx holding register address: 30001 is an input register (3xxxx), "
       "which is read-only"},
      {"modbus", "40001", "device d protocol modbus does not support control write"},
      {"ads", "0x4020:0:4",
       "PointAddress { db: 0, area: Some('A'), start: 0, bit: false, bit_index: 0, tag: Some(\"0x4020:0\") }"},
      {"ads", "0x4020:0:2",
       "PointAddress { db: 0, area: Some('A'), start: 0, bit: false, bit_index: 0, tag: Some(\"0x4020:0:2\") }"},
      {"fins", "CIO10.3", "PointAddress { db: 0, area: Some('F'), start: 10, bit: true, bit_index: 3, tag: None }"},
      {"ethernet-ip", "  ",
       "invalid point address    for device d (protocol ethernet-ip): ProtocolError: eip: empty tag name is not a "
       "valid point address"},
      {"ethernet-ip", " Motor.Speed ",
       "PointAddress { db: 0, area: Some('E'), start: 0, bit: false, bit_index: 0, tag: Some(\"Motor.Speed\") }"},
      {"mqtt", "sensor/temp",
       "PointAddress { db: 0, area: Some('H'), start: 0, bit: false, bit_index: 0, tag: Some(\"sensor/temp\") }"},
      {"http", "$.a", "PointAddress { db: 0, area: Some('H'), start: 2, bit: false, bit_index: 0, tag: None }"},
  };
  for (const auto& c : cases) {
    southbound::PointWriteMeta meta;
    meta.protocol = c.protocol;
    meta.point_id = c.address;
    meta.http_index = 2;
    auto address = validate_write_address("d", meta);
    const std::string got = address ? driver::debug_text(*address) : address.error();
    EXPECT_EQ(got, c.expected) << c.protocol << " / " << c.address;
  }
  southbound::PointWriteMeta opcua{"opcua", "ns=2;i=1001", "", "", std::nullopt};
  EXPECT_TRUE(validate_write_address("d", opcua));
  opcua.point_id = "ns=2;s=x";
  auto refused = validate_write_address("d", opcua);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid point address ns=2;s=x for device d (protocol opcua): ProtocolError:"))
      << refused.error();
}

TEST(ControlModel, DispatchErrorTable) {
  struct Case {
    DaemonError error;
    ControlError expected;
  };
  const std::vector<Case> cases = {
      {DaemonError::network("timeout"), ControlError::delivery_failed("device unreachable: NetworkError: timeout")},
      {DaemonError::protocol("exception 2"),
       ControlError::delivery_failed("device rejected write (protocol exception): ProtocolError: exception 2")},
      {DaemonError::mqtt("refused"),
       ControlError::delivery_failed("device rejected write (protocol exception): MqttError: refused")},
      {DaemonError::config("unknown device group d"), ControlError::not_found("ConfigError: unknown device group d")},
      {DaemonError::config("device d not found"), ControlError::bad_request("ConfigError: device d not found")},
      {DaemonError::storage("disk"), ControlError::internal("control dispatch failed: StorageError: disk")},
      // Sent and never answered: whatever the kind, possibly carried out.
      {DaemonError::unanswered(DaemonError::protocol("no answer")),
       ControlError::unconfirmed("the write was sent and not answered (ProtocolError: no answer); it may have been "
                                 "carried out: read the value back before writing again")},
      {DaemonError::unanswered(DaemonError::network("closed")),
       ControlError::unconfirmed("the write was sent and not answered (NetworkError: closed); it may have been "
                                 "carried out: read the value back before writing again")},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch_error_text(c.error), c.expected) << c.error.to_string();
  EXPECT_EQ(http_status(ControlErrorKind::unsupported), 409);
  EXPECT_EQ(http_status(ControlErrorKind::unconfirmed), 504);
  EXPECT_EQ(parse_error_kind("unconfirmed"), ControlErrorKind::unconfirmed);
  EXPECT_EQ(parse_error_kind("delivery_failed"), ControlErrorKind::delivery_failed);
  EXPECT_EQ(parse_error_kind("claimed"), std::nullopt);
}

}  // namespace
}  // namespace brenvo::ctrl
