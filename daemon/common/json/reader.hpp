// Strict JSON reader: refuses what a lenient parser would guess at, and says where.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "daemon/common/json/node.hpp"

namespace brenvo::json {

// A reading or decoding failure: the reason and the place it was detected.
struct Error {
  std::string reason;  // e.g. "trailing characters", "duplicate field `x`"
  Position pos;
  // "{reason} at line {line} column {column}"
  std::string to_string() const;
  bool operator==(const Error&) const = default;
};

inline constexpr int kMaxDepth = 127;  // nesting levels accepted; one more is refused

// What a number beyond the float64 range (1e400) makes: the document's refusal, or an F64 infinity
// of its sign, for a reader that judges each value of the document apart (a device's answer, whose
// other values stand). That reader also keeps an integer beyond 64 bits within the range as a
// BigInt, which the other gives as the nearest F64.
enum class Overflow { refused, infinite };

// Parses one JSON document into a position-carrying tree. Object members keep document order
// and duplicates (record decoders report duplicates of the fields they declare).
std::expected<Node, Error> parse(std::string_view text, Overflow overflow = Overflow::refused);

// Generic value without positions. Refuses duplicate members anywhere ("duplicate field `x`").
std::expected<nlohmann::json, Error> parse_value(std::string_view text);

// Converts a tree to a generic value (last duplicate wins; call parse_value to refuse them).
nlohmann::json to_value(const Node& node);

}  // namespace brenvo::json
