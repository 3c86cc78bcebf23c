// JSON extraction: paths, conversions and every BAD text.
#include <gtest/gtest.h>

#include <cmath>

#include "daemon/common/json/reader.hpp"
#include "daemon/driver/http/extract.hpp"

namespace brenvo::driver::http {
namespace {

// Checks extract_point, which walks a dotted path through a parsed JSON document and turns what it
// finds into a double, or into a bad-quality result with a message and a fault code. This helper
// parses with Overflow::infinite, so a number such as 1e400 does not spoil the whole document but
// is refused when its own path is read. Each test parses one document and runs a table of paths
// over it: the first table expects exact values of good quality, the second NaN with the full
// message and code.
json::Node doc(std::string_view text) {
  auto parsed = json::parse(text, json::Overflow::infinite);
  EXPECT_TRUE(parsed.has_value()) << text;
  return std::move(*parsed);
}

TEST(ExtractTest, ReadsNumbersByPath) {
  const json::Node d = doc(R"({"data":{"temperature":21.5,"t2":" 21.5 ","e":"1e3",
      "0":4,"edge":9007199254740992,"neg":-3,"dot":".5","on":true,"off":false,"far":1152921504606846976,
      "far_text":" -1152921504606846976 ","u2_64":18446744073709551616,"n2_64":-18446744073709551616,
      "e20":100000000000000000000,"u2_64_text":"+018446744073709551616"},
      "items":[{"value":" 7 "},{"value":-0.25}],"dup":1,"dup":2})");
  struct Case {
    std::string path;
    double want;
  };
  // Blanks around a path are ignored, and so are those around a number held as text. A segment is
  // read according to its container: "0" is an index in items but a key in data, and an index may
  // carry a plus sign. Of two equal keys the later one wins, so dup gives 2.
  const std::vector<Case> cases = {
      {"data.temperature", 21.5}, {" data.t2 ", 21.5}, {"data.e", 1000},
      {"items.0.value", 7},       {"items.+1.value", -0.25}, {"data.0", 4},
      {"data.edge", 9007199254740992.0}, {"data.neg", -3}, {"data.dot", 0.5}, {"dup", 2},
      // A boolean reads as a post script's does; an integer a float64 holds exactly, however large.
      {"data.on", 1}, {"data.off", 0}, {"data.far", 1152921504606846976.0}, {"data.far_text", -1152921504606846976.0},
      // Beyond 64 bits, as a number or as text, where a float64 holds it.
      {"data.u2_64", 18446744073709551616.0}, {"data.n2_64", -18446744073709551616.0}, {"data.e20", 1e20},
      {"data.u2_64_text", 18446744073709551616.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ExtractedValue v = extract_point("p", c.path, d);
    EXPECT_EQ(v.quality, kQualityGood) << v.message;
    // Exact comparison is intended: the integers here, such as 2^53, 2^60 and 2^64, have exact
    // doubles and must not pick up rounding.
    EXPECT_EQ(v.value, c.want);
    EXPECT_EQ(v.name, "p");
    EXPECT_TRUE(v.message.empty());
  }
  // A blank path takes the whole document.
  EXPECT_EQ(extract_point("p", "  ", doc("42")).value, 42);
}

TEST(ExtractTest, EveryFailureIsBadWithThePathAsConfigured) {
  const json::Node d = doc(R"({"data":{"temperature":21.5,"warm":"warm","z":null,
      "o":{},"a":[1,2,3],"t":"a\"b","n":"NaN","i":" inf ","mi":"-Infinity","e":"1e999","huge":1e400,
      "big":9007199254740993,"max":9223372036854775807,"umax":18446744073709551615,"low":-9007199254740993,
      "big_text":"9007199254740993","wide":18446744073709551617,"low_wide":-9223372036854775809,
      "wide_text":" +0018446744073709551617 ","low_wide_text":"-9223372036854775809"},"items":[1,2,3]})");
  // Above 2^53 neighbouring doubles are at least 2 apart, so 9007199254740993 would turn into
  // 9007199254740992. Such integers are refused instead of rounded, whether they come as a number
  // or as text.
  const std::string unheld = " has no exact float64, the form of every reading (exact up to 2^53 = 9007199254740992): it "
                             "would show as another number";
  struct Case {
    std::string path;
    std::string message;
    // For a value of an unsuitable type this is 1 plus its JSON kind, the same rule the driver
    // test uses: 1 for null, 6 for string, 7 for array, 8 for object.
    std::uint32_t fault;
  };
  // Messages repeat the path as configured, blanks included, which explains the double space in
  // the " data.temperature.unit " case. Integers given as text are shown normalised: "
  // +0018446744073709551617 " loses its blanks, plus sign and leading zeros. Empty segments are
  // counted from 0, so ".data" reports #0 and "data..b" reports #1.
  const std::vector<Case> cases = {
      {"data.warm", "json path data.warm: string \"warm\" is not numeric", 6},
      {"data.t", "json path data.t: string \"a\\\"b\" is not numeric", 6},
      {"data.z", "json path data.z: unsupported json type null for numeric conversion", 1},
      {"data.o", "json path data.o: unsupported json type object for numeric conversion", 8},
      {"data.a", "json path data.a: unsupported json type array for numeric conversion", 7},
      {"data.n", "json path data.n: string \"NaN\" is no finite number", kNotFiniteFault},
      {"data.i", "json path data.i: string \" inf \" is no finite number", kNotFiniteFault},
      {"data.mi", "json path data.mi: string \"-Infinity\" is no finite number", kNotFiniteFault},
      {"data.e", "json path data.e: string \"1e999\" is no finite number", kNotFiniteFault},
      {"data.huge", "json path data.huge: number beyond the float64 range", kNotFiniteFault},
      {"data.big", "json path data.big: the integer 9007199254740993" + unheld, kUnheldFault},
      {"data.max", "json path data.max: the integer 9223372036854775807" + unheld, kUnheldFault},
      {"data.umax", "json path data.umax: the integer 18446744073709551615" + unheld, kUnheldFault},
      {"data.low", "json path data.low: the integer -9007199254740993" + unheld, kUnheldFault},
      {"data.big_text", "json path data.big_text: the integer 9007199254740993" + unheld, kUnheldFault},
      {"data.wide", "json path data.wide: the integer 18446744073709551617" + unheld, kUnheldFault},
      {"data.low_wide", "json path data.low_wide: the integer -9223372036854775809" + unheld, kUnheldFault},
      {"data.wide_text", "json path data.wide_text: the integer 18446744073709551617" + unheld, kUnheldFault},
      {"data.low_wide_text", "json path data.low_wide_text: the integer -9223372036854775809" + unheld, kUnheldFault},
      {"items.3", "json path items.3: array index 3 out of range (len=3)", kPathFault},
      {"items.-1", "json path items.-1: array index must be a non-negative integer, got \"-1\"", kPathFault},
      {"items.+", "json path items.+: array index must be a non-negative integer, got \"+\"", kPathFault},
      {"items.x", "json path items.x: array index must be a non-negative integer, got \"x\"", kPathFault},
      {"data..b", "json path data..b: empty segment at #1", kPathFault},
      {".data", "json path .data: empty segment at #0", kPathFault},
      {"data.", "json path data.: empty segment at #1", kPathFault},
      {"data.x", "json path data.x: missing key \"x\"", kPathFault},
      {" data.temperature.unit ",
       "json path  data.temperature.unit : cannot descend into number at segment \"unit\"", kPathFault},
      {"data.warm.x", "json path data.warm.x: cannot descend into string at segment \"x\"", kPathFault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ExtractedValue v = extract_point("p", c.path, d);
    EXPECT_EQ(v.quality, kQualityBad);
    // NaN never equals itself, so it has to be tested with isnan rather than compared.
    EXPECT_TRUE(std::isnan(v.value));
    EXPECT_EQ(v.message, c.message);
    EXPECT_EQ(v.fault, c.fault);
  }
  // The document's other values stand beside the one past the range.
  EXPECT_EQ(extract_point("p", "data.temperature", d).value, 21.5);
}

}  // namespace
}  // namespace brenvo::driver::http
