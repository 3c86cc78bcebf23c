// The shared id rule: no NUL or other control character (C0, DEL, C1, also inside well-formed
// UTF-8) and no Unicode white space at either end.
#include "daemon/config/ids.hpp"

#include <fmt/format.h>

#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/unicode.hpp"
#include "daemon/common/text/utf8.hpp"

namespace brenvo::config {

std::optional<std::string> id_rule_problem(std::string_view id, std::string_view what) {
  if (id.empty()) return std::nullopt;
  bool first = true;
  char32_t last = 0;
  for (std::size_t pos = 0; pos < id.size();) {
    const auto d = text::decode_utf8(id, pos);
    if (!d.ok) return fmt::format("{} {} is not valid UTF-8", what, text::Quoted{id});
    const char32_t c = d.scalar;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      return fmt::format("{} {} must not contain NUL or control characters", what, text::Quoted{id});
    }
    if (first && text::is_white_space(c)) {
      return fmt::format("{} {} must not begin or end with a blank", what, text::Quoted{id});
    }
    first = false;
    last = c;
    pos += d.length;
  }
  if (text::is_white_space(last)) {
    return fmt::format("{} {} must not begin or end with a blank", what, text::Quoted{id});
  }
  return std::nullopt;
}

}  // namespace brenvo::config
