// Character classes of Unicode scalar values: White_Space, Grapheme_Extend and printable.
#pragma once

#include <string_view>

namespace brenvo::text {

// The White_Space property (PropList.txt): U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. U+FEFF and U+200B are not in it.
constexpr bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Grapheme_Extend (DerivedCoreProperties.txt): combining marks Mn and Me, and
// Other_Grapheme_Extend (U+200C ZERO WIDTH NON-JOINER among them).
bool is_grapheme_extend(char32_t c);

// Printable in the quoted form: not a separator other than U+0020 (Zs, Zl, Zp), not a control,
// format, surrogate, private-use or unassigned code point (Cc, Cf, Cs, Co, Cn).
bool is_printable(char32_t c);

// The Unicode version the generated tables were made from.
std::string_view unicode_tables_version();

}  // namespace brenvo::text
