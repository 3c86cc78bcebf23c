// The record framework on a small fixture record: shapes, defaults, omissions and error texts
// with their positions.
#include <gtest/gtest.h>

#include "daemon/common/json/writer.hpp"
#include "daemon/common/record/record.hpp"

namespace fixture {

enum class Color : std::uint8_t { Red, Green, Blue };

const brenvo::record::EnumNames& enum_names(std::type_identity<Color>) {
  static const brenvo::record::EnumNames n{"Color", {"red", "green", "blue"}};
  return n;
}

struct Inner {
  std::uint32_t n = 7;
  bool operator==(const Inner&) const = default;
};

struct Rec {
  std::string id;
  std::optional<std::string> label;  // written as null when absent
  std::uint8_t small = 1;
  std::vector<std::string> tags;     // left out when empty
  Inner inner;
  bool flag = true;                  // second key name "f"
  Color color = Color::Red;
  double x = 0.5;
  std::int64_t prio = 0;
  std::optional<std::uint64_t> at;   // left out when absent
  bool operator==(const Rec&) const = default;
};

struct Pair {
  std::string a;
  std::string b;
  std::optional<std::string> c;
  bool operator==(const Pair&) const = default;
};

// A request body that refuses members it does not declare and needs its full array form.
struct Strict {
  std::string a;
  std::optional<std::string> b;
};

using brenvo::record::field;
using brenvo::record::Table;

const Table<Inner>& record_table(std::type_identity<Inner>) {
  static const Table<Inner> t{"Inner", {field<&Inner::n>("n")}};
  return t;
}

const Table<Rec>& record_table(std::type_identity<Rec>) {
  static const Table<Rec> t{"Rec", {
      field<&Rec::id>("id").required(),
      field<&Rec::label>("label").null_if_absent(),
      field<&Rec::small>("small"),
      field<&Rec::tags>("tags").omit_if(brenvo::record::is_empty<&Rec::tags>),
      field<&Rec::inner>("inner"),
      field<&Rec::flag>("flag").with_alias("f"),
      field<&Rec::color>("color"),
      field<&Rec::x>("x"),
      field<&Rec::prio>("prio"),
      field<&Rec::at>("at")}};
  return t;
}

const Table<Pair>& record_table(std::type_identity<Pair>) {
  static const Table<Pair> t{"Pair", {field<&Pair::a>("a").required(), field<&Pair::b>("b").required(),
                                      field<&Pair::c>("c")}};
  return t;
}

const Table<Strict>& record_table(std::type_identity<Strict>) {
  static const Table<Strict> t{"Strict", {field<&Strict::a>("a"), field<&Strict::b>("b")},
                               brenvo::record::Unknown::Refuse, brenvo::record::Positional::Exact};
  return t;
}

}  // namespace fixture

namespace {

using namespace brenvo;
using fixture::Rec;

template <class T>
std::expected<T, json::Error> decode(std::string_view text, record::Source source = record::Source::Json) {
  auto node = json::parse(text);
  EXPECT_TRUE(node.has_value()) << text;
  if (!node) return std::unexpected(node.error());
  return record::decode<T>(*node, {source});
}

TEST(Record, KeyedFormTakesDefaultsAndSkipsUnknownMembers) {
  auto r = decode<Rec>(R"({"id":"a","unknown":{"deep":[1,2]},"label":null})");
  ASSERT_TRUE(r) << r.error().to_string();
  Rec want;
  want.id = "a";
  EXPECT_EQ(*r, want);
  EXPECT_EQ(json::dump(record::encode(*r)),
            R"({"id":"a","label":null,"small":1,"inner":{"n":7},"flag":true,"color":"red","x":0.5,"prio":0})");
}

TEST(Record, EncodedRecordsReadBackEqual) {
  Rec r;
  r.id = "z";
  r.label = "L";
  r.small = 255;
  r.tags = {"t1", "t2"};
  r.inner.n = 4294967295U;
  r.flag = false;
  r.color = fixture::Color::Blue;
  r.x = 10;
  r.prio = -5;
  r.at = 0;
  const std::string text = json::dump(record::encode(r));
  EXPECT_EQ(text,
            R"({"id":"z","label":"L","small":255,"tags":["t1","t2"],"inner":{"n":4294967295},"flag":false,"color":"blue","x":10.0,"prio":-5,"at":0})");
  auto back = decode<Rec>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);
}

TEST(Record, SecondKeyNameFillsTheField) {
  auto r = decode<Rec>(R"({"id":"a","f":false})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->flag);
}

TEST(Record, PositionalFormReadsInDeclarationOrder) {
  auto r = decode<Rec>(R"(["a", "lab", 3])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->id, "a");
  EXPECT_EQ(r->label, "lab");
  EXPECT_EQ(r->small, 3);
  EXPECT_EQ(r->inner.n, 7U);  // fields past the end keep their defaults

  auto p = decode<fixture::Pair>(R"(["x","y"])");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->c.has_value());  // an optional past the end is absent, not an error

  // TOML ignores extra values at the end; JSON refuses them.
  const std::string_view extra = R"(["x","y",null,"extra"])";
  EXPECT_TRUE(decode<fixture::Pair>(extra, record::Source::Toml));
  auto e = decode<fixture::Pair>(extra);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "trailing characters at line 1 column 15");
}

struct ErrorCase {
  const char* text;
  const char* error;  // reason and position
};

class RecordErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RecordErrors, FirstFailureWithTextAndPosition) {
  auto r = decode<Rec>(GetParam().text);
  ASSERT_FALSE(r) << GetParam().text;
  EXPECT_EQ(r.error().to_string(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordErrors,
    ::testing::Values(
        // Repeated members, at the repeated key's closing quote; the second key name counts.
        ErrorCase{R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"},
        ErrorCase{R"({"id":"a","flag":true,"f":true})", "duplicate field `flag` at line 1 column 25"},
        // Wrong kinds, at the value's end.
        ErrorCase{R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        ErrorCase{R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
        ErrorCase{R"({"id":"a","small":1.5})",
                  "invalid type: floating point `1.5`, expected u8 at line 1 column 21"},
        ErrorCase{R"({"id":"a","small":"1"})",
                  "invalid type: string \"1\", expected u8 at line 1 column 21"},
        ErrorCase{R"({"id":"a","tags":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
        ErrorCase{R"({"id":"a","flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 18"},
        ErrorCase{R"({"id":"a","x":true})", "invalid type: boolean `true`, expected f64 at line 1 column 18"},
        ErrorCase{R"({"id":"a","inner":[["x"]]})",
                  "invalid type: sequence, expected u32 at line 1 column 24"},
        ErrorCase{R"(5)", "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
        ErrorCase{R"("x\ty")", "invalid type: string \"x\\ty\", expected struct Rec at line 1 column 6"},
        ErrorCase{R"({"id":"a","color":3})",
                  "invalid type: integer `3`, expected enum Color at line 1 column 19"},
        // Out of range, at the value's end.
        ErrorCase{R"({"id":"a","small":256})", "invalid value: integer `256`, expected u8 at line 1 column 21"},
        ErrorCase{R"({"id":"a","small":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 20"},
        ErrorCase{R"({"id":"a","inner":{"n":4294967296}})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
        ErrorCase{R"({"id":"a","prio":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
        ErrorCase{R"({"id":"a","at":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
        // Missing required member, at the object's closing brace.
        ErrorCase{"{\"label\":\"x\",\n \"small\":2\n}", "missing field `id` at line 3 column 1"},
        // Unknown variant.
        ErrorCase{R"({"id":"a","color":"Red"})",
                  "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 23"},
        // A positional record without a required value, at the closing bracket.
        ErrorCase{R"([])", "invalid length 0, expected struct Rec with 10 elements at line 1 column 2"},
        // The first failure in document order wins over later ones.
        ErrorCase{R"({"small":300,"id":5})", "invalid value: integer `300`, expected u8 at line 1 column 12"}));

TEST(Record, PositionalLengthErrorCountsTheGivenValues) {
  auto r = decode<fixture::Pair>(R"(["x"])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid length 1, expected struct Pair with 3 elements at line 1 column 5");
}

TEST(Record, FoundFloatsFollowTheirSource) {
  auto json = decode<Rec>(R"({"id":"a","small":1e-7})");
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().reason, "invalid type: floating point `1e-7`, expected u8");
  auto toml = decode<Rec>(R"({"id":"a","small":1e-7})", record::Source::Toml);
  ASSERT_FALSE(toml);
  EXPECT_EQ(toml.error().reason, "invalid type: floating point `0.0000001`, expected u8");
  auto whole = decode<Rec>(R"({"id":"a","small":1000.0})", record::Source::Toml);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().reason, "invalid type: floating point `1000.0`, expected u8");
}

TEST(Record, StrictRecordsRefuseUndeclaredMembers) {
  auto ok = decode<fixture::Strict>(R"({"a":"x","b":null})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->b.has_value());
  auto r = decode<fixture::Strict>(R"({"a":"x","c":1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "unknown field `c`, expected `a` or `b` at line 1 column 12");

  EXPECT_TRUE(decode<fixture::Strict>(R"(["x",null])"));
  auto short_array = decode<fixture::Strict>(R"(["x"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().reason, "invalid length 1, expected struct Strict with 2 elements");
  auto long_array = decode<fixture::Strict>(R"(["x",null,"y"])");
  ASSERT_FALSE(long_array);
  EXPECT_EQ(long_array.error().reason, "invalid length 3, expected fewer elements in array");
}

TEST(Record, DecodeJsonTextRefusesTrailingText) {
  EXPECT_TRUE(record::decode_json<fixture::Pair>(" {\"a\":\"x\",\"b\":\"y\"} \n"));
  auto r = record::decode_json<fixture::Pair>(R"({"a":"x","b":"y"} {})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "trailing characters");
}

TEST(Record, OneOfNamesAlternatives) {
  const std::array<std::string_view, 2> two{"a", "b"};
  const std::array<std::string_view, 1> one{"a"};
  EXPECT_EQ(record::one_of(two), "`a` or `b`");
  EXPECT_EQ(record::one_of(one), "`a`");
}

}  // namespace
