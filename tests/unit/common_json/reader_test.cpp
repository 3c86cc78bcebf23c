/*
 * Checks the JSON reader through its two entry points on the same texts: parse, which yields a
 * tree of nodes with number kinds and source positions, and parse_value, which yields an nlohmann
 * value. to_value turns the tree into an nlohmann value too, so the results of both can be
 * compared with one expected value. Refusals are compared by their full text, so wording, line and
 * column are all part of the contract. The two readers differ on repeated object members: parse
 * keeps them, parse_value refuses them. The last test edits seed documents at random and checks
 * that the readers still agree.
 */
#include "daemon/common/json/reader.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brenvo::json {
namespace {

using namespace std::string_literals;

// An accepted text comes back as "ok", which matches no expected error, so a document that should
// have been refused shows up as a plain string mismatch instead of a read of a missing error.
std::string error_text(std::string_view text) {
  auto r = parse(text);
  return r ? "ok" : r.error().to_string();
}

// Both readers must refuse each text with the same message, so a change to the wording or to the
// position rule of one has to be made in the other as well.
TEST(JsonReader, RefusesWithExactTextAndPosition) {
  struct Case {
    // An owning string, because some rows are built at run time, such as the one of 400 nines.
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      // Empty and unfinished documents.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[\n", "EOF while parsing a list at line 2 column 0"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\)", "EOF while parsing a string at line 1 column 2"},
      // After the document.
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"nullx", "trailing characters at line 1 column 5"},
      // Structure.
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      // Literals.
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tRue", "expected ident at line 1 column 2"},
      {"[fals]", "expected ident at line 1 column 6"},
      // Numbers.
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"- 1", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ea", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e400]", "number out of range at line 1 column 9"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {std::string(400, '9'), "number out of range at line 1 column 400"},
      // Strings.
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      {R"("\uD800\)", "EOF while parsing a string at line 1 column 8"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                   "column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
                   "column 0"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"\"\xE4\xB8\"", "invalid unicode code point at line 1 column 4"},
      {"{\"\xFF\":1}", "invalid unicode code point at line 1 column 4"},
      {"\"\xFF", "EOF while parsing a string at line 1 column 2"},
      {"\"\xFF\\q\"", "invalid escape at line 1 column 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.text), c.error) << "text: " << c.text;
    auto v = parse_value(c.text);
    // Stops the test here, since the next check reads the error, which only a failed result holds.
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().to_string(), c.error) << "parse_value, text: " << c.text;
  }
}

// Compares the structured error rather than its text, so that callers can rely on the reason
// without the position mixed into it. The x is the fourth byte of the only line, hence 1 and 4.
TEST(JsonReader, ErrorCarriesReasonAndPosition) {
  auto r = parse("{} x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{"trailing characters", Position{1, 4}}));
}

// The kind follows from the spelling and the range, not from the numeric value: 1 is unsigned, -1
// signed, and 1.0 a float. An integer that fits neither 64-bit type falls back to the nearest
// float, so 18446744073709551615 is still U64 while the next integer is F64. Too small a magnitude
// is no error: 1e-400 reads as zero and keeps its sign.
TEST(JsonReader, KeepsNumberKindsApart) {
  struct Case {
    std::string text;
    Node::Kind kind;
    nlohmann::json value;
  };
  const Case cases[] = {
      {"0", Node::Kind::U64, std::uint64_t{0}},
      {"1", Node::Kind::U64, std::uint64_t{1}},
      {"18446744073709551615", Node::Kind::U64, std::numeric_limits<std::uint64_t>::max()},
      {"-1", Node::Kind::I64, std::int64_t{-1}},
      {"-9223372036854775808", Node::Kind::I64, std::numeric_limits<std::int64_t>::min()},
      {"1.0", Node::Kind::F64, 1.0},
      {"1e2", Node::Kind::F64, 100.0},
      {"1E+2", Node::Kind::F64, 100.0},
      {"-0.0", Node::Kind::F64, -0.0},
      {"-0", Node::Kind::F64, -0.0},  // -0 is the float -0.0, not an integer
      {"18446744073709551616", Node::Kind::F64, 18446744073709551616.0},
      {"-9223372036854775809", Node::Kind::F64, -9223372036854775809.0},
      {"0.1", Node::Kind::F64, 0.1},
      {"1.7976931348623157e308", Node::Kind::F64, 1.7976931348623157e308},
      {"5e-324", Node::Kind::F64, 5e-324},
      {"1e-400", Node::Kind::F64, 0.0},
      {"-1e-400", Node::Kind::F64, -0.0},
      {"0e99999999999", Node::Kind::F64, 0.0},
      {"1e-99999999999", Node::Kind::F64, 0.0},
      {"123456789012345678901234567890", Node::Kind::F64, 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(r->kind(), c.kind) << c.text;
    const auto v = to_value(*r);
    EXPECT_EQ(v, c.value) << c.text;
    // nlohmann equality compares numbers across types, so 1 equals 1.0 and the check above would
    // miss a changed kind. The type has to be compared on its own.
    EXPECT_EQ(v.type(), c.value.type()) << c.text;
    // -0.0 == 0.0 holds, so a lost minus sign is visible only through signbit.
    if (c.kind == Node::Kind::F64) {
      EXPECT_EQ(std::signbit(std::get<double>(r->value)), std::signbit(c.value.get<double>()))
          << c.text;
    }
    auto g = parse_value(c.text);
    ASSERT_TRUE(g) << c.text;
    EXPECT_EQ(*g, c.value) << c.text;
    EXPECT_EQ(g->type(), c.value.type()) << c.text;
  }
}

// A device's answer is judged value by value: a number past the float64 range is an infinity of
// its sign there, and the document's other values stand; nothing else is read otherwise.
TEST(JsonReader, OverflowReadsAsInfinityWhenAsked) {
  const double inf = std::numeric_limits<double>::infinity();
  // The 400 nines are an integer without fraction or exponent, yet they are expected as a double
  // infinity and not as a BigInt, because their magnitude lies past the float64 range.
  const std::pair<std::string, double> cases[] = {
      {"1e400", inf}, {"-1.5e400", -inf}, {"1e99999999999", inf}, {std::string(400, '9'), inf},
      {"1e-400", 0.0}, {"1.5", 1.5}};
  for (const auto& [text, value] : cases) {
    // The number sits between two others, so that the check of the 8 shows that reading went on
    // correctly after the overflow.
    const auto doc = parse("[7, " + text + ", 8]", Overflow::infinite);
    ASSERT_TRUE(doc) << text << ": " << doc.error().to_string();
    const auto& items = doc->array();
    EXPECT_EQ(std::get<double>(items[1].value), value) << text;
    EXPECT_EQ(std::get<std::uint64_t>(items[2].value), 8U);
    // The default mode must refuse exactly the texts that became infinite above. 1e-400 passes in
    // both modes, because an underflow to zero is not an overflow.
    EXPECT_EQ(parse(text).has_value(), !std::isinf(value)) << text;
  }
  // The mode lifts only the range error: the number is taken, and the input that ends after the
  // comma fails at column 7 as usual.
  EXPECT_EQ(parse("[1e400,", Overflow::infinite).error().to_string(), "EOF while parsing a value at line 1 column 7");
}

// There, an integer beyond 64 bits keeps its digits: whether a float64 holds it is told from them.
// Elsewhere it is the nearest float, as a fraction or an exponent makes any number.
TEST(JsonReader, AnAnswersIntegerBeyond64BitsKeepsItsDigits) {
  // The first two texts differ by one but have the same nearest double, 2^64, so only the kept
  // digits can tell the exact one from the rounded one.
  const std::pair<std::string, double> beyond[] = {
      {"18446744073709551616", 18446744073709551616.0},
      {"18446744073709551617", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"-100000000000000000000", -1e20}};
  for (const auto& [text, nearest] : beyond) {
    const auto doc = parse("[" + text + "]", Overflow::infinite);
    ASSERT_TRUE(doc) << text;
    const Node& item = doc->array()[0];
    ASSERT_EQ(item.kind(), Node::Kind::BigInt) << text;
    EXPECT_EQ(std::get<BigInt>(item.value).text, text);
    // The opening bracket takes column 1, so the last character of the number is at its length
    // plus one: the 20 digits of 18446744073709551616 end at column 21.
    EXPECT_EQ(item.end.column, text.size() + 1) << text;
    EXPECT_EQ(to_value(item), nearest) << text;
    EXPECT_EQ(std::get<double>(parse(text)->value), nearest) << text;
    EXPECT_EQ(parse_value(text)->get<double>(), nearest) << text;
  }
  // The limits at which BigInt must not appear: the largest unsigned and the smallest signed value
  // still fit, a fraction or an exponent makes a float even of an oversized integer, and -0 stays
  // a float to keep its sign.
  const std::pair<std::string, Node::Kind> within[] = {
      {"18446744073709551615", Node::Kind::U64}, {"-9223372036854775808", Node::Kind::I64},
      {"18446744073709551617.0", Node::Kind::F64}, {"18446744073709551617e0", Node::Kind::F64},
      {"-0", Node::Kind::F64}};
  for (const auto& [text, kind] : within) EXPECT_EQ(parse(text, Overflow::infinite)->kind(), kind) << text;
}

TEST(JsonReader, AcceptsDocuments) {
  struct Case {
    std::string text;
    nlohmann::json value;
  };
  const Case cases[] = {
      {"null", nullptr},
      {" \t\r\ntrue \n", true},
      {"false", false},
      {R"("")", ""},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u4E2D\ud83d\ude00\u0000")", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"s + '\0'},
      {"\"中文 \xF0\x9F\x98\x80 \x7F\"", "中文 \xF0\x9F\x98\x80 \x7F"},
      {"[]", nlohmann::json::array()},
      {"{}", nlohmann::json::object()},
      {R"([1, "two", [3.5, {}], {"k": null}])",
       nlohmann::json::array({1, "two", nlohmann::json::array({3.5, nlohmann::json::object()}),
                              {{"k", nullptr}}})},
      {R"({"b": 1, "a": {"c": [true]}})", {{"a", {{"c", {true}}}}, {"b", 1}}},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // gtest evaluates the streamed message only when the check fails, so r.error() is not touched
    // on a successful result.
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(to_value(*r), c.value) << c.text;
    auto g = parse_value(c.text);
    ASSERT_TRUE(g) << c.text << ": " << g.error().to_string();
    EXPECT_EQ(*g, c.value) << c.text;
  }
}

// Repeats `open` and `close` exactly as given, so one repetition may add several levels. With more
// than one, `close` must already be in closing order: `[{"a":` needs `}]`.
std::string nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// The limit holds for arrays, objects and mixtures of them, and in both readers. A scalar inside
// adds no level, which is why 127 objects around a 1 still pass.
TEST(JsonReader, AcceptsDepth127AndRefuses128) {
  EXPECT_TRUE(parse(nested(127, "[", "", "]")));
  EXPECT_TRUE(parse_value(nested(127, "[", "", "]")));
  EXPECT_TRUE(parse(nested(127, R"({"a":)", "1", "}")));
  EXPECT_TRUE(parse_value(nested(127, R"({"a":)", "1", "}")));
  EXPECT_TRUE(parse(nested(63, R"([{"a":)", "[]", "}]")));  // 126 + 1 levels, mixed

  // The error points at the opening byte that goes one level too deep, here the 128th bracket.
  EXPECT_EQ(error_text(nested(128, "[", "", "]")),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_value(nested(128, "[", "", "]")).error().to_string(),
            "recursion limit exceeded at line 1 column 128");
  // Each `{"a":` takes 5 bytes, so the 128th brace is at column 127 * 5 + 1 = 636.
  EXPECT_EQ(error_text(nested(128, R"({"a":)", "1", "}")),
            "recursion limit exceeded at line 1 column 636");
  // Only the nesting level counts, not the number of containers.
  EXPECT_TRUE(parse("[" + nested(126, "[", "", "]") + "," + nested(126, "[", "", "]") + "]"));
}

TEST(JsonReader, RecordsPositionsOfValuesAndKeys) {
  const std::string text =
      "{\n"
      "  \"a\": [1, true],\n"
      "  \"bb\": {\"c\": \"x\\ny\"},\n"
      "  \"a\": null\n"
      "}";
  auto r = parse(text);
  ASSERT_TRUE(r) << r.error().to_string();
  const Node& root = *r;
  EXPECT_EQ(root.start, (Position{1, 1}));
  EXPECT_EQ(root.end, (Position{5, 1}));
  ASSERT_TRUE(root.is_object());
  const auto& members = root.object();
  ASSERT_EQ(members.size(), 3u);  // the duplicate is kept
  // key_ends runs parallel to the members, duplicates included, so an index into one is valid for
  // the other. Each entry is the closing quote of the key: `"bb"` starts at column 3 and ends at
  // 6.
  ASSERT_EQ(root.key_ends.size(), 3u);
  EXPECT_EQ(root.key_ends[0], (Position{2, 5}));
  EXPECT_EQ(root.key_ends[1], (Position{3, 6}));
  EXPECT_EQ(root.key_ends[2], (Position{4, 5}));

  EXPECT_EQ(members[0].first, "a");
  const Node& arr = members[0].second;
  EXPECT_EQ(arr.start, (Position{2, 8}));
  EXPECT_EQ(arr.end, (Position{2, 16}));
  ASSERT_EQ(arr.array().size(), 2u);
  EXPECT_EQ(arr.array()[0].start, (Position{2, 9}));
  EXPECT_EQ(arr.array()[0].end, (Position{2, 9}));
  EXPECT_EQ(arr.array()[1].start, (Position{2, 12}));
  EXPECT_EQ(arr.array()[1].end, (Position{2, 15}));
  EXPECT_TRUE(arr.key_ends.empty());

  EXPECT_EQ(members[1].first, "bb");
  const Node& obj = members[1].second;
  EXPECT_EQ(obj.start, (Position{3, 9}));
  EXPECT_EQ(obj.end, (Position{3, 21}));
  ASSERT_EQ(obj.key_ends.size(), 1u);
  EXPECT_EQ(obj.key_ends[0], (Position{3, 12}));
  const Node& str = obj.object()[0].second;
  EXPECT_EQ(str.string(), "x\ny");
  EXPECT_EQ(str.start, (Position{3, 15}));
  // Positions count source bytes, not decoded ones: the string holds three characters, but
  // `"x\ny"` takes six bytes, from column 15 to 20.
  EXPECT_EQ(str.end, (Position{3, 20}));

  const Node& null = members[2].second;
  EXPECT_TRUE(null.is_null());
  EXPECT_EQ(null.start, (Position{4, 8}));
  EXPECT_EQ(null.end, (Position{4, 11}));

  // to_value keeps the last of duplicate members.
  EXPECT_EQ(to_value(root), (nlohmann::json{{"a", nullptr}, {"bb", {{"c", "x\ny"}}}}));

  // Blanks around a value are not part of it: two spaces come first, and the seven bytes of
  // -42.5e1 fill columns 3 to 9.
  auto num = parse("  -42.5e1 ");
  ASSERT_TRUE(num);
  EXPECT_EQ(num->start, (Position{1, 3}));
  EXPECT_EQ(num->end, (Position{1, 9}));
}

// The error points at the closing quote of the repeated key, before its value is read. In
// `{"a":1,"a":2}` the second key takes columns 8 to 10, hence column 10.
TEST(JsonReader, ParseValueRefusesDuplicateMembers) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"({"a":{"b":1,"b":2}})", "duplicate field `b` at line 1 column 15"},
      {"[{\"k\":1},\n {\"x\":0, \"k\":[], \"k\":{}}]", "duplicate field `k` at line 2 column 20"},
      // Found while reading, before a later syntax error.
      {R"({"a":1,"a":2,)", "duplicate field `a` at line 1 column 10"},
      // Keys are compared after unescaping.
      {R"({"a":1,"\u0061":2})", "duplicate field `a` at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto v = parse_value(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().to_string(), c.error) << c.text;
  }
  // The same key in different objects, and keys differing in case, are fine.
  EXPECT_TRUE(parse_value(R"([{"k":1},{"k":2},{"K":3,"k":4}])"));
  // parse keeps duplicates for the record decoders.
  auto r = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->object().size(), 2u);
}

// The tree reader and the generic-value reader share one grammar: on mutated documents they fail
// with the same text, or both succeed with the same value (duplicates aside).
TEST(JsonReader, TreeAndValueReadersAgreeOnMutatedDocuments) {
  const std::string seeds[] = {
      R"({"a": [1, 2.5, -3, true, false, null], "b": {"c": "x\ny\u00e9\ud83d\ude00"}, "d": 1e10})",
      "[\n  {\"k\": \"v\"},\n  [0.5, -0.0, 18446744073709551616],\n  \"\xE4\xB8\xAD\"\n]",
  };
  const std::string alphabet = "{}[],:\"\\ \n\t0123456789-+.eEtrufalsnu\xE4\xB8\xFF\x01";
  // A fixed start value makes every run produce the same documents, so a failure can be repeated.
  std::uint64_t state = 42;
  auto next = [&state](std::uint64_t bound) {
    // Unsigned arithmetic wraps modulo 2^64, as this generator needs. The low bits of such a
    // generator repeat after short periods, so the result is taken from the upper ones.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  };
  int compared = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string text = seeds[next(2)];
    // One to three edits per document, few enough that a good part of the structure survives and
    // the readers get past the first bytes.
    for (auto n = next(3) + 1; n > 0; --n) {
      // The position may equal the length: an insertion there appends, while erasing or replacing
      // has no byte to act on and is skipped.
      const auto pos = next(text.size() + 1);
      switch (next(3)) {
        case 0: if (pos < text.size()) text.erase(pos, 1); break;
        case 1: text.insert(pos, 1, alphabet[next(alphabet.size())]); break;
        default: if (pos < text.size()) text[pos] = alphabet[next(alphabet.size())]; break;
      }
    }
    auto tree = parse(text);
    auto value = parse_value(text);
    // parse accepts repeated members, so a refusal for that reason is an expected difference. It
    // can also hide a later syntax error that parse does report, so these documents cannot be
    // compared at all.
    if (!value && value.error().reason.starts_with("duplicate field")) continue;
    ++compared;
    ASSERT_EQ(tree.has_value(), value.has_value()) << text;
    if (tree) {
      EXPECT_EQ(to_value(*tree), *value) << text;
    } else {
      EXPECT_EQ(tree.error(), value.error()) << text;
    }
  }
  // Guards against a test that passes because nearly all documents were skipped as duplicates.
  EXPECT_GT(compared, 4000);
}

}  // namespace
}  // namespace brenvo::json
