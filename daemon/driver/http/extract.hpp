// JSON payload extraction: one point's numeric reading, taken from a parsed document by a dotted
// path ("data.items.0.value"), or a BAD reading that says why. Used by HTTP and MQTT sources.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "daemon/common/json/node.hpp"

namespace brenvo::driver::http {

inline constexpr std::uint32_t kQualityGood = 1;
inline constexpr std::uint32_t kQualityBad = 3;

// ExtractedValue::fault of a path that leads to no value.
inline constexpr std::uint32_t kPathFault = 0x100;
// Of an integer a reading (a float64) would round, and of NaN, an infinity or a number past the
// float64 range.
inline constexpr std::uint32_t kUnheldFault = 0x101;
inline constexpr std::uint32_t kNotFiniteFault = 0x102;

struct ExtractedValue {
  std::string name;
  double value = 0;  // NaN whenever the quality is BAD
  std::uint32_t quality = kQualityGood;
  std::string message;  // empty when GOOD
  // With a BAD value, which failure it is, never the value: kPathFault, or for a value that is no
  // number 1 + its json::Node::Kind. 0 when GOOD.
  std::uint32_t fault = 0;
};

// "null", "bool", "number", "string", "array", "object".
std::string_view json_type_name(const json::Node& value);

// Walks a trimmed, non-empty dotted path. Digits index only arrays; on an object a segment is
// always a member name, and of repeated members the last one counts. Errors: "empty segment at
// #{}", "missing key {}", "array index must be a non-negative integer, got {}", "array index {}
// out of range (len={})", "cannot descend into {} at segment {}" (segments quoted).
std::expected<const json::Node*, std::string> walk_json_path(const json::Node& document,
                                                             std::string_view path);

// Why a value is no reading, and which kind of failure that is (an ExtractedValue::fault).
struct NumberProblem {
  std::string text;
  std::uint32_t fault = 0;
};

// A number as a 64-bit float, a numeric string (trimmed, decimal) as its number, true and false as 1
// and 0. An integer (or integer text) is read only where a float64 holds it exactly. Errors: "string
// {} is not numeric", "unsupported json type {} for numeric conversion", the integer a float64
// would round, "string {} is no finite number" (NaN, inf, 1e999), "number beyond the float64
// range" (a document read with json::Overflow::infinite).
std::expected<double, NumberProblem> json_to_number(const json::Node& value);

// Never fails as a call: every failure is a BAD value with NaN and "json path {path}: {why}",
// the path exactly as passed in. A blank path takes the whole document.
ExtractedValue extract_point(std::string name, std::string_view path, const json::Node& document);

}  // namespace brenvo::driver::http
