// Readers, validation, value encoding and address checks of control requests.
#include "daemon/control/writes/model.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "daemon/codec/value.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/driver/ads/address.hpp"
#include "daemon/driver/fins/address.hpp"
#include "daemon/driver/opcua/address.hpp"
#include "daemon/southbound/address.hpp"
#include "daemon/southbound/byte_order.hpp"

namespace brenvo::ctrl {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The position of a name is the numeric value of its ControlErrorKind: wire_name indexes with it
// and parse_error_kind casts the index back. The order therefore has to follow the enum. The
// ledger stores these names as batch statuses, so renaming one also changes how rows already
// written are understood.
constexpr std::array<std::string_view, 6> kErrorKindNames = {"bad_request", "not_found",       "unsupported",
                                                             "delivery_failed", "unconfirmed", "internal"};
// Indexed by the numeric value of ControlOp, in both directions (op_name and parse_op), so a new
// operation needs its name at the matching position here.
constexpr std::array<std::string_view, 4> kOpNames = {"write_register", "write_coil", "write_value",
                                                      "publish_mqtt"};

// A JSON integer as the encoder sees it: non-negative ones as u64, negative ones as i64.
struct IntegerValue {
  // Selects which of the two fields below holds the number; the other one stays 0.
  bool negative = false;
  std::uint64_t magnitude_or_value = 0;  // the value when not negative
  std::int64_t signed_value = 0;         // the value when negative
};

// Gives none for everything that is not stored as a JSON integer, so 5.0, true and "5" are all
// refused by the integer encoders. For example, 7 becomes {false, 7, 0} and -3 becomes {true, 0,
// -3}.
std::optional<IntegerValue> integer_of(const nlohmann::json& v) {
  // Unsigned has to be tested first: is_number_integer() is also true for unsigned numbers, and
  // reading one above the int64 maximum as int64 would turn it negative.
  if (v.is_number_unsigned()) return IntegerValue{false, v.get<std::uint64_t>(), 0};
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // A JSON value built in code can hold a non-negative number as signed; it is folded into the
    // unsigned form here so that callers test one flag only.
    if (i >= 0) return IntegerValue{false, static_cast<std::uint64_t>(i), 0};
    return IntegerValue{true, 0, i};
  }
  return std::nullopt;
}

// Negative integers and non-integers end in the same empty result, so a caller's message has to
// cover both cases.
std::optional<std::uint64_t> non_negative_of(const nlohmann::json& v) {
  auto i = integer_of(v);
  if (!i || i->negative) return std::nullopt;
  return i->magnitude_or_value;
}

// Why a Modbus write address is no holding register, in the operator's terms.
std::string not_a_holding_register(std::string_view address, const std::optional<char32_t>& area) {
  if (area == U'3') return fmt::format("{} is an input register (3xxxx), which is read-only", address);
  if (area == U'1') return fmt::format("{} is a discrete input (1xxxx), which is read-only", address);
  if (area == U'0') return fmt::format("{} is a coil (0xxxx), written with write_coil", address);
  return fmt::format("{} is no Modbus register (a point of another protocol is written with write_value and its "
                     "point_id)",
                     address);
}

// Why a Modbus coil write address is no coil: a register, or an input, which no write reaches.
std::string not_a_coil(std::string_view address, char32_t area) {
  // A caller that has no area to report passes a space, which matches no case and falls to the
  // general message.
  switch (area) {
    case U'1': return fmt::format("{} is a discrete input (1xxxx), which is read-only", address);
    case U'3': return fmt::format("{} is an input register (3xxxx), which is read-only", address);
    case U'4': return fmt::format("{} is a holding register (4xxxx), written with write_register", address);
    default: return fmt::format("{} is no Modbus coil", address);
  }
}

// Whether a raw address is written as Modbus numbers are (digits only): anything else is no Modbus
// register or coil, whatever another protocol's grammar makes of it.
bool modbus_number_form(std::string_view address) {
  // Surrounding blanks are tolerated, so " 40001 " passes, while an empty or blank address does
  // not: all_of is true for an empty range, hence the separate test.
  const std::string_view t = text::trim(address);
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Writes the lowest `width` bytes, most significant first: 0x1234 at width 2 gives 12 34. Higher
// bytes are dropped without notice, so callers check the range beforehand. The width must not
// exceed 8, as a shift by 64 or more bits is undefined.
Bytes big_endian(std::uint64_t bits, std::size_t width) {
  Bytes out(width);
  for (std::size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return out;
}

// Reduces a data_type to the one spelling encode_typed compares with. Case, blanks, underscores
// and hyphens do not count: "UInt_16" folds to "uint16" and comes back as "u16".
std::string canonical_type(std::string_view data_type) {
  std::string folded;
  for (char c : text::trim(data_type)) {
    if (c == '_' || c == '-' || c == ' ') continue;
    folded.push_back(text::ascii_lower(c));
  }
  // A blank data_type, or one made of separators only, counts as an unsigned 16-bit word.
  if (folded.empty()) return "u16";
  struct Alias {
    std::string_view canonical;
    std::array<std::string_view, 4> spellings;
  };
  // The widths follow PLC usage rather than C: "int" is 16 bits, "word" 16 and "dword" 32, while
  // "long" is 64. Spellings have to be listed already folded, in lower case without separators, or
  // they never match. Empty strings only fill up the array.
  static constexpr std::array<Alias, 13> kAliases = {{
      {"bool", {"bool", "boolean", "bit", ""}},
      {"i8", {"i8", "int8", "sint", ""}},
      {"i16", {"i16", "int16", "int", ""}},
      {"i32", {"i32", "int32", "", ""}},
      {"i64", {"i64", "int64", "long", ""}},
      {"u8", {"u8", "uint8", "byte", ""}},
      {"u16", {"u16", "uint16", "word", ""}},
      {"u32", {"u32", "uint32", "dword", ""}},
      {"u64", {"u64", "uint64", "counter", ""}},
      {"f32", {"f32", "float32", "float", "real"}},
      {"f64", {"f64", "float64", "double", ""}},
      {"text", {"text", "string", "", ""}},
      {"bits", {"bits", "bitset", "", ""}},
  }};
  for (const Alias& alias : kAliases) {
    for (std::string_view s : alias.spellings) {
      if (!s.empty() && s == folded) return std::string(alias.canonical);
    }
  }
  // An unknown type is passed on in its folded form; encode_typed refuses it and lists the
  // accepted names.
  return folded;
}

// Expects the bytes most significant first, as big_endian leaves them, and rearranges them in
// place. Applying it twice would not give a second ordering but mostly undo the first, so it must
// run once per value.
void apply_word_order(codec::ByteOrder order, Bytes& bytes) {
  // A number (1, 2, 4 or 8 bytes) goes in the order its point's reads take it, by the codec's own
  // table; a text's run of bytes as before.
  if (const std::size_t n = bytes.size(); n == 1 || n == 2 || n == 4 || n == 8) {
    codec::to_payload_order(order, bytes);
    return;
  }
  switch (order) {
    case codec::ByteOrder::ABCD:
      return;
    case codec::ByteOrder::BADC:
      // Swaps neighbours, so six bytes ABCDEF become BADCFE; with an odd count the last byte stays
      // where it is.
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
      return;
    case codec::ByteOrder::DCBA:
      std::reverse(bytes.begin(), bytes.end());
      return;
    case codec::ByteOrder::CDAB:
      // 16-bit halves swapped inside the first and, when present, the second 32-bit word.
      for (std::size_t base = 0; base + 4 <= bytes.size() && base < 8; base += 4) {
        std::swap(bytes[base], bytes[base + 2]);
        std::swap(bytes[base + 1], bytes[base + 3]);
      }
      return;
  }
}

// Encodes in two's complement, most significant byte first. The limits have to fit the width,
// because big_endian cuts off whatever lies above it. For example, -2 as i16 gives FF FE.
std::expected<Bytes, std::string> encode_signed(std::string_view type, const nlohmann::json& v, std::size_t width,
                                                std::int64_t min, std::int64_t max) {
  const auto i = integer_of(v);
  // An integer above the int64 maximum is refused before the cast below, which would turn it into
  // a negative number that could pass the range check. It gets the "expects an integer" message,
  // not the range one.
  if (!i || (!i->negative && i->magnitude_or_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    return std::unexpected(fmt::format("data_type {} expects an integer, got {}", type, json_text(v)));
  }
  const std::int64_t value = i->negative ? i->signed_value : static_cast<std::int64_t>(i->magnitude_or_value);
  if (value < min || value > max) {
    return std::unexpected(
        fmt::format("data_type {} value {} out of range ({}..={}), got {}", type, value, min, max, json_text(v)));
  }
  // The cast to unsigned extends the sign through all 64 bits, so the low `width` bytes are the
  // two's complement form at that width.
  return big_endian(static_cast<std::uint64_t>(value), width);
}

// The unsigned counterpart of encode_signed: the value is checked against `max` before big_endian
// cuts it to the width. For example, 258 as u16 gives 01 02, and 65536 is refused instead of
// becoming 0.
std::expected<Bytes, std::string> encode_unsigned(std::string_view type, const nlohmann::json& v, std::size_t width,
                                                  std::uint64_t max) {
  const auto u = non_negative_of(v);
  if (!u) return std::unexpected(fmt::format("data_type {} expects a non-negative integer, got {}", type, json_text(v)));
  if (*u > max) {
    return std::unexpected(fmt::format("data_type {} value {} out of range (0..={}), got {}", type, *u, max, json_text(v)));
  }
  return big_endian(*u, width);
}

// Takes a name already passed through canonical_type; an alias such as "word" would end in the
// unknown type error. The result is most significant byte first and not yet in the point's byte
// order. `bits_width` matters for "bits" alone.
std::expected<Bytes, std::string> encode_typed(std::string_view type, const nlohmann::json& v,
                                               std::size_t bits_width) {
  if (type == "bool") {
    if (v.is_boolean()) return Bytes{static_cast<std::uint8_t>(v.get<bool>() ? 1 : 0)};
    // The integers 0 and 1 stand for false and true; 1.0 is refused because it is not a JSON
    // integer.
    if (const auto u = non_negative_of(v); u && *u <= 1) return Bytes{static_cast<std::uint8_t>(*u)};
    return std::unexpected(fmt::format("data_type bool expects a JSON boolean or 0/1, got {}", json_text(v)));
  }
  if (type == "i8") return encode_signed(type, v, 1, -128, 127);
  if (type == "i16") return encode_signed(type, v, 2, -32768, 32767);
  if (type == "i32") return encode_signed(type, v, 4, -2147483648LL, 2147483647LL);
  if (type == "i64") {
    return encode_signed(type, v, 8, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  }
  if (type == "u8") return encode_unsigned(type, v, 1, 255);
  if (type == "u16") return encode_unsigned(type, v, 2, 65535);
  if (type == "bits") {
    // Shifting a 64-bit one by 64 is undefined, so the full width is a case of its own. A width of
    // 12 allows 0 to 4095 and takes (12 + 7) / 8 = 2 bytes; a width of 1 allows 0 and 1 and takes
    // one byte.
    const std::uint64_t max = bits_width >= 64 ? std::numeric_limits<std::uint64_t>::max()
                                               : (std::uint64_t{1} << bits_width) - 1;
    return encode_unsigned(type, v, (bits_width + 7) / 8, max);
  }
  if (type == "u32") return encode_unsigned(type, v, 4, 4294967295ULL);
  if (type == "u64") return encode_unsigned(type, v, 8, std::numeric_limits<std::uint64_t>::max());
  if (type == "f32" || type == "f64") return encode_float_value(type, v);
  if (type == "text") {
    if (!v.is_string()) return std::unexpected(fmt::format("data_type text expects a JSON string, got {}", json_text(v)));
    const auto& s = v.get_ref<const std::string&>();
    // The string's bytes go out as they are, with no terminator, padding or length limit added
    // here.
    return Bytes(s.begin(), s.end());
  }
  return std::unexpected(fmt::format(
      "unknown data_type {} (expected one of: bool, i8, i16, i32, i64, u8, u16, u32, u64, f32, f64, text, bits)",
      type));
}

}  // namespace

// ---- Errors and operations ------------------------------------------------------------------

std::string_view wire_name(ControlErrorKind kind) { return kErrorKindNames.at(static_cast<std::size_t>(kind)); }

// The match is exact, including case. The ledger statuses "claimed" and "accepted" give none,
// since they are no error kinds.
std::optional<ControlErrorKind> parse_error_kind(std::string_view wire) {
  for (std::size_t i = 0; i < kErrorKindNames.size(); ++i) {
    if (kErrorKindNames[i] == wire) return static_cast<ControlErrorKind>(i);
  }
  return std::nullopt;
}

int http_status(ControlErrorKind kind) {
  switch (kind) {
    case ControlErrorKind::bad_request: return 400;
    case ControlErrorKind::not_found: return 404;
    case ControlErrorKind::unsupported: return 409;
    case ControlErrorKind::delivery_failed: return 502;
    // Kept apart from 502 because the outcome is open: dispatch_error_text uses this kind for a
    // write that was sent and not answered, which a client must not simply repeat.
    case ControlErrorKind::unconfirmed: return 504;
    case ControlErrorKind::internal: return 500;
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is left out.
  return 500;
}

std::string ControlError::to_string() const { return fmt::format("{}: {}", wire_name(kind), message); }

std::string_view op_name(ControlOp op) { return kOpNames.at(static_cast<std::size_t>(op)); }

// Compares exactly, without trimming or folding case, so "Write_Coil" is unknown and
// parse_issue_request refuses the request.
std::optional<ControlOp> parse_op(std::string_view text) {
  for (std::size_t i = 0; i < kOpNames.size(); ++i) {
    if (kOpNames[i] == text) return static_cast<ControlOp>(i);
  }
  return std::nullopt;
}

southbound::WriteOp write_op(ControlOp op) {
  switch (op) {
    case ControlOp::write_register: return southbound::WriteOp::write_register;
    case ControlOp::write_coil: return southbound::WriteOp::write_coil;
    case ControlOp::write_value: return southbound::WriteOp::write_value;
    case ControlOp::publish_mqtt: return southbound::WriteOp::publish_mqtt;
  }
  return southbound::WriteOp::write_value;
}

std::string json_text(const nlohmann::json& value) { return json::dump(value); }

// ---- Readers --------------------------------------------------------------------------------

const record::Table<RawCommand>& record_table(std::type_identity<RawCommand>) {
  // Built once, on the first call, and kept for the life of the process, so the returned reference
  // stays valid. point_id may be missing at this stage: whether it is needed depends on the op,
  // which parse_issue_request checks.
  static const record::Table<RawCommand> t{"RawCommand",
                                           {
                                               record::field<&RawCommand::device_id>("device_id").required(),
                                               record::field<&RawCommand::point_id>("point_id"),
                                               record::field<&RawCommand::address>("address").required(),
                                               record::field<&RawCommand::op>("op").required(),
                                               record::field<&RawCommand::value>("value").required(),
                                           },
                                           record::Unknown::Skip,
                                           record::Positional::Exact};
  return t;
}

const record::Table<RawIssueRequest>& record_table(std::type_identity<RawIssueRequest>) {
  // An empty commands list or a blank key has the right shape as far as this table goes;
  // parse_issue_request is what refuses them.
  static const record::Table<RawIssueRequest> t{
      "RawIssueRequest",
      {
          record::field<&RawIssueRequest::commands>("commands").required(),
          record::field<&RawIssueRequest::idempotency_key>("idempotency_key"),
          record::field<&RawIssueRequest::reason>("reason"),
      }};
  return t;
}

std::expected<std::vector<RawCommand>, json::Error> RawCommand::deserialize(const json::Node& commands) {
  return record::decode<std::vector<RawCommand>>(commands);
}

// Covers only the shape of the JSON. The result still has to go through parse_issue_request, which
// checks ops, addresses and values.
std::expected<RawIssueRequest, json::Error> decode_issue_request(std::string_view json_text) {
  return record::decode_json<RawIssueRequest>(json_text);
}

// ---- Validation -----------------------------------------------------------------------------

namespace {

// The most characters (Unicode scalar values) an idempotency key may hold.
constexpr std::size_t kMaxIdempotencyKeyChars = 256;

}  // namespace

// All or nothing: the first bad command fails the whole request, so no part of a batch goes ahead.
// Register and coil commands leave here with a complete write_point; write_value and publish_mqtt
// commands leave without one, since their encoding depends on the settings kept for the point.
std::expected<IssueRequest, std::string> parse_issue_request(const RawIssueRequest& raw) {
  if (raw.commands.empty()) return std::unexpected("commands must contain at least one command");
  // A missing key is accepted, a key that is given but blank is not.
  if (raw.idempotency_key && text::is_blank(*raw.idempotency_key)) {
    return std::unexpected("idempotency_key must not be empty");
  }
  // A key is kept in the ledger, the audit log and every reply and history line of its batch.
  if (const std::size_t chars = raw.idempotency_key ? text::count_scalars(*raw.idempotency_key) : 0;
      chars > kMaxIdempotencyKeyChars) {
    // The length counts Unicode scalar values, not bytes: 256 two-byte characters, 512 bytes in
    // UTF-8, still pass, and 257 characters of any kind do not.
    return std::unexpected(
        fmt::format("idempotency_key is {} characters long; at most {} are allowed", chars, kMaxIdempotencyKeyChars));
  }
  IssueRequest out;
  out.commands.reserve(raw.commands.size());
  for (const RawCommand& c : raw.commands) {
    const auto op = parse_op(c.op);
    if (!op) {
      return std::unexpected(
          fmt::format("unsupported op {}; supported: write_register, write_coil, write_value, publish_mqtt", c.op));
    }
    ControlCommand cmd;
    cmd.device_id = c.device_id;
    cmd.address = c.address;
    cmd.point_id = c.point_id;
    cmd.op = *op;
    cmd.value = c.value;
    switch (*op) {
      case ControlOp::write_coil: {
        // Checked before parsing so that an address in another protocol's notation is answered
        // with what a coil address looks like, not with a parser's error.
        if (!modbus_number_form(c.address)) {
          return std::unexpected(fmt::format("write_coil requires a 0xxxx coil address: {}",
                                             not_a_coil(c.address, U' ')));
        }
        auto address = southbound::PointAddressParser::parse_coil(c.address);
        if (!address) {
          return std::unexpected(fmt::format("invalid coil address {}: {}", c.address, address.error().to_string()));
        }
        // The area is optional, and an empty optional compares unequal to '0', so an address
        // parsed without an area is refused as well.
        if (address->area != U'0') {
          return std::unexpected(fmt::format("write_coil requires a 0xxxx coil address: {}",
                                             not_a_coil(c.address, address->area.value_or(U' '))));
        }
        // Stays empty unless the value is a boolean or the integer 0 or 1, which keeps "not given
        // properly" apart from "off".
        std::optional<bool> on;
        if (c.value.is_boolean()) {
          on = c.value.get<bool>();
        } else if (const auto u = non_negative_of(c.value); u && *u <= 1) {
          on = *u == 1;
        }
        if (!on) {
          return std::unexpected(
              fmt::format("write_coil value must be a boolean or 0/1, got {}", json_text(c.value)));
        }
        // On is 0xFF here, not the 1 that encode_typed gives for a bool. The address is moved out,
        // so every check that reads it has to come before this line.
        cmd.write_point = driver::WritePoint{std::move(*address), Bytes{static_cast<std::uint8_t>(*on ? 0xFF : 0x00)}};
        break;
      }
      case ControlOp::write_register: {
        // PointAddressParser::parse also serves the s7 and mc protocols in validate_write_address,
        // so success there does not prove a Modbus number; the digits test comes first for that
        // reason.
        if (!modbus_number_form(c.address)) {
          return std::unexpected(fmt::format("write_register requires a 4xxxx holding register address: {}",
                                             not_a_holding_register(c.address, std::nullopt)));
        }
        auto address = southbound::PointAddressParser::parse(c.address);
        if (!address) {
          return std::unexpected(
              fmt::format("invalid register address {}: {}", c.address, address.error().to_string()));
        }
        // Input registers, discrete inputs and coils are turned away here, each with its own
        // explanation, as is an address without an area.
        if (address->area != U'4') {
          return std::unexpected(fmt::format("write_register requires a 4xxxx holding register address: {}",
                                             not_a_holding_register(c.address, address->area)));
        }
        const auto u = non_negative_of(c.value);
        if (!u) {
          return std::unexpected(
              fmt::format("write_register value must be an integer (0..=65535), got {}", json_text(c.value)));
        }
        // Without this check big_endian would keep the low 16 bits only, and 65536 would be
        // written as 0.
        if (*u > 65535) return std::unexpected(fmt::format("write_register value {} out of u16 range (0..=65535)", *u));
        // The register goes out high byte first, whatever byte order a point may have: 4660
        // (0x1234) becomes 12 34.
        cmd.write_point = driver::WritePoint{std::move(*address), big_endian(*u, 2)};
        break;
      }
      case ControlOp::write_value:
      case ControlOp::publish_mqtt:
        // Only the presence of a point_id is checked here; whether such a point exists and whether
        // the value fits it is left to later steps.
        if (!c.point_id || text::is_blank(*c.point_id)) {
          return std::unexpected(fmt::format(
              "{} requires a resolvable point_id (the server needs the persisted data_type/byte_order to encode "
              "the value)",
              op_name(*op)));
        }
        break;
    }
    out.commands.push_back(std::move(cmd));
  }
  out.idempotency_key = raw.idempotency_key;
  // A blank reason is dropped and counts as none. Any other is passed on with its blanks, as the
  // ledger trims it when storing.
  if (raw.reason && !text::is_blank(*raw.reason)) out.reason = raw.reason;
  return out;
}

// ---- Value encoding -------------------------------------------------------------------------

std::expected<std::vector<std::uint8_t>, std::string> encode_float_value(std::string_view canonical,
                                                                          const nlohmann::json& value) {
  const bool number = value.is_number();
  // The value is read only when it is a number, because get<double>() throws on a string or an
  // object. Anything else takes 0.0 as a filler and is refused by the next test.
  const double d = number ? value.get<double>() : 0.0;
  if (!number || !std::isfinite(d)) {
    return std::unexpected(fmt::format("data_type {} expects a finite number, got {}", canonical, json_text(value)));
  }
  if (canonical == "f32") {
    // Narrowing rounds to the nearest float without an error: 0.1 goes out as 3D CC CC CD. A
    // number such as 1e39, finite as a double, is refused below.
    const auto f = static_cast<float>(d);
    // Beyond the float range the value would go out as an infinity.
    if (!std::isfinite(f)) {
      return std::unexpected(fmt::format("data_type f32 value {} is out of float32 range (at most {} either way)",
                                         json_text(value), std::numeric_limits<float>::max()));
    }
    return big_endian(std::bit_cast<std::uint32_t>(f), 4);
  }
  // Every canonical name other than "f32" ends up here as eight bytes, so callers must pass "f32"
  // or "f64" only.
  return big_endian(std::bit_cast<std::uint64_t>(d), 8);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_write_value(std::string_view data_type,
                                                                          std::string_view byte_order,
                                                                          const nlohmann::json& value,
                                                                          codec::ByteOrder natural,
                                                                          std::size_t bits_width) {
  const std::string type = canonical_type(data_type);
  // A text is a run of bytes that reads in the order it comes: a protocol's own order of numbers
  // does not turn it round.
  codec::ByteOrder order = type == "text" ? codec::ByteOrder::ABCD : natural;
  // An explicit byte_order overrides both defaults above, for a text too; a blank one leaves them
  // in force.
  if (const std::string_view trimmed = text::trim(byte_order); !trimmed.empty()) {
    const auto parsed = southbound::point_byte_order(trimmed);
    if (!parsed) {
      return std::unexpected(fmt::format("unknown byte_order {} (expected one of: ABCD, CDAB, BADC, DCBA)", trimmed));
    }
    order = *parsed;
  }
  // The value is first encoded most significant byte first and only then reordered, which is the
  // form apply_word_order starts from.
  auto bytes = encode_typed(type, value, bits_width);
  if (!bytes) return bytes;
  apply_word_order(order, *bytes);
  return bytes;
}

namespace {

// The part of its word a point reads, from the decode settings its reads are decoded by: a
// write changes that part alone. None where the point takes whole words, where its address is no
// word, or where its device answers numbers rather than memory.
std::optional<codec::WordPart> word_part_written(const southbound::PointWriteMeta& meta) {
  // Only a point whose address naturally holds a 16-bit word can cover part of one, so all others
  // are left out before the decode settings are derived.
  if (southbound::natural_data_type(meta.protocol, meta.point_id).type != codec::DataType::Uint16) return std::nullopt;
  const auto spec = southbound::derive_decode_spec(meta.point_id, meta.protocol, meta.data_type, meta.byte_order);
  if (!spec || spec->number_source || spec->device_typed) return std::nullopt;
  return codec::word_part(*spec);
}

}  // namespace

// There are two kinds of result. Where the type is known, the bytes are final, in the point's own
// order. Where the device types the value, they hold the JSON value in a neutral big-endian form,
// together with its type, the declared type and the byte order, for the driver to convert. In the
// second case a declared data_type is still encoded first, to check that the value fits.
std::expected<EncodedValue, std::string> encode_point_value(const southbound::PointWriteMeta& meta,
                                                            const nlohmann::json& value) {
  // Written in the order the point is read: its own byte_order, else its protocol's.
  const codec::ByteOrder natural = meta.natural.byte_order;
  // A blank data_type counts as none, so the canonical_type default of u16 is not reached from
  // here.
  const bool typed = !text::is_blank(meta.data_type);
  // Whether the device keeps the value in a type of its own is its protocol's matter.
  const bool device_types = typed ? !southbound::natural_data_type(meta.protocol, meta.point_id).type : !meta.natural.type;
  // A bit field is as wide as what its address holds, as it is read (a bit address one bit, whose
  // driver takes any other value for "on"); where the device types the value, as wide as that
  // type, which only the driver learns.
  const bool one_bit = meta.natural.type == codec::DataType::Bool;
  const std::size_t address_width = meta.natural.type ? 8 * codec::data_type_size(*meta.natural.type) : 0;
  // A bit address gives 1, a 16-bit word 16 and a 32-bit one 32. With no natural type the width is
  // 64 when the device types the value, so that nothing it might hold is refused early, and 16
  // otherwise.
  const std::size_t bits_width = one_bit ? 1 : address_width > 0 ? address_width : device_types ? 64 : 16;
  // Starts as a success holding no bytes. When none of the branches below applies, the point has
  // neither a data_type nor a natural type; there is nothing to check and the error test lets it
  // through to the device-typed part.
  std::expected<Bytes, std::string> bytes;
  const southbound::ProtocolWrites* row = southbound::protocol_writes(meta.protocol);
  if (typed) {
    bytes = encode_write_value(meta.data_type, meta.byte_order, value, natural, bits_width);
  } else if (row != nullptr && row->publishes) {
    // A broker's point without a data_type reads any number: its write takes one, as its read does.
    bytes = encode_write_value(codec::data_type_name(codec::DataType::Float64), "", value, natural);
  } else if (meta.natural.type) {
    bytes = encode_write_value(codec::data_type_name(*meta.natural.type), meta.byte_order, value, natural, bits_width);
  }
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!device_types) return EncodedValue{std::move(*bytes), std::nullopt, std::nullopt, {}, word_part_written(meta)};

  // The device keeps the point's value in a type of its own: the value goes as its own JSON type,
  // for the driver to write in the device's type by value. A point's own data_type was checked
  // above (the value must fit it) and is what the value is written as where the device tells
  // no type; a text point is written as encoded. A bit field goes as its unsigned bit pattern,
  // which the driver writes as wide as the device's type, as it is read.
  std::optional<codec::DataType> declared;
  codec::ByteOrder order = natural;
  // A point without a usable byte_order of its own keeps the protocol's order set above.
  if (const auto given = southbound::point_byte_order(meta.byte_order)) order = *given;
  if (typed) {
    auto spec = southbound::derive_decode_spec(meta.point_id, meta.protocol, meta.data_type, std::nullopt);
    if (spec && spec->data_type == codec::DataType::Bits) {
      // Dereferencing relies on the encoding step above, which refuses negative numbers and
      // non-integers for a bit field; canonical_type and derive_decode_spec have to agree on what
      // a bit field is. The pattern always takes eight bytes here, however narrow the field.
      return EncodedValue{big_endian(*non_negative_of(value), 8), codec::DataType::Bits, std::nullopt, order};
    }
    if (!spec || spec->data_type == codec::DataType::Text) return EncodedValue{std::move(*bytes), std::nullopt};
    declared = spec->data_type;
  }
  if (value.is_boolean()) {
    return EncodedValue{Bytes{static_cast<std::uint8_t>(value.get<bool>() ? 1 : 0)}, codec::DataType::Bool, declared,
                        order};
  }
  // Only integers above the int64 maximum go as Uint64. Smaller ones fall through to the next
  // test, which also holds for unsigned numbers, and go as Int64: 5 is sent as Int64 and
  // 9223372036854775808 as Uint64.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return EncodedValue{big_endian(u, 8), codec::DataType::Uint64, declared, order};
    }
  }
  if (value.is_number_integer()) {
    return EncodedValue{big_endian(static_cast<std::uint64_t>(value.get<std::int64_t>()), 8), codec::DataType::Int64,
                        declared, order};
  }
  if (value.is_number_float() && std::isfinite(value.get<double>())) {
    return EncodedValue{big_endian(std::bit_cast<std::uint64_t>(value.get<double>()), 8), codec::DataType::Float64,
                        declared, order};
  }
  // Strings, null, arrays, objects and non-finite numbers end here.
  return std::unexpected(fmt::format(
      "point {} has no data_type and its device types the value: expected a JSON number or boolean, got {}",
      meta.point_id, json_text(value)));
}

// ---- Address check --------------------------------------------------------------------------

std::string invalid_address_error(std::string_view address, std::string_view device_id, std::string_view protocol,
                                  const DaemonError& error) {
  return fmt::format("invalid point address {} for device {} (protocol {}): {}", address, device_id, protocol,
                     error.to_string());
}

// Turns the point_id into the address form its protocol uses and refuses points that cannot be
// written. The protocol name is trimmed and lowercased first, so " S7 " is found, and error
// messages show it in that form.
std::expected<driver::PointAddress, std::string> validate_write_address(std::string_view device_id,
                                                                        const southbound::PointWriteMeta& meta) {
  const std::string protocol = text::to_ascii_lower(text::trim(meta.protocol));
  const std::string& address = meta.point_id;
  // Gives each parser's failure the same message, naming the point, the device and the protocol.
  auto parsed = [&](Result<driver::PointAddress> r) -> std::expected<driver::PointAddress, std::string> {
    if (!r) return std::unexpected(invalid_address_error(address, device_id, protocol, r.error()));
    return std::move(*r);
  };
  if (protocol == "modbus-tcp" || protocol == "modbus-rtu") {
    auto r = parsed(southbound::PointAddressParser::parse(address));
    // Reading such a point may be fine, but write_value reaches holding registers only. A failed
    // parse skips this test and is returned as it is.
    if (r && r->area != U'4') {
      return std::unexpected(fmt::format("write_value on device {} requires a 4xxxx holding register address: {}",
                                         device_id, not_a_holding_register(address, r->area)));
    }
    return r;
  }
  if (protocol == "s7" || protocol == "mc") return parsed(southbound::PointAddressParser::parse(address));
  if (protocol == "opcua") return parsed(driver::opcua::parse_node_address(address));
  if (protocol == "ads") return parsed(driver::ads::read_address(address));
  if (protocol == "fins") return parsed(driver::fins::read_address(address));
  if (protocol == "ethernet-ip") {
    const std::string_view tag = text::trim(address);
    if (tag.empty()) {
      // Sent through `parsed` so that an empty tag is reported in the same words as another
      // parser's failure.
      return parsed(std::unexpected(DaemonError::protocol("eip: empty tag name is not a valid point address")));
    }
    driver::PointAddress a;
    a.area = U'E';
    // Copied, because `tag` is only a view into the point_id of `meta`.
    a.tag = std::string(tag);
    return a;
  }
  if (protocol == "http") {
    driver::PointAddress a;
    a.area = U'H';
    // The point_id is not parsed for this protocol: the index comes from the point's settings, and
    // 0 is used when there is none.
    a.start = meta.http_index.value_or(0);
    return a;
  }
  if (protocol == "mqtt") {
    driver::PointAddress a;
    a.area = U'H';
    // The point_id is taken exactly as it stands, blanks included, unlike the trimmed tag of
    // ethernet-ip.
    a.tag = address;
    return a;
  }
  // Protocols are admitted by name, so a new one is refused here until it has a branch above.
  return std::unexpected(fmt::format("device {} protocol {} does not support control write", device_id, protocol));
}

// ---- Device write failures ------------------------------------------------------------------

ControlError dispatch_error_text(const DaemonError& error) {
  const std::string shown = error.to_string();
  // Has to come before the switch on the kind: sorted by kind alone, an unanswered write could be
  // reported as failed or unreachable, and a client would take it as not done and send it again.
  if (error.is_unanswered()) {
    return ControlError::unconfirmed(fmt::format(
        "the write was sent and not answered ({}); it may have been carried out: read the value back before "
        "writing again",
        shown));
  }
  switch (error.kind()) {
    case ErrorKind::ProtocolError:
    case ErrorKind::MqttError:
      return ControlError::delivery_failed(fmt::format("device rejected write (protocol exception): {}", shown));
    case ErrorKind::NetworkError:
      return ControlError::delivery_failed(fmt::format("device unreachable: {}", shown));
    case ErrorKind::ConfigError:
      // An unknown device group is recognised by the text of its message, so rewording that
      // message would turn this answer from not_found (404) into bad_request (400).
      if (shown.find("unknown device group") != std::string::npos) return ControlError::not_found(shown);
      return ControlError::bad_request(shown);
    default:
      return ControlError::internal(fmt::format("control dispatch failed: {}", shown));
  }
}

}  // namespace brenvo::ctrl
