// OPC UA binary encoding of the built-in types the client needs: a little-endian writer, a bounds-
// checked reader, and the value records (NodeId, Variant, DataValue, status codes) with their texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::driver::opcua {

using Bytes = std::vector<std::uint8_t>;

enum class BuiltinType : std::uint8_t {
  Null = 0,
  Boolean = 1,
  SByte = 2,
  Byte = 3,
  Int16 = 4,
  UInt16 = 5,
  Int32 = 6,
  UInt32 = 7,
  Int64 = 8,
  UInt64 = 9,
  Float = 10,
  Double = 11,
  String = 12,
  DateTime = 13,
  Guid = 14,
  ByteString = 15,
  XmlElement = 16,
  NodeId = 17,
  ExpandedNodeId = 18,
  StatusCode = 19,
  QualifiedName = 20,
  LocalizedText = 21,
  ExtensionObject = 22,
  DataValue = 23,
  Variant = 24,
  DiagnosticInfo = 25,
};

// "Int32", "String", ...; "Null" for 0; "Type(n)" beyond the built-in range.
std::string builtin_type_name(BuiltinType type);

// Size in bytes of a scalar of the byte-mapped types, 0 for every other type.
std::size_t mapped_size(BuiltinType type);

// A status code as its symbolic name (a table of the names in use; others as 0x%08X), followed by
// the set info bits as "#Overflow" and the like.
std::string status_text(std::uint32_t code);
inline bool is_good(std::uint32_t code) { return code < 0x40000000U; }
inline bool is_uncertain(std::uint32_t code) { return (code >> 30) == 1U; }

struct NodeId {
  enum class Kind : std::uint8_t { numeric, string, guid, opaque };
  std::uint16_t ns = 0;
  Kind kind = Kind::numeric;
  std::uint32_t numeric = 0;
  std::string text;  // string identifier, or the raw bytes of a GUID or opaque identifier

  bool is_null() const { return ns == 0 && kind == Kind::numeric && numeric == 0; }
  bool operator==(const NodeId&) const = default;
};

// "ns=1;i=5", "ns=2;s=abc", "i=85".
std::string node_id_text(const NodeId& id);

// A variant as far as the driver looks at it: the type, whether it is an array, numeric scalars as
// their raw bits (two's complement, IEEE bits, 0/1 for Boolean) and every other element as text.
struct Variant {
  BuiltinType type = BuiltinType::Null;
  bool is_array = false;
  std::vector<std::uint64_t> numbers;  // one per element of a mapped type
  std::vector<std::string> texts;      // one per element of any other type

  bool empty() const { return type == BuiltinType::Null; }
  static Variant scalar(BuiltinType type, std::uint64_t bits) {
    return Variant{type, false, {bits}, {}};
  }
  bool operator==(const Variant&) const = default;
};

// The diagnostic form: "Int16(-2)", "String(\"hello\")", "Array[Int32](1, 2, 3)", "Empty".
std::string variant_text(const Variant& v);

struct DataValue {
  std::optional<Variant> value;
  std::optional<std::uint32_t> status;
  std::optional<std::int64_t> source_timestamp;  // 100 ns ticks since 1601-01-01
  std::optional<std::int64_t> server_timestamp;
  std::optional<std::uint16_t> source_picoseconds;
  std::optional<std::uint16_t> server_picoseconds;
  bool operator==(const DataValue&) const = default;
};

// The current time in OPC UA ticks (100 ns since 1601-01-01 UTC).
std::int64_t now_ticks();

class Writer {
public:
  explicit Writer(Bytes& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void i32(std::int32_t v) { le(static_cast<std::uint32_t>(v), 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void i64(std::int64_t v) { le(static_cast<std::uint64_t>(v), 8); }
  void f64(double v);
  void boolean(bool v) { u8(v ? 1 : 0); }
  // Strings and byte strings: Int32 length then the bytes; nullopt is the null value (-1).
  void string(std::optional<std::string_view> s);
  void bytes(std::optional<std::span<const std::uint8_t>> b);
  void node_id(const NodeId& id);
  // An ExtensionObject with no body.
  void null_extension_object() {
    u16(0);
    u8(0);
  }
  // An ExtensionObject whose body is binary-encoded: type id then Int32 length and the body.
  void extension_object(std::uint32_t type_id, std::span<const std::uint8_t> body);
  void qualified_name(std::uint16_t ns, std::optional<std::string_view> name);
  void localized_text(std::optional<std::string_view> text);
  // A scalar of a byte-mapped type from its raw bits.
  void variant_scalar(BuiltinType type, std::uint64_t bits);
  void data_value(const DataValue& dv);
  void empty_array() { i32(-1); }

  std::size_t size() const { return out_.size(); }
  Bytes& buffer() { return out_; }

private:
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes& out_;
};

// Reads from a span; the first failure sticks (every later read fails too and yields zeros), so a
// decoder checks `ok()` once at its end. Lengths are checked against what is left before any
// allocation, so a hostile length cannot make the reader allocate.
class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::uint8_t u8();
  std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
  std::int32_t i32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(le(4))); }
  std::uint64_t u64() { return le(8); }
  std::int64_t i64() { return static_cast<std::int64_t>(le(8)); }
  double f64();
  bool boolean() { return u8() != 0; }
  std::optional<std::string> string();
  std::optional<Bytes> bytes();
  NodeId node_id();
  NodeId expanded_node_id();
  void skip(std::size_t n);
  // Array length: -1 and 0 give 0; a negative other than -1 or a length beyond what is left (at
  // least `min_element` bytes per element) fails.
  std::size_t array_length(std::size_t min_element = 1);

  // Skips an ExtensionObject whatever its body; returns its type id.
  NodeId skip_extension_object();
  void skip_diagnostic_info(int depth = 0);
  void skip_localized_text();
  std::optional<std::string> localized_text();
  Variant variant(int depth = 0);
  DataValue data_value(int depth = 0);

  // A failure recorded by the caller (an unknown encoding, an unexpected type id).
  void fail(std::string why);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }

private:
  std::uint64_t le(int n);
  NodeId node_id_body(std::uint8_t encoding);
  bool need(std::size_t n);
  void element(BuiltinType type, Variant& out, int depth);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace brenvo::driver::opcua
