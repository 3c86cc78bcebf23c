// JSON extraction: paths, conversions and every BAD text.
#include <gtest/gtest.h>

#include <cmath>

#include "daemon/common/json/reader.hpp"
#include "daemon/driver/http/extract.hpp"

namespace brenvo::driver::http {
namespace {

json::Node doc(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return std::move(*parsed);
}

TEST(ExtractTest, ReadsNumbersByPath) {
  const json::Node d = doc(R"({"data":{"temperature":21.5,"t2":" 21.5 ","n":"NaN","e":"1e3",
      "0":4,"big":9007199254740993,"neg":-3,"dot":".5"},
      "items":[{"value":" 7 "},{"value":-0.25}],"dup":1,"dup":2})");
  struct Case {
    std::string path;
    double want;
  };
  const std::vector<Case> cases = {
      {"data.temperature", 21.5}, {" data.t2 ", 21.5}, {"data.e", 1000},
      {"items.0.value", 7},       {"items.+1.value", -0.25}, {"data.0", 4},
      {"data.big", 9007199254740992.0}, {"data.neg", -3}, {"data.dot", 0.5}, {"dup", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ExtractedValue v = extract_point("p", c.path, d);
    EXPECT_EQ(v.quality, kQualityGood) << v.message;
    EXPECT_EQ(v.value, c.want);
    EXPECT_EQ(v.name, "p");
    EXPECT_TRUE(v.message.empty());
  }
  const ExtractedValue nan = extract_point("p", "data.n", d);
  EXPECT_EQ(nan.quality, kQualityGood);
  EXPECT_TRUE(std::isnan(nan.value));
  // A blank path takes the whole document.
  EXPECT_EQ(extract_point("p", "  ", doc("42")).value, 42);
}

TEST(ExtractTest, EveryFailureIsBadWithThePathAsConfigured) {
  const json::Node d = doc(R"({"data":{"temperature":21.5,"warm":"warm","b":true,"z":null,
      "o":{},"a":[1,2,3],"t":"a\"b"},"items":[1,2,3]})");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data.warm", "json path data.warm: string \"warm\" is not numeric"},
      {"data.t", "json path data.t: string \"a\\\"b\" is not numeric"},
      {"data.b", "json path data.b: unsupported json type bool for numeric conversion"},
      {"data.z", "json path data.z: unsupported json type null for numeric conversion"},
      {"data.o", "json path data.o: unsupported json type object for numeric conversion"},
      {"data.a", "json path data.a: unsupported json type array for numeric conversion"},
      {"items.3", "json path items.3: array index 3 out of range (len=3)"},
      {"items.-1", "json path items.-1: array index must be a non-negative integer, got \"-1\""},
      {"items.+", "json path items.+: array index must be a non-negative integer, got \"+\""},
      {"items.x", "json path items.x: array index must be a non-negative integer, got \"x\""},
      {"data..b", "json path data..b: empty segment at #1"},
      {".data", "json path .data: empty segment at #0"},
      {"data.", "json path data.: empty segment at #1"},
      {"data.x", "json path data.x: missing key \"x\""},
      {" data.temperature.unit ",
       "json path  data.temperature.unit : cannot descend into number at segment \"unit\""},
      {"data.warm.x", "json path data.warm.x: cannot descend into string at segment \"x\""},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    const ExtractedValue v = extract_point("p", path, d);
    EXPECT_EQ(v.quality, kQualityBad);
    EXPECT_TRUE(std::isnan(v.value));
    EXPECT_EQ(v.message, message);
  }
}

}  // namespace
}  // namespace brenvo::driver::http
