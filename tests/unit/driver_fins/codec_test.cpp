// FINS address grammar with its texts, the carrier conversions, command bytes, reply matching and
// end codes.
#include <gtest/gtest.h>

#include "daemon/driver/fins/address.hpp"
#include "daemon/driver/fins/frame.hpp"
#include "tests/unit/driver_modbus/test_support.hpp"

namespace brenvo::driver::fins {
namespace {

using test::hex;
using test::to_hex;

// An accepted address is an area prefix in either case, a word number and an optional dotted bit,
// with blanks and tabs around it dropped. Without a dot the expected bit is nullopt, which marks a
// whole word and is not the same as bit 0.
TEST(FinsGrammar, AcceptedForms) {
  struct Case {
    std::string_view text;
    Address expected;
  };
  // The limits are covered by cio0.15, the highest bit, and AR65535, the highest word. A plus sign
  // passes in WR+5.1, yet the refusal cases below reject WR+5: a word number with a bit after it
  // is parsed more loosely than one standing alone.
  const Case cases[] = {
      {"DM100", {Area::dm, 100, std::nullopt}},
      {"dm100", {Area::dm, 100, std::nullopt}},
      {"  DM100\t", {Area::dm, 100, std::nullopt}},
      {"cio0.15", {Area::cio, 0, 15}},
      {"HR10.3", {Area::hr, 10, 3}},
      {"WR+5.1", {Area::wr, 5, 1}},
      {"AR65535", {Area::ar, 65535, std::nullopt}},
      {"WR0", {Area::wr, 0, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_address(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().to_string();
    EXPECT_EQ(*parsed, c.expected) << c.text;
    EXPECT_TRUE(is_valid_address(c.text));
  }
}

TEST(FinsGrammar, RefusalsCarryTheInputAndTheReason) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  // The same overflow has two texts. WR65536 has no dot and is reported as out of u16 range, while
  // the word part of HR70000.1 is reported as invalid.
  const Case cases[] = {
      {"", "empty address"},
      {"   ", "empty address"},
      {"XX1", "unknown fins memory area in XX1 (expected DM/CIO/WR/HR/AR)"},
      {" d ", "unknown fins memory area in D (expected DM/CIO/WR/HR/AR)"},
      {"CI0", "unknown fins memory area in CI0 (expected DM/CIO/WR/HR/AR)"},
      {"DM", "missing word address"},
      {"DM100.0", "DM area does not support bit access (only CIO/WR/HR/AR); DM is word-only"},
      {"CIO1.16", "fins bit index 16 must be 0-15"},
      {"CIO1.", "invalid bit index "},
      {"CIO1.x", "invalid bit index X"},
      {"CIO.1", "invalid word address "},
      {"WR+5", "invalid word address +5"},
      {"HR1a", "invalid word address 1A"},
      {"WR65536", "word address out of u16 range: 65536"},
      {"AR99999999999999999999", "word address out of u16 range: 99999999999999999999"},
      {"HR70000.1", "invalid word address 70000"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_address(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::ProtocolError);
    // The prefix quotes the input untouched, but the reason uses the trimmed, upper-cased text: "
    // d " keeps its blanks in the first part and appears as D in the second.
    EXPECT_EQ(parsed.error().message(), fmt::format("invalid fins point address {}: {}", c.text, c.reason));
    EXPECT_FALSE(is_valid_address(c.text));
  }
}

TEST(FinsCarrier, RoundTripsAndRefusesForeignCarriers) {
  auto carrier = read_address("HR10.3");
  ASSERT_TRUE(carrier);
  // Area 'F' marks the carrier as belonging to this driver; db then holds the memory area's
  // discriminant (2 for HR) and start the word.
  EXPECT_EQ(carrier->area, U'F');
  EXPECT_EQ(carrier->db, 2u);
  EXPECT_EQ(carrier->start, 10u);
  EXPECT_TRUE(carrier->bit);
  EXPECT_EQ(carrier->bit_index, 3);
  EXPECT_FALSE(carrier->tag);
  EXPECT_EQ(from_point_address(*carrier), (Address{Area::hr, 10, 3}));
  // A word address must come back with no bit, so the carrier's bit flag decides and not
  // bit_index.
  EXPECT_EQ(from_point_address(*read_address("DM7")), (Address{Area::dm, 7, std::nullopt}));

  PointAddress other;
  other.area = U'4';
  EXPECT_EQ(from_point_address(other).error().message(),
            "fins driver received a non-fins point address carrier PointAddress { db: 0, area: "
            "Some('4'), start: 0, bit: false, bit_index: 0, tag: None } (expected area 'F')");
  PointAddress f;
  f.area = U'F';
  f.db = 5;
  EXPECT_TRUE(from_point_address(f).error().message().starts_with(
      "fins driver: unknown memory area discriminant 5 in PointAddress {"));
  // db returns to a known discriminant so that the refusal now concerns start. 65536 fits the
  // carrier's field, so the conversion has to check the range instead of wrapping to word 0.
  f.db = 0;
  f.start = 65536;
  EXPECT_TRUE(from_point_address(f).error().message().starts_with("fins address 65536 out of u16 range for "));
  f.start = 1;
  f.bit = true;
  f.bit_index = 16;
  EXPECT_TRUE(from_point_address(f).error().message().starts_with("fins bit index 16 must be 0-15 for "));
}

TEST(FinsFrame, CommandBytes) {
  const Node dest{0, 10, 0};
  const Node source{0, 1, 0};
  // The buffer is shared by all cases, so encode_command must replace its contents; appending
  // would make the second comparison fail.
  std::vector<std::uint8_t> out;
  const std::uint8_t word_data[] = {0x12, 0x34};
  const std::uint8_t bit_data[] = {0x01};
  struct Case {
    Command command;
    std::uint8_t sid;
    std::string_view bytes;
  };
  // Numbers go out high byte first: word 100 becomes 00 64, followed by the bit, the count 00 01
  // and then the data. A count of 1 carries two data bytes for a word but one for a bit. Sid 255
  // checks the top of its one-byte field.
  const Case cases[] = {
      // HR10 word read, CIO0.3 bit read, DM100 word write, WR5.1 bit write.
      {{.src = src_read, .area_code = 0xB2, .word = 10, .bit = 0, .count = 1}, 0,
       "80 00 07 00 0A 00 00 01 00 00 01 01 B2 00 0A 00 00 01"},
      {{.src = src_read, .area_code = 0x30, .word = 0, .bit = 3, .count = 1}, 255,
       "80 00 07 00 0A 00 00 01 00 FF 01 01 30 00 00 03 00 01"},
      {{.src = src_write, .area_code = 0x82, .word = 100, .bit = 0, .count = 1, .data = word_data}, 7,
       "80 00 07 00 0A 00 00 01 00 07 01 02 82 00 64 00 00 01 12 34"},
      {{.src = src_write, .area_code = 0x31, .word = 5, .bit = 1, .count = 1, .data = bit_data}, 8,
       "80 00 07 00 0A 00 00 01 00 08 01 02 31 00 05 01 00 01 01"},
  };
  for (const Case& c : cases) {
    encode_command(dest, source, c.sid, c.command, out);
    EXPECT_EQ(to_hex(out), c.bytes);
  }
}

TEST(FinsFrame, RepliesMatchBySidAndCommandOnly) {
  const auto ok = hex("C0 00 02 00 01 00 00 0A 00 05 01 01 00 00 12 34");
  // The tenth byte, 05, is the SID, followed by command 01 01 and end code 00 00; only what comes
  // after that is data.
  Reply r = match_reply(ok, 5, 0x01, 0x01);
  ASSERT_EQ(r.status, Reply::Status::ok);
  EXPECT_EQ(r.end_code, 0);
  EXPECT_EQ(to_hex(r.data), "12 34");
  EXPECT_EQ(match_reply(ok, 4, 0x01, 0x01).status, Reply::Status::foreign);  // an older command's
  EXPECT_EQ(match_reply(ok, 5, 0x01, 0x02).status, Reply::Status::foreign);  // another command's
  EXPECT_EQ(match_reply(hex("80 00 02 00 01 00 00 0A 00 05 01 01 00 00"), 5, 1, 1).status,
            Reply::Status::foreign);  // a command, not a reply
  // Five bytes end before the SID, so the frame can't be tied to this command and counts as
  // foreign.
  EXPECT_EQ(match_reply(hex("C0 00 02 00 01"), 5, 1, 1).status, Reply::Status::foreign);
  // Here SID and command match but the end code has just one of its two bytes, so the reply is
  // ours and reported as truncated.
  EXPECT_EQ(match_reply(hex("C0 00 02 00 01 00 00 0A 00 05 01 01 00"), 5, 1, 1).status,
            Reply::Status::truncated);
}

TEST(FinsFrame, EndCodesAreJudgedWithoutTheirFlags) {
  EXPECT_TRUE(is_normal_completion(0x0000));
  EXPECT_TRUE(is_normal_completion(0x0040));  // non-fatal CPU error flag
  EXPECT_TRUE(is_normal_completion(0x8080));  // relay error and fatal CPU error flags
  EXPECT_FALSE(is_normal_completion(0x1103));
  EXPECT_EQ(end_code_text(0x1103), "0x1103 address range error");
  // The flags are the top bit of the high byte and the top two bits of the low byte: 0x84 becomes
  // 0x04 and 0xC1 becomes 0x01, giving 0x0401.
  EXPECT_EQ(end_code_text(0x84C1), "0x0401 undefined command");
  EXPECT_EQ(end_code_text(0x2108), "0x2108 write not possible");
  // A code without a known text still yields its number, so the message stays usable.
  EXPECT_EQ(end_code_text(0x7F01), "0x7f01 unknown end code");
}

}  // namespace
}  // namespace brenvo::driver::fins
