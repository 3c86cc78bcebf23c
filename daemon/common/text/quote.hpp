// The quoted form of texts and the character-literal form of single characters, as messages
// and audit details show values.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace brenvo::text {

// Quoted form: the text between double quotes; `"` `\` tab CR LF NUL written as \" \\ \t \r \n \0;
// every combining (Grapheme_Extend) character and every unprintable character (see is_printable)
// as \u{hex} with lower-case hex digits and no leading zeros; all else (non-ASCII letters, CJK,
// the single quote) unchanged. Every combining mark is escaped, wherever it stands in the text:
// "e\u{301}" stays escaped behind its base letter. Ill-formed UTF-8 is shown as U+FFFD, one per
// maximal subpart, as after lossy decoding.
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// Character-literal form: the character between single quotes, escaped as in the quoted form
// except that `'` is escaped as \' and `"` is not: 'V', '\'', '"', '\n', '\u{7f}', '\u{301}'.
// A surrogate or a value above U+10FFFF is shown as \u{hex} of its number.
std::string char_literal(char32_t c);
void append_char_literal(std::string& out, char32_t c);

// Formats as the quoted form without an intermediate string: fmt::format("{}", Quoted{s}).
struct Quoted {
  std::string_view text;
};

// Formats as the character-literal form: fmt::format("{}", CharLiteral{U'V'}).
struct CharLiteral {
  char32_t c;
};

fmt::appender write_quoted(fmt::appender out, std::string_view text);
fmt::appender write_char_literal(fmt::appender out, char32_t c);

}  // namespace brenvo::text

template <>
struct fmt::formatter<brenvo::text::Quoted> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const brenvo::text::Quoted& q, fmt::format_context& ctx) const {
    return brenvo::text::write_quoted(ctx.out(), q.text);
  }
};

template <>
struct fmt::formatter<brenvo::text::CharLiteral> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const brenvo::text::CharLiteral& l, fmt::format_context& ctx) const {
    return brenvo::text::write_char_literal(ctx.out(), l.c);
  }
};
