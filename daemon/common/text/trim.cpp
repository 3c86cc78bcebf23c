// White-space trimming on UTF-8 bytes: the 25 White_Space characters have 1-, 2- and 3-byte
// forms only, so both ends are matched byte-wise without decoding.
#include "daemon/common/text/trim.hpp"

namespace brenvo::text::detail {

namespace {

inline unsigned char at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// The 3-byte White_Space forms: E1 9A 80 (U+1680), E2 80 80..8A (U+2000..U+200A),
// E2 80 A8/A9/AF (U+2028, U+2029, U+202F), E2 81 9F (U+205F), E3 80 80 (U+3000).
inline bool ws3(unsigned char a, unsigned char b, unsigned char c) {
  switch (a) {
    case 0xE1: return b == 0x9A && c == 0x80;
    case 0xE2:
      if (b == 0x80) return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF;
      return b == 0x81 && c == 0x9F;
    case 0xE3: return b == 0x80 && c == 0x80;
    default: return false;
  }
}

inline bool ws1(unsigned char b) { return b == 0x20 || (b >= 0x09 && b <= 0x0D); }

// 2-byte forms: C2 85 (U+0085), C2 A0 (U+00A0).
inline bool ws2(unsigned char a, unsigned char b) { return a == 0xC2 && (b == 0x85 || b == 0xA0); }

// Length of the white-space character starting at i, 0 when there is none.
std::size_t ws_len_at(std::string_view s, std::size_t i) {
  const unsigned char b = at(s, i);
  if (b < 0x80) return ws1(b) ? 1 : 0;
  const std::size_t left = s.size() - i;
  if (b == 0xC2) return left >= 2 && ws2(b, at(s, i + 1)) ? 2 : 0;
  if (left >= 3 && ws3(b, at(s, i + 1), at(s, i + 2))) return 3;
  return 0;
}

// Length of the white-space character ending at the end of s, 0 when there is none. A lead byte
// (C2, E1..E3) cannot be a continuation byte, so a match is always a whole character.
std::size_t ws_len_before_end(std::string_view s) {
  const std::size_t n = s.size();
  const unsigned char z = at(s, n - 1);
  if (z < 0x80) return ws1(z) ? 1 : 0;
  if (n >= 2 && ws2(at(s, n - 2), z)) return 2;
  if (n >= 3 && ws3(at(s, n - 3), at(s, n - 2), z)) return 3;
  return 0;
}

}  // namespace

std::string_view trim_start_slow(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t k = ws_len_at(s, i);
    if (k == 0) break;
    i += k;
  }
  return s.substr(i);
}

std::string_view trim_end_slow(std::string_view s) {
  while (!s.empty()) {
    const std::size_t k = ws_len_before_end(s);
    if (k == 0) break;
    s.remove_suffix(k);
  }
  return s;
}

}  // namespace brenvo::text::detail
