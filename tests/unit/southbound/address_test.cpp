// The point-address grammar: accepted forms with their records, and the exact refusal texts.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon/southbound/address.hpp"

namespace brenvo::southbound {
namespace {

// Builds the record a case expects. The tag is left empty here, so comparing against the result
// also checks that the parser sets no tag of its own. Note that the area comes first in the
// parameters, while the debug text of a record starts with db.
PointAddress addr(std::optional<char32_t> area, std::uint32_t db, std::uint32_t start, bool bit,
                  std::uint8_t bit_index) {
  // Designated initializers have to follow the order in which the record declares its fields, so
  // db stands before area although the parameters run the other way.
  return PointAddress{.db = db, .area = area, .start = start, .bit = bit, .bit_index = bit_index,
                      .tag = std::nullopt};
}

// One address text and the complete record it has to give; a field that differs anywhere fails the
// case.
struct Accepted {
  std::string text;
  PointAddress expected;
};

TEST(PointAddressParser, AcceptsEveryForm) {
  const Accepted cases[] = {
      {" 40001 ", addr(U'4', 0, 1, false, 0)},
      {"400001", addr(U'4', 0, 1, false, 0)},
      {"465536", addr(U'4', 0, 65536, false, 0)},
      {"30010", addr(U'3', 0, 10, false, 0)},
      {"db1.dbx0.7", addr(std::nullopt, 1, 0, true, 7)},
      {"DB1.DBX+2.+3", addr(std::nullopt, 1, 2, true, 3)},
      {"DB1.DBX3000000.0", addr(std::nullopt, 1, 3000000, true, 0)},
      {"DB0.DBW0", addr(U'W', 0, 0, false, 0)},
      {"DB7.DBB3", addr(U'B', 7, 3, false, 0)},
      {"DB7.DBD4", addr(U'D', 7, 4, false, 0)},
      {"DB1.0", addr(U'B', 1, 0, false, 0)},
      {"V10", addr(U'V', 1, 10, false, 0)},
      {"V+10", addr(U'V', 1, 10, false, 0)},
      {"V10.3", addr(U'V', 1, 10, true, 3)},
      {"SM0", addr(U'S', 0, 0, false, 0)},
      {"sm1.7", addr(U'S', 0, 1, true, 7)},
      {"M10.3", addr(U'M', 0, 10, true, 3)},
      {"M10", addr(U'M', 0, 10, true, 0)},
      {"M10.0", addr(U'M', 0, 10, true, 0)},
      {"I0.1", addr(U'I', 0, 0, true, 1)},
      {"Q3.7", addr(U'Q', 0, 3, true, 7)},
      {"IB2", addr(U'I', 0, 2, false, 0)},
      {"IW64", addr(U'I', 0, 64, false, 1)},
      {"QD8", addr(U'Q', 0, 8, false, 2)},
      {"C5", addr(U'C', 0, 5, false, 0)},
      {"T2097151", addr(U'T', 0, 2097151, false, 0)},
      {"PIW256", addr(U'P', 0, 256, false, 0)},
      {"AQW256", addr(U'P', 0, 256, false, 0)},
      {"D100", addr(U'D', 0, 100, false, 0)},
      {"x7", addr(U'X', 0, 7, true, 0)},
      {"Y40", addr(U'Y', 0, 40, true, 0)},
  };
  for (const auto& c : cases) {
    const auto got = PointAddressParser::parse(c.text);
    // A fatal check, because the next line dereferences the result. The streamed text is evaluated
    // only on failure, which is the one case where an error exists to be read.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.expected) << c.text << " gave " << driver::debug_text(*got);
  }
}

// The inner text is only the part after the outer prefix and the address. Each test adds its own
// prefix, so the point and the coil parser can share this type.
struct Refused {
  std::string text;
  std::string inner;
};

TEST(PointAddressParser, RefusesWithExactTexts) {
  // Some texts end in a blank or hold two in a row because the quoted piece is empty: "4" has no
  // digits left after its area. The size of a number picks the message: 465537 leaves 65537, which
  // is read and found out of range, while 44294967296 leaves 4294967296, one more than 32 bits
  // hold, and is called invalid. A plus sign is refused after DBB though DBX and V accept it. The
  // literal with \xC3\xA4 is split because a hex escape would otherwise swallow the digit 2 that
  // follows.
  const Refused cases[] = {
      {"   ", "empty address"},
      {"465537", "modbus register number 65537 out of range (1..=65536)"},
      {"40000", "modbus register number must be 1-based (e.g. 40001, not 40000)"},
      {"4", "invalid modbus register number "},
      {"44294967296", "invalid modbus register number 4294967296"},
      {"40001.5", "invalid modbus address 40001.5 (digits only expected)"},
      {"00001",
       "coil/discrete input area 0xxxx (FC01/FC02) out of task 9 scope (registers 4xxxx/3xxxx only)"},
      {"50001", "unsupported modbus area 5xxxx (expected 4xxxx holding or 3xxxx input)"},
      {"db1.dbx0.9", "bit index must be 0-7, got 9"},
      {"DB1.DBX0.x", "bit index must be 0-7, got X"},  // pieces after case folding
      {"DB1.DBX0", "DBX requires bit suffix .<bit> 0-7 (expected e.g. DB1.DBX0.0)"},
      {"DB1.DBX-1.0", "invalid byte offset -1"},
      {"DB1.DBW2.0", "DBW byte/word/dword address must not have bit suffix (got 2.0)"},
      {"DB1.DBB+2", "invalid byte offset +2"},
      {"DB1.DBW", "missing byte offset after DBW"},
      {"DB1.DBW4294967296", "byte offset out of range: 4294967296"},
      {"DB1.DBW2097152", "byte offset 2097152 out of range (max 2097151)"},
      {"DB1.DBQ2", "unknown S7 access type Q (expected DBX/DBB/DBW/DBD)"},
      {"DB1.DB\xC3\xA4" "2", "unknown S7 access type \xC3\xA4 (expected DBX/DBB/DBW/DBD)"},
      {"DB1", "expected .DB access spec or .<byte> (e.g. DB1.DBX0.0 or DB1.0)"},
      {"DB1X", "expected .DB access spec or .<byte> (e.g. DB1.DBX0.0 or DB1.0)"},
      {"DB1.", "missing byte offset after DB<n>. (expected e.g. DB1.0)"},
      {"DB1.DB", "missing access type after .DB (expected e.g. DB1.DBX0.0)"},
      {"DB1.2.3", "DB byte access must be DBn.<byte> (e.g. DB1.0), no bit suffix"},
      {"DB.DBX0.0", "missing DB number (expected e.g. DB1.DBX0.0)"},
      {"DB4294967296.DBX0.0", "DB number out of range"},
      {"V10.", "bit index must be 0-7, got "},
      {"V.1", "invalid byte offset "},
      {"V", "missing byte offset for V address (e.g. V0 or V0.1)"},
      {"SM", "missing byte offset for SM address (e.g. SM0 or SM0.0)"},
      {"V2097152", "byte offset 2097152 out of range (max 2097151)"},
      {"MB10", "M marker requires <byte>.<bit> (e.g. M0.0); MB/MW/MD not yet supported"},
      {"M2097152.0", "byte offset 2097152 out of range (max 2097151)"},
      {"M.1", "missing byte offset for M address"},
      {"M1.", "missing bit index for M address"},
      {"I0.8", "bit index must be 0-7, got 8"},
      {"I0.08", "bit index must be 0-7, got 8"},
      {"I", "I access requires <byte>.<bit> (e.g. I0.1) or IB/W/D<byte>"},
      {"Q5", "Q access requires <byte>.<bit> (e.g. Q0.1) or QB/W/D<byte>"},
      {"IB", "invalid byte offset  for IB"},
      {"QW2097152", "byte offset 2097152 out of range (max 2097151)"},
      {"I.1", "missing byte offset for I address"},
      {"Q1.", "missing bit index for Q address"},
      {"C2097152", "C number 2097152 out of range (max 2097151)"},
      {"T", "invalid T number "},
      {"PIW4294967296", "P number out of range: 4294967296"},
      {"X1F", "invalid device number 1F"},
      {"D", "missing device number for area D"},
      {"D4294967296", "device number out of range: 4294967296"},
      {"Z100", "unsupported address area 'Z' (expected MC D/M/X/Y)"},
      {"S5", "unsupported address area 'S' (expected MC D/M/X/Y)"},
  };
  for (const auto& c : cases) {
    const auto got = PointAddressParser::parse(c.text);
    // Here the result is dereferenced only when the parser wrongly accepted the text, so the
    // message can show the record it gave.
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << driver::debug_text(*got);
    EXPECT_EQ(got.error().kind(), ErrorKind::ProtocolError) << c.text;
    EXPECT_EQ(got.error().message(), "invalid point address " + c.text + ": " + c.inner);
  }
}

// Surrounding blanks are ignored for parsing but stay in the quoted address, hence the double
// blank before db1 and the blank before the colon.
TEST(PointAddressParser, OuterMessageShowsTheTextAsPassed) {
  const auto got = PointAddressParser::parse(" db1.dbx0.9 ");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(),
            "ProtocolError: invalid point address  db1.dbx0.9 : bit index must be 0-7, got 9");
}

// The same text 00001 that the point parser refuses as a coil area is accepted here. The first
// digit is stored as the area, and the record is a bit access with index 0 and a 1-based start.
TEST(PointAddressParser, CoilParserTakesAnyLeadingDigit) {
  const auto coil = PointAddressParser::parse_coil("00001");
  ASSERT_TRUE(coil.has_value());
  EXPECT_EQ(*coil, addr(U'0', 0, 1, true, 0));
  const auto input = PointAddressParser::parse_coil(" 30001 ");
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(*input, addr(U'3', 0, 1, true, 0));

  // The first digit is cut off before the number is checked: "0" leaves nothing, "00000" leaves
  // zero, and "065537" leaves 65537, one above the limit. The text with a suffix is quoted whole.
  const Refused cases[] = {
      {"", "empty address"},
      {"0", "invalid modbus coil number "},
      {"00000", "modbus coil number must be 1-based (e.g. 00001, not 00000)"},
      {"065537", "modbus coil number 65537 out of range (1..=65536)"},
      {"30001.5", "invalid modbus coil address 30001.5 (digits only expected)"},
  };
  for (const auto& c : cases) {
    const auto got = PointAddressParser::parse_coil(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().kind(), ErrorKind::ProtocolError);
    EXPECT_EQ(got.error().message(), "invalid coil address " + c.text + ": " + c.inner);
  }
}

// These texts are compared character by character, so renaming or reordering a field in the output
// breaks them.
TEST(DriverRecords, DebugTextsNameFieldsInOrder) {
  PointAddress a = addr(U'4', 0, 1, false, 0);
  // The quotes inside the tag must come out escaped with a backslash, while the slash stays as it
  // is.
  a.tag = "plant/\"x\"";
  EXPECT_EQ(driver::debug_text(a),
            "PointAddress { db: 0, area: Some('4'), start: 1, bit: false, bit_index: 0, tag: "
            "Some(\"plant/\\\"x\\\"\") }");
  EXPECT_EQ(driver::debug_text(ReadPoint{addr(std::nullopt, 1, 2, true, 3), 1}),
            "ReadPoint { address: PointAddress { db: 1, area: None, start: 2, bit: true, "
            "bit_index: 3, tag: None }, count: 1 }");
  // The value bytes are printed in decimal, so 0xFF shows as 255.
  EXPECT_EQ(driver::debug_text(WritePoint{addr(U'0', 0, 5, true, 0), {0xFF, 0x00}}),
            "WritePoint { address: PointAddress { db: 0, area: Some('0'), start: 5, bit: true, "
            "bit_index: 0, tag: None }, value: [255, 0] }");
}

}  // namespace
}  // namespace brenvo::southbound
