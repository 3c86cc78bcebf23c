// The formula engine of derived points: definitions, compiled expressions in dependency order,
// and the evaluation state carried from one data-plane cycle to the next.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/codec/value.hpp"
#include "daemon/formula/eval.hpp"
#include "daemon/formula/language.hpp"

namespace brenvo::formula {

inline constexpr std::string_view kLogTarget = "daemon::formula";

enum class FormulaFallback : std::uint8_t { HoldLast, NoValue, RawOnly };
enum class FormulaOutputType : std::uint8_t { Float32, Float64, Integer, Boolean };

struct FormulaDef {
  std::string point_id;  // the key of the point in the engine
  std::string name;
  std::string expression;
  std::string unit;
  double deadband = 0.0;
  bool always_evaluate = false;
  FormulaFallback fallback = FormulaFallback::HoldLast;
  FormulaOutputType output_type = FormulaOutputType::Float64;
  // A derived point's own data_type: its result is shown in it (codec::shown_number), and one the
  // type cannot show fails with OutputOutOfRange. None: the result as it is.
  std::optional<codec::DataType> data_type = std::nullopt;
  std::string device_id;  // the device whose cycles compute the point
  // The point gets samples of its own (its reading, or its simulated value), which a reference to
  // itself reads. A point without them would read its own output: a reference to itself is then
  // a dependency cycle like any other.
  bool own_sample = true;
  // The input name each reference reads, as the expression writes it -> the name it reads (empty:
  // the reference leads nowhere). A reference not listed reads the name as written.
  std::vector<std::pair<std::string, std::string>> names;
  bool operator==(const FormulaDef&) const = default;
};

class FormulaError {
public:
  enum class Kind : std::uint8_t {
    DuplicatePoint, InvalidPointConfig, DependencyCycle, DependencyTooDeep, TooManyPoints,
  };

  static FormulaError duplicate_point(std::string id);
  static FormulaError invalid_point_config(std::string id, std::string message);
  static FormulaError dependency_cycle(std::vector<std::string> path);
  static FormulaError dependency_too_deep(std::string id, std::uint64_t depth, std::uint64_t limit);
  static FormulaError too_many_points(std::uint64_t count, std::uint64_t limit);

  Kind kind() const { return kind_; }
  const std::string& point_id() const { return point_id_; }
  const std::vector<std::string>& cycle() const { return cycle_; }
  // "FormulaError: …"
  std::string to_string() const;
  bool operator==(const FormulaError&) const = default;

private:
  Kind kind_ = Kind::DuplicatePoint;
  std::string point_id_;
  std::string message_;
  std::vector<std::string> cycle_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// The point pipeline's inputs of one cycle: name -> value.
using FormulaInputs = TextMap<FormulaValue>;

using ExprCache = TextMap<std::shared_ptr<const CompiledExpr>>;

struct CompileOutput {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> deps;
};

struct FormulaChange {
  std::string point_id;
  std::optional<std::string> old_expression;
  std::optional<std::string> new_expression;
  std::uint64_t tag = 0;
  bool operator==(const FormulaChange&) const = default;
};

struct DerivedResult {
  // The point's current value: computed in this pass, or, for a point whose inputs did not
  // change, its last output.
  std::optional<double> value;
  std::string_view point_id;  // owned by the engine: valid until it is reconfigured or dropped
  std::int64_t ts_ns = 0;
  bool failed = false;
  bool emit = false;
  std::uint8_t quality = 0;
  std::optional<FormulaFailureKind> failure;
  // A failure whose kind differs from the one last told for the point, or that comes after the
  // point computed well for kFailureQuietNs: what the operator is told once, rather than in every
  // pass or at every crossing of a bound.
  bool failure_changed = false;
};

// How long a point whose failure was told must compute well before the same failure is told again.
inline constexpr std::int64_t kFailureQuietNs = 60'000'000'000;

struct FailureStats {
  std::uint64_t count = 0;
  std::int64_t last_ns = 0;
  FormulaFailureKind last_kind = FormulaFailureKind::MissingInput;
};

// One dependency as an evaluation saw it.
struct InputSnapshot {
  std::optional<double> value;  // none: not a number
  std::uint8_t quality = 0;
  // A NaN is the same input as the NaN before it: an input that keeps one is unchanged.
  bool operator==(const InputSnapshot& other) const;
};

// A point's output as later formulas and consumers read it.
struct PointOutput {
  std::optional<double> value;
  std::uint8_t quality = 0;
};

// What the evaluation pass keeps per formula point.
struct PointState {
  std::optional<double> last_good;
  std::optional<std::pair<double, std::uint8_t>> last_emitted;  // value, formula quality
  // The dependencies the last evaluation saw: a change of a value or of a quality evaluates again.
  std::optional<std::vector<InputSnapshot>> snapshot;
  std::optional<PointOutput> last_output;  // of the last evaluation
  std::optional<FormulaFailureKind> failing;  // the last evaluation's failure
  std::optional<FormulaFailureKind> told;     // the failure last told (failure_changed)
  std::int64_t good_since_ns = 0;             // computed well since then, after `told` (0: not)
  std::optional<FailureStats> failure_stats;
};

// Returns nothing or InvalidPointConfig.
std::expected<void, FormulaError> validate_def(const FormulaDef& def);

class FormulaEngine {
public:
  // The plan points into the engine's own maps: moving keeps them valid, copying would not.
  FormulaEngine(FormulaEngine&&) noexcept = default;
  FormulaEngine& operator=(FormulaEngine&&) noexcept = default;
  FormulaEngine(const FormulaEngine&) = delete;
  FormulaEngine& operator=(const FormulaEngine&) = delete;

  static std::expected<FormulaEngine, FormulaError> build(std::vector<FormulaDef> defs,
                                                          const FormulaLimits& limits);
  // On error the engine is unchanged.
  std::expected<void, FormulaError> reconfigure(std::vector<FormulaDef> defs, std::uint64_t tag);
  static std::expected<CompileOutput, FormulaError> compile_points(
      const std::vector<FormulaDef>& defs, const FormulaLimits& limits, ExprCache& cache);

  // Which formula points a pass computes (by their definition); the others keep their last
  // output, which the pass's formulas read as it was.
  using PassScope = std::function<bool(const FormulaDef&)>;

  // One pass over the formula points in scope (every point without a scope), in order. Names
  // whose value's ts_ns equals now were written in this cycle; only they (and the derived points
  // this pass stores) advance their history. A point that reads a name still pending (nothing
  // known of it yet) is not computed and gives no result; the points reading it wait with it.
  // `out` is cleared and filled (its capacity is reused).
  void evaluate(const FormulaInputs& inputs, std::int64_t now_ns, double elapsed,
                std::vector<DerivedResult>& out, const PassScope& scope = {});
  std::vector<DerivedResult> evaluate(const FormulaInputs& inputs, std::int64_t now_ns,
                                      double elapsed, const PassScope& scope = {});

  // The device stopped answering: the last outputs of its points computed from samples of their
  // own (a register scaled by its formula), as later passes read them, no longer stand as GOOD.
  // Its other formula points follow their inputs when its next pass computes them.
  void mark_own_samples_bad(std::string_view device_id);

  // Takes over, from the engine this one replaces, what it knows of the points that stay as they
  // were: of each formula point defined alike and `unchanged`, its state and last output; of each
  // `unchanged` name, its history (formula points only when defined alike); and the time of its
  // last pass. Everything else starts afresh, as in a new engine.
  void carry_state(const FormulaEngine& previous, const std::function<bool(std::string_view)>& unchanged);

  // (now - last_eval_ns) / 1e9 when last_eval_ns > 0 and now is later, otherwise 1.0.
  double elapsed_since_last(std::int64_t now_ns) const;

  const std::vector<std::string>& order() const { return order_; }
  const TextMap<FormulaDef>& defs() const { return defs_; }
  const TextMap<std::shared_ptr<const CompiledExpr>>& compiled() const { return compiled_; }
  const TextMap<std::vector<std::string>>& deps() const { return deps_; }
  const ExprCache& expr_cache() const { return expr_cache_; }
  const std::vector<FormulaChange>& change_log() const { return change_log_; }
  const FormulaLimits& limits() const { return limits_; }
  std::int64_t last_eval_ns() const { return last_eval_ns_; }
  std::uint64_t compiled_total() const { return compiled_total_; }
  const PointState* point_state(std::string_view id) const;
  const History* history(std::string_view name) const;

private:
  explicit FormulaEngine(const FormulaLimits& limits) : limits_(limits) {}

  // A name some formula reads: where this pass finds its value, and its history.
  struct NameSlot {
    std::string name;
    const FormulaValue* base = nullptr;  // the pipeline's value this pass
    // The point's last output: stored by this pass, or kept from the last pass that computed it.
    FormulaValue stored;
    bool has_stored = false;
    bool due = false;                    // a formula point computed in this pass
    History* history = nullptr;
    const FormulaValue* current() const { return has_stored ? &stored : base; }
  };
  struct PlanPoint {
    const std::string* id = nullptr;
    const FormulaDef* def = nullptr;
    const CompiledExpr* expr = nullptr;
    PointState* state = nullptr;
    bool due = false;                             // in this pass's scope
    std::uint32_t self_slot = kNoSlot;            // the point's own name slot, when read
    std::vector<std::uint32_t> ref_slots;         // by reference index, as the deps name them
  };
  static constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

  void build_plan();
  History& history_of(const std::string& name);

  std::vector<std::string> order_;
  std::vector<FormulaChange> change_log_;
  TextMap<FormulaDef> defs_;
  TextMap<std::shared_ptr<const CompiledExpr>> compiled_;
  ExprCache expr_cache_;
  TextMap<std::vector<std::string>> deps_;
  TextMap<std::unique_ptr<History>> history_;
  TextMap<PointState> state_;
  FormulaLimits limits_;
  std::int64_t last_eval_ns_ = 0;
  std::uint64_t compiled_total_ = 0;

  // Precomputed at every build or reconfigure so a pass looks each name up once.
  std::vector<PlanPoint> plan_;
  std::vector<NameSlot> slots_;
  std::vector<InputRef> scratch_refs_;
  std::vector<InputSnapshot> scratch_snapshot_;
};

}  // namespace brenvo::formula
