// Dotted-path walks over the strict JSON reader's tree and the numeric conversion of what they find.
#include "daemon/driver/http/extract.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "daemon/codec/value.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"

namespace brenvo::driver::http {

// Turns one dotted path into a number out of a parsed JSON document. extract_point trims the path,
// walk_json_path follows it to a node, and json_to_number converts that node; a failure in either
// step becomes a bad-quality value with a message and a fault code, so one missing field does not
// disturb the others. The type names given here serve the error messages, where the four numeric
// kinds all read as "number".
std::string_view json_type_name(const json::Node& value) {
  switch (value.kind()) {
    case json::Node::Kind::Null: return "null";
    case json::Node::Kind::Bool: return "bool";
    case json::Node::Kind::U64:
    case json::Node::Kind::I64:
    case json::Node::Kind::F64:
    case json::Node::Kind::BigInt: return "number";
    case json::Node::Kind::String: return "string";
    case json::Node::Kind::Array: return "array";
    case json::Node::Kind::Object: break;
  }
  return "object";
}

namespace {

// A decimal index with an optional single leading "+", fitting in 64 bits.
std::optional<std::uint64_t> array_index(std::string_view segment) {
  // The minus sign is refused before parsing, so "-0" is no index either.
  if (segment.empty() || segment.front() == '-') return std::nullopt;
  const auto v = text::parse_int<std::uint64_t>(segment);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

std::expected<const json::Node*, std::string> walk_json_path(const json::Node& document,
                                                             std::string_view path) {
  // The result points into `document`, which must outlive it; on success it is never null.
  const json::Node* current = &document;
  std::size_t position = 0;
  std::string_view rest = path;
  // Takes one segment per turn: "a.b.2" yields "a", "b" and "2". `more` is set before the segment
  // is checked, so a trailing dot causes one more turn with an empty segment, and "a." fails with
  // "empty segment at #1".
  for (bool more = true; more; ++position) {
    const std::size_t dot = rest.find('.');
    const std::string_view segment = rest.substr(0, dot);
    more = dot != std::string_view::npos;
    if (more) rest.remove_prefix(dot + 1);
    if (segment.empty()) return std::unexpected(fmt::format("empty segment at #{}", position));
    // The node decides what a segment means: "0" is an index in an array but a plain key in an
    // object.
    switch (current->kind()) {
      case json::Node::Kind::Array: {
        const auto& items = current->array();
        const auto index = array_index(segment);
        if (!index) {
          return std::unexpected(fmt::format("array index must be a non-negative integer, got {}",
                                             text::Quoted{segment}));
        }
        // Compared at 64 bits before the cast below, so a huge index cannot wrap into range where
        // size_t is narrower.
        if (*index >= items.size()) {
          return std::unexpected(
              fmt::format("array index {} out of range (len={})", *index, items.size()));
        }
        current = &items[static_cast<std::size_t>(*index)];
        break;
      }
      case json::Node::Kind::Object: {
        const auto& members = current->object();
        const json::Node* found = nullptr;
        // A repeated member counts by its last occurrence, as a generic reader would keep it.
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
          if (it->first == segment) {
            found = &it->second;
            break;
          }
        }
        if (found == nullptr) {
          return std::unexpected(fmt::format("missing key {}", text::Quoted{segment}));
        }
        current = found;
        break;
      }
      // Scalars and null have nothing below them, so "a.b" fails here when "a" holds 5.
      default:
        return std::unexpected(fmt::format("cannot descend into {} at segment {}",
                                           json_type_name(*current), text::Quoted{segment}));
    }
  }
  return current;
}

std::expected<double, NumberProblem> json_to_number(const json::Node& value) {
  // Gives every integer form the same failure: one that codec cannot render as a double ends as
  // kUnheldFault with codec's own message.
  const auto held = [](Result<double> exact) -> std::expected<double, NumberProblem> {
    if (!exact) return std::unexpected(NumberProblem{exact.error().message(), kUnheldFault});
    return *exact;
  };
  const auto whole = [&](auto integer) { return held(codec::exact_reading(integer)); };
  switch (value.kind()) {
    case json::Node::Kind::Bool: return std::get<bool>(value.value) ? 1.0 : 0.0;
    case json::Node::Kind::U64: return whole(std::get<std::uint64_t>(value.value));
    case json::Node::Kind::I64: return whole(std::get<std::int64_t>(value.value));
    // Kept as digits in the tree because it has no native integer type, so it is converted from
    // its text.
    case json::Node::Kind::BigInt: return whole(std::string_view(std::get<json::BigInt>(value.value).text));
    case json::Node::Kind::F64: {
      const double d = std::get<double>(value.value);
      // JSON has no infinity: one here is a number past the range, read so to spare the rest.
      if (!std::isfinite(d)) return std::unexpected(NumberProblem{"number beyond the float64 range", kNotFiniteFault});
      return d;
    }
    case json::Node::Kind::String: {
      const std::string& s = value.string();
      const std::string_view trimmed = text::trim(s);
      // Integer text is tried first, so a quoted integer meets the same exactness rule as a bare
      // one. If this recognises an integer but cannot hold it, the error is returned and the float
      // parser below does not get to round it.
      if (auto integer = codec::integer_text_reading(trimmed)) return held(std::move(*integer));
      const auto parsed = text::parse_f64(trimmed);
      const auto kind = 1 + static_cast<std::uint32_t>(value.kind());
      if (!parsed) return std::unexpected(NumberProblem{fmt::format("string {} is not numeric", text::Quoted{s}), kind});
      // Text that parses to infinity or NaN gets its own fault, apart from text that is not
      // numeric at all.
      if (!std::isfinite(*parsed)) {
        return std::unexpected(
            NumberProblem{fmt::format("string {} is no finite number", text::Quoted{s}), kNotFiniteFault});
      }
      return *parsed;
    }
    default:
      // Null, arrays and objects end here. The fault is the kind plus one, which keeps it from
      // being 0, the value extract_point gives a good reading.
      return std::unexpected(NumberProblem{
          fmt::format("unsupported json type {} for numeric conversion", json_type_name(value)),
          1 + static_cast<std::uint32_t>(value.kind())});
  }
}

ExtractedValue extract_point(std::string name, std::string_view path, const json::Node& document) {
  // Moves `name` out, so it may run only once and only as the function returns. The message quotes
  // the path as configured, untrimmed.
  const auto bad = [&](const std::string& why, std::uint32_t fault) {
    return ExtractedValue{std::move(name), std::numeric_limits<double>::quiet_NaN(), kQualityBad,
                          fmt::format("json path {}: {}", path, why), fault};
  };
  const std::string_view trimmed = text::trim(path);
  const json::Node* found = &document;
  // A blank path means the whole document, so a body of just 21.5 reads as 21.5. walk_json_path
  // would refuse it as an empty segment. Otherwise " data.1 " on {"data":[3,4.5]} is trimmed,
  // walks to the second item and gives 4.5.
  if (!trimmed.empty()) {
    auto walked = walk_json_path(document, trimmed);
    if (!walked) return bad(walked.error(), kPathFault);
    found = *walked;
  }
  auto number = json_to_number(*found);
  if (!number) return bad(number.error().text, number.error().fault);
  return ExtractedValue{std::move(name), *number, kQualityGood, {}, 0};
}

}  // namespace brenvo::driver::http
