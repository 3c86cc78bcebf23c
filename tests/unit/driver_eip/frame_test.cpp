// EtherNet/IP codec tables: request frames byte for byte, tag paths and their refusals, and reply
// decoding with the status texts.
#include <gtest/gtest.h>

#include "daemon/driver/eip/frame.hpp"
#include "tests/unit/driver_modbus/test_support.hpp"

namespace brenvo::driver::eip {
namespace {

using test::hex;
using test::to_hex;

// The four bytes all differ, so a wrong byte order shows at once: on the wire this must read 44 33
// 22 11.
constexpr std::uint32_t kSession = 0x11223344;
// Eight different bytes for the same reason; a frame carries them lowest first, 08 to 01.
constexpr std::uint64_t kContext = 0x0102030405060708;

// A tag that does not parse is recorded as a failure and yields an empty path, so the calling test
// goes on and its frame comparison fails too.
std::vector<std::uint8_t> path_of(std::string_view tag) {
  auto path = parse_tag_path(tag);
  EXPECT_TRUE(path) << tag << ": " << path.error();
  return path.value_or(std::vector<std::uint8_t>{});
}

TEST(EipFrame, RequestsAreEncodedByteForByte) {
  std::vector<std::uint8_t> request;
  std::vector<std::uint8_t> frame;

  // The session field is still zero because the handle comes only with the reply. The length 04 00
  // counts just the four bytes after the header: protocol version 1 and option flags 0.
  encode_register_session(kContext, frame);
  EXPECT_EQ(to_hex(frame), to_hex(hex("65 00 04 00 00000000 00000000 0807060504030201 00000000"
                                      "01 00 00 00")));

  // The buffer still holds the previous frame, so this comparison also requires the encoder to
  // replace its contents instead of appending. The length is zero, as nothing follows the header.
  encode_unregister_session(kSession, kContext, frame);
  EXPECT_EQ(to_hex(frame), to_hex(hex("66 00 00 00 44332211 00000000 0807060504030201 00000000")));

  // Read Tag of one element inside an Unconnected Send routed to port 1, slot 0.
  encode_read_tag_request(path_of("MyTag1"), request);
  // Each length covers what it encloses. The read takes 12 bytes (0C00); with 10 bytes of
  // Unconnected Send before it and 4 of route after it the item has 26 (1A00); 16 bytes of item
  // list bring the frame's length to 42 (2A00). The path size 04 counts 16-bit words, here 8
  // bytes.
  ASSERT_TRUE(encode_send_rr_data(kSession, kContext, request, frame));
  EXPECT_EQ(to_hex(frame),
            to_hex(hex("6F 00 2A 00 44332211 00000000 0807060504030201 00000000"  // header
                       "00000000 0000 0200 0000 0000 B200 1A00"                    // CPF items
                       "52 02 20 06 24 01 0A 02 0C00"                              // Unconnected Send
                       "4C 04 91 06 4D795461 6731 0100"                            // Read Tag, 1 element
                       "01 00 01 00")));                                           // route: port 1, slot 0

  // Write Tag DINT 42.
  encode_write_tag_request(path_of("MyTag1"), cip_type::kDint, hex("2A 00 00 00"), request);
  // The type code and an element count of 1 precede the value, so the embedded request grows to 18
  // bytes (1200), the item to 32 (2000) and the frame's length to 48 (3000).
  ASSERT_TRUE(encode_send_rr_data(kSession, kContext, request, frame));
  EXPECT_EQ(to_hex(frame),
            to_hex(hex("6F 00 30 00 44332211 00000000 0807060504030201 00000000"
                       "00000000 0000 0200 0000 0000 B200 2000"
                       "52 02 20 06 24 01 0A 02 1200"
                       "4D 04 91 06 4D795461 6731 C400 0100 2A000000"
                       "01 00 01 00")));

  // An odd embedded request is padded before the route path; the odd name is padded too.
  encode_write_tag_request(path_of("Tag"), cip_type::kBool, hex("01"), request);
  // The embedded length stays at the true 13 bytes (0D00), while the item length counts the pad as
  // well: 10 + 13 + 1 + 4 = 28 (1C00). Counting the pad in both, or in neither, would break the
  // frame.
  ASSERT_TRUE(encode_send_rr_data(kSession, kContext, request, frame));
  EXPECT_EQ(to_hex(frame),
            to_hex(hex("6F 00 2C 00 44332211 00000000 0807060504030201 00000000"
                       "00000000 0000 0200 0000 0000 B200 1C00"
                       "52 02 20 06 24 01 0A 02 0D00"
                       "4D 03 91 03 546167 00 C100 0100 01 00"
                       "01 00 01 00")));
}

// A dot starts a new name segment, while a colon stays inside the first one. A name's length byte
// leaves out the pad that makes the segment even. An index takes the narrowest form that holds it:
// 255 fits the one-byte 28 form, 300 (0x012C) needs 29, a pad and 2C 01, and 70000 needs 2A with
// four bytes. Each index of a list gets its own segment.
TEST(EipFrame, TagPathsCoverScopesMembersAndIndexWidths) {
  const struct {
    std::string_view tag;
    std::string_view path;
  } cases[] = {
      {"MyTag1", "91 06 4D7954616731"},
      {"Tag", "91 03 546167 00"},
      {"Program:Main.MyTag", "91 0C 50726F6772616D3A4D61696E 91 05 4D79546167 00"},
      {"Local:1:I.Data", "91 09 4C6F63616C3A313A49 00 91 04 44617461"},
      {"Motor.Speed", "91 05 4D6F746F72 00 91 05 5370656564 00"},
      {"Table[5]", "91 05 5461626C65 00 28 05"},
      {"Table[255]", "91 05 5461626C65 00 28 FF"},
      {"Table[300]", "91 05 5461626C65 00 29 00 2C01"},
      {"Table[70000]", "91 05 5461626C65 00 2A 00 70110100"},
      {"Grid[1,2].x_1", "91 04 47726964 28 01 28 02 91 03 785F31 00"},
      {"_a", "91 02 5F61"},
  };
  for (const auto& c : cases) {
    auto path = parse_tag_path(c.tag);
    ASSERT_TRUE(path) << c.tag << ": " << path.error();
    EXPECT_EQ(to_hex(*path), to_hex(hex(c.path))) << c.tag;
  }
}

// Positions count from 1 and point at the offending character, or one past the end when something
// is absent: "Tag[1" has five characters and is refused at position 6. An index that is too large
// is reported where its digits begin.
TEST(EipFrame, TagPathRefusalsNameTheFault) {
  const struct {
    std::string_view tag;
    std::string_view error;
  } cases[] = {
      {"", "empty tag"},
      {"My Tag", "unexpected character ' ' at position 3"},
      {"Tag.", "tag ends with '.'"},
      {".Tag", "a name must start with a letter or '_' at position 1"},
      {"1Tag", "a name must start with a letter or '_' at position 1"},
      {"Flags.5", "bit member .5 is not supported (read the whole integer tag)"},
      {"Motor.Program:X", "':' at position 14 is allowed only in the first name (a scope such as Program:Main)"},
      {"Program:", "':' at position 8 is not followed by a name"},
      {"Program::Main", "':' at position 8 is not followed by a name"},
      {"Tag[", "expected an index at position 5"},
      {"Tag[]", "expected an index at position 5"},
      {"Tag[1", "expected ',' or ']' at position 6"},
      {"Tag[1;2]", "expected ',' or ']' at position 6"},
      {"Tag[4294967296]", "index at position 5 is beyond 4294967295"},
      {"Tag[1][2]", "unexpected character '[' at position 7"},
      {"Tag]", "unexpected character ']' at position 4"},
  };
  for (const auto& c : cases) {
    auto path = parse_tag_path(c.tag);
    ASSERT_FALSE(path) << c.tag;
    EXPECT_EQ(path.error(), c.error) << c.tag;
  }
  // The segment stores a name's length in one byte, so 255 is the longest that can be encoded;
  // both sides of that limit are checked.
  EXPECT_EQ(parse_tag_path(std::string(256, 'a')).error(), "a name is longer than 255 characters");
  EXPECT_TRUE(parse_tag_path(std::string(255, 'a')));
}

TEST(EipFrame, RepliesDecodeToValuesOrNamedFaults) {
  // Runs a reply through both decoding steps and returns the error of whichever fails first. The
  // static buffer outlives the call, so a result that refers to its bytes stays readable, but the
  // next call overwrites it: check one result before decoding another reply.
  const auto read_reply = [](std::string_view bytes) -> ClientResult<TagValue> {
    static std::vector<std::uint8_t> message;
    message = hex(bytes);
    auto data = service_reply(message, kReadTag, "Read Tag X");
    if (!data) return std::unexpected(data.error());
    return decode_read_tag_data(*data);
  };

  // The four header bytes are the service with its reply bit set (0x4C | 0x80 = 0xCC), a reserved
  // byte, the general status and the number of extended status words.
  auto dint = read_reply("CC 00 00 00 C400 2A000000");
  ASSERT_TRUE(dint);
  EXPECT_EQ(dint->type, cip_type::kDint);
  EXPECT_EQ(to_hex(dint->data), "2A 00 00 00");

  // A structure's type code and handle are both stripped.
  auto structure = read_reply("CC 00 00 00 A002 2B1A 07000000 0000C03F");
  ASSERT_TRUE(structure);
  EXPECT_EQ(structure->type, cip_type::kStructure);
  EXPECT_EQ(structure->structure_handle, 0x1A2B);
  EXPECT_EQ(to_hex(structure->data), "07 00 00 00 00 00 C0 3F");

  // A well-formed refusal by the device has the category "cip status"; a malformed reply has
  // "reply". Service D2 is the reply to Unconnected Send (0x52 | 0x80), so the fault is the
  // route's and not the tag's. Extended status is counted in words: FF 02 announces four bytes
  // where two follow. The last four replies pass the header check and fail in the value decoding,
  // which is given no tag name to put in its text.
  const struct {
    std::string_view reply;
    std::string_view category;
    std::string_view text;
  } faults[] = {
      {"CC 00 05 00", "cip status", "Read Tag X: general status 0x05 (path destination unknown)"},
      {"CC 00 FF 01 0521", "cip status",
       "Read Tag X: general status 0xFF (general error), extended status 0x2105"},
      {"D2 00 01 01 0402", "cip status",
       "Read Tag X: Unconnected Send failed: general status 0x01 (connection failure), extended "
       "status 0x0204"},
      {"D2 00 00 00", "reply", "Read Tag X: Unconnected Send reply without an embedded answer"},
      {"CD 00 00 00", "reply", "Read Tag X: reply service 0xCD does not answer service 0x4C"},
      {"CC 00", "reply", "Read Tag X: reply of 2 bytes is shorter than a CIP reply header"},
      {"CC 00 FF 02 0521", "reply", "Read Tag X: reply ends inside its 2 extended status word(s)"},
      {"CC 00 00 00 C4", "reply", "Read Tag reply carries no data type"},
      {"CC 00 00 00 A002 2B", "reply", "Read Tag reply of a structure carries no structure handle"},
      {"CC 00 00 00 CA00 0000", "reply", "Read Tag reply of type REAL carries 2 value bytes, expected 4"},
      {"CC 00 00 00 A002 2B1A", "reply", "Read Tag reply carries no value bytes"},
  };
  for (const auto& f : faults) {
    auto decoded = read_reply(f.reply);
    ASSERT_FALSE(decoded) << f.reply;
    // The kind is the same for a device status and a malformed reply, so only the category tells
    // them apart.
    EXPECT_EQ(decoded.error().kind, FailureKind::protocol) << f.reply;
    EXPECT_EQ(decoded.error().category, f.category) << f.reply;
    EXPECT_EQ(decoded.error().text, f.text) << f.reply;
  }
}

TEST(EipFrame, SendRRDataBodiesYieldTheUnconnectedItem) {
  // Two items follow the count: an empty address item, which has to be passed over, and the B2
  // item, whose length 4 covers the CIP reply.
  const auto body = hex("00000000 0000 0200 0000 0000 B200 0400 CC000000");
  auto item = unconnected_item(body);
  ASSERT_TRUE(item);
  EXPECT_EQ(to_hex(*item), "CC 00 00 00");

  // The cases break the list at successive depths: no item count, half an item header, a length
  // beyond the bytes left, and a complete list that holds only the address item.
  const struct {
    std::string_view body;
    std::string_view text;
  } faults[] = {
      {"00000000 0000", "SendRRData reply is shorter than its item list"},
      {"00000000 0000 0200 0000", "SendRRData reply ends inside an item header"},
      {"00000000 0000 0200 0000 0000 B200 0800 CC000000",
       "SendRRData reply item 0x00B2 claims 8 bytes, 4 remain"},
      {"00000000 0000 0100 0000 0000", "SendRRData reply has no unconnected data item"},
  };
  for (const auto& f : faults) {
    const auto bytes = hex(f.body);
    auto failed = unconnected_item(bytes);
    ASSERT_FALSE(failed) << f.body;
    EXPECT_EQ(failed.error().text, f.text);
  }

  const auto header = hex("6F00 2A00 44332211 64000000 0807060504030201 00000000");
  // The span is built from a pointer and a count and checks nothing itself, so the sample must
  // hold at least kHeaderSize bytes.
  const Header h = decode_header(std::span<const std::uint8_t, kHeaderSize>(header.data(), kHeaderSize));
  EXPECT_EQ(h.command, Command::send_rr_data);
  EXPECT_EQ(h.length, 0x2A);
  EXPECT_EQ(h.session, kSession);
  // A non-zero status is decoded like the other fields and does not make the decoding fail;
  // turning it into text is a separate step.
  EXPECT_EQ(h.status, 0x64U);
  EXPECT_EQ(h.context, kContext);
  EXPECT_EQ(encapsulation_status_text(0x64), "0x0064 (invalid session handle)");
}

}  // namespace
}  // namespace brenvo::driver::eip
