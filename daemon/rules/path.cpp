// Rule path parsing: fields split at ".", bracketed unsigned indices, exact operator messages.
#include "daemon/rules/path.hpp"

#include <fmt/format.h>

#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"

namespace brenvo::rules {

namespace {

// Turns the text of a path into a flat list of segments, read from left to right. RulePath::parse
// takes off an optional `$.` and hands each piece between dots to parse_part, which appends to one
// shared vector. The first error ends the parse and the half-filled list goes with it, and errors
// built here quote the whole path, not just the piece at fault.
std::unexpected<std::string> fail(std::string_view whole, std::string_view what) {
  return std::unexpected(fmt::format("path {}: {}", text::Quoted{whole}, what));
}

std::expected<void, std::string> parse_part(std::string_view whole, std::string_view part,
                                            std::vector<PathSegment>& out) {
  const std::size_t bracket = part.find('[');
  if (bracket == std::string_view::npos) {
    if (part.empty()) return fail(whole, "empty field name");
    out.push_back(PathSegment::field(std::string(part)));
    return {};
  }
  // A part may open with a bracket: `[0]` gives one index, `a[0][1]` a field and two indices.
  if (bracket > 0) out.push_back(PathSegment::field(std::string(part.substr(0, bracket))));
  std::string_view rest = part.substr(bracket);
  while (!rest.empty()) {
    // rest starts with "[".
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail(whole, "unterminated `[`");
    const std::string_view inner = rest.substr(1, close - 1);
    if (inner.empty()) return fail(whole, "empty array index");
    const auto index = text::parse_int<std::uint64_t>(inner);  // an optional "+", never a "-"
    if (!index) {
      return fail(whole, fmt::format("array index {} is not a non-negative integer",
                                     text::Quoted{inner}));
    }
    out.push_back(PathSegment::index(*index));
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != '[') {
      return fail(whole, fmt::format("unexpected {} after `]`", text::Quoted{rest}));
    }
  }
  return {};
}

}  // namespace

std::expected<RulePath, std::string> RulePath::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("path must not be empty"));
  std::string_view body = text;
  if (text.front() == '$') {
    // Must come before the look at text[1], which needs a second character.
    if (text == "$" || text == "$.") return RulePath{};
    if (text[1] != '.') return fail(text, "expected `.` or end after `$`");
    body = text.substr(2);
  }
  RulePath path;
  for (;;) {
    const std::size_t dot = body.find('.');
    // Without a dot, substr(0, npos) takes all that is left. A trailing dot, as in `a.`, leaves an
    // empty body for one more round, which fails as an empty field name.
    if (auto r = parse_part(text, body.substr(0, dot), path.segments); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (dot == std::string_view::npos) break;
    body = body.substr(dot + 1);
  }
  return path;
}

}  // namespace brenvo::rules
