// The TOML document: members, defaults, shapes, and the first decoding error with its place.
#include <gtest/gtest.h>

#include "daemon/config/codec.hpp"
#include "daemon/config/env.hpp"
#include "daemon/config/toml.hpp"
#include "tests/unit/config/env_guard.hpp"
#include "tests/unit/config/full_config.hpp"

namespace {

using namespace brenvo;
using namespace brenvo::config;

// Parses text that the test expects to be accepted. A refusal is recorded with the parser's own
// message but does not stop the test: a function that returns a value cannot use ASSERT, so it
// hands back a default configuration and the caller's comparisons still have an object to work on.
GatewayConfig parse_ok(std::string_view text) {
  auto c = parse_toml(text);
  EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
  return c ? *c : GatewayConfig{};
}

TEST(Toml, EmptyOrCommentOnlyTextIsTheDefaultConfiguration) {
  EnvGuard env;
  EXPECT_EQ(parse_ok(""), GatewayConfig{});
  EXPECT_EQ(parse_ok("# nothing\n\n  # here\n"), GatewayConfig{});
  // The three bytes of the UTF-8 byte-order mark come before the comment. The `#` ends the last
  // hex escape; a hex digit in that place would be taken into it.
  EXPECT_EQ(parse_ok("\xEF\xBB\xBF# after a byte-order mark\n"), GatewayConfig{});
  EXPECT_EQ(GatewayConfig{}.gateway.data_dir, "data");
}

TEST(Toml, GivenMembersAreReadAndTheRestDefaulted) {
  EnvGuard env;
  // The variable must be set before either configuration is built, because a default `data_dir` is
  // taken from the environment. Blanks around the path are trimmed, so the expected value is
  // `/srv/gw`.
  env.set("BRENVO_DATA_DIR", "  /srv/gw \t");
  // `[extra]` and `ops.future` match no member. They are skipped, not refused, so the result
  // equals a default configuration with just the gateway id set.
  const auto c = parse_ok("[gateway]\ngateway_id = \"gw-1\"\n[extra]\nx = [1, {a = 2}]\n[ops]\nfuture = 1\n");
  GatewayConfig want;
  want.gateway.gateway_id = "gw-1";
  EXPECT_EQ(want.gateway.data_dir, "/srv/gw");
  EXPECT_EQ(c, want);
  // A section the text does not name stays an empty optional, unlike the empty `[alarms]` table in
  // the next test.
  EXPECT_FALSE(c.alarms.has_value());
  EXPECT_FALSE(c.mgmt_auth.has_value());
}

TEST(Toml, AnEmptyAlarmsTableIsAPresentSection) {
  const auto c = parse_ok("[alarms]\n[mgmt_auth]\n");
  // ASSERT ends the test here on failure, since the next lines dereference the optional.
  ASSERT_TRUE(c.alarms.has_value());
  EXPECT_EQ(*c.alarms, AlarmsSection{});
  EXPECT_FALSE(c.alarms->enabled);
  ASSERT_TRUE(c.mgmt_auth.has_value());
}

TEST(Toml, PositionalRecordsTakeValuesInDeclarationOrder) {
  // An array can stand for a table: its values fill the members by position, in the same order as
  // the braces of the expected `CacheSection`. The device group in the same text uses the table
  // form.
  auto c = parse_ok("[gateway]\ncache = [\"c.db\", 10, 3]\n[[device_groups]]\nid=\"g\"\nname=\"G\"\n");
  EXPECT_EQ(c.gateway.cache, (CacheSection{"c.db", 10, 3}));
  // Values left off the end take their defaults, here 512 and 7. `points = 1` comes after the
  // `[gateway]` header, so it is a key of that table and not the top-level point list, and the
  // text is still accepted.
  c = parse_ok("[gateway]\ncache = [\"c.db\"]\npoints = 1\n");
  EXPECT_EQ(c.gateway.cache, (CacheSection{"c.db", 512, 7}));
  // Four values are enough for a point: later members such as `frequency_ms` are defaulted.
  c = parse_ok("points = [[\"d\", \"p\", \"s7\", \"DB1.DBX0.0\"]]\n");
  ASSERT_EQ(c.points.size(), 1U);
  EXPECT_EQ(c.points[0].address, "DB1.DBX0.0");
  EXPECT_EQ(c.points[0].frequency_ms, 1000U);
  EXPECT_EQ(c.points[0].point_type, "physical");
}

TEST(Toml, PointsReadPushUnderEitherKey) {
  const auto c = parse_ok(
      "[[points]]\ndevice_id=\"d\"\npoint_id=\"p\"\nprotocol=\"s7\"\naddress=\"a\"\npush=false\n");
  ASSERT_EQ(c.points.size(), 1U);
  EXPECT_FALSE(c.points[0].push_enabled);
  // The text is compared whole. This fixes the order of the members, the written name
  // `push_enabled` whichever key was read, and that members without a value, such as `unit`, are
  // left out.
  EXPECT_EQ(to_json_text(c.points[0]),
            R"({"device_id":"d","point_id":"p","protocol":"s7","address":"a","frequency_ms":1000,)"
            R"("push_enabled":false,"point_type":"physical","sim_enabled":false})");
}

TEST(Toml, RuleConditionsReadLikeTheirJsonForm) {
  // The value is the integer 10 here and 10.0 in the JSON below; both must end as the same
  // condition.
  const auto c = parse_ok(
      "[[rules]]\nid=\"r\"\nname=\"n\"\nwhen={kind=\"cmp\", field=\"v\", op=\"ge\", value=10}\n");
  ASSERT_EQ(c.rules.size(), 1U);
  auto from_json = rules::RuleCondition::from_json(
      nlohmann::json::parse(R"({"kind":"cmp","field":"v","op":"ge","value":10.0})"));
  ASSERT_TRUE(from_json);
  EXPECT_EQ(c.rules[0].when, *from_json);
  // The rule's own members keep their order, whereas those of `when` come out sorted by name. The
  // value is written as `10.0` although the text said `10`.
  EXPECT_EQ(to_json_text(c.rules[0]),
            R"({"id":"r","name":"n","when":{"field":"v","kind":"cmp","op":"ge","value":10.0},"priority":0,"enabled":true})");
}

TEST(Toml, EnvironmentOverridesAreApplied) {
  EnvGuard env;
  // The text has no `ota` key. The word `off` is read as false and applied inside `parse_toml`,
  // with no further call by the test.
  env.set("BRENVO_OTA_ENABLED", "off");
  EXPECT_FALSE(parse_ok("[gateway]\ngateway_id = \"x\"\n").gateway.ota.enabled);
}

// Both pointers refer to string literals, which live as long as the program, so gtest can copy the
// cases freely.
struct TomlCase {
  const char* toml;
  const char* error;
};

// Empty because it only ties the parameter type to `TEST_P`; the cases come from the instantiation
// below.
class TomlErrors : public ::testing::TestWithParam<TomlCase> {};

TEST_P(TomlErrors, FirstFailureNamesLineAndColumn) {
  auto c = parse_toml(GetParam().toml);
  // `error()` may be read only after the parse is known to have failed, hence ASSERT.
  ASSERT_FALSE(c) << GetParam().toml;
  EXPECT_EQ(c.error().kind(), ErrorKind::ConfigError);
  // The whole message is compared, so a change of position, wording or expected type name breaks a
  // case.
  EXPECT_EQ(c.error().message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TomlErrors,
    ::testing::Values(
        TomlCase{"gateway = 5\n",
             "toml parse: line 1, column 11: invalid type: integer `5`, expected struct GatewaySection"},
        TomlCase{"devices = {}\n", "toml parse: line 1, column 11: invalid type: map, expected a sequence"},
        TomlCase{"[[outlets]]\nname = \"a\"\nbroker = \"b\"\n\n[[outlets]]\nbroker = \"b\"\n",
             "toml parse: line 5, column 1: missing field `name`"},
        TomlCase{"[gateway.cache]\nretention_days = 4294967296\n",
             "toml parse: line 2, column 18: invalid value: integer `4294967296`, expected u32"},
        TomlCase{"[gateway.cache]\nmax_size_mb = -1\n",
             "toml parse: line 2, column 15: invalid value: integer `-1`, expected u64"},
        TomlCase{"[[points]]\ndevice_id=\"d\"\npoint_id=\"p\"\nprotocol=\"s7\"\naddress=\"a\"\npush=false\n"
             "push_enabled=true\n",
             "toml parse: line 7, column 1: duplicate field `push_enabled`"},
        TomlCase{"[[points]]\ndevice_id=\"d\"\npoint_id=\"p\"\nprotocol=\"s7\"\naddress=\"a\"\n"
             "frequency_ms=1000.0\n",
             "toml parse: line 6, column 14: invalid type: floating point `1000.0`, expected u64"},
        // The first error in the text wins, although the reader keeps keys sorted.
        TomlCase{"[[outlets]]\nname=\"o\"\nbroker=\"b\"\ntls = 5\nqos = \"x\"\n",
             "toml parse: line 4, column 7: invalid type: integer `5`, expected a boolean"},
        TomlCase{"[[outlets]]\nname=\"o\"\nbroker=\"b\"\nencoding=\"JSON\"\n",
             "toml parse: line 4, column 10: unknown variant `JSON`, expected `protobuf` or `json`"},
        TomlCase{"[[devices]]\ndevice_id=\"d\"\n[devices.custom]\nport = 502\n",
             "toml parse: line 4, column 8: invalid type: integer `502`, expected a string"},
        TomlCase{"device_groups = [[\"g\"]]\n",
             "toml parse: line 1, column 18: invalid length 1, expected struct DeviceGroupConfig with 2 elements"},
        TomlCase{"[ops]\nlast_restart_date = 2024-01-02\n",
             "toml parse: line 2, column 21: invalid type: map, expected a string"},
        TomlCase{"[[rules]]\nid=\"r\"\nname=\"n\"\nwhen={kind=\"xor\"}\n",
             "toml parse: line 4, column 6: condition: unknown kind \"xor\" (expected `cmp` | `and` | `or` | `not`)"},
        TomlCase{"[[rules]]\nid=\"r\"\nname=\"n\"\nwhen={kind=\"cmp\", field=\"v\", op=\"gt\", value=nan}\n",
             "toml parse: line 4, column 6: cmp condition: invalid field `value`: condition value is not a finite number"},
        TomlCase{"[[rules]]\nid=\"r\"\nname=\"n\"\nactions=[{kind=\"publish\", topic=\"t\"}, {kind=\"remap\"}, 5]\n",
             "toml parse: line 4, column 39: remap action: missing field `fields`"},
        // Non-finite numbers cannot be stored: they would read back as absent after a save.
        TomlCase{"[[points]]\ndevice_id=\"d\"\npoint_id=\"p\"\nprotocol=\"s7\"\naddress=\"a\"\nsim_min = nan\n",
             "toml parse: line 6, column 11: invalid value: floating point `NaN`, expected a finite f64"},
        TomlCase{"[[points]]\ndevice_id=\"d\"\npoint_id=\"p\"\nprotocol=\"s7\"\naddress=\"a\"\nsim_max = 1.0\n"
             "deadband = inf\n",
             "toml parse: line 7, column 12: invalid value: floating point `inf`, expected a finite f64"},
        TomlCase{"points = [[\"d\", \"p\", \"s7\", \"a\", \"e\", 1000, true, \"n\", \"f32\", \"ABCD\", \"u\", -nan]]\n",
             "toml parse: line 1, column 75: invalid value: floating point `NaN`, expected a finite f64"},
        TomlCase{"[alarms]\n[[alarms.rules]]\nid=\"a\"\nthreshold=-inf\n",
             "toml parse: line 4, column 11: invalid value: floating point `-inf`, expected a finite f64"}));

TEST(Toml, SyntaxErrorsAndRepeatedKeysAreRefusedByTheReader) {
  // In turn: a key given twice, a key without a value, and an integer one past the largest signed
  // 64-bit number.
  for (const char* text : {"a = 1\na = 2\n", "[gateway]\ngateway_id = \n", "x = 9223372036854775808\n"}) {
    auto c = parse_toml(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().kind(), ErrorKind::ConfigError);
    // Only the prefix is compared, so a position is required but the rest of the wording is left
    // open.
    EXPECT_TRUE(c.error().message().starts_with("toml parse: line ")) << c.error().message();
  }
}

std::string repeat(std::string_view part, std::size_t n) {
  std::string out;
  out.reserve(part.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

// A deep document is refused before the reader recurses into it (an uploaded file must not
// overflow the stack); up to 256 levels, the reader's own bound for inline values, are read.
TEST(Toml, NestingIsBoundedBeforeTheReaderRecurses) {
  const std::string reason = "nesting deeper than 256 levels";
  struct Deep {
    std::string text;
    std::string error;  // empty: accepted
  };
  // 256 keys joined by dots take 1 + 2 * 255 = 511 characters. The last key holds the value, so
  // the root and 255 tables make 256 levels. One more `.a` puts its dot at column 512, which is
  // the place the refusal names.
  const std::string keys256 = "a" + repeat(".a", 255);
  // Each opening bracket adds a level, and so does a dot in a key. After `x = `, 255 arrays and
  // the root make 256 levels, so the 256th bracket, at column 4 + 256 = 260, is refused. Each
  // `{a.a=` adds two levels in five characters: 127 of them and the root reach 255, the next brace
  // makes 256, and the dot after it, at column 4 + 127 * 5 + 3 = 642, is one too many.
  const std::vector<Deep> cases{
      // Dotted keys: the root and 255 tables.
      {keys256 + " = 1\n", ""},
      {keys256 + ".a = 1\n", "toml parse: line 1, column 512: " + reason},
      {repeat("a.", 12000) + "a = 1\n", "toml parse: line 1, column 512: " + reason},
      // Inline arrays and tables, and dotted keys inside them.
      {"x = " + repeat("[", 255) + "1" + repeat("]", 255) + "\n", ""},
      {"x = " + repeat("[", 256) + "1" + repeat("]", 256) + "\n", "toml parse: line 1, column 260: " + reason},
      {"x = " + repeat("{a=", 255) + "1" + repeat("}", 255) + "\n", ""},
      {"x = " + repeat("{a.a=", 127) + "1" + repeat("}", 127) + "\n", ""},
      {"x = " + repeat("{a.a=", 128) + "1" + repeat("}", 128) + "\n", "toml parse: line 1, column 642: " + reason},
      {"[gateway]\nx = [" + repeat("{a=[", 126) + repeat("]}", 126) + "]\n", ""},
      // Headers, and a multi-line array below one.
      {"[" + repeat("t.", 29) + "t]\nx = [\n[\n1]]\n", ""},
      {"[x]\n[[" + repeat("t.", 12000) + "t]]\n", "toml parse: line 2, column 1: " + reason},
      // Brackets and dots inside strings and comments count for nothing.
      {"x = \"" + repeat("[{a.", 400) + "\"\ny = '''\n" + repeat("[", 400) + "'''\n# " +
           repeat("{", 400) + "\n\"" + repeat("a.", 400) + "\" = 1\n",
       ""},
  };
  for (const Deep& c : cases) {
    // Some texts are thousands of characters long, so a failure shows only the first 80.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto r = parse_toml(c.text);
    if (c.error.empty()) {
      // gtest evaluates the streamed part only when the check fails, so `error()` is not called on
      // a successful result.
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Toml, FullDocumentRoundTripsThroughTheJsonForms) {
  EnvGuard env;
  const GatewayConfig c = parse_ok(kFullToml);
  // Guards the index used on the next line.
  ASSERT_EQ(c.outlets.size(), 2U);
  EXPECT_EQ(c.outlets[1].encoding, PayloadEncoding::Protobuf);
  EXPECT_FALSE(c.gateway.ota.enabled);  // a custom manifest URL keeps a stored false
  ASSERT_TRUE(c.devices[0].custom.has_value());
  EXPECT_EQ(c.devices[0].custom->at("api_token"), "tk");

  // Every section, as the store writes it, reads back to the same value.
  auto back = [](const auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    // `T` is the argument's type without const or reference, so one lambda serves lists, single
    // sections and the whole configuration.
    auto r = from_json_text<T>(to_json_text(value));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    // After a failed read a default `T` lets the comparison run and the test go on to the other
    // sections.
    return r ? *r : T{};
  };
  EXPECT_EQ(back(c.gateway), c.gateway);
  EXPECT_EQ(back(c.outlets), c.outlets);
  EXPECT_EQ(back(c.points), c.points);
  EXPECT_EQ(back(c.devices), c.devices);
  EXPECT_EQ(back(c.device_groups), c.device_groups);
  EXPECT_EQ(back(c.rules), c.rules);
  EXPECT_EQ(back(*c.alarms), *c.alarms);
  EXPECT_EQ(back(*c.mgmt_auth), *c.mgmt_auth);
  EXPECT_EQ(back(c.mgmt_auth->roles), c.mgmt_auth->roles);
  EXPECT_EQ(back(c.settings), c.settings);
  EXPECT_EQ(back(c.ops), c.ops);
  // The whole configuration comes last: a failure only here points to how the sections are joined,
  // not to one of them.
  EXPECT_EQ(back(c), c);
}

}  // namespace
