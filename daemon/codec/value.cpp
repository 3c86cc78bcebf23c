// Decoding of register payloads into typed, scaled values, and the checks of decode specifications.
#include "daemon/codec/value.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "daemon/codec/utf8_repair.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"

namespace brenvo::codec {

namespace {

// Reading order of the payload bytes per byte order and width (rows n = 1..8).
constexpr std::uint8_t kPositions[4][8][8] = {
    // ABCD
    {{0}, {0, 1}, {0, 1, 2}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4, 5},
     {0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5, 6, 7}},
    // CDAB
    {{0}, {0, 1}, {2, 1, 0}, {2, 3, 0, 1}, {2, 3, 0, 1, 4}, {2, 3, 0, 1, 4, 5},
     {2, 3, 0, 1, 6, 5, 4}, {2, 3, 0, 1, 6, 7, 4, 5}},
    // BADC
    {{0}, {1, 0}, {1, 0, 2}, {1, 0, 3, 2}, {1, 0, 3, 2, 4}, {1, 0, 3, 2, 5, 4},
     {1, 0, 3, 2, 5, 4, 6}, {1, 0, 3, 2, 5, 4, 7, 6}},
    // DCBA
    {{0}, {1, 0}, {2, 1, 0}, {3, 2, 1, 0}, {4, 3, 2, 1, 0}, {5, 4, 3, 2, 1, 0},
     {6, 5, 4, 3, 2, 1, 0}, {7, 6, 5, 4, 3, 2, 1, 0}},
};

// Folds the first n bytes into one integer, most significant first, after byte_order_positions has
// put them in that order. With CDAB and n = 4, payload 33 44 11 22 is taken at positions 2, 3, 0,
// 1 and gives 0x11223344. n must not exceed 8, the size of the ordered array; a payload shorter
// than n would leave zero bytes at the low end, so callers check the length first.
std::uint64_t read_word(ByteOrder order, std::span<const std::uint8_t> payload, std::size_t n) {
  const auto bytes = byte_order_positions(order, payload, n);
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < n; ++i) word = (word << 8) | bytes[i];
  return word;
}

// The first two payload bytes as the 16-bit word they are, high byte first.
std::uint16_t word_of(std::span<const std::uint8_t> payload) {
  // Needs at least two bytes and checks nothing. The byte order plays no part here: the mask from
  // word_part already accounts for it.
  return static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
}

// Finiteness comes first because a NaN compares false with both bounds and would otherwise pass as
// Ok. The range is inclusive at both ends and is held against the scaled value, not the raw one.
DecodeStatus status_of(const DecodeSpec& spec, double scaled) {
  if (!std::isfinite(scaled)) return DecodeStatus::NotFinite;
  if (spec.valid_range && (scaled < spec.valid_range->first || scaled > spec.valid_range->second)) {
    return DecodeStatus::OutOfRange;
  }
  return DecodeStatus::Ok;
}

// Raw 250 with scale 0.1 and offset -40 gives about -15. The static type of raw picks the
// alternative that DecodedValue stores, and held_number and unheld_integer branch on that later,
// so pass an int64, uint64, bool, double or BitField on purpose. A value outside the range is
// still returned; its status alone tells.
DecodedValue numeric(const DecodeSpec& spec, auto raw, double as_double) {
  const double scaled = as_double * spec.scale + spec.offset;
  return DecodedValue{raw, scaled, status_of(spec, scaled)};
}

// Moves the value's sign bit up to bit 63, then lets the arithmetic right shift copy it down: one
// byte 0xFE becomes 0xFE00000000000000 and then -2. bytes must be 1 to 8, as 0 would shift by 64,
// which is undefined.
std::int64_t sign_extend(std::uint64_t word, std::size_t bytes) {
  const unsigned shift = 64 - static_cast<unsigned>(bytes) * 8;
  return static_cast<std::int64_t>(word << shift) >> shift;
}

// The description of the first ill-formed sequence, as the decode error names it.
std::string utf8_fault(std::string_view bytes) {
  // The offset is dereferenced unchecked, so the text must be known to be ill-formed; decode_text
  // calls this after is_valid_utf8 has said no.
  const std::size_t at = *text::utf8_error_offset(bytes);
  const text::Decoded d = text::decode_utf8(bytes, at);
  // A sequence of several bytes that runs to the very end was cut off, not garbled: 41 E2 82 is
  // incomplete from index 1. A single bad byte at the end gets the other wording.
  if (at + d.length == bytes.size() && d.length > 1) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", at);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", d.length, at);
}

// Cuts the text, trims it and then checks it, in that order, so bytes behind the cut or the
// terminator cannot make a reading fail. Text has no number: scaled is NaN while the status stays
// Ok, and scale, offset and valid_range are not applied because numeric is bypassed.
Result<DecodedValue> decode_text(const DecodeSpec& spec, std::span<const std::uint8_t> payload) {
  std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
  switch (spec.text_mode.kind) {
    case TextMode::Kind::Fixed:
      bytes = bytes.substr(0, spec.text_mode.max_len);
      break;
    case TextMode::Kind::Terminated:
      // The terminator itself is dropped. When it is absent, find returns npos and substr keeps
      // the whole payload.
      bytes = bytes.substr(0, bytes.find(static_cast<char>(spec.text_mode.terminator)));
      break;
    case TextMode::Kind::Whole:
      break;
  }
  // Strips padding at the end; a NUL between other characters stays in the text.
  if (spec.trim_nul) {
    while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (text::is_valid_utf8(bytes)) return DecodedValue{std::string(bytes), nan, DecodeStatus::Ok};
  // Without lossy_utf8 one bad sequence refuses the whole reading; with it, the readable parts
  // survive around replacement characters.
  if (!spec.lossy_utf8) {
    return fail(ErrorKind::ProtocolError,
                fmt::format("decode string: invalid utf-8 payload ({})", utf8_fault(bytes)));
  }
  return DecodedValue{replace_invalid_utf8(bytes), nan, DecodeStatus::Ok};
}

// A number as a device holds it: exactly one of the members is set.
struct Held {
  std::optional<std::int64_t> whole;
  std::optional<std::uint64_t> whole_unsigned;  // only above the int64 range
  // May be NaN or infinite, so take_as tests it before any conversion to an integer.
  std::optional<double> real;
};

Held held_number(const DecodedValue& d) {
  if (const auto* b = std::get_if<bool>(&d.raw)) return {std::int64_t{*b ? 1 : 0}, {}, {}};
  if (const auto* i = std::get_if<std::int64_t>(&d.raw)) return {*i, {}, {}};
  if (const auto* u = std::get_if<std::uint64_t>(&d.raw)) {
    // An unsigned value that fits int64 goes into whole, so the two integer members never overlap:
    // 5 is held as whole, 2^63 as whole_unsigned.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return {static_cast<std::int64_t>(*u), {}, {}};
    }
    return {{}, *u, {}};
  }
  // The field's bits go round again as a plain integer and get the same split at the int64 limit.
  if (const auto* f = std::get_if<BitField>(&d.raw)) return held_number(DecodedValue{f->value, 0, {}});
  return {{}, {}, std::get<double>(d.raw)};
}

// Serves the refusal messages. The last line dereferences real without a test, relying on exactly
// one member being set.
std::string held_text(const Held& h) {
  if (h.whole) return std::to_string(*h.whole);
  if (h.whole_unsigned) return std::to_string(*h.whole_unsigned);
  return fmt::format("{}", *h.real);
}

// The held number as `type` holds it, when it holds it exactly.
std::optional<DecodedValue> take_as(const DecodeSpec& spec, DataType type, const Held& h) {
  const std::size_t size = data_type_size(type);
  // The number as a whole value, where it is one: a float only when it has no fraction.
  std::optional<std::int64_t> whole = h.whole;
  std::optional<std::uint64_t> whole_unsigned = h.whole_unsigned;
  // A real with no fraction may also stand as an integer: 3.0 sets whole to 3, while 3.5, NaN and
  // the infinities leave both integers unset and are refused by the integer types below.
  if (h.real && std::isfinite(*h.real) && std::trunc(*h.real) == *h.real) {
    // The limits are -2^63, 2^63 and 2^64, which a double holds exactly, with the upper ones
    // excluded. Casting a double beyond the target's range is undefined, so the tests must come
    // before the casts. Values from 2^63 up to 2^64 fit the unsigned member alone.
    if (*h.real >= -9223372036854775808.0 && *h.real < 9223372036854775808.0) {
      whole = static_cast<std::int64_t>(*h.real);
    } else if (*h.real >= 0 && *h.real < 18446744073709551616.0) {
      whole_unsigned = static_cast<std::uint64_t>(*h.real);
    }
  }
  switch (type) {
    case DataType::Bool:
      // A held 2 is refused, not taken as true, since a Bool cannot show it.
      if (whole && (*whole == 0 || *whole == 1)) return numeric(spec, *whole == 1, static_cast<double>(*whole));
      return std::nullopt;
    case DataType::Int8:
    case DataType::Int16:
    case DataType::Int32:
    case DataType::Int64: {
      if (!whole) return std::nullopt;
      // Int8 gives (1 << 7) - 1 = 127, and the lower limit follows as -127 - 1 = -128. Eight bytes
      // take the limit from numeric_limits, as the shift by 63 and the subtraction would overflow.
      const std::int64_t max = size == 8 ? std::numeric_limits<std::int64_t>::max()
                                         : (std::int64_t{1} << (8 * size - 1)) - 1;
      if (*whole > max || *whole < -max - 1) return std::nullopt;
      return numeric(spec, *whole, static_cast<double>(*whole));
    }
    case DataType::Uint8:
    case DataType::Uint16:
    case DataType::Uint32:
    case DataType::Uint64: {
      // A negative whole number leaves this unset and is refused; it is never wrapped round to a
      // large unsigned one.
      std::optional<std::uint64_t> u = whole_unsigned;
      if (whole && *whole >= 0) u = static_cast<std::uint64_t>(*whole);
      if (!u) return std::nullopt;
      // The size test also keeps the shift below 64, where it would be undefined. For Uint8 the
      // limit is (1 << 8) - 1 = 255, so 256 is refused.
      if (size < 8 && *u > (std::uint64_t{1} << (8 * size)) - 1) return std::nullopt;
      return numeric(spec, *u, static_cast<double>(*u));
    }
    case DataType::Float32:
    case DataType::Float64: {
      double d = 0;
      if (h.real) {
        d = *h.real;
      } else if (h.whole) {
        d = static_cast<double>(*h.whole);
        // The integer must survive the trip to double and back: 2^53 + 1 comes back as 2^53 and is
        // refused. The comparison with 2^63 has to stand first, because the largest int64 rounds
        // up to 2^63 and casting that back is undefined.
        if (d >= 9223372036854775808.0 || static_cast<std::int64_t>(d) != *h.whole) return std::nullopt;
      } else {
        d = static_cast<double>(*h.whole_unsigned);
        if (d >= 18446744073709551616.0 || static_cast<std::uint64_t>(d) != *h.whole_unsigned) return std::nullopt;
      }
      if (type == DataType::Float32) {
        // A whole number must be one a float holds; a fraction is rounded to the nearest float, as
        // a float32 holds it, unless it is beyond the float range.
        const double rounded = static_cast<double>(static_cast<float>(d));
        // 16777217 held as an integer would become 16777216 and is refused, while a held real 0.1
        // is accepted as about 0.1000000015. A real 1e39 overflows to infinity and is refused. A
        // held NaN or infinity passes this test and gets the status NotFinite from numeric.
        if (std::isfinite(d) && (!std::isfinite(rounded) || (!h.real && rounded != d))) return std::nullopt;
        d = rounded;
      }
      return numeric(spec, d, d);
    }
    case DataType::Text:
    case DataType::Bits:
      break;
  }
  return std::nullopt;
}

// The range a type shows, as a refusal names it.
std::string shown_range(DataType type) {
  // The 64-bit ranges are written out because the shifts further down would overflow at that
  // width. The others are computed: Int16 has 16 bits and gives -32768 to 32767.
  switch (type) {
    case DataType::Bool: return "0 or 1";
    case DataType::Float32: return "within the float32 range";
    case DataType::Int64: return "-9223372036854775808 to 9223372036854775807";
    case DataType::Uint64: return "0 to 18446744073709551615";
    default: break;
  }
  const std::size_t bits = data_type_size(type) * 8;
  if (type == DataType::Int8 || type == DataType::Int16 || type == DataType::Int32) {
    return fmt::format("{} to {}", -(std::int64_t{1} << (bits - 1)), (std::int64_t{1} << (bits - 1)) - 1);
  }
  return fmt::format("0 to {}", (std::uint64_t{1} << bits) - 1);
}

// The shown number as the raw value of its type.
DecodedValue shown_value(const DecodeSpec& spec, DataType type, double shown) {
  // Expects a number that shown_number has already rounded and checked against this type. The
  // casts cut off fractions and are undefined out of range, so they must not be handed an
  // unchecked double.
  switch (type) {
    case DataType::Bool: return numeric(spec, shown != 0.0, shown);
    case DataType::Int8:
    case DataType::Int16:
    case DataType::Int32:
    case DataType::Int64: return numeric(spec, static_cast<std::int64_t>(shown), shown);
    case DataType::Uint8:
    case DataType::Uint16:
    case DataType::Uint32:
    case DataType::Uint64: return numeric(spec, static_cast<std::uint64_t>(shown), shown);
    default: return numeric(spec, shown, shown);
  }
}

}  // namespace

std::string_view data_type_name(DataType t) {
  // Indexed by the enumerator's value: the names must stand in the order in which DataType
  // declares its members, and a new member needs its name at the same place.
  static constexpr std::array<std::string_view, 13> kNames{
      "Bool",   "Int8",   "Int16",   "Int32",   "Int64", "Uint8", "Uint16",
      "Uint32", "Uint64", "Float32", "Float64", "Text",  "Bits"};
  return kNames[static_cast<std::size_t>(t)];
}

std::size_t data_type_size(DataType t) {
  switch (t) {
    case DataType::Int8:
    case DataType::Uint8: return 1;
    case DataType::Int16:
    case DataType::Uint16: return 2;
    case DataType::Int32:
    case DataType::Uint32:
    case DataType::Float32: return 4;
    case DataType::Int64:
    case DataType::Uint64:
    case DataType::Float64: return 8;
    // Zero marks a type without a fixed byte width. bit_field relies on it to recognise held types
    // that are no integer, and Bool is excepted there by name.
    case DataType::Bool:
    case DataType::Text:
    case DataType::Bits: return 0;
  }
  return 0;
}

// Case, surrounding blanks, hyphens, underscores and inner spaces do not count, so "U_Int-16" is
// read as "uint16". An unknown or blank text gives nullopt.
std::optional<DataType> parse_data_type(std::string_view text) {
  struct Entry {
    std::string_view word;
    DataType type;
  };
  // Words must be stored in the normalised form, lower case without separators, or they can never
  // match. Here "int" is 16 bits and "sint" 8, as PLCs name them, not as C does. Keep the array
  // length equal to the number of entries: a spare slot would hold an empty word, which blank
  // input would match.
  static constexpr std::array<Entry, 37> kWords{{
      {"bit", DataType::Bool},      {"bool", DataType::Bool},       {"boolean", DataType::Bool},
      {"i8", DataType::Int8},       {"int8", DataType::Int8},       {"sint", DataType::Int8},
      {"i16", DataType::Int16},     {"int", DataType::Int16},       {"int16", DataType::Int16},
      {"i32", DataType::Int32},     {"int32", DataType::Int32},     {"i64", DataType::Int64},
      {"long", DataType::Int64},    {"int64", DataType::Int64},     {"u8", DataType::Uint8},
      {"byte", DataType::Uint8},    {"uint8", DataType::Uint8},     {"u16", DataType::Uint16},
      {"word", DataType::Uint16},   {"uint16", DataType::Uint16},   {"u32", DataType::Uint32},
      {"dword", DataType::Uint32},  {"uint32", DataType::Uint32},   {"u64", DataType::Uint64},
      {"uint64", DataType::Uint64}, {"counter", DataType::Uint64},  {"f32", DataType::Float32},
      {"real", DataType::Float32},  {"float", DataType::Float32},   {"float32", DataType::Float32},
      {"f64", DataType::Float64},   {"double", DataType::Float64},  {"float64", DataType::Float64},
      {"text", DataType::Text},     {"string", DataType::Text},     {"bits", DataType::Bits},
      {"bitset", DataType::Bits},
  }};
  std::string word;
  for (const char c : text::trim(text)) {
    if (c == '-' || c == '_' || c == ' ') continue;
    word.push_back(text::ascii_lower(c));
  }
  for (const Entry& e : kWords) {
    if (e.word == word) return e.type;
  }
  return std::nullopt;
}

namespace {

// Builds the one refusal that the exact_reading overloads share. The integer arrives as text,
// since it may be wider than 64 bits.
std::unexpected<DaemonError> inexact(std::string_view integer) {
  return fail(ErrorKind::ProtocolError,
              fmt::format("the integer {} has no exact float64, the form of every reading (exact up to 2^53 = "
                          "9007199254740992): it would show as another number",
                          integer));
}

}  // namespace

// Succeeds when the integer survives the trip to double and back. 2^53 + 1 does not, 2^53 + 2
// does, so being above 2^53 is not in itself a refusal. The largest int64 rounds up to 2^63 and is
// stopped by the first comparison, before a cast that would be undefined.
Result<double> exact_reading(std::int64_t value) {
  const double d = static_cast<double>(value);
  // -2^63 is the one double at the edge; every other one past the range is not the integer.
  if (d >= 9223372036854775808.0 || static_cast<std::int64_t>(d) != value) return inexact(std::to_string(value));
  return d;
}

// Same round trip with the limit at 2^64, to which the largest uint64 rounds up.
Result<double> exact_reading(std::uint64_t value) {
  const double d = static_cast<double>(value);
  if (d >= 18446744073709551616.0 || static_cast<std::uint64_t>(d) != value) return inexact(std::to_string(value));
  return d;
}

// Three outcomes to tell apart: nullopt means the text is not taken as an integer ("1.5"), an
// error means it is one that a double cannot hold, and a value is exact. The 64-bit parses come
// first; what they reject may still be an integer of more digits.
std::optional<Result<double>> integer_text_reading(std::string_view text) {
  if (const auto i = text::parse_int<std::int64_t>(text)) return exact_reading(*i);
  if (const auto u = text::parse_int<std::uint64_t>(text)) return exact_reading(*u);
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  // An optional sign and then digits alone, at least one. Anything else is left to the caller as
  // no integer.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Digits beyond the double range, such as a 1 with 400 zeros, end as nullopt rather than as an
  // inexact integer.
  const auto nearest = text::parse_f64(text);
  if (!nearest || !std::isfinite(*nearest)) return std::nullopt;
  // Longer integers are compared digit by digit in the text overload: 18446744073709551616 is 2^64
  // and passes, the same number plus one is refused.
  return exact_reading(text);
}

// Reads the digits as the nearest double, prints that double in full and compares the two texts,
// which works at widths no integer type covers. The sign and leading zeros are taken off first,
// because the printed form has neither: "+007" is compared as "7". A lone zero is kept.
Result<double> exact_reading(std::string_view integer) {
  const bool negative = integer.starts_with('-');
  std::string_view digits = integer;
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  const std::string shown = fmt::format("{}{}", negative ? "-" : "", digits);
  double magnitude = 0.0;
  // The end pointer must reach the last character, so trailing characters that are no part of a
  // number are refused here. So are empty text and magnitudes out of range, which set the error
  // code.
  const auto [read_end, read] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (read != std::errc() || read_end != digits.data() + digits.size()) return inexact(shown);
  // The float's own digits, all of them (at most 309 before the point): the integer's, or another.
  std::array<char, 320> exact{};
  // Fixed notation with no decimals prints the double's exact value. For "9007199254740993" that
  // is 9007199254740992, and the comparison refuses it. A form such as "1e5" is read as 100000 but
  // fails the same comparison.
  const auto [written_end, written] =
      std::to_chars(exact.data(), exact.data() + exact.size(), magnitude, std::chars_format::fixed, 0);
  if (written != std::errc() || std::string_view(exact.data(), written_end) != digits) return inexact(shown);
  return negative ? -magnitude : magnitude;
}

// Fits a number that came as a number, not as register bytes, to the point's type: integers are
// rounded, Float32 takes the nearest float, Bool takes 0 or 1 alone. Without a type, or with
// Float64, the finite number goes through unchanged.
Result<double> shown_number(std::optional<DataType> type, double number) {
  if (!std::isfinite(number)) {
    return fail(ErrorKind::ProtocolError,
                fmt::format("the value {} is no finite number", text::format_f64_plain(number)));
  }
  // Past this line type is known to be set, which unfit and the switch rely on when they
  // dereference it.
  if (!type || *type == DataType::Float64) return number;
  const auto unfit = [&] {
    return fail(ErrorKind::ProtocolError,
                fmt::format("the value {} does not fit the point's data_type {} ({})", text::format_f64_plain(number),
                            data_type_name(*type), shown_range(*type)));
  };
  switch (*type) {
    case DataType::Bool:
      if (number == 0.0) return 0.0;
      if (number == 1.0) return 1.0;
      return unfit();
    case DataType::Float32: {
      // 0.1 becomes about 0.1000000015, the number a float32 point shows. 1e39 turns into infinity
      // and is refused.
      const double f = static_cast<double>(static_cast<float>(number));
      if (std::isfinite(number) && !std::isfinite(f)) return unfit();
      return f;
    }
    case DataType::Text:
    case DataType::Bits:
      return fail(ErrorKind::ProtocolError,
                  fmt::format("the point's data_type {} shows no number, and the value {} is one; give the point a "
                              "number type, or none",
                              data_type_name(*type), text::format_f64_plain(number)));
    default:
      break;
  }
  // Halves round away from zero, and the range is tested after rounding: for Uint8, 255.4 becomes
  // 255 and fits, 255.5 becomes 256 and does not. -0.4 becomes a negative zero, which passes the
  // lower limit and leaves as plain 0.
  const double r = std::round(number);
  if (!std::isfinite(r)) return unfit();
  const std::size_t size = data_type_size(*type);
  const bool is_signed = *type == DataType::Int8 || *type == DataType::Int16 || *type == DataType::Int32 ||
                         *type == DataType::Int64;
  // Bounds as powers of two, which a double holds exactly: [lo, hi).
  const double hi = std::ldexp(1.0, static_cast<int>(size * 8) - (is_signed ? 1 : 0));
  // Int16 gets [-32768, 32768) and Uint16 [0, 65536). The upper limit is excluded because the
  // largest 64-bit integers are not doubles, while the power of two above them is.
  const double lo = is_signed ? -hi : 0.0;
  if (r < lo || r >= hi) return unfit();
  return r == 0.0 ? 0.0 : r;  // never a negative zero for an integer
}

// Case and surrounding blanks do not count, but unlike in parse_data_type the underscores do:
// "big-endian" gives nullopt. A is the most significant byte, so CDAB sends 0x11223344 as 33 44 11
// 22.
std::optional<ByteOrder> parse_byte_order(std::string_view text) {
  const std::string word = text::to_ascii_upper(text::trim(text));
  if (word == "ABCD" || word == "BIG" || word == "BIG_ENDIAN") return ByteOrder::ABCD;
  if (word == "CDAB" || word == "BIG_WORD_SWAP") return ByteOrder::CDAB;
  if (word == "BADC" || word == "BIG_BYTE_SWAP") return ByteOrder::BADC;
  if (word == "DCBA" || word == "LITTLE" || word == "LITTLE_ENDIAN") return ByteOrder::DCBA;
  return std::nullopt;
}

// Stops at the first broken rule and names it. The bit and text-length limits, apart from the sum
// for Bits, are tested whatever the data type, so unused settings must be in range too.
Result<void> validate_decode_spec(const DecodeSpec& spec) {
  using text::format_f64_plain;
  if (!std::isfinite(spec.scale) || !std::isfinite(spec.offset)) {
    return fail(ErrorKind::ConfigError,
                fmt::format("decode spec: scale/offset must be finite, got scale={} offset={}",
                            format_f64_plain(spec.scale), format_f64_plain(spec.offset)));
  }
  if (spec.valid_range) {
    const auto [lo, hi] = *spec.valid_range;
    // Finiteness is tested explicitly, since a NaN bound would slip through lo > hi. Equal bounds
    // are allowed and admit a single value.
    if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) {
      return fail(ErrorKind::ConfigError,
                  fmt::format("decode spec: valid_range must be finite and min <= max, got [{}, {}]",
                              format_f64_plain(lo), format_f64_plain(hi)));
    }
  }
  if (spec.bit_index > 63) {
    return fail(ErrorKind::ConfigError,
                fmt::format("decode spec: bit_index must be 0-63, got {}", spec.bit_index));
  }
  if (spec.bit_width < 1 || spec.bit_width > 64) {
    return fail(ErrorKind::ConfigError,
                fmt::format("decode spec: bit_width must be 1-64, got {}", spec.bit_width));
  }
  if (spec.text_mode.kind == TextMode::Kind::Fixed && spec.text_mode.max_len == 0) {
    return fail(ErrorKind::ConfigError, "decode spec: fixed string length must be >= 1");
  }
  // Index 60 with width 4 ends exactly at bit 64 and is accepted; width 5 is refused. The earlier
  // checks keep the sum at 127 or below.
  if (spec.data_type == DataType::Bits && spec.bit_index + spec.bit_width > 64) {
    return fail(ErrorKind::ConfigError,
                fmt::format("decode spec: bit_index {} + bit_width {} exceeds 64 bits",
                            spec.bit_index, spec.bit_width));
  }
  return {};
}

std::array<std::uint8_t, 8> byte_order_positions(ByteOrder order, std::span<const std::uint8_t> payload,
                                                 std::size_t n) {
  // Returns the reordered bytes themselves, not positions, with the most significant first and the
  // unused tail zero. n is clamped to the payload and to 8, and the clamped n picks the table row:
  // asking for 4 bytes of a 2-byte payload uses the order for 2.
  std::array<std::uint8_t, 8> out{};
  n = std::min({n, payload.size(), std::size_t{8}});
  if (n == 0) return out;
  const std::uint8_t* row = kPositions[static_cast<std::size_t>(order)][n - 1];
  for (std::size_t i = 0; i < n; ++i) out[i] = payload[row[i]];
  return out;
}

// The inverse of byte_order_positions, for writing: it takes bytes most significant first and
// leaves them as the payload carries them. With CDAB, 11 22 33 44 becomes 33 44 11 22. A span that
// is empty or longer than 8 bytes is left as it is, without a sign to the caller.
void to_payload_order(ByteOrder order, std::span<std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n == 0 || n > 8) return;
  const std::uint8_t* row = kPositions[static_cast<std::size_t>(order)][n - 1];
  // A scratch copy is needed, as moving bytes in place would overwrite some before they are read.
  std::array<std::uint8_t, 8> payload{};
  for (std::size_t i = 0; i < n; ++i) payload[row[i]] = bytes[i];
  std::copy_n(payload.begin(), n, bytes.begin());
}

// Finds where bit `bit` of the ordered value, counted from the least significant, lies in the
// payload. With CDAB, n = 4 and bit 17, the index is 4 - 1 - 2 = 1 and row[1] = 3: byte 3, bit 1.
// Nothing is checked: n must be 1 to 8 and bit below 8 * n.
PayloadBit payload_bit(ByteOrder order, std::size_t n, std::size_t bit) {
  // The ordered value's byte i (0 the most significant) is payload byte row[i].
  const std::uint8_t* row = kPositions[static_cast<std::size_t>(order)][n - 1];
  return {row[n - 1 - bit / 8], static_cast<std::uint8_t>(bit % 8)};
}

// Gives the mask and shift of a point that is part of one 16-bit word, or nullopt for other types
// and for a bit past 15. A byte with ABCD gets mask 0x00FF and shift 0; with BADC it lies in
// payload byte 0 and gets 0xFF00 and 8. Bool bit 3 with DCBA gives shift 11 and mask 0x0800.
std::optional<WordPart> word_part(const DecodeSpec& spec) {
  std::size_t bit = 0;
  std::uint16_t width_mask = 0;
  if (spec.data_type == DataType::Bool) {
    if (spec.bit_index >= 16) return std::nullopt;
    bit = spec.bit_index;
    width_mask = 0x1;
  } else if (spec.data_type == DataType::Int8 || spec.data_type == DataType::Uint8) {
    width_mask = 0xFF;
  } else {
    return std::nullopt;
  }
  // Payload byte 0 is the word's high-order byte.
  const PayloadBit at = payload_bit(spec.byte_order, 2, bit);
  const auto shift = static_cast<std::uint8_t>((1 - at.byte) * 8 + at.bit);
  return WordPart{static_cast<std::uint16_t>(width_mask << shift), shift};
}

namespace {

// The limit of 8 is that of the uint64 the bytes are folded into and of the rows in kPositions.
Result<void> check_bit_payload(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return fail(ErrorKind::ProtocolError, "decode bit: empty payload");
  if (payload.size() > 8) {
    return fail(ErrorKind::ProtocolError,
                fmt::format("decode bit: at most {} bytes supported, got {}", 8, payload.size()));
  }
  return {};
}

}  // namespace

// Yields the whole payload as one ordered integer, not a single bit; bit_field does the shifting.
// Every byte counts, so the payload's length decides which row of the order applies.
Result<std::uint64_t> decode_bit(ByteOrder order, std::span<const std::uint8_t> payload) {
  if (auto checked = check_bit_payload(payload); !checked) return std::unexpected(std::move(checked.error()));
  return read_word(order, payload, payload.size());
}

namespace {

// Declared ahead because the two functions call each other: decode_value hands Bits to bit_field,
// which reads a held float through decode_value.
Result<DecodedValue> decode_value(const DecodeSpec& spec, std::span<const std::uint8_t> payload);

// An integer's whole width from bit_index up, or the refusal of a value that is no integer.
Result<DecodedValue> bit_field(const DecodeSpec& spec, std::span<const std::uint8_t> payload) {
  // Refuses held types without a byte width. Bool has none either but is let through, and is then
  // read as wide as the payload.
  if (spec.held_as && *spec.held_as != DataType::Bool && data_type_size(*spec.held_as) == 0) {
    return fail(ErrorKind::ProtocolError, fmt::format("decode: the device holds a {} value, and data_type Bits takes "
                                                      "the bits of an integer",
                                                      data_type_name(*spec.held_as)));
  }
  // A held float is refused in either case; it is decoded just so that the message can show the
  // value. If that decoding fails, its own error is returned instead.
  if (spec.held_as == DataType::Float32 || spec.held_as == DataType::Float64) {
    DecodeSpec held;
    held.data_type = *spec.held_as;
    held.byte_order = spec.byte_order;
    auto value = decode_value(held, payload);
    if (!value) return value;
    return fail(ErrorKind::ProtocolError,
                fmt::format("decode: the device's {} value {} is no integer, and data_type Bits takes the bits of an "
                            "integer; give the point a number type",
                            data_type_name(*spec.held_as), held_text(held_number(*value))));
  }
  // A value the device types is as wide as its type; memory, as wide as the read.
  const std::size_t width = spec.held_as && *spec.held_as != DataType::Bool ? data_type_size(*spec.held_as)
                                                                             : payload.size();
  // Can be true only when held_as is set, since otherwise width is the payload's own length. That
  // is why the message may dereference held_as.
  if (payload.size() < width) {
    return fail(ErrorKind::ProtocolError, fmt::format("decode {}: need {} bytes, got {}",
                                                      data_type_name(*spec.held_as), width, payload.size()));
  }
  auto word = decode_bit(spec.byte_order, payload.first(width));
  if (!word) return std::unexpected(std::move(word.error()));
  // Shifting by 64 or more is undefined, hence the guard, which yields 0. Word 0x00F5 with
  // bit_index 4 gives 0x0F, or 15. bit_width takes no part here.
  const std::uint64_t field = spec.bit_index < 64 ? *word >> spec.bit_index : 0;
  return numeric(spec, BitField{field}, static_cast<double>(field));
}

// The integer read, where a reading (a float64) would not hold it exactly.
std::optional<DaemonError> unheld_integer(const DecodedValue& value) {
  // Starts as a success, so raw values that are bool, double or text pass without a check.
  Result<double> exact = 0.0;
  if (const auto* i = std::get_if<std::int64_t>(&value.raw)) exact = exact_reading(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&value.raw)) exact = exact_reading(*u);
  if (const auto* f = std::get_if<BitField>(&value.raw)) exact = exact_reading(f->value);
  if (exact) return std::nullopt;
  return DaemonError(ErrorKind::ProtocolError, fmt::format("decode: {}", exact.error().message()));
}

}  // namespace

// The precision check looks at the raw integer, before scale: 2^53 + 1 is refused even if its
// scaled value would be small. It sits here, outside decode_value, so that the inner read of a
// held type is not subject to it and take_as can judge that integer by the point's own type.
Result<DecodedValue> decode_registers(const DecodeSpec& spec, std::span<const std::uint8_t> payload) {
  auto value = decode_value(spec, payload);
  if (value) {
    if (auto unheld = unheld_integer(*value)) return std::unexpected(std::move(*unheld));
  }
  return value;
}

namespace {

// The order of the branches matters. Bits goes first, as bit_field treats held types by its own
// rules; then a differing held type, then numbers answered as such, and last the plain register
// layouts. A held type equal to the point's falls through to those later branches.
Result<DecodedValue> decode_value(const DecodeSpec& spec, std::span<const std::uint8_t> payload) {
  const DataType type = spec.data_type;
  if (type == DataType::Bits) return bit_field(spec, payload);
  if (spec.held_as && *spec.held_as != type) {
    // Read in the device's own type, unscaled, then taken into the point's by value.
    DecodeSpec held;
    // Only type and byte order are carried over. The point's scale, offset and range are left out
    // here because take_as applies them once, after the value has been fitted to the point's type.
    held.data_type = *spec.held_as;
    held.byte_order = spec.byte_order;
    auto value = decode_value(held, payload);
    if (!value) return value;
    const Held number = held_number(*value);
    if (!std::holds_alternative<std::string>(value->raw)) {
      // A device's Int16 300 is taken into Float32 as 300 but not into Uint8, whose limit is 255.
      if (std::optional<DecodedValue> taken = take_as(spec, type, number)) return std::move(*taken);
      return fail(ErrorKind::ProtocolError,
                  fmt::format("decode: the device's {} value {} does not fit the point's data_type {}",
                              data_type_name(*spec.held_as), held_text(number), data_type_name(type)));
    }
    return fail(ErrorKind::ProtocolError, fmt::format("decode: the device holds a {} value, not a {}",
                                                      data_type_name(*spec.held_as), data_type_name(type)));
  }
  if (spec.number_source) {
    if (payload.size() != 8) {
      return fail(ErrorKind::ProtocolError,
                  fmt::format("decode: a number answered as such is 8 bytes (a float64), got {}", payload.size()));
    }
    // The eight bytes are read most significant first whatever spec.byte_order says, as that order
    // describes registers and not this form.
    auto shown = shown_number(type, std::bit_cast<double>(read_word(ByteOrder::ABCD, payload, 8)));
    if (!shown) return std::unexpected(std::move(shown.error()));
    return shown_value(spec, type, *shown);
  }
  switch (type) {
    case DataType::Bool: {
      if (auto checked = check_bit_payload(payload); !checked) return std::unexpected(std::move(checked.error()));
      // Stays false when bit_index lies past the payload: bit 20 of two bytes reads as false and
      // is no error.
      bool bit = false;
      if (payload.size() == 2) {
        // A word's bit is where a write of the point puts it.
        if (const std::optional<WordPart> part = word_part(spec)) bit = (word_of(payload) & part->mask) != 0;
      } else if (spec.bit_index < payload.size() * 8) {
        const PayloadBit at = payload_bit(spec.byte_order, payload.size(), spec.bit_index);
        bit = ((payload[at.byte] >> at.bit) & 1U) != 0;
      }
      return numeric(spec, bit, bit ? 1.0 : 0.0);
    }
    case DataType::Text:
      return decode_text(spec, payload);
    default:
      break;
  }

  const std::size_t size = data_type_size(type);
  // A longer payload is accepted, and the value is then taken from its start.
  if (payload.size() < size) {
    return fail(ErrorKind::ProtocolError, fmt::format("decode {}: need {} bytes, got {}",
                                                      data_type_name(type), size, payload.size()));
  }
  // A single byte read from a word (a register, a DM or D word) is the word's low-order byte, as
  // the word holds a small number; a byte read alone is that byte. Wider types are read from
  // whole registers.
  if (size == 1 && payload.size() >= 2 && payload.size() % 2 == 0) {
    // Dereferenced without a test because size 1 means Int8 or Uint8, for which word_part has an
    // answer in each order. With ABCD, payload 00 FE gives the low byte 0xFE: 254 as Uint8, -2 as
    // Int8. Further words of the payload are ignored.
    const WordPart part = *word_part(spec);
    const std::uint64_t low = (word_of(payload) & part.mask) >> part.shift;
    if (type == DataType::Int8) {
      const std::int64_t v = sign_extend(low, 1);
      return numeric(spec, v, static_cast<double>(v));
    }
    return numeric(spec, low, static_cast<double>(low));
  }
  if (size > 1 && payload.size() % 2 != 0) {
    return fail(ErrorKind::ProtocolError,
                fmt::format("decode {}: odd payload length {} (registers are 16-bit)",
                            data_type_name(type), payload.size()));
  }
  // The order's row follows from the type's size, not the payload's length: an Int16 in a 4-byte
  // payload is read from its first two bytes with the 2-byte order.
  const std::uint64_t word = read_word(spec.byte_order, payload, size);
  switch (type) {
    case DataType::Int8:
    case DataType::Int16:
    case DataType::Int32:
    case DataType::Int64: {
      const std::int64_t v = sign_extend(word, size);
      return numeric(spec, v, static_cast<double>(v));
    }
    case DataType::Float32: {
      // bit_cast needs source and target of one size, so the word is narrowed to 32 bits first.
      // Widening the float to double loses nothing.
      const double v = std::bit_cast<float>(static_cast<std::uint32_t>(word));
      return numeric(spec, v, v);
    }
    case DataType::Float64: {
      const double v = std::bit_cast<double>(word);
      return numeric(spec, v, v);
    }
    // The unsigned types: the bytes above the type's width are already zero in word, so it serves
    // as it is.
    default:
      return numeric(spec, word, static_cast<double>(word));
  }
}

}  // namespace

// Drops the status, so a value that is out of range or not finite comes back as a success, and
// text comes back as NaN. Use decode_registers where that difference matters.
Result<double> decode_scaled(const DecodeSpec& spec, std::span<const std::uint8_t> payload) {
  auto decoded = decode_registers(spec, payload);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return decoded->scaled;
}

// Counts the 16-bit registers a read must cover, rounded up and at least 1. Bool at bit 17 needs
// 18 bits and so 2 registers; Bits from 12 with width 8 needs 20 bits, also 2; a fixed text of 5
// bytes needs 3. Text of the other modes has no known length and counts as one register.
std::uint32_t register_units(const DecodeSpec& spec) {
  std::size_t bits = 0;
  switch (spec.data_type) {
    case DataType::Bool: bits = std::size_t{spec.bit_index} + 1; break;
    case DataType::Bits: bits = std::size_t{spec.bit_index} + spec.bit_width; break;
    case DataType::Text:
      bits = spec.text_mode.kind == TextMode::Kind::Fixed ? std::size_t{spec.text_mode.max_len} * 8 : 16;
      break;
    default: bits = data_type_size(spec.data_type) * 8; break;
  }
  return static_cast<std::uint32_t>(std::max<std::size_t>(1, (bits + 15) / 16));
}

}  // namespace brenvo::codec
