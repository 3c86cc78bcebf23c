// Formula language: the shapes the grammar builds and every refusal with its text and position.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "daemon/formula/language.hpp"

namespace brenvo::formula {
namespace {

// Compiles formula texts without evaluating them and checks the tree, the reference list or the
// refusal. shape_of() turns either outcome into a string, with shape() printing the tree from the
// root down, so a table row needs just the text and what it should become. The refusal tests build
// their expected messages from the templates in msg, so they pin the arguments and the position,
// while a few literal texts in the catalogue test pin the wording itself.
const FormulaLimits kLanguageLimits{};

// The tree as a prefix form, so a test states the shape it expects: "(+ 1 (* 2 3))".
std::string shape(const CompiledExpr& e, std::uint32_t i) {
  // The operator code indexes this table directly, so its order has to match the codes the parser
  // assigns. The same goes for the unary table below. A new operator in the middle would shift the
  // printed names.
  static constexpr std::array<std::string_view, 14> kBin{"+", "-", "*", "/", "%", "^", "==",
                                                          "!=", "<", "<=", ">", ">=", "&&", "||"};
  const Expr& n = e.node(i);
  switch (n.kind) {
    case Expr::Kind::Number: return fmt::format("{}", n.number);
    case Expr::Kind::Ref: return e.ref_name(n);
    case Expr::Kind::Unary: {
      static constexpr std::array<std::string_view, 3> kUn{"neg", "plus", "not"};
      return fmt::format("({} {})", kUn[n.op], shape(e, n.a));
    }
    case Expr::Kind::Binary:
      return fmt::format("({} {} {})", kBin[n.op], shape(e, n.a), shape(e, n.b));
    case Expr::Kind::Call: {
      std::string s = fmt::format("({}", builtin_name(static_cast<Builtin>(n.op)));
      for (std::uint32_t k = 0; k < n.b; ++k) s += " " + shape(e, e.args[n.a + k]);
      return s + ")";
    }
  }
  // Reached only for a kind that none of the cases name.
  return "?";
}

// A refused text comes back as an error string, so it shows up as a plain mismatch in the table
// and the remaining rows still run.
std::string shape_of(std::string_view text) {
  auto c = compile_expr(text, kLanguageLimits);
  if (!c) return "error: " + c.error().to_string();
  return shape(*c, c->root);
}

TEST(FormulaLanguage, GrammarShapes) {
  // Unary minus binds looser than ^ but tighter than *, so -2 ^ 2 negates the power while -a * b
  // negates a first. An exponent may carry its own sign. Function names ignore case, but abs
  // without a parenthesis is an ordinary reference. Inside brackets a name may hold characters
  // such as / : = and ; that mean something else, or are refused, outside them.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"1 + 2 * 3", "(+ 1 (* 2 3))"},
      {"10 - 4 - 3", "(- (- 10 4) 3)"},
      {"2 ^ 3 ^ 2", "(^ 2 (^ 3 2))"},
      {"-2 ^ 2", "(neg (^ 2 2))"},
      {"2 ^ -1", "(^ 2 (neg 1))"},
      {"-a * b", "(* (neg a) b)"},
      {"!a == b", "(== (not a) b)"},
      {"a || b && c", "(|| a (&& b c))"},
      {"a < b == c < d", "(== (< a b) (< c d))"},
      {"abs(-3)", "(abs (neg 3))"},
      {"ABS(-3)", "(abs (neg 3))"},
      {"Abs(-3)", "(abs (neg 3))"},
      {"abs", "abs"},
      {"If(1, 2, 3)", "(if 1 2 3)"},
      {"min(1,2,3,4,5)", "(min 1 2 3 4 5)"},
      {"prev(x) + prev([x])", "(+ (prev x) (prev x))"},
      {"[dev/1:x=2;y]", "dev/1:x=2;y"},
      {".5 + 007 + 1.5e-3", "(+ (+ 0.5 7) 0.0015)"},
      {"abs(1)^2", "(^ (abs 1) 2)"},
      {"format + index + newval", "(+ (+ format index) newval)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(shape_of(text), expected) << text;
}

// Evaluation receives its inputs as a list parallel to the references, so their order matters as
// much as their names. [a] and a are the same name and count once. In the last formula z appears
// twice and keeps the place of its first use.
TEST(FormulaLanguage, ReferencesAreDistinctInFirstSeenOrder) {
  auto a = compile_expr("[P1] + temp_1", kLanguageLimits);
  ASSERT_TRUE(a);
  EXPECT_EQ(collect_refs(*a), (std::vector<std::string>{"P1", "temp_1"}));
  auto b = compile_expr("[a]+[a]+a", kLanguageLimits);
  ASSERT_TRUE(b);
  EXPECT_EQ(collect_refs(*b), (std::vector<std::string>{"a"}));
  auto d = compile_expr("max([z], y) - if(x, z, w)", kLanguageLimits);
  ASSERT_TRUE(d);
  EXPECT_EQ(collect_refs(*d), (std::vector<std::string>{"z", "y", "x", "w"}));
}

// The template is chosen at run time, so fmt can't check it while compiling. A placeholder without
// a matching argument throws when the test runs.
std::string fill(std::string_view tmpl, auto... args) {
  return fmt::format(fmt::runtime(tmpl), args...);
}

TEST(FormulaLanguage, RefusalsWithMessageAndPosition) {
  // These strings sit on both sides of a limit: nesting and signs at 31 and 32, length at 512 and
  // 513. Spaces count toward the length although they produce no node.
  const std::string nest31 = std::string(31, '(') + "1" + std::string(31, ')');
  const std::string nest32 = std::string(32, '(') + "1" + std::string(32, ')');
  const std::string minus31 = std::string(31, '-') + "1";
  const std::string minus32 = std::string(32, '-') + "1";
  const std::string len512 = "1" + std::string(511, ' ');
  const std::string len513 = "1" + std::string(512, ' ');
  // 129 additions give 257 nodes.
  std::string nodes257 = "1";
  for (int i = 0; i < 128; ++i) nodes257 += "+1";
  std::string nodes255 = "1";
  // Each round adds an operator and a literal, so 127 rounds give 1 + 2 * 127 = 255 nodes. The
  // minus put in front below adds one more and reaches exactly 256, which is still accepted.
  for (int i = 0; i < 127; ++i) nodes255 += "+1";
  EXPECT_TRUE(compile_expr(nest31, kLanguageLimits));
  EXPECT_TRUE(compile_expr(minus31, kLanguageLimits));
  EXPECT_TRUE(compile_expr(len512, kLanguageLimits));
  const auto nodes256 = compile_expr("-" + nodes255, kLanguageLimits);
  ASSERT_TRUE(nodes256);
  EXPECT_EQ(nodes256->node_count, 256u);

  struct Case {
    std::string text;
    std::string message;
    // Zero-based offset into the text. A wrong character is reported where it stands, a wrong call
    // at the start of the function name (4 in 1 + clamp(1, 2)), and a missing end at the length of
    // the text.
    std::size_t position;
  };
  // Keywords match in any case and are quoted as written, while function messages use the
  // lower-case name. In 2e the number ends before the e, because no exponent digits follow, so the
  // e is left over at 1. if without a parenthesis is refused, unlike abs, which becomes a
  // reference.
  const std::vector<Case> cases{
      {"a = 1", std::string(msg::kAssign), 2},
      {"a & b", std::string(msg::kLoneAmp), 2},
      {"a | b", std::string(msg::kLonePipe), 2},
      {"a ! = b", std::string(msg::kAssign), 4},
      {"'x'", fill(msg::kQuote, "`'`"), 0},
      {"\"x\"", fill(msg::kQuote, "`\"`"), 0},
      {"a; b", fill(msg::kStatement, "`;`"), 1},
      {"{1}", fill(msg::kStatement, "`{`"), 0},
      {"a # b", fill(msg::kForbiddenChar, "`#`"), 2},
      {"a ? b : c", fill(msg::kForbiddenChar, "`?`"), 2},
      {"1 ] 2", fill(msg::kIllegalChar, "`]`"), 2},
      {"温度", fill(msg::kIllegalChar, "0xE6"), 0},
      {"1 +\x01", fill(msg::kIllegalChar, "0x01"), 3},
      {"[a b]", fill(msg::kRefChar, "0x20"), 2},
      {"[a\tb]", fill(msg::kRefChar, "0x09"), 2},
      {"[a+b]", fill(msg::kRefChar, "`+`"), 2},
      {"[abc", std::string(msg::kRefUnclosed), 1},
      {"1 + []", std::string(msg::kRefEmpty), 5},
      {"5.", std::string(msg::kDotDigit), 0},
      {"1 + .x", std::string(msg::kDotDigit), 4},
      {"2e", std::string(msg::kLeftover), 1},
      {"Return 1", fill(msg::kKeyword, "Return"), 0},
      {"x + LET", fill(msg::kKeyword, "LET"), 4},
      {len513, fill(msg::kTooLong, 513, 512), 512},
      {nest32, fill(msg::kTooDeep, 32), 65},  // last token ")" at 64
      {minus32, fill(msg::kTooDeep, 32), 33},
      {nodes257, fill(msg::kTooManyNodes, 256), nodes257.size()},
      {"min(1)", fill(msg::kArgCount, "min", "2..N", 1, "min(2..N)"), 0},
      {"1 + clamp(1, 2)", fill(msg::kArgCount, "clamp", "3", 2, "clamp(3)"), 4},
      {"abs()", fill(msg::kArgCount, "abs", "1", 0, "abs(1)"), 0},
      {"prev(3)", fill(msg::kFirstArgRef, "prev", "prev"), 0},
      {"HOLD(1 + [a], 2)", fill(msg::kFirstArgRef, "hold", "hold"), 0},
      {"foo(1)", fill(msg::kUnknownFunction, "foo", allowed_functions()), 0},
      {"abs(1,)", std::string(msg::kExpectedOperand), 6},
      {"(1 + 2", fill(msg::kExpectedAtEnd, "`)`"), 6},
      {"abs(1", fill(msg::kExpectedAtEnd, "函数 `abs` 的 `)`"), 5},
      {"abs(1 2)", fill(msg::kExpected, "函数 `abs` 的 `)`"), 6},
      {"1 +", std::string(msg::kUnexpectedEnd), 3},
      {"* 2", std::string(msg::kExpectedOperand), 0},
      {"1 2", std::string(msg::kLeftover), 2},
      {"if + 1", std::string(msg::kBareIf), 0},
      {"", std::string(msg::kEmpty), 0},
      {" \t\r\n", std::string(msg::kEmpty), 0},
  };
  for (const auto& c : cases) {
    const auto r = compile_expr(c.text, kLanguageLimits);
    // Stops here if the text compiled after all, since there would be no error to read below.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().position, c.position) << c.text;
  }
}

TEST(FormulaLanguage, TextsOfTheCatalogueAndErrors) {
  EXPECT_EQ(allowed_functions(),
            "abs, ceil, floor, round, clamp, min, max, sqrt, pow, exp, log, log10, if, prev, "
            "delta, rate, hold, quality");
  EXPECT_EQ(arity_text(Builtin::Clamp), "clamp(3)");
  EXPECT_EQ(arity_text(Builtin::Max), "max(2..N)");
  // The catalogue follows the order of the list above, counted from 0, so hold is entry 16. Adding
  // a function before it moves this index.
  EXPECT_EQ(function_catalogue()[16].signature, "hold([p], n)");
  EXPECT_EQ(lookup_function("LOG10"), Builtin::Log10);
  EXPECT_EQ(lookup_function("log2"), std::nullopt);
  EXPECT_EQ(describe_char('#'), "`#`");
  // The delete character has no visible form, so it is shown as its hex value instead of in
  // backquotes.
  EXPECT_EQ(describe_char(0x7F), "0x7F");
  const auto e = compile_expr("a = 1", kLanguageLimits);
  ASSERT_FALSE(e);
  // The whole text is spelled out here, because the refusal table compares message and position
  // apart and never sees the prefix that joins them.
  EXPECT_EQ(e.error().to_string(),
            "公式语法错误（字符位 2）：禁止赋值运算 `=`：公式只支持纯表达式（相等比较请用 `==`）");
  const auto kw = compile_expr("while", kLanguageLimits);
  ASSERT_FALSE(kw);
  EXPECT_EQ(kw.error().message,
            "禁止的关键字 / 脚本构造 `while`：公式引擎只支持纯表达式 "
            "（无赋值、无循环、无字符串、无 I/O、无反射、无动态求值）");
}

// A literal beyond the range of double is no syntax error. It stays in the tree as infinity, and
// the failure comes when the formula is evaluated.
TEST(FormulaLanguage, HugeLiteralIsInfinite) {
  auto c = compile_expr("1e999", kLanguageLimits);
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::isinf(c->root_node().number));
}

}  // namespace
}  // namespace brenvo::formula
