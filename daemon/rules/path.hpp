// Paths into a rule's payload ("$.a.b[0]", "value"): their parsed form and the parser.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brenvo::rules {

struct PathSegment {
  std::variant<std::string, std::uint64_t> part;  // field name, or array index

  bool is_index() const { return std::holds_alternative<std::uint64_t>(part); }
  const std::string& field() const { return std::get<std::string>(part); }
  std::uint64_t index() const { return std::get<std::uint64_t>(part); }
  bool operator==(const PathSegment&) const = default;
};

struct RulePath {
  std::vector<PathSegment> segments;  // empty: the whole payload

  // The error is the text shown to operators.
  static std::expected<RulePath, std::string> parse(std::string_view text);
  bool operator==(const RulePath&) const = default;
};

}  // namespace brenvo::rules
