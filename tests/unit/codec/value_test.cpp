// Value codec: register decoding by type and byte order, bit fields, texts, status, validation and
// byte-order names.
#include "daemon/codec/value.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brenvo::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Sets only the type and the byte order; the other fields keep the defaults of DecodeSpec. The
// tests lean on those defaults: with no scale or offset given, the scaled value is expected to
// equal the number read.
DecodeSpec spec_of(DataType type, ByteOrder order = ByteOrder::ABCD) {
  DecodeSpec s;
  s.data_type = type;
  s.byte_order = order;
  return s;
}

// Gives "ok" on success, so a case that should have been refused fails its comparison with a
// readable text instead of asking a good result for its error.
std::string error_of(const Result<DecodedValue>& r) { return r ? "ok" : r.error().to_string(); }

// Pins how bytes that fill no whole group are placed. CDAB works in groups of four: one or two
// leftover bytes stay put, three are reversed, so width 7 gives 2 3 0 1 6 5 4. BADC swaps pairs
// and leaves an odd last byte alone. DCBA reverses the whole width.
TEST(ByteOrderPositions, EveryOrderAndWidthFollowsTheTable) {
  // Each byte holds its own index, so a reordered payload and a list of source positions look the
  // same and can be compared with the table.
  const Bytes p{0, 1, 2, 3, 4, 5, 6, 7};
  // The outer index is the numeric value of ByteOrder and the inner one is the width minus 1. The
  // rows are in the order ABCD, CDAB, BADC, DCBA, so reordering the enum breaks this table.
  const std::vector<std::vector<std::uint8_t>> expected[4] = {
      {{0}, {0, 1}, {0, 1, 2}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5, 6},
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {{0}, {0, 1}, {2, 1, 0}, {2, 3, 0, 1}, {2, 3, 0, 1, 4}, {2, 3, 0, 1, 4, 5}, {2, 3, 0, 1, 6, 5, 4},
       {2, 3, 0, 1, 6, 7, 4, 5}},
      {{0}, {1, 0}, {1, 0, 2}, {1, 0, 3, 2}, {1, 0, 3, 2, 4}, {1, 0, 3, 2, 5, 4}, {1, 0, 3, 2, 5, 4, 6},
       {1, 0, 3, 2, 5, 4, 7, 6}},
      {{0}, {1, 0}, {2, 1, 0}, {3, 2, 1, 0}, {4, 3, 2, 1, 0}, {5, 4, 3, 2, 1, 0}, {6, 5, 4, 3, 2, 1, 0},
       {7, 6, 5, 4, 3, 2, 1, 0}},
  };
  for (int order = 0; order < 4; ++order) {
    for (std::size_t n = 1; n <= 8; ++n) {
      const auto got = byte_order_positions(static_cast<ByteOrder>(order), p, n);
      // Only the first n entries are compared; the test says nothing about what the result holds
      // after them.
      EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(n)), expected[order][n - 1])
          << "order " << order << " n " << n;
    }
  }
}

// Walks the plain path, where the payload is read directly in the point's type. The numbers chosen
// have an exact double, so the comparison needs no tolerance.
TEST(DecodeRegisters, NumbersByTypeAndOrder) {
  struct Case {
    DataType type;
    ByteOrder order;
    Bytes payload;
    double scaled;
  };
  // The bytes are first put in order, then read as the type: CDAB turns 00 00 41 20 into 41 20 00
  // 00, which is the float 10.0, and FF FE FF FF into FF FF FF FE, which is -2. For one-byte types
  // the payload length matters: three bytes give the first byte, 0x81, while four bytes give the
  // low-order byte of the first word, 0x34.
  const Case cases[] = {
      {DataType::Int16, ByteOrder::ABCD, {0xFF, 0xFE}, -2},
      {DataType::Uint16, ByteOrder::ABCD, {0xFF, 0xFE}, 65534},
      {DataType::Uint16, ByteOrder::BADC, {0xFF, 0xFE}, 0xFEFF},
      {DataType::Float32, ByteOrder::CDAB, {0x00, 0x00, 0x41, 0x20}, 10.0},
      {DataType::Float32, ByteOrder::ABCD, {0x41, 0xAC, 0x00, 0x00}, 21.5},
      {DataType::Float32, ByteOrder::DCBA, {0x00, 0x00, 0xAC, 0x41}, 21.5},
      {DataType::Int32, ByteOrder::ABCD, {0x12, 0x34, 0x56, 0x78, 0xAA, 0xBB}, 0x12345678},  // first 4
      {DataType::Int32, ByteOrder::CDAB, {0xFF, 0xFE, 0xFF, 0xFF}, -2},
      {DataType::Uint32, ByteOrder::ABCD, {0xFF, 0xFF, 0xFF, 0xFE}, 4294967294.0},
      {DataType::Uint8, ByteOrder::ABCD, {0x81, 0x02, 0x03}, 0x81},
      {DataType::Int8, ByteOrder::ABCD, {0x81}, -127},
      // A one-byte type in a word (a register, a DM or D word) is the word's low-order byte: -100
      // kept as the word 0xFF9C, high byte first or, as MC sends it, low byte first.
      {DataType::Int8, ByteOrder::ABCD, {0xFF, 0x9C}, -100},
      {DataType::Uint8, ByteOrder::ABCD, {0xFF, 0x9C}, 156},
      {DataType::Int8, ByteOrder::DCBA, {0x9C, 0xFF}, -100},
      {DataType::Uint8, ByteOrder::ABCD, {0x12, 0x34, 0x56, 0x78}, 0x34},
      {DataType::Int64, ByteOrder::ABCD, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD}, -3},
      {DataType::Uint64, ByteOrder::DCBA, {1, 0, 0, 0, 0, 0, 0, 0}, 1},
      {DataType::Float64, ByteOrder::ABCD, {0x40, 0x35, 0x80, 0, 0, 0, 0, 0}, 21.5},
  };
  for (const Case& c : cases) {
    const auto r = decode_registers(spec_of(c.type, c.order), c.payload);
    // Has to be an ASSERT, because the next lines dereference the result.
    ASSERT_TRUE(r) << data_type_name(c.type) << ": " << error_of(r);
    EXPECT_EQ(r->scaled, c.scaled) << data_type_name(c.type);
    EXPECT_EQ(r->status, DecodeStatus::Ok);
  }
  // Raw kinds keep signed, unsigned and float apart.
  EXPECT_EQ(std::get<std::int64_t>(decode_registers(spec_of(DataType::Int16), Bytes{0xFF, 0xFE})->raw), -2);
  // With the top bit set, the value would turn negative if it passed through a signed integer.
  // std::get also throws when the variant holds another kind, so this checks the kind as well as
  // the number.
  EXPECT_EQ(std::get<std::uint64_t>(decode_registers(spec_of(DataType::Uint64), Bytes{0x80, 0, 0, 0, 0, 0, 0, 0})->raw),
            std::uint64_t{1} << 63);
  // A float32 is held in the variant as a double; there is no separate float kind to ask for.
  EXPECT_EQ(std::get<double>(decode_registers(spec_of(DataType::Float32),
                                              Bytes{0x41, 0xAC, 0x00, 0x00})->raw),
            21.5);
}

// A value the device reports in another type than the point's is read in the device's type and
// taken into the point's by value: the same number or a refusal, never the bits of another type.
TEST(DecodeRegisters, AValueHeldInAnotherTypeIsTakenByValue) {
  // The outcome is either the printed number or the full error text, so a single string comparison
  // covers both success and refusal.
  struct Case {
    DataType held;
    DataType type;
    Bytes payload;  // little-endian, as ADS and CIP keep values
    std::string outcome;
  };
  // Byte i takes bits 8i to 8i+7, lowest first, and bits beyond n bytes are dropped: le(1234, 4)
  // is D2 04 00 00, since 1234 is 0x04D2.
  const auto le = [](std::uint64_t bits, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return b;
  };
  const auto f32 = [&](float f) { return le(std::bit_cast<std::uint32_t>(f), 4); };
  const auto f64 = [&](double d) { return le(std::bit_cast<std::uint64_t>(d), 8); };
  // Integers and fractions meet different rules when taken into Float32. An integer must survive
  // exactly: 1234 does, but 123456789 needs more than the 24 significant bits of a float and is
  // refused. The fraction 0.1 may be rounded. In the same way 2^40 + 7 passes into Float64, being
  // below 2^53, while the largest Uint64 does not.
  const Case cases[] = {
      {DataType::Float32, DataType::Int32, f32(12.5F),
       "ProtocolError: decode: the device's Float32 value 12.5 does not fit the point's data_type Int32"},
      {DataType::Float32, DataType::Int32, f32(12.0F), "12"},
      {DataType::Int32, DataType::Float32, le(1234, 4), "1234"},
      {DataType::Int32, DataType::Float32, le(123456789, 4),
       "ProtocolError: decode: the device's Int32 value 123456789 does not fit the point's data_type Float32"},
      {DataType::Int32, DataType::Int16, le(static_cast<std::uint32_t>(-100000), 4),
       "ProtocolError: decode: the device's Int32 value -100000 does not fit the point's data_type Int16"},
      {DataType::Int16, DataType::Int32, le(static_cast<std::uint16_t>(-2), 2), "-2"},
      {DataType::Int16, DataType::Uint16, le(static_cast<std::uint16_t>(-2), 2),
       "ProtocolError: decode: the device's Int16 value -2 does not fit the point's data_type Uint16"},
      {DataType::Float64, DataType::Float32, f64(1.0), "1"},
      // A fraction is rounded to the nearest float, as a float32 holds it; beyond its range it is refused.
      {DataType::Float64, DataType::Float32, f64(0.1), "0.10000000149011612"},
      {DataType::Float64, DataType::Float32, f64(1e300),
       "ProtocolError: decode: the device's Float64 value 1e+300 does not fit the point's data_type Float32"},
      {DataType::Int64, DataType::Float64, le((1ULL << 40) + 7, 8), "1099511627783"},
      {DataType::Uint64, DataType::Float64, le(~0ULL, 8),
       "ProtocolError: decode: the device's Uint64 value 18446744073709551615 does not fit the point's data_type "
       "Float64"},
      {DataType::Bool, DataType::Int16, Bytes{1}, "1"},
      {DataType::Int16, DataType::Bool, le(1, 2), "1"},
      {DataType::Int16, DataType::Bool, le(2, 2),
       "ProtocolError: decode: the device's Int16 value 2 does not fit the point's data_type Bool"},
      {DataType::Uint8, DataType::Int8, Bytes{200},
       "ProtocolError: decode: the device's Uint8 value 200 does not fit the point's data_type Int8"},
  };
  for (const Case& c : cases) {
    // DCBA matches the little-endian payloads built above. The payload is read as held_as, and
    // data_type is the type its value must then fit.
    DecodeSpec spec = spec_of(c.type, ByteOrder::DCBA);
    spec.held_as = c.held;
    const auto r = decode_registers(spec, c.payload);
    // The "{}" format prints the shortest digits that lead back to the same double, so a value
    // rounded to float shows as 0.10000000149011612 and can't pass for 0.1.
    EXPECT_EQ(r ? fmt::format("{}", r->scaled) : r.error().to_string(), c.outcome)
        << data_type_name(c.held) << " as " << data_type_name(c.type);
  }
  // The point's own scaling applies to the value taken.
  DecodeSpec scaled = spec_of(DataType::Int32, ByteOrder::DCBA);
  // The payload length follows the held type: two bytes suffice for an Int16, though the point's
  // Int32 would need four. The value 5 is taken over first and then scaled by 10 to 50.
  scaled.held_as = DataType::Int16;
  scaled.scale = 10;
  EXPECT_EQ(decode_registers(scaled, le(5, 2))->scaled, 50.0);
}

// A number no device memory held (an HTTP answer, an MQTT payload, a simulation, a formula) is
// shown in the point's type by value: rounded for an integer type, refused where the type cannot
// show it, never its bits read as another type.
TEST(ShownNumber, ANumberIsShownInThePointsTypeOrRefused) {
  const std::string unfit = "ProtocolError: the value ";
  struct Case {
    // No type means a point that declares none: a finite number then passes through unchanged.
    std::optional<DataType> type;
    double number;
    std::string outcome;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Integer ranges are checked after rounding: 32767.4 becomes 32767 and fits, 32767.5 becomes
  // 32768 and is refused, with the unrounded number in the message. 2^63 is the awkward bound for
  // Int64: the type's maximum, 2^63 - 1, itself becomes 2^63 as a double, so a plain comparison
  // with the converted maximum would let it through. NaN and infinity are refused even with no
  // type. Bool takes 0 and 1 and does not round 229.8.
  const Case cases[] = {
      {std::nullopt, 229.8, "229.8"},
      {DataType::Float64, 229.8, "229.8"},
      {DataType::Float32, 229.8, fmt::format("{}", static_cast<double>(229.8F))},
      {DataType::Float32, 1e40, unfit + "10000000000000000000000000000000000000000 does not fit the point's data_type "
                                        "Float32 (within the float32 range)"},
      {DataType::Int16, 229.8, "230"},
      {DataType::Int16, -2.5, "-3"},  // halves away from zero
      {DataType::Int16, -0.4, "0"},
      {DataType::Int16, 32767.4, "32767"},
      {DataType::Int16, 32767.5, unfit + "32767.5 does not fit the point's data_type Int16 (-32768 to 32767)"},
      {DataType::Int16, 70000, unfit + "70000 does not fit the point's data_type Int16 (-32768 to 32767)"},
      {DataType::Int8, -128.4, "-128"},
      {DataType::Uint16, -1, unfit + "-1 does not fit the point's data_type Uint16 (0 to 65535)"},
      {DataType::Uint8, 255, "255"},
      {DataType::Int32, 1080867225.0, "1080867225"},
      {DataType::Uint32, 4294967296.0, unfit + "4294967296 does not fit the point's data_type Uint32 (0 to 4294967295)"},
      {DataType::Int64, 9223372036854775808.0,
       unfit + "9223372036854776000 does not fit the point's data_type Int64 (-9223372036854775808 to "
               "9223372036854775807)"},
      {DataType::Uint32, 4294967295.4, "4294967295"},
      {DataType::Int32, nan, "ProtocolError: the value NaN is no finite number"},
      {std::nullopt, nan, "ProtocolError: the value NaN is no finite number"},
      {DataType::Float64, -std::numeric_limits<double>::infinity(), "ProtocolError: the value -inf is no finite number"},
      {DataType::Bool, 1, "1"},
      {DataType::Bool, 0, "0"},
      {DataType::Bool, 229.8, unfit + "229.8 does not fit the point's data_type Bool (0 or 1)"},
      {DataType::Bool, 2, unfit + "2 does not fit the point's data_type Bool (0 or 1)"},
      {DataType::Text, 229.8,
       "ProtocolError: the point's data_type Text shows no number, and the value 229.8 is one; give the point a "
       "number type, or none"},
      {DataType::Bits, 3, "ProtocolError: the point's data_type Bits shows no number, and the value 3 is one; give "
                          "the point a number type, or none"},
  };
  for (const Case& c : cases) {
    const auto r = shown_number(c.type, c.number);
    EXPECT_EQ(r ? fmt::format("{}", *r) : r.error().to_string(), c.outcome)
        << (c.type ? data_type_name(*c.type) : "none") << " " << c.number;
  }
  // Rounding -0.4 as a double gives -0.0, which compares equal to 0.0, so the sign bit is looked
  // at directly.
  EXPECT_FALSE(std::signbit(*shown_number(DataType::Int16, -0.4)));  // an integer has no negative zero
}

// A number a device answers as such (an HTTP answer) reaches the decoder as the 8 bytes of a
// big-endian float64, which it reads as that whatever the point's type and byte order, then shows
// in the point's type.
TEST(DecodeRegisters, ANumberAnsweredAsSuchIsReadAsOneAndShownInThePointsType) {
  const double answered = 229.8;
  const auto bits = std::bit_cast<std::uint64_t>(answered);
  Bytes payload(8);
  // The shift falls from 56 to 0, which puts the most significant byte first: the payload starts
  // 0x40, 0x6C.
  for (std::size_t i = 0; i < 8; ++i) payload[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  struct Case {
    DataType type;
    std::string outcome;
  };
  // 230 fits Uint8, whose maximum is 255, but not Int8, whose maximum is 127. The refusals carry
  // the same text as those of shown_number, without the "decode:" part of the length error below.
  const Case cases[] = {
      {DataType::Float64, "229.8"},
      {DataType::Float32, fmt::format("{}", static_cast<double>(229.8F))},
      {DataType::Int16, "230"},
      {DataType::Uint16, "230"},
      {DataType::Int32, "230"},
      {DataType::Uint64, "230"},
      {DataType::Uint8, "230"},
      {DataType::Int8, "ProtocolError: the value 229.8 does not fit the point's data_type Int8 (-128 to 127)"},
      {DataType::Bool, "ProtocolError: the value 229.8 does not fit the point's data_type Bool (0 or 1)"},
  };
  // The outcome must not change with the point's byte order. If the order were applied to this
  // payload, DCBA and CDAB would scramble the float64 and the expected values would no longer come
  // out.
  for (const ByteOrder order : {ByteOrder::ABCD, ByteOrder::DCBA, ByteOrder::CDAB}) {
    for (const Case& c : cases) {
      DecodeSpec spec = spec_of(c.type, order);
      spec.number_source = true;
      const auto r = decode_registers(spec, payload);
      EXPECT_EQ(r ? fmt::format("{}", r->scaled) : r.error().to_string(), c.outcome) << data_type_name(c.type);
    }
  }
  DecodeSpec spec = spec_of(DataType::Int16);
  spec.number_source = true;
  // The raw value is the rounded integer too, held as a signed 64-bit integer and not as the
  // double 229.8.
  EXPECT_EQ(std::get<std::int64_t>(decode_registers(spec, payload)->raw), 230);
  // Two bytes would be the right length for an Int16 in memory, but with number_source set the
  // length required is that of a float64, whatever the point's type.
  EXPECT_EQ(error_of(decode_registers(spec, Bytes{0x40, 0x6C})),
            "ProtocolError: decode: a number answered as such is 8 bytes (a float64), got 2");
}

TEST(DecodeRegisters, PayloadLengthErrors) {
  struct Case {
    DataType type;
    Bytes payload;
    std::string error;
  };
  // A payload may be longer than the type needs, but for the wider types it must still be whole
  // 16-bit registers: five bytes are enough for an Int32 and are refused for being odd. Bool and
  // Bits share one path, hence "decode bit" in both messages, and it stops at 8 bytes because the
  // bits are gathered in a 64-bit integer.
  const Case cases[] = {
      {DataType::Int32, {0x00, 0x01}, "ProtocolError: decode Int32: need 4 bytes, got 2"},
      {DataType::Float32, {0x00, 0x01}, "ProtocolError: decode Float32: need 4 bytes, got 2"},
      {DataType::Int32, {1, 2, 3, 4, 5}, "ProtocolError: decode Int32: odd payload length 5 (registers are 16-bit)"},
      {DataType::Uint8, {}, "ProtocolError: decode Uint8: need 1 bytes, got 0"},
      {DataType::Float64, {1, 2, 3, 4}, "ProtocolError: decode Float64: need 8 bytes, got 4"},
      {DataType::Bool, {}, "ProtocolError: decode bit: empty payload"},
      {DataType::Bits, Bytes(9, 0), "ProtocolError: decode bit: at most 8 bytes supported, got 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(decode_registers(spec_of(c.type), c.payload)), c.error);
}

TEST(DecodeRegisters, BitsAndBools) {
  DecodeSpec b = spec_of(DataType::Bool);
  // 0x08 has only bit 3 set and 0xF7 has every bit but that one, so the pair shows that the
  // neighbouring bits have no influence.
  b.bit_index = 3;
  EXPECT_EQ(std::get<bool>(decode_registers(b, Bytes{0x08})->raw), true);
  EXPECT_EQ(decode_registers(b, Bytes{0x08})->scaled, 1.0);
  EXPECT_EQ(std::get<bool>(decode_registers(b, Bytes{0xF7})->raw), false);
  // Bit 0 is the least significant bit of the ordered word: bit 8 of 0x0100 (ABCD) vs BADC.
  b.bit_index = 8;
  EXPECT_TRUE(std::get<bool>(decode_registers(b, Bytes{0x01, 0x00})->raw));
  b.byte_order = ByteOrder::BADC;
  // BADC swaps the two bytes, so the word is 0x0001 and bit 8 is clear.
  EXPECT_FALSE(std::get<bool>(decode_registers(b, Bytes{0x01, 0x00})->raw));

  // The whole ordered payload becomes one integer with its last byte least significant: 01 02 03
  // reversed is 03 02 01. An odd length is accepted here, unlike for the multi-byte number types.
  EXPECT_EQ(decode_bit(ByteOrder::DCBA, Bytes{0x01, 0x02, 0x03}).value(), 0x030201U);
}

// Bits shows an integer's whole width: memory as wide as the read, a value the device types as wide
// as its type; a value that is no integer is refused, never shown as the bits of a float.
TEST(DecodeRegisters, BitsTakeTheWholeWidthOfAnInteger) {
  const auto le = [](std::uint64_t v, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  struct Case {
    // Empty stands for plain memory, whose width is the payload length; otherwise the payload is
    // read in the given type and that type sets the width.
    std::optional<DataType> held;
    ByteOrder order;
    Bytes payload;
    std::string outcome;
  };
  const std::string no_integer = "ProtocolError: decode: the device's ";
  // A negative integer shows its bits at its own width, not sign-extended to 64: -100000 as an
  // Int32 is 2^32 - 100000 = 4294867296. 2^60 passes although it is above 2^53, because a power of
  // two has an exact double; eight bytes of 0xFF do not. The floats here are refused by type and
  // value, never reinterpreted.
  const Case cases[] = {
      {std::nullopt, ByteOrder::ABCD, {0x12, 0x34}, "4660"},                    // a register
      {std::nullopt, ByteOrder::ABCD, {0x12, 0x34, 0x56, 0x78}, "305419896"},   // an S7 DBD
      {std::nullopt, ByteOrder::DCBA, {0x00, 0x00, 0x10, 0x00}, "1048576"},     // bit 20 of a double word
      {DataType::Int32, ByteOrder::DCBA, le(123456789, 4), "123456789"},        // an EtherNet/IP DINT
      {DataType::Int32, ByteOrder::ABCD, {0xFF, 0xFE, 0x79, 0x60}, "4294867296"},  // an OPC UA Int32 -100000
      {DataType::Int16, ByteOrder::DCBA, le(0xFFFE, 2), "65534"},
      {DataType::Bool, ByteOrder::DCBA, {1}, "1"},
      {DataType::Uint64, ByteOrder::DCBA, le(1ULL << 60, 8), "1152921504606846976"},
      {DataType::Float32, ByteOrder::DCBA, le(std::bit_cast<std::uint32_t>(12.5F), 4),
       no_integer + "Float32 value 12.5 is no integer, and data_type Bits takes the bits of an integer; give the point "
                    "a number type"},
      {DataType::Float64, ByteOrder::ABCD, {0x40, 0x35, 0x80, 0, 0, 0, 0, 0},
       no_integer + "Float64 value 21.5 is no integer, and data_type Bits takes the bits of an integer; give the point "
                    "a number type"},
      {DataType::Text, ByteOrder::ABCD, {'a', 'b'},
       "ProtocolError: decode: the device holds a Text value, and data_type Bits takes the bits of an integer"},
      {DataType::Uint64, ByteOrder::DCBA, Bytes(8, 0xFF),
       "ProtocolError: decode: the integer 18446744073709551615 has no exact float64, the form of every reading (exact "
       "up to 2^53 = 9007199254740992): it would show as another number"},
  };
  for (const Case& c : cases) {
    // The bit_width stays at its default, yet the payloads of 32 and 64 bits are expected to come
    // out whole.
    DecodeSpec spec = spec_of(DataType::Bits, c.order);
    spec.held_as = c.held;
    const auto r = decode_registers(spec, c.payload);
    // The ".0f" format writes out every digit of a large integer; "{}" would stop at the shortest
    // digits and hide which integer the double really holds.
    EXPECT_EQ(r ? fmt::format("{:.0f}", r->scaled) : r.error().to_string(), c.outcome)
        << (c.held ? data_type_name(*c.held) : "memory") << " " << c.payload.size();
  }
}

// Every reading is a float64: an integer it holds only rounded is refused on every path, the
// device's own type, a type taken by value, or a number read as a 64-bit integer.
TEST(DecodeRegisters, AnIntegerAReadingWouldRoundIsRefused) {
  // The most significant byte lands in b[0], which matches the ABCD order that spec_of uses by
  // default.
  const auto be = [](std::uint64_t v) {
    Bytes b(8);
    for (std::size_t i = 0; i < 8; ++i) b[7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  const auto unheld = [](std::string n) {
    return "ProtocolError: decode: the integer " + n + " has no exact float64, the form of every reading (exact up to "
           "2^53 = 9007199254740992): it would show as another number";
  };
  struct Case {
    DataType type;
    std::optional<DataType> held;
    Bytes payload;
    std::string outcome;
  };
  // 2^53 + 1 is the first positive integer a double can't hold. Size alone is not the test: 2^63
  // and -2^63 are exact and pass, while 2^63 - 1 would round up to 2^63 and is refused. In the two
  // rows with a held type the value fits the other 64-bit type, so what refuses it is the check on
  // the reading.
  const Case cases[] = {
      {DataType::Int64, std::nullopt, be((1ULL << 53) + 1), unheld("9007199254740993")},
      {DataType::Int64, std::nullopt, be(1ULL << 53), "9007199254740992"},
      {DataType::Int64, std::nullopt, be(0x7FFFFFFFFFFFFFFFULL), unheld("9223372036854775807")},
      {DataType::Int64, std::nullopt, be(0x8000000000000000ULL), "-9223372036854775808"},
      {DataType::Int64, std::nullopt, be(static_cast<std::uint64_t>(-(1LL << 53) - 1)), unheld("-9007199254740993")},
      {DataType::Uint64, std::nullopt, be(~0ULL), unheld("18446744073709551615")},
      {DataType::Uint64, std::nullopt, be(1ULL << 63), "9223372036854775808"},
      {DataType::Uint64, DataType::Int64, be((1ULL << 53) + 1), unheld("9007199254740993")},
      {DataType::Int64, DataType::Uint64, be((1ULL << 60) + 1), unheld("1152921504606846977")},
  };
  for (const Case& c : cases) {
    DecodeSpec spec = spec_of(c.type);
    spec.held_as = c.held;
    const auto r = decode_registers(spec, c.payload);
    EXPECT_EQ(r ? fmt::format("{:.0f}", r->scaled) : r.error().to_string(), c.outcome) << c.outcome;
  }
  // exact_reading is also called directly, once with a signed and once with an unsigned integer,
  // as the check must work for both.
  EXPECT_EQ(exact_reading(std::int64_t{-5}).value(), -5.0);
  EXPECT_FALSE(exact_reading((std::uint64_t{1} << 53) + 1));
}

TEST(DecodeRegisters, Texts) {
  struct Case {
    TextMode mode;
    bool trim_nul;
    bool lossy;
    Bytes payload;
    std::string text;  // or the error
  };
  // The mode cuts the payload first, then trim_nul drops the zeros at the end of what is left:
  // fixed(4) cuts A B 0 0 C D to A B 0 0, which trims to "AB", while a zero between letters stays.
  // A payload shorter than the fixed length, or one without its terminator, is taken as it is.
  // Texts with inner zeros need the explicit length, or std::string would stop at the first one.
  const Case cases[] = {
      {TextMode::fixed(4), true, false, {'A', 'B', 0, 0, 'C', 'D'}, "AB"},
      {TextMode::fixed(4), false, false, {'A', 'B', 0, 0, 'C', 'D'}, std::string("AB\0\0", 4)},
      {TextMode::fixed(10), true, false, {'h', 'i'}, "hi"},
      {TextMode::terminated(';'), true, false, {'a', ';', 'b'}, "a"},
      {TextMode::terminated(0), true, false, {'a', 'b'}, "ab"},
      {TextMode::whole(), true, false, {'a', 0, 'b', 0}, std::string("a\0b", 3)},
      {TextMode::whole(), true, true, {'a', 0xFF, 'b', 0xE2, 0x82}, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {TextMode::whole(), true, false, {'a', 0xFF, 'b'},
       "ProtocolError: decode string: invalid utf-8 payload (invalid utf-8 sequence of 1 bytes from index 1)"},
      {TextMode::whole(), true, false, {'a', 0xE2, 0x82},
       "ProtocolError: decode string: invalid utf-8 payload (incomplete utf-8 byte sequence from index 1)"},
  };
  for (const Case& c : cases) {
    DecodeSpec s = spec_of(DataType::Text);
    s.text_mode = c.mode;
    s.trim_nul = c.trim_nul;
    // With lossy decoding a bad byte becomes U+FFFD, and so does a sequence cut short: E2 82 gives
    // one replacement character, not two. Without it, the same bytes are an error naming the index
    // where they begin.
    s.lossy_utf8 = c.lossy;
    const auto r = decode_registers(s, c.payload);
    // A refusal is compared with the expected text. If a case that should be refused decodes
    // instead, the checks below fail, as its text differs from the error.
    if (!r) {
      EXPECT_EQ(r.error().to_string(), c.text);
      continue;
    }
    EXPECT_EQ(std::get<std::string>(r->raw), c.text);
    // A text has no number, so scaled is NaN. It needs isnan because NaN equals nothing, itself
    // included. The status is still Ok: NotFinite is for numbers.
    EXPECT_TRUE(std::isnan(r->scaled));
    EXPECT_EQ(r->status, DecodeStatus::Ok);
  }
}

TEST(DecodeRegisters, ScaleOffsetAndStatus) {
  DecodeSpec s = spec_of(DataType::Uint16);
  s.scale = 0.5;
  s.offset = 0.5;
  // The range applies to the scaled value, not to the raw one: 200 * 0.5 + 0.5 = 100.5 is outside,
  // while 199 gives exactly 100.0, though 199 itself is above the maximum. A value out of range is
  // still delivered; only its status changes.
  s.valid_range = std::pair{0.0, 100.0};
  EXPECT_EQ(decode_registers(s, Bytes{0x00, 200})->scaled, 100.5);
  EXPECT_EQ(decode_registers(s, Bytes{0x00, 200})->status, DecodeStatus::OutOfRange);
  EXPECT_EQ(decode_registers(s, Bytes{0x00, 199})->status, DecodeStatus::Ok);  // 100.0: the bound is in
  EXPECT_EQ(decode_registers(s, Bytes{0x00, 0x00})->status, DecodeStatus::Ok);  // 0.5

  // These bytes are a quiet NaN as a big-endian float32.
  const Bytes nan{0x7F, 0xC0, 0x00, 0x00};
  DecodeSpec f = spec_of(DataType::Float32);
  EXPECT_EQ(decode_registers(f, nan)->status, DecodeStatus::NotFinite);
  f.valid_range = std::pair{-1.0, 1.0};
  // NotFinite takes precedence over the range check, and as the line before the range was set
  // shows, it needs no range to be reported.
  EXPECT_EQ(decode_registers(f, nan)->status, DecodeStatus::NotFinite);
  // decode_scaled hands back the number alone, without raw value or status; 3F 80 00 00 is 1.0.
  EXPECT_EQ(decode_scaled(f, Bytes{0x3F, 0x80, 0, 0}).value(), 1.0);
}

TEST(ValidateDecodeSpec, EachCheckInOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    // Changes a default spec, so each case differs from a valid one only in the fields it sets. An
    // empty error means the spec must be accepted.
    std::function<void(DecodeSpec&)> change;
    std::string error;
  };
  // The sum of bit_index and bit_width is limited only for Bits: 60 + 8 = 68 is refused there but
  // accepted with the default type. 56 + 8 = 64 just fits. A range whose two ends are equal is
  // valid.
  const Case cases[] = {
      {[](DecodeSpec&) {}, ""},
      {[&](DecodeSpec& s) { s.scale = inf; }, "decode spec: scale/offset must be finite, got scale=inf offset=0"},
      {[&](DecodeSpec& s) { s.valid_range = std::pair{5.0, 1.0}; },
       "decode spec: valid_range must be finite and min <= max, got [5, 1]"},
      {[&](DecodeSpec& s) { s.valid_range = std::pair{0.5, 0.5}; }, ""},
      {[](DecodeSpec& s) { s.bit_index = 64; }, "decode spec: bit_index must be 0-63, got 64"},
      {[](DecodeSpec& s) { s.bit_width = 0; }, "decode spec: bit_width must be 1-64, got 0"},
      {[](DecodeSpec& s) { s.bit_width = 65; }, "decode spec: bit_width must be 1-64, got 65"},
      {[](DecodeSpec& s) { s.text_mode = TextMode::fixed(0); }, "decode spec: fixed string length must be >= 1"},
      {[](DecodeSpec& s) { s.bit_index = 60; s.bit_width = 8; }, ""},
      {[](DecodeSpec& s) { s.data_type = DataType::Bits; s.bit_index = 60; s.bit_width = 8; },
       "decode spec: bit_index 60 + bit_width 8 exceeds 64 bits"},
      {[](DecodeSpec& s) { s.data_type = DataType::Bits; s.bit_index = 56; s.bit_width = 8; }, ""},
  };
  for (const Case& c : cases) {
    DecodeSpec s;
    c.change(s);
    const auto r = validate_decode_spec(s);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().kind(), ErrorKind::ConfigError);
      // message() is the text without the kind; to_string(), used by the decoding tests, puts the
      // kind in front.
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ParseByteOrder, NamesAndRefusals) {
  // Case and surrounding whitespace, tabs and newlines included, are ignored, but a space inside a
  // name is not. Empty, blank and unknown names give no order instead of a default, so the caller
  // can tell them from a valid name.
  const std::pair<std::string, std::optional<ByteOrder>> cases[] = {
      {" little_endian ", ByteOrder::DCBA}, {"abcd", ByteOrder::ABCD},       {"BIG", ByteOrder::ABCD},
      {"big_endian", ByteOrder::ABCD},      {"Big_Word_Swap", ByteOrder::CDAB}, {"cdab", ByteOrder::CDAB},
      {"big_byte_swap", ByteOrder::BADC},   {"BADC", ByteOrder::BADC},       {"little", ByteOrder::DCBA},
      {"\tDCBA\n", ByteOrder::DCBA},        {"", std::nullopt},              {"   ", std::nullopt},
      {"ENDIAN", std::nullopt},             {"AB CD", std::nullopt},
  };
  for (const auto& [text, order] : cases) EXPECT_EQ(parse_byte_order(text), order) << text;
}

// Counts the 16-bit registers to read, rounding up. A fixed text of 5 bytes needs 3. Bits starting
// at 8 with width 16 end at bit 24, so they need 2. Bool looks at the index alone: bit 15 is in
// the first register, bit 16 in the second, and the width plays no part. Texts taken whole or up
// to a terminator have no length known beforehand and count as 1.
TEST(RegisterUnits, WhatEachSpecificationNeeds) {
  struct Case {
    DataType type;
    std::uint8_t bit_index;
    std::uint8_t bit_width;
    TextMode mode;
    std::uint32_t units;
  };
  const Case cases[] = {
      {DataType::Uint8, 0, 16, TextMode::terminated(0), 1},  {DataType::Int16, 0, 16, TextMode::terminated(0), 1},
      {DataType::Float32, 0, 16, TextMode::terminated(0), 2}, {DataType::Int32, 0, 16, TextMode::terminated(0), 2},
      {DataType::Float64, 0, 16, TextMode::terminated(0), 4}, {DataType::Uint64, 0, 16, TextMode::terminated(0), 4},
      {DataType::Bool, 15, 16, TextMode::terminated(0), 1},   {DataType::Bool, 16, 16, TextMode::terminated(0), 2},
      {DataType::Bits, 0, 16, TextMode::terminated(0), 1},    {DataType::Bits, 8, 16, TextMode::terminated(0), 2},
      {DataType::Text, 0, 16, TextMode::fixed(5), 3},          {DataType::Text, 0, 16, TextMode::whole(), 1},
      {DataType::Text, 0, 16, TextMode::terminated(0), 1},
  };
  for (const Case& c : cases) {
    DecodeSpec s = spec_of(c.type);
    s.bit_index = c.bit_index;
    s.bit_width = c.bit_width;
    s.text_mode = c.mode;
    EXPECT_EQ(register_units(s), c.units) << data_type_name(c.type) << " " << int(c.bit_index);
  }
}

}  // namespace
}  // namespace brenvo::codec
