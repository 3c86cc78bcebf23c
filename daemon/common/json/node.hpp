// A parsed JSON (or TOML) document that remembers where each value stood in its source text,
// so decoders can report "… at line L column C" for the exact place that failed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brenvo::json {

// 1-based line; column counts bytes on that line, 1-based (0 only for "EOF" on an empty text).
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

struct Node;


struct Null {
  bool operator==(const Null&) const = default;
};

// An integer beyond 64 bits within the float64 range, as written (an optional "-", then digits).
// Only a device answer's reader keeps one (Overflow::infinite in reader.hpp): a float64 holds some
// such integers exactly and rounds the others, and which one it is can only be told from its digits.
struct BigInt {
  std::string text;
  bool operator==(const BigInt&) const = default;
};

// Where the reader (reader.hpp) puts things, so decoders can report each failure at the place
// where it is detected while reading:
// - start: the first character of the value; end: its last character (closing quote, bracket or
//   brace, last digit of a number, last letter of true/false/null).
// - key_ends[i]: the closing quote of member i's key.
// - A record decoder reports "invalid type …"/"invalid value …" at the value's `end` for a scalar
//   found (null, bool, number, string) but one column before its `start` (same line) for an array
//   or object found ("invalid type: map, expected a string" on `{"a": {}}` is at column 6);
//   "missing field `x`" at the object's `end` (its closing brace); "duplicate field `x`" at the
//   repeated key's key_ends[i]; "invalid length n, …" at the array's `end` (its closing bracket);
//   extra values of the positional form as "trailing characters" at the `start` of the first
//   extra one. (A streaming reader would count white space between a repeated key and its colon as
//   read; the tree reports the key's closing quote.)
// Numbers: a non-negative integer that fits is U64, a negative one that fits is I64; every other
// number (fraction, exponent, beyond 64 bits, and "-0", which reads as -0.0) is F64, but for an
// integer beyond 64 bits in a device's answer, which is a BigInt.
struct Node {
  enum class Kind { Null, Bool, U64, I64, F64, String, Array, Object, BigInt };

  using Array = std::vector<Node>;
  // Object members in document order; duplicates are kept so the decoder can report them.
  using Object = std::vector<std::pair<std::string, Node>>;

  std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object, BigInt> value;
  Position start;  // first character of the value
  Position end;    // last character of the value (closing quote, bracket, brace, last digit)
  // For object values only: key_end[i] is the position of the closing quote of member i's key.
  std::vector<Position> key_ends;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_string() const { return kind() == Kind::String; }
  const Array& array() const { return std::get<Array>(value); }
  const Object& object() const { return std::get<Object>(value); }
  const std::string& string() const { return std::get<std::string>(value); }
};

}  // namespace brenvo::json
