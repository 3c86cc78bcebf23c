/*
 * Checks how text and single characters are quoted for messages, and the Unicode classes behind
 * the escapes. Strings go in as UTF-8 and are tested through the returning function, the appending
 * function and the fmt wrapper, which must agree. Character literals are tested through their
 * function and wrapper. The final test samples the class lookups directly, so a wrong table entry
 * can be told from a wrong escape.
 */
#include "daemon/common/text/quote.hpp"

#include <gtest/gtest.h>

#include "daemon/common/text/unicode.hpp"

namespace brenvo::text {
namespace {

struct QuoteCase {
  std::string_view in;
  std::string_view out;
};

TEST(TextQuote, Table) {
  using namespace std::literals;
  // The sv suffix keeps the text after an embedded NUL, where a plain literal would end.
  // Ill-formed input is replaced per maximal subpart: E4 B8 is a cut-off but valid start and gives
  // one U+FFFD, while ED can never be followed by A0, so ED A0 80 gives three.
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {"\0x"sv, R"("\0x")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      {"\b\f\v", R"("\u{8}\u{c}\u{b}")"},
      {"it's", R"("it's")"},
      {"中文 测试", R"("中文 测试")"},
      {"h\u00e9llo", R"("héllo")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"e\u0301", R"("e\u{301}")"},  // combining mark after its base letter
      {"\u0301e", R"("\u{301}e")"},  // combining mark first
      {"\u0301\u0301", R"("\u{301}\u{301}")"},
      {"\u20dd", R"("\u{20dd}")"},  // enclosing mark (Me)
      {"\u200c", R"("\u{200c}")"},  // ZWNJ: Other_Grapheme_Extend
      {"\u200b", R"("\u{200b}")"},  // format (Cf)
      {"\ufeff", R"("\u{feff}")"},
      {"\u00a0", R"("\u{a0}")"},  // space separator other than U+0020
      {"\u3000", R"("\u{3000}")"},
      {"\u0085", R"("\u{85}")"},  // C1 control
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},
      {"\ue000", R"("\u{e000}")"},        // private use
      {"\u0378", R"("\u{378}")"},         // unassigned
      {"\U000E0001", R"("\u{e0001}")"},   // tag character (Cf)
      {"\U0010FFFF", R"("\u{10ffff}")"},  // noncharacter (Cn)
      {"a\xFF"
       "b",
       "\"a\uFFFDb\""},            // ill-formed: U+FFFD, shown as is
      {"\xE4\xB8", "\"\uFFFD\""},  // one maximal subpart, one U+FFFD
      {"\xED\xA0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
      {"ops\t中\u0301\"", R"("ops\t中\u{301}\"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.out));
    EXPECT_EQ(quote(c.in), c.out);
    // The existing prefix shows that appending adds to the string and does not overwrite it.
    std::string appended = "x=";
    append_quoted(appended, c.in);
    EXPECT_EQ(appended, "x=" + std::string(c.out));
    EXPECT_EQ(fmt::format("{}", Quoted{c.in}), c.out);
  }
}

TEST(TextQuote, InsideMessages) {
  EXPECT_EQ(fmt::format("role {} is not granted {}", Quoted{"ops"}, Quoted{"device.write"}),
            R"(role "ops" is not granted "device.write")");
  EXPECT_EQ(fmt::format("unknown group {}", Quoted{"Default"}), R"(unknown group "Default")");
}

struct CharCase {
  // A char32_t can also hold values that are no Unicode scalar, such as 0xD800 or 0x110000; these
  // are escaped by number, not replaced by U+FFFD.
  char32_t in;
  std::string_view out;
};

TEST(TextCharLiteral, Table) {
  // Only the delimiter in use is escaped, so here the single quote gets a backslash and the double
  // quote does not, the reverse of the string table.
  const CharCase cases[] = {
      {U'V', "'V'"},
      {U'g', "'g'"},
      {U'\'', R"('\'')"},
      {U'"', R"('"')"},
      {U'\\', R"('\\')"},
      {U'\n', R"('\n')"},
      {U'\t', R"('\t')"},
      {U'\r', R"('\r')"},
      {0, R"('\0')"},
      {0x7F, R"('\u{7f}')"},
      {0x80, R"('\u{80}')"},  // a byte 0x80 read as a character
      {0xE4, "'\u00e4'"},     // a byte 0xE4 read as a character: printable
      {0xA0, R"('\u{a0}')"},
      {U' ', "' '"},
      {U'中', "'中'"},
      {0x301, R"('\u{301}')"},
      {0xD800, R"('\u{d800}')"},
      {0x110000, R"('\u{110000}')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.out));
    EXPECT_EQ(char_literal(c.in), c.out);
    // The wrapper must give the same text as the direct call, since messages are built through it.
    EXPECT_EQ(fmt::format("{}", CharLiteral{c.in}), c.out);
  }
  EXPECT_EQ(fmt::format("unsupported address area {} (expected MC D/M/X/Y)", CharLiteral{U'V'}),
            "unsupported address area 'V' (expected MC D/M/X/Y)");
}

TEST(TextClasses, Samples) {
  // Pairs such as 0x300 and 0x36F are the two ends of the combining diacritics block, where an
  // off-by-one in a range lookup would show.
  EXPECT_TRUE(is_grapheme_extend(0x300));
  EXPECT_TRUE(is_grapheme_extend(0x36F));
  EXPECT_TRUE(is_grapheme_extend(0x200C));
  EXPECT_TRUE(is_grapheme_extend(0xFE0F));  // variation selector (Mn)
  EXPECT_TRUE(is_grapheme_extend(0xE0100));
  EXPECT_FALSE(is_grapheme_extend(U'a'));
  // This is U+200E, the code point right after the zero width joiner.
  EXPECT_FALSE(is_grapheme_extend(0x200D + 1));
  EXPECT_FALSE(is_grapheme_extend(0x0903));  // spacing mark (Mc), not Other_Grapheme_Extend
  EXPECT_TRUE(is_grapheme_extend(0x09BE));   // spacing mark that is Other_Grapheme_Extend
  EXPECT_TRUE(is_printable(U' '));
  EXPECT_TRUE(is_printable(U'~'));
  EXPECT_TRUE(is_printable(U'中'));
  EXPECT_TRUE(is_printable(0xFFFD));
  EXPECT_TRUE(is_printable(0x1F600));
  EXPECT_FALSE(is_printable(0x7F));
  EXPECT_FALSE(is_printable(0x1F));
  EXPECT_FALSE(is_printable(0xAD));  // soft hyphen (Cf)
  EXPECT_FALSE(is_printable(0x2000));
  // Noncharacters and private use code points count as not printable, so quoting shows them as
  // escapes.
  EXPECT_FALSE(is_printable(0xFFFF));
  EXPECT_FALSE(is_printable(0xF0000));
  // Which code points are unassigned depends on the Unicode version. Newer tables need this string
  // changed, and expectations such as the one for U+0378 checked again.
  EXPECT_EQ(unicode_tables_version(), "14.0.0");
}

}  // namespace
}  // namespace brenvo::text
