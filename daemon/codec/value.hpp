// The value codec: turns the raw bytes a driver returns for one point into a typed value and a
// scaled double by the point's decode specification, and parses byte-order names. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "daemon/common/error.hpp"

namespace brenvo::codec {

enum class DataType : std::uint8_t {
  Bool, Int8, Int16, Int32, Int64, Uint8, Uint16, Uint32, Uint64, Float32, Float64, Text, Bits,
};

// "Bool", "Int8", … "Bits", as decode messages name them.
std::string_view data_type_name(DataType t);

// Bytes of the fixed-size numeric types; 0 for Bool, Bits and Text.
std::size_t data_type_size(DataType t);

enum class ByteOrder : std::uint8_t { ABCD = 0, CDAB = 1, BADC = 2, DCBA = 3 };

// How much of a payload a Text takes.
struct TextMode {
  enum class Kind : std::uint8_t { Fixed, Terminated, Whole };
  Kind kind = Kind::Terminated;
  std::uint16_t max_len = 0;    // Fixed only
  std::uint8_t terminator = 0;  // Terminated only

  static TextMode fixed(std::uint16_t n) { return {Kind::Fixed, n, 0}; }
  static TextMode terminated(std::uint8_t byte) { return {Kind::Terminated, 0, byte}; }
  static TextMode whole() { return {Kind::Whole, 0, 0}; }
  bool operator==(const TextMode&) const = default;
};

struct DecodeSpec {
  DataType data_type = DataType::Uint16;
  ByteOrder byte_order = ByteOrder::ABCD;
  double scale = 1.0;
  double offset = 0.0;
  std::optional<std::pair<double, double>> valid_range;
  // Lowest bit read for Bool and Bits (bit 0 = least significant bit of the ordered word).
  std::uint8_t bit_index = 0;
  // Bits only: how many bits a read of 16-bit words fetches (one word). The field shown is the
  // whole value read from bit_index up: an integer's whole width, never a part of it.
  std::uint8_t bit_width = 16;
  TextMode text_mode = TextMode::terminated(0);
  bool trim_nul = true;
  bool lossy_utf8 = false;
  // The point names no data type and its device reports one with each value (EtherNet/IP, OPC
  // UA, ADS): the reported type replaces `data_type`, which is only the fallback.
  bool device_typed = false;
  // The type the device reports it holds the value in, where that differs from `data_type`: the
  // payload is read in this type and the value taken into `data_type` by value, never by its bits;
  // a value `data_type` cannot hold exactly fails to decode (a fraction for a Float32 is rounded to
  // the nearest float, as a Float32 holds it).
  std::optional<DataType> held_as = std::nullopt;
  // The device answers the value as a number, not as memory (an HTTP answer): the payload is that
  // number as a big-endian float64, shown in `data_type` by shown_number whatever the byte order.
  bool number_source = false;
  bool operator==(const DecodeSpec&) const = default;
};

// A Bits result, kept apart from an Uint64 raw value.
struct BitField {
  std::uint64_t value = 0;
  bool operator==(const BitField&) const = default;
};

enum class DecodeStatus : std::uint8_t { Ok = 0, OutOfRange = 2, NotFinite = 4 };

struct DecodedValue {
  std::variant<bool, std::int64_t, std::uint64_t, double, std::string, BitField> raw;
  double scaled = 0;  // raw × scale + offset; NaN for Text
  DecodeStatus status = DecodeStatus::Ok;
};

// A point's data_type as written: trimmed, ASCII lower-cased and stripped of '-', '_' and ' ' (so
// "Float-32" and "u 16" match), then one of the accepted words ("int", "word", "real", "string" …);
// nothing for any other text.
std::optional<DataType> parse_data_type(std::string_view text);

// A number that no device memory held, as a point of `type` shows it: a number the device answered
// as a number (an HTTP answer or its post script, an MQTT payload) or one the gateway made (a
// simulation, a formula). Without a type, or as float64, it is the number itself; as float32 the
// nearest float; as an integer type rounded half away from zero; as bool 0 or 1 only. ProtocolError
// when the type cannot show it (NaN or an infinity for any type, outside the type's range, any
// other number for bool; text and bits show no number): never its bits read as another type.
Result<double> shown_number(std::optional<DataType> type, double number);

// A reading is a float64, which holds every integer up to 2^53 but only some beyond: the integer as
// a reading, or ProtocolError naming it where the reading would be another number.
Result<double> exact_reading(std::int64_t value);
Result<double> exact_reading(std::uint64_t value);
// The same of an integer of any size by its decimal text (an optional sign, then digits): one a
// device answered beyond 64 bits. Past the float64 range it is named as one a reading would round.
Result<double> exact_reading(std::string_view integer);
// Integer text (trimmed: an optional sign, then digits), whatever its size, judged so. None for
// any other text, and for an integer past the float64 range, which reads as infinite.
std::optional<Result<double>> integer_text_reading(std::string_view text);

// Trimmed, ASCII upper-cased, then exactly one of ABCD/BIG/BIG_ENDIAN, CDAB/BIG_WORD_SWAP,
// BADC/BIG_BYTE_SWAP, DCBA/LITTLE/LITTLE_ENDIAN; nothing for any other text (the caller picks the
// default).
std::optional<ByteOrder> parse_byte_order(std::string_view text);

// ConfigError "decode spec: …" for a specification the decoder must not run with.
Result<void> validate_decode_spec(const DecodeSpec& spec);

// The first n (1..8) payload bytes in reading order (most significant first); the rest is zero.
// The payload must hold at least n bytes.
std::array<std::uint8_t, 8> byte_order_positions(ByteOrder order, std::span<const std::uint8_t> payload,
                                                 std::size_t n);

// Where bit `bit` (0 the least significant) of a value read in `order` from an n-byte payload
// (1..8 bytes, bit below 8n) lies: the payload byte and the bit within it.
struct PayloadBit {
  std::size_t byte = 0;
  std::uint8_t bit = 0;
};
PayloadBit payload_bit(ByteOrder order, std::size_t n, std::size_t bit);

// The part of a 16-bit word (its two payload bytes read high byte first, as a Modbus register
// holds them) that a point narrower than the word reads: a Bool its bit_index of the ordered word, a
// one-byte type the ordered word's low-order byte. The read takes the value from this part and a
// write changes this part alone, so a write lands where its point reads in every byte order. None
// for a type that takes whole words, and for a bit beyond the word.
struct WordPart {
  std::uint16_t mask = 0;  // the word's bits the point reads
  std::uint8_t shift = 0;  // the word's bit that holds the value's bit 0
  bool operator==(const WordPart&) const = default;
};
std::optional<WordPart> word_part(const DecodeSpec& spec);

// The inverse of byte_order_positions: n (1..8) bytes in reading order (most significant first)
// turned, in place, into the payload a read in `order` takes them from. A write puts a value in
// the order its point is read by this.
void to_payload_order(ByteOrder order, std::span<std::uint8_t> bytes);

// The whole payload (1..8 bytes) reordered and read big-endian as one word; ProtocolError otherwise.
Result<std::uint64_t> decode_bit(ByteOrder order, std::span<const std::uint8_t> payload);

// ProtocolError "decode …" when the payload does not fit the decode specification. A one-byte type
// read from a whole word (an even payload of two bytes or more) is the first word's low-order byte.
Result<DecodedValue> decode_registers(const DecodeSpec& spec, std::span<const std::uint8_t> payload);

// The scaled value alone: the acquisition side's sample value.
Result<double> decode_scaled(const DecodeSpec& spec, std::span<const std::uint8_t> payload);

// How many 16-bit units a read must return for its decode specification: half the type's size
// rounded up, the bits up to the field's highest for Bool and Bits, half a fixed text's length; 1
// for texts of unknown length.
std::uint32_t register_units(const DecodeSpec& spec);

}  // namespace brenvo::codec
