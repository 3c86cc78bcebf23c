// Paths into a rule's payload ("$.a.b[0]", "value"): their parsed form and the parser.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::rules {

// A member name (non-empty) or an array index.
class PathSegment {
public:
  static PathSegment field(std::string name) { return PathSegment(std::move(name), 0, false); }
  static PathSegment index(std::uint64_t i) { return PathSegment({}, i, true); }

  bool is_index() const { return is_index_; }
  const std::string& field() const { return field_; }
  std::uint64_t index() const { return index_; }
  bool operator==(const PathSegment&) const = default;

private:
  PathSegment(std::string f, std::uint64_t i, bool is_index)
      : field_(std::move(f)), index_(i), is_index_(is_index) {}
  std::string field_;
  std::uint64_t index_ = 0;
  bool is_index_ = false;
};

struct RulePath {
  std::vector<PathSegment> segments;  // empty: the whole payload

  // The error is the text shown to operators.
  static std::expected<RulePath, std::string> parse(std::string_view text);
  bool operator==(const RulePath&) const = default;
};

}  // namespace brenvo::rules
