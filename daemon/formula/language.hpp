// The formula language of derived points: lexer, parser, limits and positioned Chinese refusals.
// A formula is a pure expression over numbers, point references and whitelisted functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::formula {

// The engine's limits. The data plane always uses these values.
struct FormulaLimits {
  std::uint64_t max_expr_len = 512;     // bytes of one expression
  std::uint64_t max_nodes = 256;        // tree nodes of one expression
  std::uint64_t max_eval_steps = 4096;  // node evaluations of one point in one pass
  std::uint64_t max_depth = 32;         // open parse levels
  std::uint64_t max_dep_depth = 16;     // dependency chain between formula points
  std::uint64_t max_points = 4096;      // formula points of one engine
  std::uint64_t max_hold = 64;          // history entries per input; upper bound of hold()'s count
};

enum class UnaryOp : std::uint8_t { Neg, Plus, Not };

enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div, Rem, Pow, Eq, Ne, Lt, Le, Gt, Ge, And, Or };

// Ids are the catalogue order.
enum class Builtin : std::uint8_t {
  Abs, Ceil, Floor, Round, Clamp, Min, Max, Sqrt, Pow, Exp, Log, Log10, If,
  Prev, Delta, Rate, Hold, Quality,
};
inline constexpr std::size_t kBuiltinCount = 18;

struct CatalogueEntry {
  std::string_view name;       // lower case
  std::string_view signature;  // "clamp(x, lo, hi)"
};

// The tree is stored flat: nodes refer to their children by index into CompiledExpr::nodes, and
// a call's arguments are a run of CompiledExpr::args.
struct Expr {
  enum class Kind : std::uint8_t { Number, Ref, Unary, Binary, Call };
  Kind kind = Kind::Number;
  std::uint8_t op = 0;     // UnaryOp, BinaryOp or Builtin
  std::uint32_t a = 0;     // Ref: index into refs; Unary: child; Binary: left; Call: first of args
  std::uint32_t b = 0;     // Binary: right; Call: argument count
  double number = 0.0;     // Number
};

struct CompiledExpr {
  std::string source;
  std::vector<std::string> refs;  // distinct reference names, first seen first
  std::vector<Expr> nodes;
  std::vector<std::uint32_t> args;
  std::uint32_t root = 0;
  std::uint64_t node_count = 0;

  const Expr& node(std::uint32_t i) const { return nodes[i]; }
  const Expr& root_node() const { return nodes[root]; }
  // A Ref node's name.
  const std::string& ref_name(const Expr& ref) const { return refs[ref.a]; }
};

struct FormulaSyntaxError {
  std::string message;
  std::size_t position = 0;  // byte offset into the text
  // "公式语法错误（字符位 {}）：{}"
  std::string to_string() const;
  bool operator==(const FormulaSyntaxError&) const = default;
};

std::expected<CompiledExpr, FormulaSyntaxError> compile_expr(std::string_view text,
                                                             const FormulaLimits& limits);
// The distinct reference names in depth-first, left-to-right order.
std::vector<std::string> collect_refs(const CompiledExpr& expr);

// ASCII case-insensitive.
std::optional<Builtin> lookup_function(std::string_view name);
std::string_view builtin_name(Builtin b);
// The 18 names in id order joined by ", ".
const std::string& allowed_functions();
// "clamp(3)", "max(2..N)".
std::string arity_text(Builtin b);
const std::array<CatalogueEntry, kBuiltinCount>& function_catalogue();
// "`c`" for printable ASCII, else "0x" and two upper-case hex digits.
std::string describe_char(unsigned char byte);

// Message templates of the language, shared with the tests. Each {} is filled in order.
namespace msg {
inline constexpr std::string_view kTooLong = "表达式长度 {} 超过上限 {} 字节：请拆分为多个计算点";
inline constexpr std::string_view kKeyword =
    "禁止的关键字 / 脚本构造 `{}`：公式引擎只支持纯表达式 （无赋值、无循环、无字符串、无 I/O、无反射、无动态求值）";
inline constexpr std::string_view kDotDigit = "数字字面量小数点后必须跟数字";
inline constexpr std::string_view kRefUnclosed = "点位引用 `[` 未闭合，缺少 `]`";
inline constexpr std::string_view kRefEmpty = "空点位引用 `[]`";
inline constexpr std::string_view kRefChar = "点位引用含非法字符 {}（只允许字母 / 数字 / `_ - . : / = ;`）";
inline constexpr std::string_view kAssign = "禁止赋值运算 `=`：公式只支持纯表达式（相等比较请用 `==`）";
inline constexpr std::string_view kLoneAmp = "单个 `&` 无意义：逻辑与请用 `&&`（位运算不在白名单内）";
inline constexpr std::string_view kLonePipe = "单个 `|` 无意义：逻辑或请用 `||`（位运算不在白名单内）";
inline constexpr std::string_view kQuote = "禁止的字符 {}：公式不支持字符串字面量与字符串操作";
inline constexpr std::string_view kStatement = "禁止的字符 {}：公式不支持语句 / 代码块（无赋值、无循环）";
inline constexpr std::string_view kForbiddenChar = "禁止的字符 {}：只允许数字 / 点位引用 / 白名单函数 / 运算符";
inline constexpr std::string_view kIllegalChar = "非法字符 {}：只允许数字 / 点位引用 / 白名单函数 / 运算符";
inline constexpr std::string_view kEmpty = "表达式为空";
inline constexpr std::string_view kTooDeep = "表达式嵌套过深（超过 {} 层）：请拆分公式或降低括号 / 运算符嵌套";
inline constexpr std::string_view kTooManyNodes = "AST 节点数超过上限 {}：请拆分公式或简化表达式";
inline constexpr std::string_view kUnexpectedEnd = "表达式意外结束：期望数字 / 点位引用 / 函数 / `(`";
inline constexpr std::string_view kExpectedOperand = "此处期望数字 / 点位引用 / 函数 / `(`";
inline constexpr std::string_view kBareIf = "`if` 必须作为函数使用：if(cond, a, b)";
inline constexpr std::string_view kUnknownFunction =
    "未知函数 `{}`：不在白名单内（禁用脚本 / I/O / 反射 / 动态求值）；允许的函数：{}";
inline constexpr std::string_view kExpected = "期望 {}";
inline constexpr std::string_view kExpectedAtEnd = "表达式意外结束：期望 {}";
inline constexpr std::string_view kArgCount = "函数 `{}` 参数个数错误（期望 {}，实际 {}）；正确写法：{}";
inline constexpr std::string_view kFirstArgRef =
    "函数 `{}` 的第一个参数必须是点位引用 `[point_id]`，例如 {}([P_Temp])";
inline constexpr std::string_view kLeftover = "表达式结尾存在多余内容（是否漏了运算符或括号不匹配？）";
inline constexpr std::string_view kSyntaxError = "公式语法错误（字符位 {}）：{}";
}  // namespace msg

}  // namespace brenvo::formula
