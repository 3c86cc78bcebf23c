// Formula evaluation: a recursive walk bounded by the compile limits (256 nodes, 32 levels) and
// by the step budget. No text is built and nothing is allocated.
#include "daemon/formula/eval.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace brenvo::formula {

namespace {

// Walks a compiled expression tree and returns a number, or nothing with the reason left in the
// caller's scratch. eval_expr builds a short-lived Evaluator whose eval calls itself for child
// nodes, handing operators to binary and builtins to call. The scratch holds the shared mutable
// state: the step count, the first failure and the worst input quality met on the way. A child
// without a value ends its parent at once. Builtins that look at past values go through
// history_entry, which hides whether the current value already sits in the history ring.
constexpr std::array<std::string_view, 8> kFailureNames{
    "missing_input", "non_numeric", "divide_by_zero", "non_finite",
    "output_out_of_range", "timeout", "cycle", "resource_limit"};

// Keeps the first failure and ignores later ones. Returning nullopt lets a caller record and give
// up in one return statement.
std::nullopt_t record(EvalScratch& s, FormulaFailureKind kind) {
  if (!s.failure) s.failure = kind;
  return std::nullopt;
}

void raise(EvalScratch& s, std::uint8_t quality) {
  if (quality > s.worst_quality) s.worst_quality = quality;
}

// Turns infinity and NaN into a NonFinite failure, so overflow and domain errors such as sqrt(-1)
// or log(0) need no checks of their own.
std::optional<double> finite(EvalScratch& s, double v) {
  if (!std::isfinite(v)) return record(s, FormulaFailureKind::NonFinite);
  return v;
}

// Halves away from zero, as std::round.
double round_half_away(double v) { return std::round(v); }

std::optional<double> lookup_input(const InputRef& in, EvalScratch& s) {
  if (in.current == nullptr || in.current->kind == FormulaValue::Kind::Missing ||
      in.current->kind == FormulaValue::Kind::Pending) {
    return record(s, FormulaFailureKind::MissingInput);
  }
  if (in.current->kind == FormulaValue::Kind::NonNumeric) {
    return record(s, FormulaFailureKind::NonNumeric);
  }
  // Quality is raised once the value has proved numeric, so a failing read leaves worst_quality as
  // it was.
  raise(s, in.current->quality);
  return in.current->value;
}

void note_input_quality(const InputRef& in, EvalScratch& s) {
  if (in.current != nullptr) raise(s, in.current->quality);
}

const HistoryEntry* history_entry(const InputRef& in, std::size_t index) {
  // Index 0 means the value before the current one. When the current value was not written in this
  // pass it is ring entry 0 itself, so index 0 maps to entry 1 and a ring with one entry gives
  // null.
  const std::size_t i = index + (in.written ? 0 : 1);
  if (in.history == nullptr || i >= in.history->size()) return nullptr;
  return &in.history->at(i);
}

std::optional<double> pow_checked(EvalScratch& s, double l, double r) {
  // Non-finite operands are refused up front because std::pow can hide them: pow(NaN, 0) and
  // pow(1, NaN) are both 1. An exponent beyond 1024 either way is refused whatever the base, even
  // 1.
  if (std::fabs(r) > 1024.0 || !std::isfinite(l) || !std::isfinite(r)) {
    return record(s, FormulaFailureKind::NonFinite);
  }
  return finite(s, std::pow(l, r));
}

// Keeps references, so the expression, context and scratch must outlive it. ctx.limits must not be
// null, and ctx.refs must cover the expression's reference indexes.
class Evaluator {
public:
  Evaluator(const CompiledExpr& e, const FormulaEvalContext& c, EvalScratch& s)
      : expr_(e), ctx_(c), s_(s) {}

  std::optional<double> eval(std::uint32_t index) {
    // One step per node visited, saturating instead of wrapping to 0. The count lives in the
    // scratch, so calls that share a scratch share one budget.
    if (s_.steps != std::numeric_limits<std::uint64_t>::max()) ++s_.steps;
    if (s_.steps > ctx_.limits->max_eval_steps) return record(s_, FormulaFailureKind::Timeout);
    const Expr& n = expr_.node(index);
    switch (n.kind) {
      case Expr::Kind::Number: return n.number;
      case Expr::Kind::Ref: return lookup_input(ctx_.refs[n.a], s_);
      case Expr::Kind::Unary: {
        const auto v = eval(n.a);
        if (!v) return v;
        switch (static_cast<UnaryOp>(n.op)) {
          case UnaryOp::Neg: return finite(s_, *v).transform([](double x) { return -x; });
          case UnaryOp::Plus: return finite(s_, *v);
          case UnaryOp::Not: return *v == 0.0 ? 1.0 : 0.0;
        }
        return std::nullopt;
      }
      case Expr::Kind::Binary: return binary(n);
      case Expr::Kind::Call: return call(n);
    }
    return std::nullopt;
  }

private:
  std::optional<double> binary(const Expr& n) {
    // Both sides are evaluated before the operator is looked at, so And and Or do not
    // short-circuit: with b = 0, `b != 0 && a / b > 1` fails with DivideByZero. Use if() to guard
    // an operand.
    const auto l = eval(n.a);
    if (!l) return l;
    const auto r = eval(n.b);
    if (!r) return r;
    const double a = *l;
    const double b = *r;
    switch (static_cast<BinaryOp>(n.op)) {
      case BinaryOp::Add: return finite(s_, a + b);
      case BinaryOp::Sub: return finite(s_, a - b);
      case BinaryOp::Mul: return finite(s_, a * b);
      case BinaryOp::Div:
        if (b == 0.0) return record(s_, FormulaFailureKind::DivideByZero);
        return finite(s_, a / b);
      case BinaryOp::Rem:
        if (b == 0.0) return record(s_, FormulaFailureKind::DivideByZero);
        // fmod keeps the sign of the dividend: -7 % 3 is -1.
        return finite(s_, std::fmod(a, b));
      case BinaryOp::Pow: return pow_checked(s_, a, b);
      case BinaryOp::Eq: return a == b ? 1.0 : 0.0;
      case BinaryOp::Ne: return a != b ? 1.0 : 0.0;
      case BinaryOp::Lt: return a < b ? 1.0 : 0.0;
      case BinaryOp::Le: return a <= b ? 1.0 : 0.0;
      case BinaryOp::Gt: return a > b ? 1.0 : 0.0;
      case BinaryOp::Ge: return a >= b ? 1.0 : 0.0;
      case BinaryOp::And: return (a != 0.0 && b != 0.0) ? 1.0 : 0.0;
      case BinaryOp::Or: return (a != 0.0 || b != 0.0) ? 1.0 : 0.0;
    }
    return std::nullopt;
  }

  // A Call node's a is the start of its run in expr_.args and its b is the argument count.
  std::uint32_t arg(const Expr& call, std::uint32_t i) const { return expr_.args[call.a + i]; }
  // Relies on the parser having required a Ref node as first argument; for other node kinds, a is
  // not a reference index. The reference is read without eval, so it costs no step.
  const InputRef& ref_arg(const Expr& call) const {
    return ctx_.refs[expr_.node(arg(call, 0)).a];
  }

  std::optional<double> call(const Expr& n) {
    const auto fn = static_cast<Builtin>(n.op);
    switch (fn) {
      case Builtin::If: {
        const auto cond = eval(arg(n, 0));
        if (!cond) return cond;
        // The branch not taken is never visited, so its failures and input qualities do not count:
        // if(b == 0, 0, a / b) gives 0 when b is 0.
        return eval(arg(n, *cond != 0.0 ? 1 : 2));
      }
      case Builtin::Prev: {
        const InputRef& in = ref_arg(n);
        // The current value's quality counts even though the result comes from history, and it is
        // noted before the lookup can fail.
        note_input_quality(in, s_);
        const HistoryEntry* e = history_entry(in, 0);
        if (e == nullptr || !e->present) return record(s_, FormulaFailureKind::MissingInput);
        return e->value;
      }
      case Builtin::Delta:
      case Builtin::Rate: return change(n, fn == Builtin::Rate);
      case Builtin::Hold: return hold(n);
      case Builtin::Quality: {
        const InputRef& in = ref_arg(n);
        if (in.current == nullptr || in.current->kind == FormulaValue::Kind::Pending) {
          return record(s_, FormulaFailureKind::MissingInput);
        }
        // Whatever the kind: an input unread since start is as BAD as one whose reads fail later.
        raise(s_, in.current->quality);
        return static_cast<double>(in.current->quality);
      }
      case Builtin::Min:
      case Builtin::Max: {
        const bool is_min = fn == Builtin::Min;
        // Starting from the opposite infinity lets the first number win. If every argument is NaN
        // the infinity remains and finite reports NonFinite.
        double acc = is_min ? std::numeric_limits<double>::infinity()
                            : -std::numeric_limits<double>::infinity();
        for (std::uint32_t i = 0; i < n.b; ++i) {
          const auto v = eval(arg(n, i));
          if (!v) return v;
          if (std::isnan(*v)) continue;
          acc = is_min ? std::min(acc, *v) : std::max(acc, *v);
        }
        return finite(s_, acc);
      }
      default: break;
    }
    // Fixed-arity numeric functions: every argument first, in order.
    std::array<double, 3> a{};
    // Three slots are enough: the functions that get here take one to three arguments, and the
    // parser has checked the count.
    for (std::uint32_t i = 0; i < n.b; ++i) {
      const auto v = eval(arg(n, i));
      if (!v) return v;
      a[i] = *v;
    }
    switch (fn) {
      case Builtin::Abs: return finite(s_, std::fabs(a[0]));
      case Builtin::Ceil: return finite(s_, std::ceil(a[0]));
      case Builtin::Floor: return finite(s_, std::floor(a[0]));
      case Builtin::Round: return finite(s_, round_half_away(a[0]));
      case Builtin::Clamp: {
        if (a[1] > a[2]) return record(s_, FormulaFailureKind::OutputOutOfRange);
        // A NaN operand drops out of the step it takes part in, as fmax / fmin do.
        return finite(s_, std::fmin(std::fmax(a[0], a[1]), a[2]));
      }
      case Builtin::Sqrt: return finite(s_, std::sqrt(a[0]));
      case Builtin::Pow: return pow_checked(s_, a[0], a[1]);
      case Builtin::Exp: return finite(s_, std::exp(a[0]));
      case Builtin::Log: return finite(s_, std::log(a[0]));
      case Builtin::Log10: return finite(s_, std::log10(a[0]));
      default: return std::nullopt;
    }
  }

  std::optional<double> change(const Expr& n, bool per_second) {
    const InputRef& in = ref_arg(n);
    const auto current = lookup_input(in, s_);
    if (!current) return current;
    // If the value was not written in this pass, a non-null result means the ring holds at least
    // two entries, which makes the later read of entry 0 valid.
    const HistoryEntry* before = history_entry(in, 0);
    if (before == nullptr || !before->present) return record(s_, FormulaFailureKind::MissingInput);
    const double diff = *current - before->value;
    if (!per_second) return finite(s_, diff);
    // The time between the name's newest value and the one before it, so that an input polled
    // in another device's cycle is divided by its own interval.
    const std::int64_t newest_ns = in.written ? ctx_.now_ns : in.history->at(0).ts_ns;
    const double seconds = static_cast<double>(newest_ns - before->ts_ns) / 1e9;
    // The negated comparisons also catch NaN. For example, a change from 10 to 15 over
    // 2,500,000,000 ns is 5 / 2.5 = 2 per second.
    if (!(ctx_.elapsed > 0.0) || !std::isfinite(ctx_.elapsed) || !(seconds > 0.0) ||
        !std::isfinite(seconds)) {
      return record(s_, FormulaFailureKind::DivideByZero);
    }
    return finite(s_, diff / seconds);
  }

  std::optional<double> hold(const Expr& n) {
    // The count is evaluated first, so a failing count fails the call even when the current value
    // is usable.
    const auto count = eval(arg(n, 1));
    if (!count) return count;
    if (!std::isfinite(*count)) return record(s_, FormulaFailureKind::NonFinite);
    const double limit = static_cast<double>(ctx_.limits->max_hold);
    // Clamping comes before the cast because converting a negative or too large double to size_t
    // is undefined. A count of 2.5 rounds to 3 entries; a negative one becomes 0, leaving just the
    // current value.
    const auto k = static_cast<std::size_t>(std::clamp(round_half_away(*count), 0.0, limit));
    const InputRef& in = ref_arg(n);
    if (in.current != nullptr) {
      raise(s_, in.current->quality);
      if (in.current->kind == FormulaValue::Kind::Number) return in.current->value;
    }
    // Absent entries use up the count too. With history absent, 7 (newest first), a count of 2
    // gives 7 and a count of 1 fails.
    for (std::size_t i = 0; i < k; ++i) {
      const HistoryEntry* e = history_entry(in, i);
      if (e == nullptr) break;
      if (e->present) return e->value;
    }
    return record(s_, FormulaFailureKind::MissingInput);
  }

  const CompiledExpr& expr_;
  const FormulaEvalContext& ctx_;
  EvalScratch& s_;
};

}  // namespace

// Indexes the name table by enumerator value, so both must keep the same order; at() throws for a
// value outside the table.
std::string_view failure_kind_name(FormulaFailureKind kind) {
  return kFailureNames.at(static_cast<std::size_t>(kind));
}

void History::push(std::optional<double> value, std::int64_t ts_ns) {
  // A ring of capacity 0 stores nothing; going on would divide by zero in the modulo.
  if (entries_.empty()) return;
  head_ = (head_ + 1) % entries_.size();
  // An absent value still takes a slot, so positions count pushes and not usable values. With
  // capacity 3, slots are filled in the order 1, 2, 0, and the fourth push overwrites slot 1.
  entries_[head_] = HistoryEntry{value.value_or(0.0), ts_ns, value.has_value()};
  if (size_ < entries_.size()) ++size_;
}

// Uses the same shift as the builtins, but records no failure: an index out of range and an absent
// entry both give nothing.
std::optional<double> history_at(const InputRef& input, std::size_t index) {
  const HistoryEntry* e = history_entry(input, index);
  if (e == nullptr || !e->present) return std::nullopt;
  return e->value;
}

std::optional<double> eval_expr(const CompiledExpr& expr, std::uint32_t node,
                                const FormulaEvalContext& ctx, EvalScratch& scratch) {
  return Evaluator(expr, ctx, scratch).eval(node);
}

}  // namespace brenvo::formula
