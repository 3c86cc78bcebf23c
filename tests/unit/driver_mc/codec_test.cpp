// MC 3E binary codec: exact request frames, frames of at most 960 points, bit nibbles, device
// address parsing, frame cutting and response decoding, and the KV name conversion table.
#include "daemon/mc_client/codec.hpp"

#include <gtest/gtest.h>

#include "tests/unit/driver_modbus/test_support.hpp"

namespace brenvo::mc_client {
namespace {

using test::hex;
using test::to_hex;

// Turns an encoding error into an exception, so a request that fails to encode ends its test with
// the codec's own text instead of comparing an empty buffer.
std::vector<std::uint8_t> frames_of(const Request& r) {
  std::vector<std::uint8_t> out;
  auto n = encode_frames(r, out);
  if (!n) throw std::runtime_error(n.error());
  return out;
}

// The count is in points, not bytes: 2 words mean 4 bytes of reply data. Tests that need a bit
// read call this and then overwrite the kind.
Request read_words(std::string address, std::uint32_t count) {
  Request r;
  r.kind = RequestKind::ReadU8s;
  r.address = std::move(address);
  r.count = count;
  return r;
}

// Bytes 7 and 8 hold, low byte first, the length of what follows them. For a read that is 12 (0C
// 00): 2 bytes each for timer, command and subcommand, 3 for the head device, 1 for the device
// code and 2 for the point count. Write data adds to it.
TEST(McCodec, ExactFrames) {
  EXPECT_EQ(to_hex(frames_of(read_words("D100", 2))),
            "50 00 00 FF FF 03 00 0C 00 10 00 01 04 00 00 64 00 00 A8 02 00");
  // Two bits share a byte, the first in the high nibble, so true, false, true becomes 10 10 and
  // the length is 12 + 2 = 14 (0E). The point count is still 3.
  Request bits;
  bits.kind = RequestKind::WriteBits;
  bits.address = "M10";
  bits.bits = {true, false, true};
  EXPECT_EQ(to_hex(frames_of(bits)),
            "50 00 00 FF FF 03 00 0E 00 10 00 01 14 01 00 0A 00 00 90 03 00 10 10");
  // A write sets no count: the encoder derives 1 word from the 2 bytes. The data goes out in the
  // order given, so the caller supplies the low byte first.
  Request words;
  words.kind = RequestKind::WriteU8s;
  words.address = "D10";
  words.bytes = {0x34, 0x12};
  EXPECT_EQ(to_hex(frames_of(words)),
            "50 00 00 FF FF 03 00 0E 00 10 00 01 14 00 00 0A 00 00 A8 01 00 34 12");
  // X numbers are hexadecimal, so X1F gives head device 1F, whereas D100 above is decimal and
  // gives 64. Subcommand 01 marks bit access.
  Request read_bits = read_words("X1F", 5);
  read_bits.kind = RequestKind::ReadBits;
  EXPECT_EQ(to_hex(frames_of(read_bits)),
            "50 00 00 FF FF 03 00 0C 00 10 00 01 04 01 00 1F 00 00 9C 05 00");
}

// More than 960 points: frames back to back, each at its own head device with its own data.
TEST(McCodec, LargeRequestsAreCutInto960PointFrames) {
  // 961 words split into 960 + 1, and a read frame takes 21 bytes. Offset 15 is the head device,
  // followed by the device code and count; 960 is 0x3C0, sent as C0 03, and is also where the
  // second frame starts.
  const auto two = frames_of(read_words("D0", 961));
  ASSERT_EQ(two.size(), 42U);
  EXPECT_EQ(to_hex(std::span(two).subspan(15, 6)), "00 00 00 A8 C0 03");
  EXPECT_EQ(to_hex(std::span(two).subspan(21 + 15, 6)), "C0 03 00 A8 01 00");

  Request write;
  write.kind = RequestKind::WriteU8s;
  write.address = "D0";
  // Each word holds its own device number, so data cut at the wrong offset shows up: the second
  // frame must begin with word 960, C0 03.
  for (int i = 0; i < 1000; ++i) {
    write.bytes.push_back(static_cast<std::uint8_t>(i));
    write.bytes.push_back(static_cast<std::uint8_t>(i >> 8));
  }
  const auto frames = frames_of(write);
  ASSERT_EQ(frames.size(), 21U + 1920 + 21 + 80);
  EXPECT_EQ(to_hex(std::span(frames).subspan(7, 2)), "8C 07");  // 12 + 1920
  EXPECT_EQ(to_hex(std::span(frames).subspan(19, 4)), "C0 03 00 00");
  const std::size_t second = 21 + 1920;
  EXPECT_EQ(to_hex(std::span(frames).subspan(second + 7, 2)), "5C 00");  // 12 + 80
  EXPECT_EQ(to_hex(std::span(frames).subspan(second + 15, 8)), "C0 03 00 A8 28 00 C0 03");

  // An odd number of bits leaves the low nibble of the last byte empty; 961 bits take two frames.
  Request bits;
  bits.kind = RequestKind::WriteBits;
  bits.address = "Y0";
  bits.bits.assign(961, true);
  const auto bit_frames = frames_of(bits);
  // The 960 bits of the first frame pack into 480 bytes, and the one left over still takes a whole
  // byte.
  ASSERT_EQ(bit_frames.size(), 21U + 480 + 21 + 1);
  EXPECT_EQ(to_hex(std::span(bit_frames).last(4)), "9D 01 00 10");

  // A zero count is a success with no frames, so there is no reply to wait for.
  Request empty = read_words("D0", 0);
  std::vector<std::uint8_t> none;
  EXPECT_EQ(*encode_frames(empty, none), 0U);
  EXPECT_TRUE(none.empty());
}

TEST(McCodec, DeviceAddresses) {
  // The number base depends on the device: X, B and ZR are hexadecimal (1A0 is 416), D and SM are
  // decimal. Hex digits may be lower case, device names may not. The largest number fills the
  // frame's 3-byte field.
  const std::pair<std::string, DeviceAddress> ok[] = {
      {"X10", {0x9C, 16}}, {"D10", {0xA8, 10}}, {"ZR1A0", {0xB0, 416}}, {"B1F", {0xA0, 31}},
      {"D16777215", {0xA8, 16777215}}, {"Xff", {0x9C, 255}}, {"SM400", {0x91, 400}}, {"CN5", {0xC5, 5}}};
  for (const auto& [text, expected] : ok) EXPECT_EQ(parse_device_address(text).value(), expected) << text;
  const std::pair<std::string, std::string> refused[] = {
      {"d100", "unknown device name"}, {"Q5", "unknown device name"},   {"S100", "unknown device name"},
      {"D", "shorter than two characters"}, {"", "shorter than two characters"},
      {"DX1", "unknown device name"},   {"D16777216", "device number above 0xFFFFFF"},
      {"X1000000", "device number above 0xFFFFFF"}, {"D1F", "bad digit F"}};
  for (const auto& [text, why] : refused) {
    EXPECT_EQ(parse_device_address(text).error(), "invalid device address " + text + ": " + why) << text;
  }
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(encode_frames(read_words("d100", 1), out));
  Request odd;
  odd.kind = RequestKind::WriteU8s;
  odd.address = "D0";
  odd.bytes = {1, 2, 3};
  EXPECT_EQ(encode_frames(odd, out).error(), "word write to D0 of 3 bytes is not whole words");
  // The three frames would start at 16776000, 16776960 and 16777920, and only the last start
  // passes 16777215.
  EXPECT_EQ(encode_frames(read_words("D16776000", 1921), out).error(),
            "device number of frame 3 above 0xFFFFFF");
  // A failed encode appends nothing, even when earlier frames of the same request were valid, so
  // part of a request can't be sent by mistake.
  EXPECT_TRUE(out.empty());
}

TEST(McCodec, FrameCuttingAndResponses) {
  // The length 06 00 covers the 2-byte end code and 4 data bytes. The call removes the 9 header
  // bytes and those 6 from the front, leaving the start of the next frame in the buffer.
  auto buffer = hex("D0 00 00 FF FF 03 00 06 00 00 00 34 12 78 56 D0 00");
  auto frame = decode_frame(buffer);
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ(to_hex(**frame), "00 00 34 12 78 56");
  EXPECT_EQ(to_hex(buffer), "D0 00");
  EXPECT_FALSE(decode_frame(buffer).value().has_value());  // fewer than 9 bytes
  // The header announces 4 bytes but only 2 have arrived: that is neither a frame nor an error,
  // just a need for more input.
  auto partial = hex("D0 00 00 FF FF 03 00 04 00 00 00");
  EXPECT_FALSE(decode_frame(partial).value().has_value());
  auto wrong = hex("50 00 00 FF FF 03 00 0C 00 10");
  EXPECT_EQ(decode_frame(wrong).error().to_string(),
            "Invalid MC response prefix: [80, 0, 0, 255, 255, 3, 0, 12, 0]");

  const Request words = read_words("D100", 2);
  const std::vector<std::vector<std::uint8_t>> whole = {hex("00 00 34 12 78 56")};
  EXPECT_EQ(to_hex(decode_response(words, whole).value().bytes), "34 12 78 56");
  // Bits arrive in pairs, so 3 requested bits decode to 4 values; a caller wanting exactly 3 has
  // to drop the padding.
  Request bits = read_words("M10", 3);
  bits.kind = RequestKind::ReadBits;
  const std::vector<std::vector<std::uint8_t>> bit_reply = {hex("00 00 10 10")};
  EXPECT_EQ(decode_response(bits, bit_reply).value().bits, (std::vector<bool>{true, false, true, false}));
  // The end code is low byte first, so 59 C0 reads as 0xC059. It is reported ahead of any mismatch
  // in the data that follows.
  const std::vector<std::vector<std::uint8_t>> end_code = {hex("59 C0 00 FF FF 03 00 01 04 00 00")};
  const auto failed = decode_response(words, end_code);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "end code 0xC059");
  EXPECT_EQ(failed.error().kind, McError::Kind::Device);
  for (const auto& short_payload : {hex(""), hex("00")}) {
    const std::vector<std::vector<std::uint8_t>> p = {short_payload};
    EXPECT_EQ(decode_response(words, p).error().kind, McError::Kind::Device);
  }
}

// A read reply whose data is not exactly the points its frame asked for is an error of the read,
// never a shorter or longer value: with no data, a word too many or too few, and in a read of two
// frames a short first frame (which would shift every later value onto the wrong address).
TEST(McCodec, ReadRepliesCarryExactlyTheRequestedPoints) {
  // Builds a payload of n words behind a successful end code; those first two bytes are not
  // counted as data.
  const auto words_of = [](std::size_t n, std::uint8_t fill) {
    std::vector<std::uint8_t> p = {0x00, 0x00};
    p.insert(p.end(), n * 2, fill);
    return p;
  };
  Request bits = read_words("M10", 3);
  bits.kind = RequestKind::ReadBits;
  struct Case {
    std::string name;
    Request request;
    std::vector<std::vector<std::uint8_t>> payloads;
    std::string error;  // empty: decoded
  };
  // Sizes are checked frame by frame: 959 + 41 words add up to the 1000 requested, so a check of
  // the total alone would accept them. Three bits need 2 bytes, rounded up.
  const Case cases[] = {
      {"no data", read_words("D100", 2), {hex("00 00")},
       "reply frame 1 of 1 carries 0 data byte(s) for 2 word(s), expected 4"},
      {"a word too many", read_words("D100", 2), {hex("00 00 34 12 78 56 9A BC")},
       "reply frame 1 of 1 carries 6 data byte(s) for 2 word(s), expected 4"},
      {"a word too few", read_words("D100", 2), {hex("00 00 34 12")},
       "reply frame 1 of 1 carries 2 data byte(s) for 2 word(s), expected 4"},
      {"short first of two frames", read_words("D100", 1000), {words_of(959, 0x11), words_of(41, 0x22)},
       "reply frame 1 of 2 carries 1918 data byte(s) for 960 word(s), expected 1920"},
      {"short last of two frames", read_words("D100", 1000), {words_of(960, 0x11), words_of(39, 0x22)},
       "reply frame 2 of 2 carries 78 data byte(s) for 40 word(s), expected 80"},
      {"two frames in full", read_words("D100", 1000), {words_of(960, 0x11), words_of(40, 0x22)}, ""},
      {"bits without data", bits, {hex("00 00")}, "reply frame 1 of 1 carries 0 data byte(s) for 3 bit(s), expected 2"},
      {"a bit byte too many", bits, {hex("00 00 10 10 10")},
       "reply frame 1 of 1 carries 3 data byte(s) for 3 bit(s), expected 2"},
      {"fewer frames than sent", read_words("D100", 1000), {words_of(960, 0x11)}, "1 reply frame(s) for 2 request frame(s)"},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_response(c.request, c.payloads);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().to_string();
      ASSERT_EQ(decoded->bytes.size(), 2000U) << c.name;
      // Byte 1919 is the last of the first frame's 960 words and byte 1920 the first of the
      // second, which shows the frames joined in order.
      EXPECT_EQ(decoded->bytes[1919], 0x11) << c.name;
      EXPECT_EQ(decoded->bytes[1920], 0x22) << c.name;
      continue;
    }
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().to_string(), c.error) << c.name;
    EXPECT_EQ(decoded.error().kind, McError::Kind::Device) << c.name;
  }
}

TEST(McCodec, KvConversion) {
  // In R and MR numbers the last two digits are a bit from 00 to 15 and the rest a channel of 16
  // bits: R1015 is 10 * 16 + 15 = 175, or XAF, and MR1510 is 15 * 16 + 10 = M250. ZF turns from
  // decimal to hexadecimal. For X, the digits before the last are decimal and the last is
  // hexadecimal, so X105 becomes XA5.
  const std::pair<std::string, std::string> converted[] = {
      {"DM0", "D0"},     {"D100", "D100"},   {"F10", "R10"},     {"R0", "X0"},     {"R1015", "XAF"},
      {"R1005", "XA5"},  {"R15", "XF"},      {"R100", "X10"},    {"MR1510", "M250"}, {"MR1005", "M165"},
      {"LR3", "L3"},     {"ZF4096", "ZR1000"}, {"ZF100", "ZR64"}, {"FM5", "R5"},     {"B1A", "B1A"},
      {"Xa", "XA"},      {"X1000F", "X3E8F"}, {"X25", "X25"},    {"X105", "XA5"},  {"XZ5", "X5"},
      {"DM-1", "DM-1"}};
  for (const auto& [kv, mc] : converted) EXPECT_EQ(convert_kv_address(kv).value(), mc) << kv;
  // R1016 fails because its bit part, 16, is above 15. The text for X10G names AG because the
  // leading 10 is already converted to A when the number is parsed.
  const std::pair<std::string, std::string> refused[] = {
      {"R1016", "Keyence PLC address invalid"},
      {"R99999", "Keyence PLC address invalid"},
      {"X", "Keyence PLC parse error"},
      {"T100", "Keyence PLC map not found"},
      {"EM10", "Keyence PLC map not found"},
      {"EX1", "Keyence PLC parse error"},
      {"D1#", "Keyence PLC parse error"},
      {"X+", "Keyence PLC parse error"},
      {"XG", "Invalid number format: G. Error: invalid digit found in string"},
      {"X10G", "Invalid number format: AG. Error: invalid digit found in string"},
      {"R12A", "Parse number error"},
      {"R1.5", "Parse number error"},
      {"ZF99999999999", "Parse number error"},
  };
  for (const auto& [kv, text] : refused) {
    const auto r = convert_kv_address(kv);
    ASSERT_FALSE(r) << kv;
    EXPECT_EQ(r.error().to_string(), text) << kv;
  }
  EXPECT_EQ(convert_kv_address("X").error().kind, KvErrorKind::PaseError);
  // A wrapped conversion error supplies the text after the prefix; the I/O kind set beside it does
  // not appear.
  const McError wrapped{McError::Kind::KV, IoKind::invalid_data, {}, convert_kv_address("T1").error()};
  EXPECT_EQ(wrapped.to_string(), "Keyence-specific error: Keyence PLC map not found");
}

}  // namespace
}  // namespace brenvo::mc_client
