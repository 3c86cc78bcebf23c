// Look-ups in the generated tables (unicode_tables.cpp).
#include "daemon/common/text/unicode.hpp"

#include <algorithm>

#include "daemon/common/text/unicode_tables.hpp"

namespace brenvo::text {

namespace {

bool in_ranges(std::span<const detail::Range> table, char32_t c) {
  // First range whose upper end is not below c.
  const auto it =
      std::lower_bound(table.begin(), table.end(), static_cast<std::uint32_t>(c),
                       [](const detail::Range& r, std::uint32_t v) { return r.hi < v; });
  return it != table.end() && it->lo <= c;
}

}  // namespace

bool is_grapheme_extend(char32_t c) {
  if (c < 0x300) return false;  // the first combining mark is U+0300
  return in_ranges(detail::kGraphemeExtendRanges, c);
}

bool is_printable(char32_t c) {
  if (c < 0x7F) return c >= 0x20;
  return !in_ranges(detail::kUnprintableRanges, c);
}

std::string_view unicode_tables_version() { return detail::kUnicodeVersion; }

}  // namespace brenvo::text
