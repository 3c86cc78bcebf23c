// Plain and JSON line layouts, timestamps and the JSON string escaping.
#include "daemon/logging/format.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace brenvo::logging {
namespace {

using namespace std::chrono;

// Renders records as plain and JSON lines and compares the exact text, since spacing, key order
// and escapes are all part of the layout. The records share this fixed time, whose 42 microseconds
// need leading zeros in the six-digit fraction. Where escaping matters, the JSON is also parsed by
// nlohmann::json, so an agreed but invalid output would still be caught.
const system_clock::time_point kPinned =
    sys_days{2026y / March / 1} + 8h + 5min + 9s + 42us;

TEST(LogFormat, TimestampIsUtcWithMicroseconds) {
  EXPECT_EQ(format_timestamp(kPinned), "2026-03-01T08:05:09.000042Z");
  // Digits below a microsecond are cut off, not rounded: 42.999 stays 000042.
  EXPECT_EQ(format_timestamp(kPinned + 999ns), "2026-03-01T08:05:09.000042Z");
  // Before the epoch the fraction still counts forward within the second.
  EXPECT_EQ(format_timestamp(system_clock::time_point{} - 1us), "1969-12-31T23:59:59.999999Z");
}

TEST(LogFormat, PlainLineCarriesTimeLevelTargetMessageAndFields) {
  // The values cover text, signed, unsigned, floating and boolean fields. 18446744073709551615 is
  // the largest 64-bit unsigned number and would print as -1 if it passed through a signed type.
  const std::vector<Field> fields{{"path", std::string("/data/brenvo.db")},
                                  {"outlets", std::int64_t{-2}},
                                  {"bytes", std::uint64_t{18446744073709551615ull}},
                                  {"ratio", 0.25},
                                  {"ok", true},
                                  {"note", std::string("a \"b\"\nc")}};
  const Record record{kPinned, Level::Info, "daemon::bootstrap", "bootstrap: control ledger opened",
                      fields};
  // The level is right-aligned in five columns, so INFO has two spaces before it and ERROR has
  // one. Text values are quoted and escaped, which keeps the line break in note from splitting the
  // record.
  EXPECT_EQ(format_plain(record, false),
            "2026-03-01T08:05:09.000042Z  INFO daemon::bootstrap: bootstrap: control ledger opened"
            " path=\"/data/brenvo.db\" outlets=-2 bytes=18446744073709551615 ratio=0.25 ok=true"
            " note=\"a \\\"b\\\"\\nc\"\n");

  const Record error{kPinned, Level::Error, "brenvo_daemon", "x: [ERROR] failed", {}};
  EXPECT_EQ(format_plain(error, false), "2026-03-01T08:05:09.000042Z ERROR brenvo_daemon: x: [ERROR] failed\n");
}

TEST(LogFormat, ColourOnlyWhenAsked) {
  const Record record{kPinned, Level::Warn, "daemon::x", "x: slow", {}};
  const auto coloured = format_plain(record, true);
  // The colour codes enclose the padded level, including its leading space, so the columns line up
  // with and without colour.
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << coloured;
  EXPECT_TRUE(coloured.ends_with("x: slow\n"));
  EXPECT_EQ(format_plain(record, false).find('\x1b'), std::string::npos);
  EXPECT_EQ(format_json(record).find('\x1b'), std::string::npos);
}

TEST(LogFormat, JsonLineLayout) {
  const std::vector<Field> fields{{"outlets", std::int64_t{3}}, {"ok", false}, {"lag", 1.5}};
  const Record record{kPinned, Level::Debug, "daemon::dataplane", "dataplane: tick", fields};
  EXPECT_EQ(format_json(record),
            "{\"timestamp\":\"2026-03-01T08:05:09.000042Z\",\"level\":\"DEBUG\","
            "\"target\":\"daemon::dataplane\",\"message\":\"dataplane: tick\","
            "\"fields\":{\"outlets\":3,\"ok\":false,\"lag\":1.5}}\n");
  const Record bare{kPinned, Level::Trace, "t", "m", {}};
  // A record without fields still carries an empty fields object, so a reader can rely on the key.
  EXPECT_EQ(format_json(bare),
            "{\"timestamp\":\"2026-03-01T08:05:09.000042Z\",\"level\":\"TRACE\",\"target\":\"t\","
            "\"message\":\"m\",\"fields\":{}}\n");
}

TEST(LogFormat, JsonEscapesMessagesAndFieldText) {
  struct Case {
    std::string in;
    std::string escaped;
  };
  // Inputs with control bytes give their length explicitly. For the one with a NUL in the middle,
  // a plain literal would stop after three characters instead of seven. DEL is not a character
  // JSON requires to be escaped and passes through as it is.
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\b\f\x01\x1f", 4), R"("\b\f\u0001\u001f")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\x7f", "\"\x7f\""},
      {"配置已加载 ✓ 😀", "\"配置已加载 ✓ 😀\""},
      // Invalid UTF-8 (a lone continuation byte, a truncated sequence, an encoded surrogate,
      // an overlong slash) becomes U+FFFD per byte so the line stays valid JSON.
      {"a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"\xE4\xB8", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    // The function appends the quotes as well as the content, so the output has to start empty for
    // the comparison.
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.escaped) << c.in;
    // Replaced bytes can't be recovered, so the round trip is only checked for input that was
    // valid UTF-8.
    if (is_valid_utf8(c.in)) {
      // An independent decoder gets the original text back.
      EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), c.in);
    }
  }

  const std::vector<Field> fields{{"err\"key", std::string("line1\nline2 \"q\" 温度")}};
  const Record record{kPinned, Level::Warn, "daemon::x", "x: \"quoted\"\n\tnext", fields};
  const auto line = format_json(record);
  // The single line break must be the final character. The message and the field both contain
  // breaks, and an unescaped one would turn the record into two lines.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  const auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["message"], "x: \"quoted\"\n\tnext");
  // Field names are escaped like values; the quote inside this key would otherwise end it early.
  EXPECT_EQ(parsed["fields"]["err\"key"], "line1\nline2 \"q\" 温度");
}

TEST(LogFormat, NonFiniteFloatsStayValidJson) {
  // JSON has no literal for NaN or infinity, so these come out as strings, while the finite 1e-7
  // stays a number. The plain layout writes the same words without quotes.
  const std::vector<Field> fields{{"a", std::numeric_limits<double>::quiet_NaN()},
                                  {"b", std::numeric_limits<double>::infinity()},
                                  {"c", -std::numeric_limits<double>::infinity()},
                                  {"d", 1e-7}};
  const Record record{kPinned, Level::Info, "t", "m", fields};
  const auto parsed = nlohmann::json::parse(format_json(record));
  EXPECT_EQ(parsed["fields"]["a"], "nan");
  EXPECT_EQ(parsed["fields"]["b"], "inf");
  EXPECT_EQ(parsed["fields"]["c"], "-inf");
  EXPECT_DOUBLE_EQ(parsed["fields"]["d"].get<double>(), 1e-7);
  EXPECT_TRUE(format_plain(record, false).ends_with(" a=nan b=inf c=-inf d=1e-07\n"));
}

}  // namespace
}  // namespace brenvo::logging
