// Evaluation of a compiled formula over named inputs and their recent history: the operators,
// the 18 builtins, the formula quality scale and the failure kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "daemon/formula/language.hpp"

namespace brenvo::formula {

// Formula quality: 0 good, 1 uncertain, 3 derivation failed, 4 bad; the worst is the highest.
inline constexpr std::uint8_t kQualityGood = 0;
inline constexpr std::uint8_t kQualityUncertain = 1;
inline constexpr std::uint8_t kQualityFailed = 3;
inline constexpr std::uint8_t kQualityBad = 4;

struct FormulaValue {
  // Pending: nothing is known of the name yet (its device has not had its first poll since the
  // inputs started); a formula reading it is not computed until it is known.
  enum class Kind : std::uint8_t { Number, Missing, NonNumeric, Pending };
  Kind kind = Kind::Missing;
  std::uint8_t quality = kQualityGood;
  double value = 0.0;  // Number only
  // The cycle time (ns since the epoch) at which the value was written. The evaluation pass
  // advances a name's history only when this equals the pass's time, so the inputs of devices
  // polled in other cycles keep their own history.
  std::int64_t ts_ns = 0;

  static FormulaValue number(double v, std::uint8_t quality, std::int64_t ts_ns) {
    return {Kind::Number, quality, v, ts_ns};
  }
  static FormulaValue missing(std::uint8_t quality, std::int64_t ts_ns) {
    return {Kind::Missing, quality, 0.0, ts_ns};
  }
  static FormulaValue pending() { return {Kind::Pending, kQualityBad, 0.0, 0}; }
};

enum class FormulaFailureKind : std::uint8_t {
  MissingInput,
  NonNumeric,
  DivideByZero,
  NonFinite,
  OutputOutOfRange,
  Timeout,
  Cycle,
  ResourceLimit,
};
// "missing_input", "non_numeric", "divide_by_zero", "non_finite", "output_out_of_range",
// "timeout", "cycle", "resource_limit".
std::string_view failure_kind_name(FormulaFailureKind kind);

// One past value of a name: none when the name was Missing or NonNumeric.
struct HistoryEntry {
  double value = 0.0;
  std::int64_t ts_ns = 0;
  bool present = false;
};

// The newest values of one name, newest first, at most `capacity` (a ring).
class History {
public:
  explicit History(std::size_t capacity) : entries_(capacity) {}
  void push(std::optional<double> value, std::int64_t ts_ns);
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return entries_.size(); }
  // i < size(); 0 is the newest.
  const HistoryEntry& at(std::size_t i) const {
    return entries_[(head_ + entries_.size() - i) % entries_.size()];
  }

private:
  std::vector<HistoryEntry> entries_;
  std::size_t head_ = 0;  // index of the newest
  std::size_t size_ = 0;
};

// What evaluation sees of one referenced name.
struct InputRef {
  const FormulaValue* current = nullptr;  // null: absent from the inputs
  const History* history = nullptr;       // null: no history yet
  // The current value was written in this pass, so history entry 0 is the value before it.
  // Otherwise the current value is history entry 0 itself and the value before it is entry 1.
  bool written = true;
};

struct FormulaEvalContext {
  std::span<const InputRef> refs;  // by the expression's reference index
  const FormulaLimits* limits = nullptr;
  double elapsed = 0.0;  // seconds since the previous pass; 0 when none is valid
  std::int64_t now_ns = 0;
};

struct EvalScratch {
  std::uint64_t steps = 0;
  std::optional<FormulaFailureKind> failure;
  std::uint8_t worst_quality = 0;
};

// Returns the value, or nothing with the first recorded failure in the scratch.
std::optional<double> eval_expr(const CompiledExpr& expr, std::uint32_t node,
                                const FormulaEvalContext& ctx, EvalScratch& scratch);
inline std::optional<double> eval_expr(const CompiledExpr& expr, const FormulaEvalContext& ctx,
                                       EvalScratch& scratch) {
  return eval_expr(expr, expr.root, ctx, scratch);
}

// The value `index` entries before the name's newest value, or nothing.
std::optional<double> history_at(const InputRef& input, std::size_t index);

}  // namespace brenvo::formula
