// Lossy UTF-8 conversion shared by the value codec and the payload codecs.
#include "daemon/codec/utf8_repair.hpp"

#include "daemon/common/text/utf8.hpp"

namespace brenvo::codec {

std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t pos = 0; pos < s.size();) {
    const text::Decoded d = text::decode_utf8(s, pos);
    if (d.ok) {
      out.append(s.substr(pos, d.length));
    } else {
      text::append_utf8(out, text::kReplacementChar);
    }
    pos += d.length;
  }
  return out;
}

}  // namespace brenvo::codec
