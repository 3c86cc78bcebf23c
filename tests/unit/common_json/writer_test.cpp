/*
 * Checks the JSON writer: the number formats, string quoting, and whole documents in compact and
 * pretty form. Each append function is run on a string that already has content, since it must add
 * to the text and not replace it. Finite floats and whole documents are also read back with the
 * JSON reader, which ties the two together: what is written must return with the same value, sign
 * and number kind.
 */
#include "daemon/common/json/writer.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/common/json/reader.hpp"

namespace brenvo::json {
namespace {

using namespace std::string_literals;
// JSON has no spelling for infinity or NaN, so the tests expect null for them.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The digits are the fewest that read back to the same double, which is why 0.1 + 0.2 needs 17.
// Magnitudes from 1e-5 up to but not including 1e16 are written plain, with .0 added to whole
// numbers so that they stay floats when read; others get an exponent. 1059438285926254.25 lies
// midway between the endings .2 and .3, and the even digit wins.
TEST(JsonWriter, FormatsFloatsShortestWithFractionOrExponent) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {10.0, "10.0"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.25, "0.25"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-7"},
      {1.5e-6, "1.5e-6"},
      {1e-6, "1e-6"},
      {1e-5, "0.00001"},  // plain from 1e-5 upwards
      {0.000123, "0.000123"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},  // exponent from 1e16 upwards
      {1.5e16, "1.5e16"},
      {1059438285926254.25, "1059438285926254.2"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e21, "1e21"},
      {1e100, "1e100"},
      {1.5e300, "1.5e300"},
      {-1.5e300, "-1.5e300"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64(c.value), c.text) << c.text;
    std::string appended = "x";
    append_f64(appended, c.value);
    EXPECT_EQ(appended, "x" + c.text);
    // Non-finite values are left out, as their null holds no double to read back.
    if (std::isfinite(c.value)) {
      // Reads back to the same double.
      auto r = parse(c.text);
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(std::get<double>(r->value), c.value) << c.text;
      // The equality above cannot tell -0.0 from 0.0.
      EXPECT_EQ(std::signbit(std::get<double>(r->value)), std::signbit(c.value)) << c.text;
    }
  }
}

// This form uses no exponent at any size and adds no .0, so a whole float looks like an integer
// and its kind is lost on reading. 1.5e300 becomes 15 and 299 zeros, 301 digits in all.
TEST(JsonWriter, FormatsFloatsPlain) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {10.0, "10"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.25, "0.25"},
      {12.5, "12.5"},
      {-3.0, "-3"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000"},
      {1e16, "10000000000000000"},
      {1e23, "100000000000000000000000"},
      // Two shortest forms equally close: the plain form takes the larger magnitude
      // (format_f64 takes the even one, as the JSON writer does).
      {1059438285926254.25, "1059438285926254.3"},
      {-1059438285926254.25, "-1059438285926254.3"},
      {26363981746409.3125, "26363981746409.313"},
      {1.5e300, "15" + std::string(299, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {kNaN, "null"},
      {-kInf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64_plain(c.value), c.text) << c.text;
}

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"a\0b"s, R"("a\u0000b")"},
      {"\x01\x0b\x1b\x1f", R"("\u0001\u000b\u001b\u001f")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"中文 \xF0\x9F\x98\x80", "\"中文 \xF0\x9F\x98\x80\""},
      {"\xFF raw", "\"\xFF raw\""},  // bytes are written as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.text), c.quoted);
    EXPECT_EQ(dump(nlohmann::json(c.text)), c.quoted);
    std::string appended = "[";
    append_quoted(appended, c.text);
    EXPECT_EQ(appended, "[" + c.quoted);
  }
}

// The members are listed out of order on purpose, because nlohmann::json sorts its keys and the
// expected texts start with a. A braced list whose elements are all pairs led by a string becomes
// an object, other lists become arrays.
const nlohmann::json kNested = {
    {"b", {1, -2, {{"x", nullptr}, {"w", 0.5}}}},
    {"a", nlohmann::json::object()},
    {"c", nlohmann::json::array()},
    {"d", "s\n"},
    {"e", {{"f", {true, false}}}},
};

// Pretty output indents by two spaces per level, while empty containers stay on one line, nested
// or at the top.
TEST(JsonWriter, WritesCompactAndPretty) {
  EXPECT_EQ(dump(kNested),
            R"({"a":{},"b":[1,-2,{"w":0.5,"x":null}],"c":[],"d":"s\n","e":{"f":[true,false]}})");
  EXPECT_EQ(dump(kNested, Format::Compact), dump(kNested));
  EXPECT_EQ(dump(kNested, Format::Pretty),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    -2,\n"
            "    {\n"
            "      \"w\": 0.5,\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": \"s\\n\",\n"
            "  \"e\": {\n"
            "    \"f\": [\n"
            "      true,\n"
            "      false\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(dump(nlohmann::json::object(), Format::Pretty), "{}");
  EXPECT_EQ(dump(nlohmann::json::array(), Format::Pretty), "[]");
  EXPECT_EQ(dump(nlohmann::json(1.0), Format::Pretty), "1.0");
}

// The first line gets no indentation, since the caller has already written the key before it. The
// lines after it are shifted by the level, so at level 1 the closing brace has two spaces. Compact
// output has no lines to shift and ignores the level.
TEST(JsonWriter, AppendsAtANestingLevel) {
  std::string out = "{\n  \"when\": ";
  append_dump(out, nlohmann::json{{"op", "gt"}, {"v", {1}}}, Format::Pretty, 1);
  out += "\n}";
  EXPECT_EQ(out,
            "{\n"
            "  \"when\": {\n"
            "    \"op\": \"gt\",\n"
            "    \"v\": [\n"
            "      1\n"
            "    ]\n"
            "  }\n"
            "}");
  std::string compact = "x=";
  append_dump(compact, nlohmann::json{{"op", "gt"}}, Format::Compact, 3);
  EXPECT_EQ(compact, R"(x={"op":"gt"})");
}

// The order comes from the container type: ordered_json keeps insertion order at every depth, json
// sorts by key.
TEST(JsonWriter, GenericObjectsSortedRecordsInInsertionOrder) {
  nlohmann::ordered_json record;
  record["name"] = "n";
  record["broker"] = "b";
  record["alpha"] = nlohmann::ordered_json::array({1.0, 2});
  record["nested"]["z"] = 1;
  record["nested"]["a"] = 2;
  EXPECT_EQ(dump(record), R"({"name":"n","broker":"b","alpha":[1.0,2],"nested":{"z":1,"a":2}})");
  EXPECT_EQ(dump(record, Format::Pretty),
            "{\n  \"name\": \"n\",\n  \"broker\": \"b\",\n  \"alpha\": [\n    1.0,\n    2\n  ],\n"
            "  \"nested\": {\n    \"z\": 1,\n    \"a\": 2\n  }\n}");

  nlohmann::json generic;
  // std::string compares bytes as unsigned, so the 0xC3 that starts é sorts after z even where
  // char is signed.
  for (const char* key : {"z", "a", "\xC3\xA9", "B", "Z", "aa", ""}) generic[key] = 0;
  // Ascending byte order: "" < "B" < "Z" < "a" < "aa" < "z" < "é" (0xC3).
  EXPECT_EQ(dump(generic), R"({"":0,"B":0,"Z":0,"a":0,"aa":0,"z":0,"é":0})");
}

// The held type decides the spelling: the integer 0 is written as 0, the float 5.0 as 5.0. The
// 64-bit limits must come out digit for digit, without passing through a double.
TEST(JsonWriter, WritesNumbersAsHeld) {
  EXPECT_EQ(dump(nlohmann::json(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
  EXPECT_EQ(dump(nlohmann::json(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(dump(nlohmann::json(0)), "0");
  EXPECT_EQ(dump(nlohmann::json(5.0)), "5.0");
  EXPECT_EQ(dump(nlohmann::json(1e-7)), "1e-7");
  EXPECT_EQ(dump(nlohmann::json::array({kNaN, kInf, -0.0})), "[null,null,-0.0]");
  EXPECT_EQ(dump(nlohmann::json(true)), "true");
  EXPECT_EQ(dump(nlohmann::json(nullptr)), "null");
}

// NaN and infinity are missing here because they would return as null and differ from the
// original.
TEST(JsonWriter, RoundTripsThroughTheReader) {
  const nlohmann::json values[] = {
      kNested,
      nlohmann::json::array({0.1, 1e-7, 5e-324, 1.7976931348623157e308, -1.5e300, 1e16, 1e15,
                             123.456, 10.0}),
      nlohmann::json::array({std::numeric_limits<std::uint64_t>::max(),
                             std::numeric_limits<std::int64_t>::min(), std::int64_t{-1},
                             std::uint64_t{0}}),
      nlohmann::json{{"text", "q\"b\\s/\x01\x1f\b\f\n\r\t 中文 \xF0\x9F\x98\x80"s + '\0'},
                     {"empty", ""},
                     {"list", nlohmann::json::array({nlohmann::json::object(), nullptr})}},
      nlohmann::json("only a string"),
      nlohmann::json(-0.5),
  };
  for (const auto& v : values) {
    for (const auto format : {Format::Compact, Format::Pretty}) {
      const std::string text = dump(v, format);
      auto back = parse_value(text);
      ASSERT_TRUE(back) << text << ": " << back.error().to_string();
      EXPECT_EQ(*back, v) << text;
      // Kinds are kept too: writing again gives the same text.
      EXPECT_EQ(dump(*back, format), text);
    }
  }
}

}  // namespace
}  // namespace brenvo::json
