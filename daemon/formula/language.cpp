// Formula lexer and recursive-descent parser. Every refusal names the first offending byte or
// token; recursion is bounded by the depth limit, checked before each level opens.
#include "daemon/formula/language.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/common/text/number.hpp"

namespace brenvo::formula {

namespace {

// Compiles formula text into a flat tree that refers to its nodes, arguments and references by
// index. compile_expr checks the length, has lex turn the whole text into tokens, then lets
// ParserState climb operator precedence over them. parse_binary and parse_primary call each other,
// and each finished construct is appended to the CompiledExpr, so children always have lower
// indexes than their parent. The first error travels straight up as the result and the partly
// built expression is dropped. The catalogue drives function lookup, error texts and arity
// descriptions.
constexpr std::array<CatalogueEntry, kBuiltinCount> kCatalogue{{
    {"abs", "abs(x)"},           {"ceil", "ceil(x)"},       {"floor", "floor(x)"},
    {"round", "round(x)"},       {"clamp", "clamp(x, lo, hi)"}, {"min", "min(a, b, ...)"},
    {"max", "max(a, b, ...)"},   {"sqrt", "sqrt(x)"},       {"pow", "pow(x, y)"},
    {"exp", "exp(x)"},           {"log", "log(x)"},         {"log10", "log10(x)"},
    {"if", "if(cond, a, b)"},    {"prev", "prev([p])"},     {"delta", "delta([p])"},
    {"rate", "rate([p])"},       {"hold", "hold([p], n)"},  {"quality", "quality([p])"},
}};

// Entries must be lower case, since iequals lowers just its first argument. Whole words are
// matched, so a name such as `format` is accepted although `for` is listed.
constexpr std::array<std::string_view, 42> kKeywords{
    "let",    "var",   "const",  "fn",     "func",   "def",   "return", "while",  "for",
    "loop",   "break", "continue", "import", "include", "use", "exec",   "eval",   "script",
    "lua",    "js",    "python", "sql",    "select", "match", "goto",   "switch", "case",
    "try",    "catch", "throw",  "class",  "new",    "delete", "typeof", "await",  "yield",
    "print",  "println", "write", "read",  "open",   "spawn"};

// Fixed argument count, or 0 for "2 or more".
constexpr std::uint32_t fixed_arity(Builtin b) {
  // Zero can serve as the marker for "2 or more" because no builtin takes zero arguments. The
  // default covers the one-argument functions, so a new builtin with another count needs its own
  // case here.
  switch (b) {
    case Builtin::Clamp:
    case Builtin::If: return 3;
    case Builtin::Pow:
    case Builtin::Hold: return 2;
    case Builtin::Min:
    case Builtin::Max: return 0;
    default: return 1;
  }
}

// These builtins look at an input's history or quality, which a computed value does not have. The
// evaluator reads their first argument as a reference index without checking it again.
constexpr bool needs_ref(Builtin b) {
  return b == Builtin::Prev || b == Builtin::Delta || b == Builtin::Rate || b == Builtin::Hold ||
         b == Builtin::Quality;
}

enum class Tok : std::uint8_t {
  Number, Name, Ref,
  Plus, Minus, Star, Slash, Percent, Caret, LParen, RParen, Comma,
  EqEq, NotEq, Lt, Le, Gt, Ge, AndAnd, OrOr, Bang,
};

// The text is a view into the formula being compiled, so tokens must not outlive that string. For
// a reference, start is the position of the opening bracket while text leaves both brackets out.
struct Token {
  Tok kind;
  std::size_t start;
  std::string_view text;  // name as written, or reference content
  double number = 0.0;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Maps ASCII letters alone, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive on one side: b must already be lower case, or an equal word will not match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != b[i]) return false;
  }
  return true;
}

template <class... Args>
std::unexpected<FormulaSyntaxError> fail(std::size_t pos, std::string_view tmpl, Args&&... args) {
  // The template is a run-time string, so the compiler does not check it against the arguments; a
  // mismatch makes fmt throw when the error is built. The position is a byte offset into the
  // formula.
  return std::unexpected(
      FormulaSyntaxError{fmt::format(fmt::runtime(tmpl), std::forward<Args>(args)...), pos});
}

std::string backquoted(char c) { return fmt::format("`{}`", c); }

// Each pass of the loop starts at a fresh token. The branches of the switch either continue the
// loop or return an error, so control never runs past the switch.
std::expected<std::vector<Token>, FormulaSyntaxError> lex(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  // Pushes the token before moving i, because the token's start is the current position.
  auto single = [&](Tok kind, std::size_t len) {
    out.push_back(Token{kind, i, {}});
    i += len;
  };
  while (i < n) {
    const char c = s[i];
    const auto byte = static_cast<unsigned char>(c);
    if (is_blank(c)) {
      ++i;
      continue;
    }
    if (is_digit(c) || c == '.') {
      const std::size_t start = i;
      while (i < n && is_digit(s[i])) ++i;
      if (i < n && s[i] == '.') {
        ++i;
        // A dot needs a digit after it, though not before it: `.5` is a number, while `1.` and a
        // lone `.` are refused.
        if (i >= n || !is_digit(s[i])) return fail(start, msg::kDotDigit);
        while (i < n && is_digit(s[i])) ++i;
      }
      if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        // Looks ahead with j and moves i only when a digit follows, so `2e3` is one number but
        // `2e` becomes the number 2 followed by the name `e`.
        std::size_t j = i + 1;
        if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < n && is_digit(s[j])) {
          while (j < n && is_digit(s[j])) ++j;
          i = j;
        }
      }
      const std::string_view literal = s.substr(start, i - start);
      const auto value = text::parse_f64(literal);
      out.push_back(Token{Tok::Number, start, literal, value.value_or(0.0)});
      continue;
    }
    if (is_alpha(c) || c == '_') {
      const std::size_t start = i;
      while (i < n && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '_')) ++i;
      const std::string_view word = s.substr(start, i - start);
      for (const auto k : kKeywords) {
        // Bare keywords are refused before the parser sees them, in any letter case. The bracket
        // form skips this check, so `[for]` is a valid reference.
        if (iequals(word, k)) return fail(start, msg::kKeyword, word);
      }
      out.push_back(Token{Tok::Name, start, word});
      continue;
    }
    switch (c) {
      case '[': {
        const std::size_t open = i;
        std::size_t j = i + 1;
        // Bad characters are reported as they are met, so `[ab c` complains about the space and
        // not about the missing bracket. Characters refused elsewhere, such as `:` and `;`, are
        // allowed in here.
        while (j < n && s[j] != ']') {
          const char r = s[j];
          const bool ok = is_alpha(r) || is_digit(r) || r == '_' || r == '-' || r == '.' ||
                          r == ':' || r == '/' || r == '=' || r == ';';
          if (!ok) return fail(j, msg::kRefChar, describe_char(static_cast<unsigned char>(r)));
          ++j;
        }
        if (j >= n) return fail(open + 1, msg::kRefUnclosed);
        if (j == open + 1) return fail(open + 1, msg::kRefEmpty);
        out.push_back(Token{Tok::Ref, open, s.substr(open + 1, j - open - 1)});
        i = j + 1;
        continue;
      }
      case '+': single(Tok::Plus, 1); continue;
      case '-': single(Tok::Minus, 1); continue;
      case '*': single(Tok::Star, 1); continue;
      case '/': single(Tok::Slash, 1); continue;
      case '%': single(Tok::Percent, 1); continue;
      case '^': single(Tok::Caret, 1); continue;
      case '(': single(Tok::LParen, 1); continue;
      case ')': single(Tok::RParen, 1); continue;
      case ',': single(Tok::Comma, 1); continue;
      case '!':
        // Two-character operators are tried first; otherwise `!=` would split into a `!` and a
        // stray `=`.
        if (i + 1 < n && s[i + 1] == '=') single(Tok::NotEq, 2); else single(Tok::Bang, 1);
        continue;
      case '<':
        if (i + 1 < n && s[i + 1] == '=') single(Tok::Le, 2); else single(Tok::Lt, 1);
        continue;
      case '>':
        if (i + 1 < n && s[i + 1] == '=') single(Tok::Ge, 2); else single(Tok::Gt, 1);
        continue;
      case '=':
        if (i + 1 < n && s[i + 1] == '=') { single(Tok::EqEq, 2); continue; }
        return fail(i, msg::kAssign);
      case '&':
        if (i + 1 < n && s[i + 1] == '&') { single(Tok::AndAnd, 2); continue; }
        return fail(i, msg::kLoneAmp);
      case '|':
        if (i + 1 < n && s[i + 1] == '|') { single(Tok::OrOr, 2); continue; }
        return fail(i, msg::kLonePipe);
      case '"':
      case '\'':
      case '`': return fail(i, msg::kQuote, backquoted(c));
      case ';':
      case '{':
      case '}': return fail(i, msg::kStatement, backquoted(c));
      case '#':
      case '$':
      case ':':
      case '?':
      case '@':
      case '\\':
      case '~': return fail(i, msg::kForbiddenChar, backquoted(c));
      // Bytes of non-ASCII characters end up here and are shown in hex, one byte and not the whole
      // character.
      default: return fail(i, msg::kIllegalChar, describe_char(byte));
    }
  }
  return out;
}

// Precedence of a binary operator token other than `^`, or -1.
int precedence(Tok t, BinaryOp& op) {
  switch (t) {
    case Tok::Plus: op = BinaryOp::Add; return 5;
    case Tok::Minus: op = BinaryOp::Sub; return 5;
    case Tok::Star: op = BinaryOp::Mul; return 6;
    case Tok::Slash: op = BinaryOp::Div; return 6;
    case Tok::Percent: op = BinaryOp::Rem; return 6;
    case Tok::EqEq: op = BinaryOp::Eq; return 3;
    case Tok::NotEq: op = BinaryOp::Ne; return 3;
    case Tok::Lt: op = BinaryOp::Lt; return 4;
    case Tok::Le: op = BinaryOp::Le; return 4;
    case Tok::Gt: op = BinaryOp::Gt; return 4;
    case Tok::Ge: op = BinaryOp::Ge; return 4;
    case Tok::AndAnd: op = BinaryOp::And; return 2;
    case Tok::OrOr: op = BinaryOp::Or; return 1;
    default: return -1;
  }
}

using Parsed = std::expected<std::uint32_t, FormulaSyntaxError>;

// Holds references to the tokens, limits and output, which must outlive it. The token list must
// not be empty, as after_last reads its last element.
class ParserState {
public:
  ParserState(const std::vector<Token>& tokens, const FormulaLimits& limits, CompiledExpr& out)
      : tokens_(tokens), limits_(limits), out_(out) {}

  // Parses an operand and then the operators that bind at least as tightly as min_prec.
  // Parentheses, arguments, unary operands, right operands and exponents all come through here, so
  // counting depth in this one place covers them: `((a))` uses three levels.
  Parsed parse_binary(int min_prec) {
    if (++depth_ > limits_.max_depth) {
      return fail(after_last(), msg::kTooDeep, limits_.max_depth);
    }
    Parsed left;
    if (const Token* t = peek(); t != nullptr && (t->kind == Tok::Plus || t->kind == Tok::Minus ||
                                                  t->kind == Tok::Bang)) {
      const UnaryOp op = t->kind == Tok::Plus    ? UnaryOp::Plus
                         : t->kind == Tok::Minus ? UnaryOp::Neg
                                                 : UnaryOp::Not;
      ++pos_;
      // A minimum of 7 keeps binary operators out of the operand, so -a + b is (-a) + b. A power
      // is still taken in by parse_primary, so -2^2 is -(2^2) = -4.
      auto operand = parse_binary(7);
      if (!operand) return operand;
      left = add(Expr{Expr::Kind::Unary, static_cast<std::uint8_t>(op), *operand, 0, 0.0});
    } else {
      left = parse_primary();
    }
    if (!left) return left;
    // Operators of equal rank are handled by looping, so the depth count does not grow along 1 + 2
    // + 3, although the tree gains a level per operator. For such chains the node limit is what
    // bounds the tree's height.
    for (;;) {
      const Token* t = peek();
      BinaryOp op{};
      const int prec = t == nullptr ? -1 : precedence(t->kind, op);
      if (prec < 0 || prec < min_prec) break;
      ++pos_;
      // Asking for prec + 1 makes operators left-associative: in 10 - 4 - 3 the right side stops
      // at 4, giving (10 - 4) - 3 = 3. Comparisons chain the same way, so 5 > 3 > 2 is 1 > 2,
      // which is 0.
      auto right = parse_binary(prec + 1);
      if (!right) return right;
      left = add(Expr{Expr::Kind::Binary, static_cast<std::uint8_t>(op), *left, *right, 0.0});
      if (!left) return left;
    }
    // Error returns skip this decrement, which does not matter because the first error ends the
    // parse.
    if (depth_ > 0) --depth_;
    return left;
  }

  Parsed parse_primary() {
    const Token* t = peek();
    if (t == nullptr) return fail(after_last(), msg::kUnexpectedEnd);
    Parsed primary;
    switch (t->kind) {
      case Tok::Number:
        ++pos_;
        primary = add(Expr{Expr::Kind::Number, 0, 0, 0, t->number});
        break;
      case Tok::Ref:
        ++pos_;
        primary = add_ref(t->text);
        break;
      case Tok::Name: {
        const Token* next = peek(1);
        // The parenthesis decides the meaning: `min(a, b)` is a call, while `min` alone is a
        // reference to an input of that name. `if` is the exception and needs brackets, `[if]`, to
        // be a reference.
        if (next != nullptr && next->kind == Tok::LParen) {
          primary = parse_call(*t);
        } else if (iequals(t->text, "if")) {
          return fail(t->start, msg::kBareIf);
        } else {
          ++pos_;
          primary = add_ref(t->text);
        }
        break;
      }
      case Tok::LParen: {
        ++pos_;
        // Precedence starts again from 0 inside parentheses. They add no node of their own, so
        // `prev((a))` still has a reference as its first argument.
        primary = parse_binary(0);
        if (!primary) return primary;
        if (auto e = expect(Tok::RParen, "`)`"); !e) return std::unexpected(std::move(e.error()));
        break;
      }
      default: return fail(t->start, msg::kExpectedOperand);
    }
    if (!primary) return primary;
    if (const Token* caret = peek(); caret != nullptr && caret->kind == Tok::Caret) {
      ++pos_;
      // The exponent goes through parse_binary so that it may carry a sign, as in 2^-1. Its own
      // parse_primary takes any further `^`, which makes powers right-associative: 2^3^2 is 2^9 =
      // 512.
      auto exponent = parse_binary(8);
      if (!exponent) return exponent;
      return add(Expr{Expr::Kind::Binary, static_cast<std::uint8_t>(BinaryOp::Pow), *primary,
                      *exponent, 0.0});
    }
    return primary;
  }

  // Moves past the token on a match and leaves the position alone otherwise. Running out of tokens
  // gets a different message from meeting the wrong one.
  std::expected<void, FormulaSyntaxError> expect(Tok kind, std::string_view description) {
    const Token* t = peek();
    if (t == nullptr) return fail(after_last(), msg::kExpectedAtEnd, description);
    if (t->kind != kind) return fail(t->start, msg::kExpected, description);
    ++pos_;
    return {};
  }

  bool at_end() const { return pos_ >= tokens_.size(); }
  // Call only when at_end() is false, since the index is not checked.
  std::size_t current_start() const { return tokens_[pos_].start; }

private:
  Parsed parse_call(const Token& name) {
    const auto fn = lookup_function(name.text);
    if (!fn) return fail(name.start, msg::kUnknownFunction, name.text, allowed_functions());
    // Messages use the catalogue spelling, so `MAX(a)` is reported as `max`.
    const std::string_view lname = builtin_name(*fn);
    ++pos_;
    if (auto e = expect(Tok::LParen, fmt::format("函数 `{}` 后的 `(`", lname)); !e) {
      return std::unexpected(std::move(e.error()));
    }
    // Argument roots are collected here and copied into one run of `args` at the end, since
    // nested calls append their own runs meanwhile.
    std::vector<std::uint32_t> roots;
    // An empty argument list skips the loop and is refused by the count check below. After a comma
    // another argument must follow, so `min(a,)` fails at the closing parenthesis.
    if (const Token* t = peek(); t == nullptr || t->kind != Tok::RParen) {
      for (;;) {
        auto arg = parse_binary(0);
        if (!arg) return arg;
        roots.push_back(*arg);
        const Token* sep = peek();
        if (sep == nullptr || sep->kind != Tok::Comma) break;
        ++pos_;
      }
    }
    if (auto e = expect(Tok::RParen, fmt::format("函数 `{}` 的 `)`", lname)); !e) {
      return std::unexpected(std::move(e.error()));
    }
    const std::uint32_t fixed = fixed_arity(*fn);
    // This check must come before the reference check, which calls roots.front() and needs at
    // least one argument.
    const bool count_ok = fixed == 0 ? roots.size() >= 2 : roots.size() == fixed;
    if (!count_ok) {
      const std::string expected = fixed == 0 ? std::string("2..N") : std::to_string(fixed);
      return fail(name.start, msg::kArgCount, lname, expected, roots.size(), arity_text(*fn));
    }
    if (needs_ref(*fn) && out_.nodes[roots.front()].kind != Expr::Kind::Ref) {
      return fail(name.start, msg::kFirstArgRef, lname, lname);
    }
    // For min(a, max(b, c)) the nodes are a=0, b=1, c=2, max=3. The inner call writes args 1, 2
    // first, then the outer one appends 0, 3, so its run starts at 2 with length 2.
    const auto first = static_cast<std::uint32_t>(out_.args.size());
    out_.args.insert(out_.args.end(), roots.begin(), roots.end());
    return add(Expr{Expr::Kind::Call, static_cast<std::uint8_t>(*fn), first,
                    static_cast<std::uint32_t>(roots.size()), 0.0});
  }

  Parsed add_ref(std::string_view name) {
    // Names are compared exactly, case included. In `a + [a]` both spellings share reference index
    // 0 but still get a node each.
    auto it = std::find(out_.refs.begin(), out_.refs.end(), name);
    if (it == out_.refs.end()) it = out_.refs.insert(out_.refs.end(), std::string(name));
    return add(Expr{Expr::Kind::Ref, 0, static_cast<std::uint32_t>(it - out_.refs.begin()), 0, 0.0});
  }

  Parsed add(Expr node) {
    // Exactly max_nodes nodes are allowed. Returning an index instead of a pointer keeps results
    // valid if the vector grows.
    if (out_.node_count + 1 > limits_.max_nodes) {
      return fail(after_last(), msg::kTooManyNodes, limits_.max_nodes);
    }
    ++out_.node_count;
    out_.nodes.push_back(node);
    return static_cast<std::uint32_t>(out_.nodes.size() - 1);
  }

  const Token* peek(std::size_t ahead = 0) const {
    return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead] : nullptr;
  }
  // One byte past the start of the last token, used when there is no token left to blame: for `1
  // +` it is 3.
  std::size_t after_last() const { return tokens_.back().start + 1; }

  const std::vector<Token>& tokens_;
  const FormulaLimits& limits_;
  CompiledExpr& out_;
  std::size_t pos_ = 0;
  std::uint64_t depth_ = 0;
};

}  // namespace

std::string FormulaSyntaxError::to_string() const {
  return fmt::format(fmt::runtime(msg::kSyntaxError), position, message);
}

std::string describe_char(unsigned char byte) {
  // The range leaves out the space, which would be hard to see between backquotes and is shown as
  // 0x20.
  if (byte >= 0x21 && byte <= 0x7E) return fmt::format("`{}`", static_cast<char>(byte));
  return fmt::format("0x{:02X}", byte);
}

// The position in the catalogue is the enumerator's value, and builtin_name uses the same rule in
// reverse. Reordering one without the other would silently map names to the wrong functions.
std::optional<Builtin> lookup_function(std::string_view name) {
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    if (iequals(name, kCatalogue[i].name)) return static_cast<Builtin>(i);
  }
  return std::nullopt;
}

std::string_view builtin_name(Builtin b) { return kCatalogue.at(static_cast<std::size_t>(b)).name; }

const std::string& allowed_functions() {
  // Built once on the first call and kept for the rest of the program, so the returned reference
  // stays valid.
  static const std::string text = [] {
    std::string s;
    for (const auto& e : kCatalogue) {
      if (!s.empty()) s += ", ";
      s += e.name;
    }
    return s;
  }();
  return text;
}

// Gives `clamp(3)` for a fixed count and `min(2..N)` for an open one.
std::string arity_text(Builtin b) {
  const std::uint32_t fixed = fixed_arity(b);
  return fixed == 0 ? fmt::format("{}({}..N)", builtin_name(b), 2)
                    : fmt::format("{}({})", builtin_name(b), fixed);
}

const std::array<CatalogueEntry, kBuiltinCount>& function_catalogue() { return kCatalogue; }

std::expected<CompiledExpr, FormulaSyntaxError> compile_expr(std::string_view text,
                                                             const FormulaLimits& limits) {
  // Checked before lexing, so the work and the token list stay bounded by the limit. The reported
  // position is the first byte beyond it.
  if (text.size() > limits.max_expr_len) {
    return fail(static_cast<std::size_t>(limits.max_expr_len), msg::kTooLong, text.size(),
                limits.max_expr_len);
  }
  auto tokens = lex(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  // Blank text gives no tokens and must stop here, because the parser's error positions need a
  // last token.
  if (tokens->empty()) return fail(0, msg::kEmpty);
  CompiledExpr out;
  out.source = std::string(text);
  // Every node uses up at least one token of its own, while parentheses and commas add none, so
  // this reserve is enough for the whole parse.
  out.nodes.reserve(tokens->size());
  ParserState state(*tokens, limits, out);
  auto root = state.parse_binary(0);
  if (!root) return std::unexpected(std::move(root.error()));
  // The parser stops quietly at a token that cannot continue the expression. In `a b` it returns
  // after `a`, and this check reports position 2.
  if (!state.at_end()) return fail(state.current_start(), msg::kLeftover);
  out.root = *root;
  return out;
}

std::vector<std::string> collect_refs(const CompiledExpr& expr) {
  // The parser interns names in first-seen order of the tokens, which is the depth-first,
  // left-to-right order of the tree (a node's children are parsed before it is created).
  return expr.refs;
}

}  // namespace brenvo::formula
