// Frame codec tables: request bytes, quantity limits, CRC, response parsing and exception names.
#include "daemon/driver/modbus/frame.hpp"

#include <gtest/gtest.h>

#include "tests/unit/driver_modbus/test_support.hpp"

namespace brenvo::driver::modbus {
namespace {

using test::hex;
using test::to_hex;

// Checks the Modbus frame codec on plain byte buffers, with no socket involved. Requests go
// through encode_request into a local array, and replies go through parse_response together with
// the request frame they answer, since the codec judges a reply against what was sent. The two
// helpers, encoded and parsed, flatten success and failure into one string, so a table row can
// state either outcome as text and a mismatch prints in readable form. CRC, exception names and
// the unpacking of registers and bits are tested directly, and the parsing rows build on those
// names and checksums.
std::string encoded(Framing framing, std::uint8_t unit, std::uint16_t tid, const Request& request) {
  std::array<std::uint8_t, max_frame_size> out{};
  auto size = encode_request(framing, unit, tid, request, out);
  // A refusal becomes text too, so a row that expects hex fails showing the reason instead of
  // dereferencing a result that holds no size.
  if (!size) return "error: " + size.error().text;
  // Cut to the encoded size: the rest of the array is zero fill and would otherwise appear in the
  // hex.
  return to_hex(std::span<const std::uint8_t>(out.data(), *size));
}

// Over tcp the header is transaction id, protocol id 0, a length and the unit, where the length
// counts from the unit onward. For "write registers" that is unit 1 + function 1 + address 2 +
// quantity 2 + byte count 1 + data 4 = 11, sent as 00 0B. Over rtu the frame starts at the unit,
// ends with the CRC low byte first and carries no transaction id, so the 99 of "rtu unit 1" leaves
// no trace.
TEST(ModbusFrame, EncodesRequestBytes) {
  // Coils are packed lowest bit first: the first eight set bits 0, 2, 3, 6 and 7, which is 0xCD,
  // and the remaining two give 0x01. The write rows set no quantity; the expected 00 0A comes from
  // the length of this list.
  static const std::uint8_t coils_cd01[] = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0};
  // Registers go out high byte first, so 0x0102 must appear as 01 02; a swapped byte order would
  // show as 02 01.
  static const std::uint16_t regs[] = {0x000A, 0x0102};
  struct Case {
    const char* what;
    Framing framing;
    std::uint8_t unit;
    std::uint16_t tid;
    Request request;
    const char* bytes;
  };
  const Case cases[] = {
      // Point 40001, count 1: holding register address 0.
      {"40001 x1", Framing::tcp, 255, 1,
       {.function = FunctionCode::read_holding_registers, .address = 0, .quantity = 1},
       "00 01 00 00 00 06 FF 03 00 00 00 01"},
      // Point 30010, count 2: input registers 9 and 10.
      {"30010 x2", Framing::tcp, 255, 2,
       {.function = FunctionCode::read_input_registers, .address = 9, .quantity = 2},
       "00 02 00 00 00 06 FF 04 00 09 00 02"},
      {"count 125 is sent", Framing::tcp, 255, 3,
       {.function = FunctionCode::read_holding_registers, .address = 0, .quantity = 125},
       "00 03 00 00 00 06 FF 03 00 00 00 7D"},
      {"coil ON", Framing::tcp, 255, 4,
       {.function = FunctionCode::write_single_coil, .address = 0, .value = 0xFF00},
       "00 04 00 00 00 06 FF 05 00 00 FF 00"},
      {"coil OFF", Framing::tcp, 255, 5,
       {.function = FunctionCode::write_single_coil, .address = 7, .value = 0x0000},
       "00 05 00 00 00 06 FF 05 00 07 00 00"},
      // Register write of the bytes 00 2A: value 42 with function 06.
      {"register 42", Framing::tcp, 255, 6,
       {.function = FunctionCode::write_single_register, .address = 0, .value = 42},
       "00 06 00 00 00 06 FF 06 00 00 00 2A"},
      {"read coils", Framing::tcp, 1, 0xFFFF,
       {.function = FunctionCode::read_coils, .address = 19, .quantity = 19},
       "FF FF 00 00 00 06 01 01 00 13 00 13"},
      {"read discrete inputs", Framing::tcp, 0, 0,
       {.function = FunctionCode::read_discrete_inputs, .address = 196, .quantity = 22},
       "00 00 00 00 00 06 00 02 00 C4 00 16"},
      {"write coils", Framing::tcp, 255, 7,
       {.function = FunctionCode::write_multiple_coils, .address = 19, .coils = coils_cd01},
       "00 07 00 00 00 09 FF 0F 00 13 00 0A 02 CD 01"},
      {"write registers", Framing::tcp, 255, 8,
       {.function = FunctionCode::write_multiple_registers, .address = 1, .registers = regs},
       "00 08 00 00 00 0B FF 10 00 01 00 02 04 00 0A 01 02"},
      {"rtu unit 1", Framing::rtu, 1, 99,
       {.function = FunctionCode::read_holding_registers, .address = 0, .quantity = 1},
       "01 03 00 00 00 01 84 0A"},
      {"rtu 40001 x1", Framing::rtu, 255, 1,
       {.function = FunctionCode::read_holding_registers, .address = 0, .quantity = 1},
       "FF 03 00 00 00 01 91 D4"},
      {"rtu 30010 x2", Framing::rtu, 255, 1,
       {.function = FunctionCode::read_input_registers, .address = 9, .quantity = 2},
       "FF 04 00 09 00 02 B4 17"},
      {"rtu coil ON", Framing::rtu, 255, 1,
       {.function = FunctionCode::write_single_coil, .address = 0, .value = 0xFF00},
       "FF 05 00 00 FF 00 99 E4"},
      {"rtu register 42", Framing::rtu, 255, 1,
       {.function = FunctionCode::write_single_register, .address = 0, .value = 42},
       "FF 06 00 00 00 2A 1D CB"},
      {"rtu unit 17 register", Framing::rtu, 17, 1,
       {.function = FunctionCode::write_single_register, .address = 1, .value = 3},
       "11 06 00 01 00 03 9A 9B"},
      {"rtu write coils", Framing::rtu, 255, 1,
       {.function = FunctionCode::write_multiple_coils, .address = 19, .coils = coils_cd01},
       "FF 0F 00 13 00 0A 02 CD 01 3A AF"},
      {"rtu write registers", Framing::rtu, 255, 1,
       {.function = FunctionCode::write_multiple_registers, .address = 1, .registers = regs},
       "FF 10 00 01 00 02 04 00 0A 01 02 A5 DB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(c.framing, c.unit, c.tid, c.request), c.bytes) << c.what;
  }
}

// Each limit is tried from one side or both. The register limits follow from the 253 bytes a
// Modbus PDU may hold: writing 123 registers takes 6 bytes of function, address, quantity and byte
// count plus 246 of data, 252 in all, while 124 would take 254.
TEST(ModbusFrame, RefusesQuantitiesOutsideTheProtocolLimits) {
  // 1968 coils fill exactly 246 packed bytes; one more would open a 247th.
  static const std::vector<std::uint8_t> coils_1969(1969, 1);
  static const std::vector<std::uint8_t> coils_1968(1968, 1);
  static const std::vector<std::uint16_t> regs_124(124, 7);
  static const std::vector<std::uint16_t> regs_123(123, 7);
  struct Case {
    Request request;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{.function = FunctionCode::read_holding_registers, .quantity = 0},
       "read quantity 0 out of range 1..=125"},
      {{.function = FunctionCode::read_input_registers, .quantity = 126},
       "read quantity 126 out of range 1..=125"},
      {{.function = FunctionCode::read_coils, .quantity = 2000}, nullptr},
      {{.function = FunctionCode::read_discrete_inputs, .quantity = 2001},
       "read quantity 2001 out of range 1..=2000"},
      {{.function = FunctionCode::write_single_coil, .value = 0x0001},
       "coil value 0x0001 is neither 0xFF00 nor 0x0000"},
      {{.function = FunctionCode::write_multiple_coils, .coils = coils_1968}, nullptr},
      {{.function = FunctionCode::write_multiple_coils, .coils = coils_1969},
       "write quantity 1969 out of range 1..=1968"},
      {{.function = FunctionCode::write_multiple_coils}, "write quantity 0 out of range 1..=1968"},
      {{.function = FunctionCode::write_multiple_registers, .registers = regs_123}, nullptr},
      {{.function = FunctionCode::write_multiple_registers, .registers = regs_124},
       "write quantity 124 out of range 1..=123"},
      {{.function = static_cast<FunctionCode>(0x2B)}, "unsupported function code 0x2B"},
  };
  // The limits belong to the request and not to its envelope, so both framings must accept the
  // same rows and refuse the others with the same text.
  for (const Framing framing : {Framing::tcp, Framing::rtu}) {
    for (const auto& c : cases) {
      std::array<std::uint8_t, max_frame_size> out{};
      auto size = encode_request(framing, 255, 1, c.request, out);
      if (c.error == nullptr) {
        // The error text is read only when there is no size, because error() may not be called on
        // a result that holds a value.
        EXPECT_TRUE(size.has_value()) << (size ? "" : size.error().text);
      } else {
        // ASSERT rather than EXPECT: the next line reads error(), which needs a refused request. A
        // failure here ends the whole test, so later rows do not run.
        ASSERT_FALSE(size.has_value()) << c.error;
        // The whole error is compared, not just its text. The code in the middle is 0 because the
        // request was refused before any device could answer with an exception.
        EXPECT_EQ(size.error(), (ClientError{FailureKind::invalid_request, 0, c.error}));
      }
    }
  }
}

// The check value tells the Modbus variant from its relatives: it starts from 0xFFFF, whereas the
// same polynomial started from 0 gives 0xBB3D for these nine digits. 0x4B37 is the number itself;
// in a frame it would travel as 37 4B.
TEST(ModbusFrame, CrcMatchesTheStandardCheckValue) {
  const std::string text = "123456789";
  EXPECT_EQ(crc16(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
            0x4B37);
}

// Codes without a name, including the gaps at 7 and 9, keep their number in decimal, so 0x0C reads
// Custom(12). The exception rows of both parsing tests expect these same names.
TEST(ModbusFrame, NamesExceptionCodes) {
  const std::pair<std::uint8_t, const char*> cases[] = {
      {0x01, "IllegalFunction"},     {0x02, "IllegalDataAddress"},
      {0x03, "IllegalDataValue"},    {0x04, "ServerDeviceFailure"},
      {0x05, "Acknowledge"},         {0x06, "ServerDeviceBusy"},
      {0x07, "Custom(7)"},           {0x08, "MemoryParityError"},
      {0x09, "Custom(9)"},           {0x0A, "GatewayPathUnavailable"},
      {0x0B, "GatewayTargetDevice"}, {0x0C, "Custom(12)"},
      {0x00, "Custom(0)"},           {0xFF, "Custom(255)"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(exception_name(code), name);
}

// The outcome of parse_response in one comparable text.
std::string parsed(Framing framing, const std::vector<std::uint8_t>& sent,
                   const std::vector<std::uint8_t>& received) {
  const ParseOutcome o = parse_response(framing, sent, received);
  // While more bytes are needed than have arrived there is no verdict yet, so the result is left
  // alone and the row states the total frame size known so far.
  if (o.needed > received.size()) return "need " + std::to_string(o.needed);
  // The bracketed count is part of the expectation for errors as well, which pins how early a bad
  // frame is recognised.
  std::string size = "[" + std::to_string(o.needed) + "] ";
  if (o.result) return size + "data " + to_hex(*o.result);
  const ClientError& e = o.result.error();
  return size + std::string(failure_kind_name(e.kind)) + " " + std::to_string(e.exception_code) +
         " " + e.text;
}

// The total size is 6 bytes up to and including the length field plus the length itself, so a
// length of 5 means 11 bytes. Before the 7-byte header is complete the answer is "need 7". An
// impossible length is refused at the header: 256 would otherwise leave the caller waiting for 262
// bytes.
TEST(ModbusFrame, ParsesMbapResponses) {
  const auto read1 = hex("00 07 00 00 00 06 FF 03 00 00 00 01");   // tid 7, one register
  const auto read2 = hex("00 07 00 00 00 06 FF 04 00 09 00 02");   // two input registers
  const auto coils = hex("00 07 00 00 00 06 FF 01 00 00 00 0A");   // ten coils
  const auto write = hex("00 07 00 00 00 06 FF 06 00 00 00 2A");
  struct Case {
    const char* what;
    // A reference, so the request vectors above must outlive the table.
    const std::vector<std::uint8_t>& sent;
    const char* received;
    const char* outcome;
  };
  // An exception reply carries the request's function with the top bit set: 0x83 answers 0x03,
  // while 0x84 belongs to function 0x04 and is malformed here. In "length disagrees with byte
  // count" a length of 6 less unit, function and byte count leaves 3 data bytes against a stated
  // 2.
  const Case cases[] = {
      {"complete read", read1, "00 07 00 00 00 05 FF 03 02 12 34", "[11] data 12 34"},
      {"two registers", read2, "00 07 00 00 00 07 FF 04 04 10 09 10 0A", "[13] data 10 09 10 0A"},
      {"coils", coils, "00 07 00 00 00 05 FF 01 02 CD 01", "[11] data CD 01"},
      {"echo", write, "00 07 00 00 00 06 FF 06 00 00 00 2A", "[12] data 00 00 00 2A"},
      {"nothing yet", read1, "", "need 7"},
      {"header split", read1, "00 07 00", "need 7"},
      {"length known", read1, "00 07 00 00 00 05 FF 03", "need 11"},
      {"exception 02", read1, "00 07 00 00 00 03 FF 83 02", "[9] exception 2 IllegalDataAddress"},
      {"exception 12 keeps its code", read1, "00 07 00 00 00 03 FF 83 0C",
       "[9] exception 12 Custom(12)"},
      {"stale transaction", read1, "00 06 00 00 00 05 FF 03 02 12 34",
       "[11] malformed 0 transaction id mismatch: sent 7, received 6"},
      {"protocol id", read1, "00 07 00 01 00 05 FF 03 02 12 34",
       "[11] malformed 0 protocol id 1 is not 0"},
      {"length too small", read1, "00 07 00 00 00 02 FF 03",
       "[8] malformed 0 MBAP length 2 out of range 3..=254"},
      {"length too large", read1, "00 07 00 00 01 00 FF",
       "[7] malformed 0 MBAP length 256 out of range 3..=254"},
      {"other unit", read1, "00 07 00 00 00 05 01 03 02 12 34",
       "[11] malformed 0 unit id mismatch: sent 255, received 1"},
      {"other function", read1, "00 07 00 00 00 05 FF 04 02 12 34",
       "[11] malformed 0 function code 0x04 in response to 0x03"},
      {"other exception function", read1, "00 07 00 00 00 03 FF 84 02",
       "[9] malformed 0 function code 0x84 in response to 0x03"},
      {"byte count", read1, "00 07 00 00 00 07 FF 03 04 12 34 56 78",
       "[13] malformed 0 byte count 4 for a quantity of 1 (expected 2)"},
      {"length disagrees with byte count", read1, "00 07 00 00 00 06 FF 03 02 12 34 56",
       "[12] malformed 0 3 data bytes for byte count 2"},
      {"long exception", read1, "00 07 00 00 00 04 FF 83 02 00",
       "[10] malformed 0 exception response with 2 data bytes"},
      {"echo differs", write, "00 07 00 00 00 06 FF 06 00 00 00 2B",
       "[12] malformed 0 write response does not echo the request"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(Framing::tcp, c.sent, hex(c.received)), c.outcome) << c.what;
  }
}

// RTU has no length field, so the size follows from the first three bytes: 3 + byte count + 2 of
// CRC for a read, 8 for a write echo, 5 for an exception. A wrong function or byte count is
// therefore refused at three bytes, before a CRC could arrive.
TEST(ModbusFrame, ParsesRtuResponses) {
  const auto read1 = hex("FF 03 00 00 00 01 91 D4");
  const auto coils = hex("FF 01 00 00 00 0A 00 00");  // CRC of a request is not checked
  const auto write = hex("FF 06 00 00 00 2A 1D CB");
  struct Case {
    const char* what;
    const std::vector<std::uint8_t>& sent;
    const char* received;
    const char* outcome;
  };
  // The unit is judged before the CRC: "other unit" ends in 00 00 and still reports the unit.
  // "echo differs" carries a CRC that fits its changed byte, so the echo comparison is what
  // refuses it. The CRC texts show the number, hence 9C E7 on the wire reads 0xE79C.
  const Case cases[] = {
      {"complete read", read1, "FF 03 02 12 34 9C E7", "[7] data 12 34"},
      {"coils", coils, "FF 01 02 CD 01 05 78", "[7] data CD 01"},
      {"echo", write, "FF 06 00 00 00 2A 1D CB", "[8] data 00 00 00 2A"},
      {"nothing yet", read1, "FF", "need 3"},
      {"byte count seen", read1, "FF 03 02 12", "need 7"},
      {"write needs eight", write, "FF 06 00", "need 8"},
      {"exception 02", read1, "FF 83 02 A1 01", "[5] exception 2 IllegalDataAddress"},
      {"exception 12 keeps its code", read1, "FF 83 0C 20 C5", "[5] exception 12 Custom(12)"},
      {"bad crc", read1, "FF 03 02 12 34 9C E8",
       "[7] malformed 0 CRC mismatch: computed 0xE79C, received 0xE89C"},
      {"bad crc on exception", read1, "FF 83 02 A1 02",
       "[5] malformed 0 CRC mismatch: computed 0x01A1, received 0x02A1"},
      {"other unit", read1, "01 03 02 12 34 00 00",
       "[7] malformed 0 unit id mismatch: sent 255, received 1"},
      {"other function", read1, "FF 04 02",
       "[3] malformed 0 function code 0x04 in response to 0x03"},
      {"byte count", read1, "FF 03 04", "[3] malformed 0 byte count 4 for a quantity of 1 (expected 2)"},
      {"echo differs", write, "FF 06 00 00 00 2B DC 0B",
       "[8] malformed 0 write response does not echo the request"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(Framing::rtu, c.sent, hex(c.received)), c.outcome) << c.what;
  }
}

TEST(ModbusFrame, DecodesRegistersAndBits) {
  EXPECT_EQ(decode_registers(hex("12 34 00 2A")), (std::vector<std::uint16_t>{0x1234, 42}));
  // The count matters: two bytes hold 16 bits, and the six padding bits after the tenth must not
  // come out as values. This undoes the packing of the coil write above.
  EXPECT_EQ(decode_bits(hex("CD 01"), 10),
            (std::vector<std::uint8_t>{1, 0, 1, 1, 0, 0, 1, 1, 1, 0}));
}

}  // namespace
}  // namespace brenvo::driver::modbus
