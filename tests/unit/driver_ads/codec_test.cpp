// ADS address and NetId grammars with their texts, address texts, carriers, request bytes and the
// error mapping with its hints and fixed texts.
#include <gtest/gtest.h>

#include "daemon/driver/ads/address.hpp"
#include "daemon/driver/ads/driver.hpp"
#include "daemon/driver/ads/frame.hpp"
#include "tests/unit/driver_modbus/test_support.hpp"

namespace brenvo::driver::ads {
namespace {

using test::to_hex;

constexpr std::string_view kNetIdRefusal =
    "ConfigError: ads: ams_net_id missing or malformed in device custom; collection/probe refused "
    "(fail-closed); expected 6-octet dotted NetId, e.g. 192.168.1.10.1.1";

TEST(AdsGrammar, AcceptedFormsAndTheirTexts) {
  struct Case {
    std::string_view text;
    Address expected;
    // The text address_text gives back: group in lower-case hex, offset in decimal, and the size
    // only when it is not the default of 4. "M12" therefore becomes "0x4020:12", while
    // "0x4020:10:2" keeps its ":2".
    std::string_view canonical;
  };
  // The letter forms are case-sensitive: "M12" is a range at offset 12 (the number is taken as it
  // stands, not multiplied by the size), but "m12" is a symbol. A group may be decimal or hex, so
  // 16416 and 0x4020 are the same one. A plus sign is accepted before any of the numbers, in a hex
  // group after its 0x.
  const Case cases[] = {
      {"M0", MemoryRange{0x4020, 0, 4}, "0x4020:0"},
      {"M12", MemoryRange{0x4020, 12, 4}, "0x4020:12"},
      {"I0", MemoryRange{0xF020, 0, 4}, "0xf020:0"},
      {" Q7 ", MemoryRange{0xF030, 7, 4}, "0xf030:7"},
      {"m12", Symbol{"m12"}, "m12"},
      {"MAIN.counter", Symbol{"MAIN.counter"}, "MAIN.counter"},
      {"0x4020:10:2", MemoryRange{0x4020, 10, 2}, "0x4020:10:2"},
      {"16416:10", MemoryRange{0x4020, 10, 4}, "0x4020:10"},
      {"0X4020:+10:+8", MemoryRange{0x4020, 10, 8}, "0x4020:10:8"},
      {"0x+F020:0:8192", MemoryRange{0xF020, 0, 8192}, "0xf020:0:8192"},
      {"+16416:0:1", MemoryRange{0x4020, 0, 1}, "0x4020:0:1"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_address(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().to_string();
    EXPECT_EQ(*parsed, c.expected) << c.text;
    EXPECT_EQ(address_text(*parsed), c.canonical);
    auto carrier = read_address(c.text);
    ASSERT_TRUE(carrier);
    EXPECT_EQ(carrier->area, U'A');
    EXPECT_EQ(carrier->tag, std::string(c.canonical));
    // The tag is the canonical text, not the text as typed, and has to be enough to rebuild the
    // address: "16416:10" travels as "0x4020:10", and the missing size is read back as 4.
    EXPECT_EQ(from_point_address(*carrier), c.expected);
  }
}

TEST(AdsGrammar, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // An M with a number too large for 32 bits is refused, not taken for a symbol. Offsets are
  // decimal only, so "0x10" fails there although a group may be hex. 4294967296 is 2^32, one more
  // than a group can hold. A trailing colon does not mean the default size, and everything after
  // the second colon counts as the size, so "8:1" is malformed. U+3000, the ideographic space, is
  // whitespace too.
  const Case cases[] = {
      {"", "ads: empty ADS address"},
      {" \t", "ads: empty ADS address"},
      {"M99999999999", "ads: invalid memory offset in M99999999999"},
      {"GVL.speed value", "ads: symbol address must not contain whitespace: GVL.speed value"},
      {"GVL.speed\u3000value", "ads: symbol address must not contain whitespace: GVL.speed\u3000value"},
      {"0x4020:0x10", "ads: invalid index offset in 0x4020:0x10"},
      {"0x4020:", "ads: invalid index offset in 0x4020:"},
      {"0xZZ:1", "ads: invalid index group in 0xZZ:1"},
      {":1", "ads: invalid index group in :1"},
      {"4294967296:0", "ads: invalid index group in 4294967296:0"},
      {"0x4020:0:", "ads: invalid size in 0x4020:0:"},
      {"0x4020:0:8:1", "ads: invalid size in 0x4020:0:8:1"},
      {"0x4020:0:0", "ads: memory size must be 1..=8192, got 0"},
      {"0x4020:0:8193", "ads: memory size must be 1..=8192, got 8193"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_address(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().to_string(), fmt::format("ProtocolError: {}", c.message));
    // The yes/no check has to agree with the parser on each refused text.
    EXPECT_FALSE(is_valid_address(c.text));
  }
}

TEST(AdsCarrier, RefusesForeignCarriers) {
  // One carrier is filled in step by step, so that each call gets past the previous check and
  // stops at the next: no area, a foreign area, no tag, a blank tag.
  PointAddress a;
  EXPECT_EQ(from_point_address(a).error().message(),
            "ads: point address is not an ADS carrier (area=None); expected area='A' with a tag");
  a.area = U'F';
  EXPECT_EQ(from_point_address(a).error().message(),
            "ads: point address is not an ADS carrier (area=Some('F')); expected area='A' with a tag");
  a.area = U'A';
  EXPECT_EQ(from_point_address(a).error().message(), "ads: ADS carrier point address carries no tag");
  a.tag = "  ";
  EXPECT_EQ(from_point_address(a).error().message(), "ads: empty ADS tag in carrier address");
}

TEST(AdsNetId, SixOctetsOrTheFailClosedRefusal) {
  auto ok = parse_ams_net_id(" 192.168.1.10.1.1 ", 851);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ams_address_text(*ok), "192.168.1.10.1.1:851");
  // Spaces around a single octet and a leading plus are accepted, and the text written back has
  // neither.
  EXPECT_EQ(net_id_text(parse_ams_net_id("5. +6 .7.8.1.1", 852)->net_id), "5.6.7.8.1.1");
  // Absent, empty, five octets, seven octets, an octet above 255, an empty octet and letters all
  // end in the same refusal.
  for (std::optional<std::string> bad : {std::optional<std::string>{}, std::optional<std::string>{""},
                                         std::optional<std::string>{"192.168.1.10.1"},
                                         std::optional<std::string>{"192.168.1.10.1.1.1"},
                                         std::optional<std::string>{"192.168.1.256.1.1"},
                                         std::optional<std::string>{"192.168..10.1.1"},
                                         std::optional<std::string>{"a.b.c.d.e.f"}}) {
    auto r = parse_ams_net_id(bad, 851);
    ASSERT_FALSE(r) << bad.value_or("<absent>");
    EXPECT_EQ(r.error().to_string(), kNetIdRefusal);
  }
}

TEST(AdsFrame, RequestBytes) {
  const AmsAddress target{{192, 168, 1, 10, 1, 1}, 851};
  const AmsAddress source{{10, 0, 0, 5, 1, 1}, 58913};
  // Target then source, each a NetId of six bytes in written order and a little-endian port: 851
  // is 0x0353, sent as 53 03, and 58913 is 0xE621, sent as 21 E6.
  const std::string_view head = "C0 A8 01 0A 01 01 53 03 0A 00 00 05 01 01 21 E6";
  std::vector<std::uint8_t> out;
  encode_request(target, source, 1, {.command = Command::read, .group = 0x4020, .offset = 12, .read_length = 4}, out);
  // The length after the two zero bytes counts the 32-byte AMS header and the data: 32 + 12 = 44 =
  // 0x2C. The data length, 0C, stands again inside the header, before the error code and the
  // invoke ID.
  EXPECT_EQ(to_hex(out), fmt::format("00 00 2C 00 00 00 {} 02 00 04 00 0C 00 00 00 00 00 00 00 01 00 00 00 "
                                     "20 40 00 00 0C 00 00 00 04 00 00 00",
                                     head));
  const std::uint8_t value[] = {0x78, 0x56};
  // The same buffer is passed again and compared whole, so encode_request must replace what it
  // held. The four different bytes of the invoke ID make its little-endian order visible. The data
  // is 12 bytes of group, offset and length plus 2 of value: 14 = 0x0E, and 46 = 0x2E with the
  // header.
  encode_request(target, source, 0x01020304, {.command = Command::write, .group = 0x4020, .offset = 0, .data = value}, out);
  EXPECT_EQ(to_hex(out), fmt::format("00 00 2E 00 00 00 {} 03 00 04 00 0E 00 00 00 00 00 00 00 04 03 02 01 "
                                     "20 40 00 00 00 00 00 00 02 00 00 00 78 56",
                                     head));
  const std::uint8_t name[] = {'M', 'A', 'I', 'N', '.', 'x'};
  encode_request(target, source, 2,
                 {.command = Command::read_write, .group = 0xF003, .offset = 0, .read_length = 4, .data = name}, out);
  // A read-write carries the read length before the write length, then the name: 16 + 6 = 22 =
  // 0x16 data bytes.
  EXPECT_EQ(to_hex(out), fmt::format("00 00 36 00 00 00 {} 09 00 04 00 16 00 00 00 00 00 00 00 02 00 00 00 "
                                     "03 F0 00 00 00 00 00 00 04 00 00 00 06 00 00 00 4D 41 49 4E 2E 78",
                                     head));
  // frame_size counts the six-byte prefix as well: 6 + 32 + 22 = 60 bytes. The header parsed below
  // is that of the read-write, the last request encoded.
  EXPECT_EQ(frame_size(out), out.size());
  const AmsHeader parsed = parse_header(out);
  EXPECT_EQ(parsed.target, target);
  EXPECT_EQ(parsed.source, source);
  EXPECT_EQ(parsed.command, 9);
  EXPECT_EQ(parsed.invoke_id, 2u);
}

TEST(AdsErrors, MappingWithHintsAndFixedTexts) {
  struct Case {
    ClientError error;
    std::string expected;
  };
  // Only some texts name the request: io and overflow failures give just their detail. Codes 0x20
  // and 0x40 have no name of their own, yet still get a hint. The kUnexpectedSource detail is
  // replaced by a fixed text without request or code, while another reply failure keeps both.
  const Case cases[] = {
      {{FailureKind::io, 0, "read data", "no reply within 3000ms"}, "NetworkError: ads io: no reply within 3000ms"},
      {{FailureKind::device, 0x702, "read data", ""}, "ProtocolError: ads read data: invalid index group (0x702)"},
      {{FailureKind::device, 0x710, "get symbol handle", ""},
       "ProtocolError: ads get symbol handle: symbol not found (0x710)；ADS 0x710：控制器中没有这个符号。请核对符号名的拼写与前缀（如 MAIN.counter、GVL.flag）"},
      {{FailureKind::device, 0x20, "read by handle", ""},
       "ProtocolError: ads read by handle: unknown ADS error (0x20)；ADS 0x20：按句柄读/写不可用（RW_SYMVAL_BYHANDLE 0xF005）。"
       "HSL 类仿真器能取句柄但取不到值（取值链路残），请改用「直接内存寻址」 ig:offset[:size]（如 0x4020:0 即 M0）"},
      {{FailureKind::device, 0x40, "read symbol info", ""},
       "ProtocolError: ads read symbol info: unknown ADS error (0x40)；ADS 0x40：符号信息/按名读服务不可用"
       "（GET_SYMINFO_BYNAME 0xF007 / 按名读 0xF004）。HSL 类仿真器未实现这些服务；真机 TwinCAT 下通常表示符号名不存在或拼写错误。"
       "请改用「直接内存寻址」 ig:offset[:size]（如 0x4020:0 即 M0）"},
      {{FailureKind::reply, 0, "read data", std::string(kUnexpectedSource)},
       "ProtocolError: ADS 应答源地址与配置的目标 AMS NetID 不一致（设备身份不匹配）；请核对设备 custom 的 ams_net_id 是否等于倍福 PLC "
       "实际 AMS NetID （通常 = PLC 的 IP 地址 + .1.1，可在 TwinCAT 系统配置中查看）"},
      {{FailureKind::reply, 3, "read data", std::string(kLessData)},
       "ProtocolError: ads reply read data: got less data than expected (0x3)"},
      {{FailureKind::overflow, 0, "write data", "too big"}, "ProtocolError: ads overflow: too big"},
  };
  for (const Case& c : cases) EXPECT_EQ(map_client_error(c.error).to_string(), c.expected);
}

}  // namespace
}  // namespace brenvo::driver::ads
