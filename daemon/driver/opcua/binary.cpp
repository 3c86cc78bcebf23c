// OPC UA binary encoding: the built-in types the client reads and writes, and their texts.
#include "daemon/driver/opcua/binary.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace brenvo::driver::opcua {

namespace {

// The position in this array is the numeric value of the BuiltinType, so the order must follow the
// enum: index 6 is "Int32". A name inserted in the middle would mislabel every type after it.
constexpr std::array<std::string_view, 26> kTypeNames = {
    "Null",          "Boolean",       "SByte",          "Byte",       "Int16",
    "UInt16",        "Int32",         "UInt32",         "Int64",      "UInt64",
    "Float",         "Double",        "String",         "DateTime",   "Guid",
    "ByteString",    "XmlElement",    "NodeId",         "ExpandedNodeId", "StatusCode",
    "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue", "Variant",
    "DiagnosticInfo"};

// One row of the table that status_text searches. The low 16 bits of a code must be zero here,
// because the search masks them off its input first and a row with low bits set could not match.
struct StatusName {
  std::uint32_t code;
  std::string_view name;
};

// The codes this client and the servers it meets report; any other is shown in hex.
constexpr StatusName kStatusNames[] = {
    {0x00000000, "Good"},
    {0x40000000, "Uncertain"},
    {0x80000000, "Bad"},
    {0x80010000, "BadUnexpectedError"},
    {0x80020000, "BadInternalError"},
    {0x80030000, "BadOutOfMemory"},
    {0x80050000, "BadCommunicationError"},
    {0x80060000, "BadEncodingError"},
    {0x80070000, "BadDecodingError"},
    {0x80080000, "BadEncodingLimitsExceeded"},
    {0x80090000, "BadUnknownResponse"},
    {0x800a0000, "BadTimeout"},
    {0x800b0000, "BadServiceUnsupported"},
    {0x800c0000, "BadShutdown"},
    {0x800d0000, "BadServerNotConnected"},
    {0x800e0000, "BadServerHalted"},
    {0x800f0000, "BadNothingToDo"},
    {0x80100000, "BadTooManyOperations"},
    {0x80130000, "BadSecurityChecksFailed"},
    {0x80120000, "BadCertificateInvalid"},
    {0x801f0000, "BadUserAccessDenied"},
    {0x80200000, "BadIdentityTokenInvalid"},
    {0x80210000, "BadIdentityTokenRejected"},
    {0x80220000, "BadSecureChannelIdInvalid"},
    {0x80230000, "BadInvalidTimestamp"},
    {0x80240000, "BadNonceInvalid"},
    {0x80250000, "BadSessionIdInvalid"},
    {0x80260000, "BadSessionClosed"},
    {0x80270000, "BadSessionNotActivated"},
    {0x802a0000, "BadRequestHeaderInvalid"},
    {0x802b0000, "BadTimestampsToReturnInvalid"},
    {0x802c0000, "BadRequestCancelledByClient"},
    {0x80330000, "BadNodeIdInvalid"},
    {0x80340000, "BadNodeIdUnknown"},
    {0x80350000, "BadAttributeIdInvalid"},
    {0x80360000, "BadIndexRangeInvalid"},
    {0x80370000, "BadIndexRangeNoData"},
    {0x80380000, "BadDataEncodingInvalid"},
    {0x80390000, "BadDataEncodingUnsupported"},
    {0x803a0000, "BadNotReadable"},
    {0x803b0000, "BadNotWritable"},
    {0x803c0000, "BadOutOfRange"},
    {0x803d0000, "BadNotSupported"},
    {0x803e0000, "BadNotFound"},
    {0x80560000, "BadTooManySessions"},
    {0x80740000, "BadTypeMismatch"},
    {0x80730000, "BadWriteNotSupported"},
    {0x807d0000, "BadTcpServerTooBusy"},
    {0x807e0000, "BadTcpMessageTypeInvalid"},
    {0x807f0000, "BadTcpSecureChannelUnknown"},
    {0x80800000, "BadTcpMessageTooLarge"},
    {0x80810000, "BadTcpNotEnoughResources"},
    {0x80820000, "BadTcpInternalError"},
    {0x80830000, "BadTcpEndpointUrlInvalid"},
    {0x80840000, "BadRequestInterrupted"},
    {0x80850000, "BadRequestTimeout"},
    {0x80860000, "BadSecureChannelClosed"},
    {0x80870000, "BadSecureChannelTokenUnknown"},
    {0x80880000, "BadSequenceNumberInvalid"},
    {0x80be0000, "BadProtocolVersionUnsupported"},
    {0x80890000, "BadConfigurationError"},
    {0x808a0000, "BadNotConnected"},
    {0x80ad0000, "BadDisconnect"},
    {0x80ae0000, "BadConnectionClosed"},
    {0x80af0000, "BadInvalidState"},
    {0x80b70000, "BadMaxConnectionsReached"},
    {0x80570000, "BadUserSignatureInvalid"},
    {0x80550000, "BadSecurityPolicyRejected"},
    {0x80e50000, "BadTooManyArguments"},
    {0x40920000, "UncertainInitialValue"},
    {0x40900000, "UncertainLastUsableValue"},
    {0x408f0000, "UncertainNoCommunicationLastUsableValue"},
    {0x40910000, "UncertainSubstituteValue"},
    {0x40930000, "UncertainSensorNotAccurate"},
    {0x40940000, "UncertainEngineeringUnitsExceeded"},
    {0x40950000, "UncertainSubNormal"},
    {0xa50000, "GoodNoData"},
    {0xa60000, "GoodMoreData"},
    {0x300000, "GoodClamped"},
    {0x2e0000, "GoodCompletesAsynchronously"},
    {0x2f0000, "GoodOverload"},
};

// Nested values (a Variant in a Variant, a DiagnosticInfo in a DiagnosticInfo) deeper than this are
// refused, so a hostile message cannot exhaust the stack.
constexpr int kMaxDepth = 16;

// Escapes only the quote and the backslash, so a quoted element has a clear end inside a list of
// elements; control characters pass through as they are.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The bits come zero-extended from Reader::le, so signed types are first cut to their own width to
// get the sign back: an Int16 read as 0xFFFE is 65534 in `bits` and prints as -2. Float takes the
// low 32 bits as its IEEE pattern. The unsigned types reach the default case, where the
// zero-extended number is already right.
std::string number_text(BuiltinType type, std::uint64_t bits) {
  switch (type) {
    case BuiltinType::Boolean: return bits != 0 ? "true" : "false";
    case BuiltinType::SByte: return fmt::format("{}", static_cast<std::int8_t>(bits));
    case BuiltinType::Int16: return fmt::format("{}", static_cast<std::int16_t>(bits));
    case BuiltinType::Int32: return fmt::format("{}", static_cast<std::int32_t>(bits));
    case BuiltinType::Int64: return fmt::format("{}", static_cast<std::int64_t>(bits));
    case BuiltinType::Float:
      return fmt::format("{}", std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    case BuiltinType::Double: return fmt::format("{}", std::bit_cast<double>(bits));
    default: return fmt::format("{}", bits);
  }
}

}  // namespace

std::string builtin_type_name(BuiltinType type) {
  const auto index = static_cast<std::size_t>(type);
  // A value past the table is shown by number instead of being used as an index: 26 gives
  // "Type(26)".
  if (index < kTypeNames.size()) return std::string(kTypeNames[index]);
  return fmt::format("Type({})", index);
}

// This size also decides where a Variant keeps its elements: nonzero means `numbers`, zero means
// `texts`. DateTime and StatusCode have a fixed size on the wire too, yet return 0 and are kept as
// text. A type given a size here moves to `numbers` in Reader::element and variant_text, and then
// needs a fitting case in number_text.
std::size_t mapped_size(BuiltinType type) {
  switch (type) {
    case BuiltinType::Boolean:
    case BuiltinType::SByte:
    case BuiltinType::Byte: return 1;
    case BuiltinType::Int16:
    case BuiltinType::UInt16: return 2;
    case BuiltinType::Int32:
    case BuiltinType::UInt32:
    case BuiltinType::Float: return 4;
    case BuiltinType::Int64:
    case BuiltinType::UInt64:
    case BuiltinType::Double: return 8;
    default: return 0;
  }
}

std::string status_text(std::uint32_t code) {
  // The upper 16 bits carry the severity and the condition, which select the name; the lower 16
  // carry the info bits that are appended below as flags.
  const std::uint32_t base = code & 0xFFFF0000U;
  // A linear search, so the rows of the table need no particular order.
  const auto it = std::find_if(std::begin(kStatusNames), std::end(kStatusNames),
                               [base](const StatusName& s) { return s.code == base; });
  std::string out = it != std::end(kStatusNames) ? std::string(it->name)
                                                 : fmt::format("0x{:08X}", base);
  static constexpr std::pair<std::uint32_t, std::string_view> kFlags[] = {
      {0x8000, "#StructureChanged"}, {0x4000, "#SemanticsChanged"}, {0x0080, "#Overflow"},
      {0x0100, "#LimitLow"},         {0x0200, "#LimitHigh"},        {0x0300, "#LimitConstant"}};
  for (const auto& [bit, name] : kFlags) {
    // The limit is a two-bit field, not two flags, so it is compared as a whole. For 0x00000300 a
    // plain bit test would match all three limit rows; the comparison skips 0x0100 and 0x0200 and
    // gives "Good#LimitConstant".
    if (bit == 0x0100 || bit == 0x0200 || bit == 0x0300) {
      if ((code & 0x0300) == bit) out += name;
    } else if ((code & bit) != 0) {
      out += name;
    }
  }
  return out;
}

// Namespace 0 is left out of the text. GUID and opaque identifiers show only their length, so two
// different nodes can give the same text: it is fit for messages, not as a key.
std::string node_id_text(const NodeId& id) {
  std::string out = id.ns != 0 ? fmt::format("ns={};", id.ns) : std::string();
  switch (id.kind) {
    case NodeId::Kind::numeric: return out + fmt::format("i={}", id.numeric);
    case NodeId::Kind::string: return out + "s=" + id.text;
    case NodeId::Kind::guid: return out + fmt::format("g=({} bytes)", id.text.size());
    case NodeId::Kind::opaque: return out + fmt::format("b=({} bytes)", id.text.size());
  }
  // Reached only if `kind` holds a value outside the enum; the result is then just the namespace
  // prefix, if there is one.
  return out;
}

std::string variant_text(const Variant& v) {
  if (v.empty()) return "Empty";
  std::string content;
  const bool numeric = mapped_size(v.type) != 0;
  // Only one of the two vectors is filled for a given type, and mapped_size picks the same one
  // here as it did in Reader::element.
  const std::size_t count = numeric ? v.numbers.size() : v.texts.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) content += ", ";
    if (numeric) {
      content += number_text(v.type, v.numbers[i]);
    } else if (v.type == BuiltinType::String || v.type == BuiltinType::XmlElement ||
               v.type == BuiltinType::LocalizedText) {
      content += quote_text(v.texts[i]);
    } else {
      // These elements were already turned into their display form while reading, so they get no
      // quotes: a Variant holding an Int32 of 5 becomes "Variant(Int32(5))".
      content += v.texts[i];
    }
  }
  if (v.is_array) return fmt::format("Array[{}]({})", builtin_type_name(v.type), content);
  return fmt::format("{}({})", builtin_type_name(v.type), content);
}

std::int64_t now_ticks() {
  // 11644473600 s between 1601-01-01 and 1970-01-01.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Dividing by 100 turns nanoseconds into ticks, and the constant is the gap in seconds times
  // 10,000,000 ticks per second.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100 +
         116444736000000000LL;
}

// ---- writer -----------------------------------------------------------------------------------

void Writer::f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }

// Null and empty differ on the wire: nullopt writes length -1 (FF FF FF FF), an empty string
// writes length 0. The length counts bytes, not characters, and no terminator follows.
void Writer::string(std::optional<std::string_view> s) {
  if (!s) {
    i32(-1);
    return;
  }
  i32(static_cast<std::int32_t>(s->size()));
  out_.insert(out_.end(), s->begin(), s->end());
}

void Writer::bytes(std::optional<std::span<const std::uint8_t>> b) {
  if (!b) {
    i32(-1);
    return;
  }
  i32(static_cast<std::int32_t>(b->size()));
  out_.insert(out_.end(), b->begin(), b->end());
}

// Numeric ids take the shortest form that holds both parts. "i=85" becomes 00 55, "ns=2;i=1001"
// becomes 01 02 E9 03, and "ns=2;i=70000" needs the full seven-byte form. Reader::node_id turns
// each form back into an equal NodeId.
void Writer::node_id(const NodeId& id) {
  switch (id.kind) {
    case NodeId::Kind::numeric:
      // This form has no room for a namespace, so it serves namespace 0 only.
      if (id.ns == 0 && id.numeric <= 0xFF) {
        u8(0x00);
        u8(static_cast<std::uint8_t>(id.numeric));
      } else if (id.ns <= 0xFF && id.numeric <= 0xFFFF) {
        u8(0x01);
        u8(static_cast<std::uint8_t>(id.ns));
        u16(static_cast<std::uint16_t>(id.numeric));
      } else {
        u8(0x02);
        u16(id.ns);
        u32(id.numeric);
      }
      return;
    case NodeId::Kind::string:
      u8(0x03);
      u16(id.ns);
      string(id.text);
      return;
    case NodeId::Kind::guid:
      u8(0x04);
      u16(id.ns);
      // A GUID has no length prefix, so exactly 16 bytes must go out: a shorter text is padded
      // with zeros and a longer one is cut.
      for (std::size_t i = 0; i < 16; ++i) u8(i < id.text.size() ? static_cast<std::uint8_t>(id.text[i]) : 0);
      return;
    case NodeId::Kind::opaque:
      u8(0x05);
      u16(id.ns);
      bytes(std::span(reinterpret_cast<const std::uint8_t*>(id.text.data()), id.text.size()));
      return;
  }
}

void Writer::extension_object(std::uint32_t type_id, std::span<const std::uint8_t> body) {
  node_id(NodeId{.ns = 0, .kind = NodeId::Kind::numeric, .numeric = type_id, .text = {}});
  // Marks the body as binary; `bytes` then puts the length in front, which lets a reader step over
  // a type it does not know.
  u8(0x01);
  bytes(body);
}

void Writer::qualified_name(std::uint16_t ns, std::optional<std::string_view> name) {
  u16(ns);
  string(name);
}

// The mask byte says which parts follow. Only the text is written, never a locale, and a null text
// leaves just the zero mask.
void Writer::localized_text(std::optional<std::string_view> text) {
  if (!text) {
    u8(0);
    return;
  }
  u8(0x02);
  string(text);
}

// The type must be one for which mapped_size is nonzero, since that size sets how many low bytes
// of `bits` follow the type byte. An Int16 of -2, with bits 0xFFFE, becomes 04 FE FF.
void Writer::variant_scalar(BuiltinType type, std::uint64_t bits) {
  u8(static_cast<std::uint8_t>(type));
  le(bits, static_cast<int>(mapped_size(type)));
}

// The mask is settled in full before anything is written, because it comes first and tells the
// reader which fields follow. A value of Int16 -2 with status Good gives 01 04 FE FF. As Good is
// left out, a status of 0 reads back as nullopt, so the result need not compare equal to `dv`.
void Writer::data_value(const DataValue& dv) {
  std::uint8_t mask = 0;
  if (dv.value) mask |= 0x01;
  // Good and zero picoseconds are what an absent field means: they are left out.
  if (dv.status && *dv.status != 0) mask |= 0x02;
  if (dv.source_timestamp) mask |= 0x04;
  if (dv.server_timestamp) mask |= 0x08;
  if (dv.source_picoseconds && *dv.source_picoseconds != 0) mask |= 0x10;
  if (dv.server_picoseconds && *dv.server_picoseconds != 0) mask |= 0x20;
  u8(mask);
  if (dv.value) {
    // An empty Variant is still a value that is present: it goes out as the single type byte 0,
    // while a missing value only leaves its mask bit clear.
    if (dv.value->empty()) {
      u8(0);
    } else {
      variant_scalar(dv.value->type, dv.value->numbers.empty() ? 0 : dv.value->numbers.front());
    }
  }
  // The order of the fields is not the order of the mask bits: each picoseconds field directly
  // follows its own timestamp, so 0x10 comes before 0x08. Reader::data_value reads in the same
  // order, and both must change together.
  if ((mask & 0x02) != 0) u32(*dv.status);
  if ((mask & 0x04) != 0) i64(*dv.source_timestamp);
  if ((mask & 0x10) != 0) u16(*dv.source_picoseconds);
  if ((mask & 0x08) != 0) i64(*dv.server_timestamp);
  if ((mask & 0x20) != 0) u16(*dv.server_picoseconds);
}

// ---- reader -----------------------------------------------------------------------------------

bool Reader::need(std::size_t n) {
  // Needed even though a failure leaves nothing to read: a request for zero bytes would otherwise
  // still succeed after a failure.
  if (!ok()) return false;
  if (remaining() < n) {
    // With 2 bytes left and 4 wanted, the message reports 2 bytes early.
    fail(fmt::format("message ends {} bytes early at offset {}", n - remaining(), pos_));
    return false;
  }
  return true;
}

void Reader::fail(std::string why) {
  // The first reason is kept, since later failures are mostly consequences of it. Moving to the
  // end of the input makes remaining() zero, so no later read can pick up bytes from the middle of
  // a broken field.
  if (error_.empty()) error_ = std::move(why);
  pos_ = in_.size();
}

// Takes the lowest byte first, so E9 03 gives 1001. The unread upper bits stay zero, which the
// casts in i32() and number_text build on. A failed read gives 0 and consumes nothing.
std::uint64_t Reader::le(int n) {
  if (!need(static_cast<std::size_t>(n))) return 0;
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
  pos_ += static_cast<std::size_t>(n);
  return v;
}

std::uint8_t Reader::u8() { return static_cast<std::uint8_t>(le(1)); }

double Reader::f64() { return std::bit_cast<double>(u64()); }

void Reader::skip(std::size_t n) {
  if (need(n)) pos_ += n;
}

std::optional<std::string> Reader::string() {
  const std::int32_t n = i32();
  if (n < 0) {
    // Only -1 stands for null; any other negative length is a broken message. Both return nullopt,
    // so ok() is what tells them apart.
    if (n != -1) fail(fmt::format("negative string length {}", n));
    return std::nullopt;
  }
  // This also catches a length that could not be read: i32() then gave 0, and need(0) refuses
  // because the reader has already failed. The check must come before the copy, as it bounds the
  // allocation.
  if (!need(static_cast<std::size_t>(n))) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return s;
}

std::optional<Bytes> Reader::bytes() {
  const std::int32_t n = i32();
  if (n < 0) {
    if (n != -1) fail(fmt::format("negative byte string length {}", n));
    return std::nullopt;
  }
  if (!need(static_cast<std::size_t>(n))) return std::nullopt;
  // The bytes are copied, so the result does not depend on the input span staying alive.
  Bytes b(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
          in_.begin() + static_cast<std::ptrdiff_t>(pos_ + static_cast<std::size_t>(n)));
  pos_ += static_cast<std::size_t>(n);
  return b;
}

std::size_t Reader::array_length(std::size_t min_element) {
  const std::int32_t n = i32();
  if (n < 0) {
    if (n != -1) fail(fmt::format("negative array length {}", n));
    return 0;
  }
  // Dividing what is left avoids an overflow that multiplying the length could cause. With 20
  // bytes left and 8-byte elements the limit is 2, so a length of 3 fails before the caller loops
  // or reserves. The max keeps a `min_element` of 0 from dividing by zero.
  if (static_cast<std::size_t>(n) > remaining() / std::max<std::size_t>(min_element, 1)) {
    fail(fmt::format("array length {} exceeds the message", n));
    return 0;
  }
  return static_cast<std::size_t>(n);
}

// The caller has already read the encoding byte, because it must judge the two upper flag bits
// itself; only the low six bits select the form here.
NodeId Reader::node_id_body(std::uint8_t encoding) {
  NodeId id;
  switch (encoding & 0x3F) {
    case 0x00: id.numeric = u8(); break;
    case 0x01:
      id.ns = u8();
      id.numeric = u16();
      break;
    case 0x02:
      id.ns = u16();
      id.numeric = u32();
      break;
    case 0x03:
      id.ns = u16();
      id.kind = NodeId::Kind::string;
      // A null string identifier becomes an empty one, so the two can no longer be told apart.
      id.text = string().value_or("");
      break;
    case 0x04:
      id.ns = u16();
      id.kind = NodeId::Kind::guid;
      if (need(16)) {
        id.text.assign(reinterpret_cast<const char*>(in_.data() + pos_), 16);
        pos_ += 16;
      }
      break;
    case 0x05: {
      id.ns = u16();
      id.kind = NodeId::Kind::opaque;
      const auto b = bytes();
      if (b) id.text.assign(b->begin(), b->end());
      break;
    }
    default: fail(fmt::format("unknown NodeId encoding 0x{:02X}", encoding));
  }
  return id;
}

NodeId Reader::node_id() {
  const std::uint8_t encoding = u8();
  // The namespace-URI and server-index flags belong to an ExpandedNodeId only.
  if ((encoding & 0xC0) != 0) {
    fail(fmt::format("unknown NodeId encoding 0x{:02X}", encoding));
    return {};
  }
  return node_id_body(encoding);
}

// The flagged extras come after the identifier and must be consumed to keep the reader in step,
// though their content is dropped. The returned id keeps the namespace index that was read, even
// when a URI was given.
NodeId Reader::expanded_node_id() {
  const std::uint8_t encoding = u8();
  NodeId id = node_id_body(encoding);
  if ((encoding & 0x80) != 0) (void)string();
  if ((encoding & 0x40) != 0) (void)u32();
  return id;
}

// Both body forms carry a length in front, so the body can be passed over without understanding
// it. With encoding 0 nothing follows at all.
NodeId Reader::skip_extension_object() {
  NodeId type = node_id();
  const std::uint8_t encoding = u8();
  if (encoding == 0x01 || encoding == 0x02) {
    (void)bytes();
  } else if (encoding != 0x00) {
    fail(fmt::format("unknown ExtensionObject encoding 0x{:02X}", encoding));
  }
  return type;
}

// The fields are read only to move past them. After a failure u8() gives 0, so the mask is empty
// and the recursion ends by itself.
void Reader::skip_diagnostic_info(int depth) {
  if (depth > kMaxDepth) {
    fail("DiagnosticInfo nested too deeply");
    return;
  }
  const std::uint8_t mask = u8();
  if ((mask & 0x01) != 0) (void)i32();
  if ((mask & 0x02) != 0) (void)i32();
  if ((mask & 0x08) != 0) (void)i32();
  if ((mask & 0x04) != 0) (void)i32();
  if ((mask & 0x10) != 0) (void)string();
  if ((mask & 0x20) != 0) (void)u32();
  if ((mask & 0x40) != 0) skip_diagnostic_info(depth + 1);
}

std::optional<std::string> Reader::localized_text() {
  const std::uint8_t mask = u8();
  // The locale comes before the text and must be read past even though it is not returned.
  if ((mask & 0x01) != 0) (void)string();
  if ((mask & 0x02) != 0) return string();
  return std::nullopt;
}

void Reader::skip_localized_text() { (void)localized_text(); }

// Appends exactly one entry to `numbers` or `texts`, even when the read fails, in which case it is
// a placeholder. The contents therefore count only once the caller has seen ok().
void Reader::element(BuiltinType type, Variant& out, int depth) {
  const std::size_t size = mapped_size(type);
  if (size != 0) {
    std::uint64_t bits = le(static_cast<int>(size));
    // Any nonzero byte counts as true; reducing it to 1 keeps the promised 0/1 form, so that equal
    // Booleans also compare equal as Variants.
    if (type == BuiltinType::Boolean) bits = bits != 0 ? 1 : 0;
    out.numbers.push_back(bits);
    return;
  }
  std::string text;
  switch (type) {
    case BuiltinType::String:
    case BuiltinType::XmlElement: text = string().value_or(""); break;
    case BuiltinType::DateTime: text = fmt::format("{}", i64()); break;
    case BuiltinType::Guid: skip(16); text = "guid"; break;
    case BuiltinType::ByteString: {
      const auto b = bytes();
      text = fmt::format("{} bytes", b ? b->size() : 0);
      break;
    }
    case BuiltinType::NodeId: text = node_id_text(node_id()); break;
    case BuiltinType::ExpandedNodeId: text = node_id_text(expanded_node_id()); break;
    case BuiltinType::StatusCode: text = status_text(u32()); break;
    case BuiltinType::QualifiedName: {
      const std::uint16_t ns = u16();
      text = fmt::format("{}:{}", ns, string().value_or(""));
      break;
    }
    case BuiltinType::LocalizedText: text = localized_text().value_or(""); break;
    case BuiltinType::ExtensionObject: text = node_id_text(skip_extension_object()); break;
    case BuiltinType::DataValue: {
      // Goes on with a greater depth, and data_value adds one more before it reads its Variant.
      // Each DataValue level thus uses two of the allowed levels, and a chain through DataValues
      // still meets the limit in `variant`.
      const DataValue inner = data_value(depth + 1);
      text = inner.value ? variant_text(*inner.value) : "Empty";
      break;
    }
    case BuiltinType::Variant: text = variant_text(variant(depth + 1)); break;
    case BuiltinType::DiagnosticInfo: skip_diagnostic_info(depth + 1); text = "diagnostic info"; break;
    default: fail(fmt::format("unknown Variant type {}", static_cast<int>(type)));
  }
  out.texts.push_back(std::move(text));
}

// The encoding byte holds the type in its low six bits, 0x80 for an array and 0x40 for dimensions:
// 0x06 is one Int32, 0x86 an array of Int32, 0xC6 an array with dimensions after its elements.
Variant Reader::variant(int depth) {
  Variant v;
  if (depth > kMaxDepth) {
    fail("Variant nested too deeply");
    return v;
  }
  const std::uint8_t encoding = u8();
  const auto type = static_cast<BuiltinType>(encoding & 0x3F);
  // Six bits can hold values up to 63 while the enum ends at 25, so the range is checked before
  // the type is stored or used.
  if (static_cast<int>(type) > static_cast<int>(BuiltinType::DiagnosticInfo)) {
    fail(fmt::format("unknown Variant type {}", static_cast<int>(type)));
    return v;
  }
  v.type = type;
  if (type == BuiltinType::Null) {
    // A Null has no content, so array or dimension flags on it are refused rather than ignored.
    if (encoding != 0) fail(fmt::format("unknown Variant encoding 0x{:02X}", encoding));
    return v;
  }
  if ((encoding & 0x80) != 0) {
    v.is_array = true;
    // Mapped types give their true size as the minimum, for a tight limit on the length; every
    // other type counts as at least one byte per element.
    const std::size_t n = array_length(std::max<std::size_t>(mapped_size(type), 1));
    // Stops at the first failure; otherwise the rest of the announced elements would be filled
    // with placeholders.
    for (std::size_t i = 0; i < n && ok(); ++i) element(type, v, depth);
    if ((encoding & 0x40) != 0) {
      // The dimensions are consumed to stay in step but not kept, so a matrix ends up as one flat
      // list of elements.
      const std::size_t dims = array_length(4);
      for (std::size_t i = 0; i < dims && ok(); ++i) (void)i32();
    }
  } else {
    if ((encoding & 0x40) != 0) fail("Variant dimensions without an array");
    element(type, v, depth);
  }
  return v;
}

// Fields missing from the mask stay nullopt, and an absent status means Good. Mask bits above 0x20
// are ignored.
DataValue Reader::data_value(int depth) {
  DataValue dv;
  const std::uint8_t mask = u8();
  if ((mask & 0x01) != 0) dv.value = variant(depth + 1);
  if ((mask & 0x02) != 0) dv.status = u32();
  if ((mask & 0x04) != 0) dv.source_timestamp = i64();
  if ((mask & 0x10) != 0) dv.source_picoseconds = u16();
  if ((mask & 0x08) != 0) dv.server_timestamp = i64();
  if ((mask & 0x20) != 0) dv.server_picoseconds = u16();
  return dv;
}

}  // namespace brenvo::driver::opcua
