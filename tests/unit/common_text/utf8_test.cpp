#include "daemon/common/text/utf8.hpp"

#include <gtest/gtest.h>

namespace brenvo::text {
namespace {

struct ValidCase {
  std::string_view in;
  std::optional<std::size_t> error_at;
  std::size_t scalars;  // lossy count
};

TEST(TextUtf8, ValidationTable) {
  const ValidCase cases[] = {
      {"", std::nullopt, 0},
      {"plain ascii text over eight bytes", std::nullopt, 33},
      {"h\u00e9llo", std::nullopt, 5},
      {"中文", std::nullopt, 2},
      {"\U0001F600", std::nullopt, 1},
      {"\U0010FFFF", std::nullopt, 1},
      {"\xF4\x90\x80\x80", 0, 4},         // above U+10FFFF: F4 then three lone bytes
      {"\xC0\xAF", 0, 2},                 // overlong "/"
      {"\xC1\xBF", 0, 2},                 // overlong
      {"\xE0\x80\xAF", 0, 3},             // overlong 3-byte
      {"\xE0\x9F\xBF", 0, 3},             // overlong (below U+0800)
      {"\xF0\x8F\xBF\xBF", 0, 4},         // overlong 4-byte
      {"\xED\xA0\x80", 0, 3},             // surrogate U+D800
      {"\xED\xBF\xBF", 0, 3},             // surrogate U+DFFF
      {"\xED\x9F\xBF", std::nullopt, 1},  // U+D7FF is fine
      {"\xEE\x80\x80", std::nullopt, 1},  // U+E000 is fine
      {"ab\x80", 2, 3},                   // lone continuation
      {"ab\xE4\xB8", 2, 3},               // truncated 3-byte: one maximal subpart
      {"\xE4\xB8x", 0, 2},
      {"\xF0\x9F\x98", 0, 1},  // truncated 4-byte at the end
      {"\xFF\xFE", 0, 2},
      {"\xF5\x80\x80\x80", 0, 4},
      {"0123456789\xC3", 10, 11},  // error past the 8-byte fast path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(utf8_error_offset(c.in), c.error_at);
    EXPECT_EQ(is_valid_utf8(c.in), !c.error_at.has_value());
    EXPECT_EQ(count_scalars(c.in), c.scalars);
  }
}

TEST(TextUtf8, DecodeSteps) {
  const Decoded d1 = decode_utf8("\xE4\xB8\xAD", 0);
  EXPECT_TRUE(d1.ok);
  EXPECT_EQ(d1.scalar, U'中');
  EXPECT_EQ(d1.length, 3);
  const Decoded d2 = decode_utf8("\xED\xA0\x80", 0);
  EXPECT_FALSE(d2.ok);
  EXPECT_EQ(d2.scalar, kReplacementChar);
  EXPECT_EQ(d2.length, 1);  // ED A0: A0 is outside ED's second-byte range
  const Decoded d3 = decode_utf8("\xF0\x9F\x98x", 0);
  EXPECT_FALSE(d3.ok);
  EXPECT_EQ(d3.length, 3);
}

TEST(TextUtf8, PrefixScalars) {
  EXPECT_EQ(prefix_scalars("", 3), "");
  EXPECT_EQ(prefix_scalars("abc", 0), "");
  EXPECT_EQ(prefix_scalars("abcdef", 3), "abc");
  EXPECT_EQ(prefix_scalars("中文字符", 2), "中文");
  EXPECT_EQ(prefix_scalars("a\U0001F600b", 2), "a\U0001F600");
  EXPECT_EQ(prefix_scalars("ab", 32), "ab");
}

TEST(TextUtf8, AppendRoundTrip) {
  std::string s;
  for (const char32_t c : {U'a', U'\u00e9', U'中', U'\U0001F600', U'\U0010FFFF'}) append_utf8(s, c);
  EXPECT_EQ(s, "a\u00e9中\U0001F600\U0010FFFF");
  std::string bad;
  append_utf8(bad, 0xD800);
  append_utf8(bad, 0x110000);
  EXPECT_EQ(bad, "\uFFFD\uFFFD");
}

}  // namespace
}  // namespace brenvo::text
