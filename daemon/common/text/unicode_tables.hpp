// The generated character-class tables (unicode_tables.cpp, made by tools/gen_unicode_tables.py).
#pragma once

#include <cstdint>
#include <span>

namespace brenvo::text::detail {

// An inclusive range of code points; each table is sorted and its ranges do not touch.
struct Range {
  std::uint32_t lo;
  std::uint32_t hi;
};

extern const std::span<const Range> kGraphemeExtendRanges;
extern const std::span<const Range> kUnprintableRanges;
extern const char kUnicodeVersion[];

}  // namespace brenvo::text::detail
