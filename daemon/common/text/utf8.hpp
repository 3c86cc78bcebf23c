// UTF-8 decoding, validation and counting of Unicode scalar values, without allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenvo::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// One decoding step: the scalar value and the number of bytes it took. An ill-formed sequence
// gives ok = false, scalar U+FFFD, and the length of its maximal subpart (at least 1 byte), so
// that decoding can go on behind it as lossy decoders do (Unicode §3.9, "U+FFFD substitution of
// maximal subparts"). Overlong forms, surrogates (ED A0..ED BF) and values above U+10FFFF are
// ill-formed.
struct Decoded {
  char32_t scalar;
  std::uint8_t length;
  bool ok;
};

// Decodes the scalar that starts at text[pos]; pos must be < text.size().
Decoded decode_utf8(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8 (the empty text is).
bool is_valid_utf8(std::string_view text);

// The byte offset of the first ill-formed sequence, or none for well-formed text.
std::optional<std::size_t> utf8_error_offset(std::string_view text);

// The number of Unicode scalar values (characters) of well-formed text. Each ill-formed maximal
// subpart counts as one character, as after lossy decoding.
std::size_t count_scalars(std::string_view text);

// The longest prefix of the text that holds at most max_scalars characters (never splitting a
// character; ill-formed bytes count as in count_scalars).
std::string_view prefix_scalars(std::string_view text, std::size_t max_scalars);

// How many characters of a value an error message shows: a message names what it refuses, it never
// gives a whole input back, whatever its size.
inline constexpr std::size_t kExcerptScalars = 32;

// The text itself when it holds at most max_scalars characters, else its prefix of that many
// followed by "…".
std::string excerpt(std::string_view text, std::size_t max_scalars = kExcerptScalars);

// Appends the UTF-8 form of a scalar value (a surrogate or a value above U+10FFFF appends
// U+FFFD).
void append_utf8(std::string& out, char32_t scalar);

}  // namespace brenvo::text
