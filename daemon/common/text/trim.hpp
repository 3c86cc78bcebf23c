// Trimming by the Unicode White_Space property, on UTF-8 text, without allocation.
#pragma once

#include <cstddef>
#include <string_view>

namespace brenvo::text {

namespace detail {
std::string_view trim_start_slow(std::string_view s);
std::string_view trim_end_slow(std::string_view s);

// A byte that can neither be nor end a white-space character: printable ASCII other than space.
constexpr bool solid_ascii(char ch) {
  const auto b = static_cast<unsigned char>(ch);
  return b > 0x20 && b < 0x80;
}
}  // namespace detail

// Removes White_Space characters (see is_white_space) from the start. Ill-formed UTF-8 is not
// white space and stops the trimming.
inline std::string_view trim_start(std::string_view s) {
  if (s.empty() || detail::solid_ascii(s.front())) return s;
  return detail::trim_start_slow(s);
}

// Removes White_Space characters from the end.
inline std::string_view trim_end(std::string_view s) {
  if (s.empty() || detail::solid_ascii(s.back())) return s;
  return detail::trim_end_slow(s);
}

// Removes White_Space characters from both ends; nothing inside the text is touched.
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Empty after trimming.
inline bool is_blank(std::string_view s) { return trim_start(s).empty(); }

}  // namespace brenvo::text
