// S7 byte level: exact handshake and request frames, request splitting, answer unpacking and the
// mapping of point addresses to variable specifications with its refusals.
#include "daemon/driver/s7/frame.hpp"

#include <gtest/gtest.h>

#include "daemon/southbound/address.hpp"
#include "tests/unit/driver_modbus/test_support.hpp"

namespace brenvo::driver::s7 {
namespace {

using test::hex;
using test::to_hex;

// Throws when the parser refuses the text, so the tests below only ever see parsed addresses.
PointAddress address_of(std::string_view text) {
  auto a = southbound::PointAddressParser::parse(text);
  if (!a) throw std::runtime_error(a.error().to_string());
  return *a;
}

// Runs a text through the parser and check_address(), and throws if either refuses. Tests of
// refusals therefore call check_address() themselves.
S7Item item_of(std::string_view text) {
  auto it = check_address(address_of(text));
  if (!it) throw std::runtime_error(it.error().to_string());
  return *it;
}

TEST(S7Frames, ConnectionRequestCarriesRackAndSlot) {
  // The total 0x16 = 22 counts the 4 TPKT bytes, the length byte and the 0x11 = 17 bytes after it.
  // Rack and slot sit in the last byte of the C2 parameter as rack * 32 + slot.
  EXPECT_EQ(to_hex(*tpkt_frame(connection_request(0 * 32 + 1))),
            "03 00 00 16 11 E0 00 00 00 01 00 C1 02 01 00 C2 02 01 01 C0 01 0A");
  // Index 14 is that same byte, counted without the 4 TPKT bytes (18 - 4).
  EXPECT_EQ(connection_request(0 * 32 + 2)[14], 0x02);
  // Rack 1, slot 3 gives 32 + 3 = 35 = 0x23, which shows that the rack lands in the upper bits.
  EXPECT_EQ(connection_request(1 * 32 + 3)[14], 0x23);
}

TEST(S7Frames, SetupRequestIsTheFixed25Bytes) {
  // 25 bytes are 4 of TPKT, 3 of COTP, 10 of S7 header and 8 of parameter. The final 01 E0
  // proposes a PDU of 480 bytes, the same limit the driver applies to the size it is granted.
  EXPECT_EQ(to_hex(*tpkt_frame(data_tpdu(setup_request()))),
            "03 00 00 19 02 F0 80 32 01 00 00 00 00 00 08 00 00 F0 00 00 01 00 01 01 E0");
}

// The parameter length counts the item specifications and a read carries no data.
TEST(S7Frames, ReadRequestHeaderLengths) {
  // The parameter is 2 + 2 * 12 = 26 = 0x1A bytes long. Start addresses are counted in bits: byte
  // 4 gives 32 = 0x20, and byte 2 bit 5 gives 2 * 8 + 5 = 21 = 0x15.
  const S7Item items[] = {item_of("DB10.DBW4"), item_of("DB1.DBX2.5")};
  EXPECT_EQ(to_hex(read_request(7, items)),
            "32 01 00 00 00 07 00 1A 00 00 04 02 "
            "12 0A 10 04 00 01 00 0A 84 00 00 20 "
            "12 0A 10 01 00 01 00 01 84 00 00 15");
}

// Value items: transport 03 with a length of one bit for bits, 04 with the length in bits
// otherwise; a fill byte only between items; the data length is the value block's.
TEST(S7Frames, WriteRequestValueBlock) {
  {
    // A lone bit: the data length is 4 + 1 = 5, with no fill byte after the single odd value
    // because no item follows.
    const S7Item items[] = {item_of("DB1.DBX0.0")};
    const Bytes values[] = {{0x01}};
    EXPECT_EQ(to_hex(write_request(1, items, values)),
              "32 01 00 00 00 01 00 0E 00 05 05 01 12 0A 10 01 00 01 00 01 84 00 00 00 00 03 00 01 01");
  }
  const S7Item items[] = {item_of("DB2.DBB1"), item_of("DB2.DBW2"), item_of("M0.1")};
  const Bytes values[] = {{0xAB}, {0xBE, 0xEF}, {0x01}};
  // The reference 0x0102 has two different bytes, so a swapped byte order would show.
  const Bytes pdu = write_request(0x0102, items, values);
  // The parameter is 2 + 3 * 12 = 38 = 0x26 bytes. The data is 5 + 1 fill for the byte, 6 for the
  // word and 5 for the bit: 17 = 0x11.
  EXPECT_EQ(to_hex(std::span(pdu).first(12)), "32 01 00 00 01 02 00 26 00 11 05 03");
  // Skips 12 bytes of header, function code and item count, then three specifications of 12 bytes,
  // to reach the value items.
  EXPECT_EQ(to_hex(std::span(pdu).subspan(12 + 36)),
            "00 04 00 08 AB 00 00 04 00 10 BE EF 00 03 00 01 01");
}

TEST(S7Frames, AddressMapping) {
  struct Case {
    std::string_view text;
    Area area;
    TransportSize transport;
    std::uint16_t db;
    std::uint32_t bit_address;
  };
  // The last column is byte * 8 + bit, such as 2 * 8 + 5 = 21 for DBX2.5. "DB1.7" has no width
  // letter and maps to a byte. Areas outside data blocks carry db 0.
  const Case cases[] = {
      {"DB1.DBX0.0", Area::data_block, TransportSize::bit, 1, 0},
      {"DB1.DBX2.5", Area::data_block, TransportSize::bit, 1, 21},
      {"DB10.DBW4", Area::data_block, TransportSize::word, 10, 32},
      {"DB3.DBD8", Area::data_block, TransportSize::dword, 3, 64},
      {"DB1.7", Area::data_block, TransportSize::byte, 1, 56},
      {"IW64", Area::process_input, TransportSize::word, 0, 512},
      {"ID4", Area::process_input, TransportSize::dword, 0, 32},
      {"I1.2", Area::process_input, TransportSize::bit, 0, 10},
      {"Q0.1", Area::process_output, TransportSize::bit, 0, 1},
      {"QB3", Area::process_output, TransportSize::byte, 0, 24},
      {"M5.3", Area::marker, TransportSize::bit, 0, 43},
  };
  for (const Case& c : cases) {
    const S7Item it = item_of(c.text);
    EXPECT_EQ(it.area, c.area) << c.text;
    EXPECT_EQ(it.transport, c.transport) << c.text;
    EXPECT_EQ(it.db, c.db) << c.text;
    // S7Item keeps the byte offset and the bit apart; the sum is the bit address that goes into
    // the request frame.
    EXPECT_EQ(it.start * 8 + it.bit, c.bit_address) << c.text;
  }
}

TEST(S7Frames, AddressRefusals) {
  // Some addresses are built or altered field by field, so that check_address() is tested on
  // combinations whatever the parser would produce.
  PointAddress m_byte;
  m_byte.area = U'M';
  m_byte.start = 4;
  PointAddress big_db = address_of("DB70000.DBW0");
  PointAddress dbb_bit = address_of("DB1.DBB2");
  dbb_bit.bit = true;
  PointAddress nine = address_of("M1.1");
  nine.bit_index = 9;
  // The byte limit comes from the 24-bit bit address of a request: 2097151 * 8 + 7 = 16777215, the
  // largest value three bytes hold. DB 70000 fails because the number has 16 bits, with 65535 as
  // the maximum.
  const std::pair<PointAddress, std::string> cases[] = {
      {address_of("V100"),
       "ProtocolError: s7 driver does not support address area 'V' (expected DB…/B/W/D, I/Q bit or M… "
       "bit), got PointAddress { db: 1, area: Some('V'), start: 100, bit: false, bit_index: 0, tag: None }"},
      {address_of("D100"), "ProtocolError: s7 driver does not support address area 'D' (expected DB…/B/W/D, "
                      "I/Q bit or M… bit), got PointAddress { db: 0, area: Some('D'), start: 100, bit: "
                      "false, bit_index: 0, tag: None }"},
      {m_byte, "ProtocolError: s7 M area address must be bit access, got PointAddress { db: 0, area: "
               "Some('M'), start: 4, bit: false, bit_index: 0, tag: None }"},
      {big_db, "ProtocolError: s7 db number 70000 out of u16 range"},
      {dbb_bit, "ProtocolError: s7 DataBlock Byte address must be non-bit access, got PointAddress { db: "
                "1, area: Some('B'), start: 2, bit: true, bit_index: 0, tag: None }"},
      {nine, "ProtocolError: s7 bit index must be 0-7, got 9 for PointAddress { db: 0, area: Some('M'), "
             "start: 1, bit: true, bit_index: 9, tag: None }"},
      {address_of("DB1.DBX3000000.0"),
       "ProtocolError: s7 byte offset 3000000 out of range (max 2097151) for PointAddress { db: 1, area: "
       "None, start: 3000000, bit: true, bit_index: 0, tag: None }"},
  };
  for (const auto& [address, message] : cases) {
    const auto checked = check_address(address);
    ASSERT_FALSE(checked) << message;
    EXPECT_EQ(checked.error().to_string(), message);
    // The yes-or-no form must agree with check_address() on each refusal.
    EXPECT_FALSE(is_valid_address(address));
  }
}

// Requests are cut so that request and answer fit the PDU, at most 20 items each.
TEST(S7Frames, RequestSplitting) {
  // A Batch is the first index and the number of items. At 480 bytes the request alone would allow
  // (480 - 12) / 12 = 39 words, so here it is the limit of 20 items that cuts. At 240 bytes 19
  // items fill the PDU exactly, so the limit is inclusive.
  const std::vector<S7Item> words(50, item_of("DB1.DBW0"));
  EXPECT_EQ(*plan_reads(words, 480), (std::vector<Batch>{{0, 20}, {20, 20}, {40, 10}}));
  // 240 bytes: a request of 12 + 12 n bytes holds 19 items.
  EXPECT_EQ(*plan_reads(std::span(words).first(21), 240), (std::vector<Batch>{{0, 19}, {19, 2}}));
  // 64 bytes: the request (12 + 12 n) holds 4 items, the answer (14 + 8 n) would hold 6.
  const std::vector<S7Item> dwords(9, item_of("DB1.DBD0"));
  // Four items make a request of 60 bytes, a fifth would make 72. The smaller of the two bounds
  // wins.
  EXPECT_EQ(*plan_reads(dwords, 64), (std::vector<Batch>{{0, 4}, {4, 4}, {8, 1}}));
  // Even one item needs 12 + 12 = 24 bytes, so a PDU of 20 must end in an error, not in an empty
  // or endless plan.
  EXPECT_EQ(plan_reads(dwords, 20).error().to_string(),
            "ProtocolError: s7: negotiated PDU size 20 cannot carry item 0 in one request");
  // Writes count their value items: 12 + 12 n + 8 n <= 64 holds 2 dwords.
  const std::vector<Bytes> values(5, Bytes{1, 2, 3, 4});
  // Two dwords need 12 + 24 + 16 = 52 bytes, three would need 72.
  EXPECT_EQ(*plan_writes(std::span(dwords).first(5), values, 64),
            (std::vector<Batch>{{0, 2}, {2, 2}, {4, 1}}));
}

TEST(S7Frames, ReadAnswerItems) {
  struct Case {
    std::string name;
    std::string block;
    std::size_t n;
    std::string outcome;
  };
  // Two sorts of failure are kept apart. A return code other than FF is the answer of that item
  // and parsing goes on; it counts even if the block ends right after it. A block that ends inside
  // an accepted item, or before a return code, fails as a whole, since the place of later items is
  // no longer known.
  const Case cases[] = {
      {"bit then word", "FF 03 00 01 01 00 FF 04 00 10 12 34", 2, "01 | 12 34"},
      // Whatever the fill byte holds, it is skipped after an odd item that another follows.
      {"stale fill", "FF 04 00 08 AB 34 FF 04 00 10 12 34", 2, "AB | 12 34"},
      {"last odd item without fill", "FF 04 00 10 12 34 FF 04 00 08 AB", 2, "12 34 | AB"},
      // A refused item is that item's answer; the items after it are read on.
      {"return code", "FF 04 00 08 AB 00 0A 00 00 00", 2, "AB | s7 read: item 1 return code 0x0A (object does not exist)"},
      {"refused between", "05 00 00 04 FF 04 00 10 12 34", 2,
       "s7 read: item 0 return code 0x05 (address out of range) | 12 34"},
      {"refusal cut short", "FF 04 00 10 12 34 0A", 2, "12 34 | s7 read: item 1 return code 0x0A (object does not exist)"},
      {"no return code", "FF 04 00 08 AB 00", 2,
       "ProtocolError: s7 read: item 1 return code truncated (need 1, have 0)"},
      {"no transport", "FF", 1, "ProtocolError: s7 read: item 0 transport truncated"},
      {"no length", "FF 04 00", 1, "ProtocolError: s7 read: item 0 bit_len truncated"},
      {"short data", "FF 04 00 20 01 02", 1,
       "ProtocolError: s7 read: item 0 data truncated (bit_len=32, need 4 bytes, have 2)"},
  };
  for (const Case& c : cases) {
    const Bytes block = hex(c.block);
    const auto got = parse_read_items(block, c.n);
    std::string shown;
    if (!got) {
      shown = got.error().to_string();
    } else {
      // A refused item shows its own text in its place, so the order of answers is checked along
      // with them.
      for (const ItemRead& v : *got) shown += (shown.empty() ? "" : " | ") + (v ? to_hex(*v) : v.error().text);
    }
    EXPECT_EQ(shown, c.outcome) << c.name;
  }
  // The third argument is the index of the batch's first item. The first item of a second batch
  // starting at 20 is thus named by its place in the caller's list, not as item 0.
  EXPECT_EQ(parse_read_items(hex("05"), 1, 20).value().front().error().text,
            "s7 read: item 20 return code 0x05 (address out of range)");
}

TEST(S7Frames, TpktAndHeaderDecoding) {
  // The total includes the 4 header bytes themselves, so 3 can't be a frame.
  EXPECT_EQ(tpkt_length(hex("03 00 00 03")).error(), "s7: TPKT total length too small: 3");
  EXPECT_EQ(tpkt_length(hex("04 00 00 07")).error(), "s7: invalid TPKT header [4, 0, 0, 7]");
  // The length has its high byte first: 01 00 is 256.
  EXPECT_EQ(*tpkt_length(hex("03 00 01 00")), 256U);
  // 65532 bytes plus the 4 of the header make 65536, one more than a 16-bit length can state.
  EXPECT_EQ(tpkt_frame(Bytes(65532)).error(), "frame too large: 65536 bytes exceeds TPKT maximum of 65535");
  EXPECT_EQ(decode_tpdu(hex("02 F0 80 32")).value().debug,
            "Data { code: 0xF0, header_len: 3, user_data_len: 1 }");
  // The first byte says that 6 bytes follow it, so 7 are needed.
  EXPECT_EQ(decode_tpdu(hex("06 D0 00 01")).error(), "buffer too short: need 7 bytes, have 4");
  EXPECT_EQ(decode_header(hex("33 01 00 00 00 00 00 00 00 00")).error(),
            "invalid magic byte: expected 0x32, got 0x33");
  EXPECT_EQ(decode_header(hex("32 05 00 00 00 00 00 00 00 00")).error(), "unsupported PDU type: 5");
  // An answer of type 3 has a header of 12 bytes, two more than the 10 given here.
  EXPECT_EQ(decode_header(hex("32 03 00 00 00 00 00 00 00 00")).error(),
            "buffer too short: need 12 bytes, have 10");
  // The granted size is returned as it stands, 0x03C0 = 960; cutting it to 480 is left to the
  // driver.
  EXPECT_EQ(*decode_setup_parameter(hex("F0 00 00 01 00 01 03 C0")), 960);
  EXPECT_EQ(decode_setup_parameter(hex("F0 00 00 01")).error(), "buffer too short: need 8 bytes, have 4");
  // Has the full 8 bytes, so it passes the length check and reaches the check of the function
  // code.
  EXPECT_EQ(decode_setup_parameter(hex("04 00 00 01 00 01 03 C0")).error(), "unsupported function code: 0x04");
}

}  // namespace
}  // namespace brenvo::driver::s7
