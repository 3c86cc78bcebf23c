// UTF-8 decoding after the well-formed byte sequence table of Unicode §3.9 (Table 3-7).
#include "daemon/common/text/utf8.hpp"

#include <cstring>

namespace brenvo::text {

namespace {

// Decodes, checks, counts, cuts and writes UTF-8. decode_utf8 is the single place that judges
// non-ASCII bytes; the scanning functions advance by the length it returns, which is at least 1
// even on failure, so their loops end. Validation and counting first try to skip eight ASCII bytes
// at a time, and excerpt builds on prefix_scalars. append_utf8 is the opposite direction, from
// scalar to bytes.
inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Eight bytes at once are all ASCII.
inline bool ascii8(const char* p) {
  // memcpy permits a read from an unaligned address. The mask tests the top bit of each byte, so
  // byte order does not matter.
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ULL) == 0;
}

}  // namespace

Decoded decode_utf8(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t avail = text.size() - pos;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {b0, 1, true};

  // The lead byte fixes the length and the allowed range of the second byte.
  std::size_t need;
  // The default is the full continuation range; four lead bytes narrow it below.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacementChar, 1, false};  // continuation byte, C0, C1, F5..FF
  }

  std::size_t i = 1;
  for (; i < need; ++i) {
    // Text that ends early reports the bytes accepted so far: E2 82 at the end has length 2 and
    // counts as one error.
    if (i >= avail) return {kReplacementChar, static_cast<std::uint8_t>(i), false};
    const unsigned char b = s[i];
    // The failing byte is left out of the length, as it may start a character. ED A0 80 fails at
    // A0 with length 1, and the other two bytes then fail singly.
    if (i == 1 ? (b < lo || b > hi) : !is_cont(b)) {
      return {kReplacementChar, static_cast<std::uint8_t>(i), false};
    }
    // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, static_cast<std::uint8_t>(need), true};
}

std::optional<std::size_t> utf8_error_offset(std::string_view text) {
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    // The length test must come first, since ascii8 reads eight bytes unconditionally.
    if (pos + 8 <= n && ascii8(text.data() + pos)) {
      pos += 8;
      continue;
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Decoded d = decode_utf8(text, pos);
    if (!d.ok) return pos;
    pos += d.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !utf8_error_offset(text).has_value(); }

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    if (pos + 8 <= n && ascii8(text.data() + pos)) {
      pos += 8;
      count += 8;
      continue;
    }
    pos += decode_utf8(text, pos).length;
    ++count;
  }
  return count;
}

std::string_view prefix_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t pos = 0;
  // Stops at whichever comes first, the limit or the end, so a limit of 0 gives an empty prefix.
  for (std::size_t k = 0; k < max_scalars && pos < text.size(); ++k) {
    pos += decode_utf8(text, pos).length;
  }
  return text.substr(0, pos);
}

std::string excerpt(std::string_view text, std::size_t max_scalars) {
  const std::string_view kept = prefix_scalars(text, max_scalars);
  // Equal sizes mean nothing was cut, which avoids counting the whole text. When cut, the result
  // has max_scalars characters plus the ellipsis.
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "…";
}

void append_utf8(std::string& out, char32_t c) {
  // Must precede the size tests, or a surrogate would be written as an ill-formed 3-byte sequence.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: the upper bits 3 go into the lead byte, the low six bits 0x29 into the
    // second.
    const char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (c >> 12)),
                       static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {
        static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
}

}  // namespace brenvo::text
