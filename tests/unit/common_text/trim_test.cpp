/*
 * Checks which white space trim, trim_start and trim_end remove from UTF-8 text, and that is_blank
 * and is_white_space agree with them. A table runs each string through both one-sided trims, the
 * full trim and is_blank. A sweep then compares trim with is_white_space for the code points of
 * one to three bytes. Because that sweep only shows the two agree, the last test pins the set
 * itself against fixed lists.
 */
#include "daemon/common/text/trim.hpp"

#include <gtest/gtest.h>

#include "daemon/common/text/unicode.hpp"

namespace brenvo::text {
namespace {

struct TrimCase {
  std::string_view in, both, start, end;
};

TEST(TextTrim, Table) {
  const TrimCase cases[] = {
      {"", "", "", ""},
      {"abc", "abc", "abc", "abc"},
      {"  abc  ", "abc", "abc  ", "  abc"},
      {" \t\n\v\f\r", "", "", ""},
      {"\ta b\n", "a b", "a b\n", "\ta b"},
      {"\u3000id\u3000", "id", "id\u3000", "\u3000id"},  // ideographic space
      {"\u00A0\u0085x\u2028\u2029", "x", "x\u2028\u2029", "\u00A0\u0085x"},
      {"\u1680\u2000\u200A\u202F\u205Fv\u2009", "v", "v\u2009", "\u1680\u2000\u200A\u202F\u205Fv"},
      {"\uFEFFx\uFEFF", "\uFEFFx\uFEFF", "\uFEFFx\uFEFF", "\uFEFFx\uFEFF"},  // BOM: not White_Space
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B",
       "\u200Bx\u200B"},  // ZWSP: not White_Space
      {" \u200B ", "\u200B", "\u200B ", " \u200B"},
      {"\u3000", "", "", ""},
      {"中文 ", "中文", "中文 ", "中文"},
      {" a\xFF ", "a\xFF", "a\xFF ", " a\xFF"},  // ill-formed bytes stay
      {"\x80\x80 ", "\x80\x80", "\x80\x80 ", "\x80\x80"},
      {"x\xE2\x80", "x\xE2\x80", "x\xE2\x80", "x\xE2\x80"},  // truncated U+2000
      {"\xC2", "\xC2", "\xC2", "\xC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(trim(c.in), c.both);
    EXPECT_EQ(trim_start(c.in), c.start);
    EXPECT_EQ(trim_end(c.in), c.end);
    // A string counts as blank exactly when trimming both ends leaves nothing, so the table needs
    // no column of its own for it.
    EXPECT_EQ(is_blank(c.in), c.both.empty());
  }
}

TEST(TextTrim, ReturnsViewIntoInput) {
  const std::string s = "  key  ";
  const std::string_view t = trim(s);
  // Comparing addresses shows that trim returns part of s itself, two bytes in, and not a copy.
  EXPECT_EQ(t.data(), s.data() + 2);
  EXPECT_EQ(t.size(), 3u);
}

TEST(TextTrim, ByteFormsAgreeWithWhiteSpaceProperty) {
  // Every scalar of the BMP and beyond: trimming its UTF-8 form alone agrees with is_white_space.
  for (char32_t c = 0; c < 0x110000; ++c) {
    // Surrogates have no well-formed UTF-8 encoding, so there is nothing to trim.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      s = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      // U+3000, for example, becomes E3 80 80: the top four bits go into the lead byte, then six
      // bits into each continuation byte.
      s = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
           static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      continue;  // no White_Space character lies above the BMP
    }
    const std::string wrapped = "a" + s + "b";
    ASSERT_EQ(trim(s).empty(), is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    // Between two letters even white space must stay, since only the ends may be trimmed.
    ASSERT_EQ(trim(wrapped), wrapped);
  }
}

TEST(TextWhiteSpace, Set) {
  const char32_t yes[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                          0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Many of these sit right beside a member of the set, such as 0x84 and 0x86 around 0x85, or
  // 0x200B after 0x200A, to catch a range that is off by one.
  const char32_t no[] = {0x00, 0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x7F,   0x84,
                         0x86, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0x3001, 0x10FFFF};
  for (const char32_t c : yes)
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  for (const char32_t c : no)
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace brenvo::text
