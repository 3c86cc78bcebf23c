#include "daemon/common/text/ascii.hpp"

#include <gtest/gtest.h>

namespace brenvo::text {
namespace {

TEST(TextAscii, CaseFolding) {
  EXPECT_EQ(to_ascii_lower("TRUE Yes 中文 ÄÖ"), "true yes 中文 ÄÖ");  // non-ASCII unchanged
  EXPECT_EQ(to_ascii_upper("get-Ok_1 é"), "GET-OK_1 é");
  EXPECT_EQ(to_ascii_lower(""), "");
  EXPECT_TRUE(eq_ignore_ascii_case("Infinity", "iNFINITY"));
  EXPECT_TRUE(eq_ignore_ascii_case("", ""));
  EXPECT_FALSE(eq_ignore_ascii_case("abc", "abcd"));
  EXPECT_FALSE(eq_ignore_ascii_case("é", "É"));
  EXPECT_FALSE(eq_ignore_ascii_case("[", "{"));  // 0x5B and 0x7B differ by 32 but are no letters
  static_assert(eq_ignore_ascii_case("MQTT", "mqtt"));
}

}  // namespace
}  // namespace brenvo::text
