// Lossy UTF-8 for the codecs: texts bound for receivers that insist on UTF-8 keep their readable
// parts instead of failing whole.
#pragma once

#include <string>
#include <string_view>

namespace brenvo::codec {

// The text with every ill-formed sequence (each maximal subpart) replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view s);

// True when every byte is ASCII: such a text is valid UTF-8 without decoding. Inline, since point
// ids and units are short and the codecs ask for each one of every point.
inline bool is_ascii(std::string_view s) {
  unsigned char any = 0;
  for (const char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

}  // namespace brenvo::codec
