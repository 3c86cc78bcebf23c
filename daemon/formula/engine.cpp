// Formula engine: validating and ordering formula points, reconfiguring in place, and the
// per-cycle evaluation pass with change detection, fallbacks, deadbands and input histories.
#include "daemon/formula/engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <set>

#include <fmt/format.h>

#include "daemon/common/text/number.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::formula {

namespace {

// Turns formula definitions into an evaluation plan and runs that plan once per data cycle.
// compile_points validates, compiles and orders the points; reconfigure installs its result and
// has build_plan resolve names to slots. evaluate then walks the plan in dependency order, each
// point leaving its output in its own slot for later readers, and advances the histories at the
// end. The per-point state outlives a pass and decides what is recomputed, emitted or reported.
// The plan holds pointers into order_, defs_, compiled_ and state_, so build_plan must run again
// whenever those are replaced.
bool blank(std::string_view s) { return text::trim(s).empty(); }

// Clamps at the largest value instead of wrapping: b is subtracted from the maximum first, so the
// test itself cannot overflow.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Converts a result by the point's output type; nothing when it does not fit.
std::optional<double> convert_output(double v, FormulaOutputType type) {
  // evaluate calls this only with a finite value, so the cases need not deal with NaN or infinity
  // on input.
  switch (type) {
    case FormulaOutputType::Float64: return v;
    case FormulaOutputType::Float32: {
      // The round trip drops the precision a float cannot hold. A finite double beyond the float
      // range, such as 1e39, turns into infinity and is reported as not fitting.
      const auto f = static_cast<double>(static_cast<float>(v));
      if (std::isinf(f)) return std::nullopt;
      return f;
    }
    case FormulaOutputType::Integer: {
      // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. The result stays a double
      // holding a whole number.
      const double r = std::round(v);
      // The bounds are those of a signed 64-bit integer: -2^63 itself fits, 2^63 does not, hence
      // the strict test on one side and the inclusive one on the other. Both bounds are exact as
      // doubles.
      if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return std::nullopt;
      return r;
    }
    case FormulaOutputType::Boolean: return v == 0.0 ? 0.0 : 1.0;
  }
  return v;
}

}  // namespace

// ---- errors ---------------------------------------------------------------------------------

FormulaError FormulaError::duplicate_point(std::string id) {
  FormulaError e;
  e.kind_ = Kind::DuplicatePoint;
  e.point_id_ = std::move(id);
  return e;
}

FormulaError FormulaError::invalid_point_config(std::string id, std::string message) {
  FormulaError e;
  e.kind_ = Kind::InvalidPointConfig;
  e.point_id_ = std::move(id);
  e.message_ = std::move(message);
  return e;
}

FormulaError FormulaError::dependency_cycle(std::vector<std::string> path) {
  FormulaError e;
  e.kind_ = Kind::DependencyCycle;
  e.cycle_ = std::move(path);
  return e;
}

FormulaError FormulaError::dependency_too_deep(std::string id, std::uint64_t depth,
                                               std::uint64_t limit) {
  FormulaError e;
  e.kind_ = Kind::DependencyTooDeep;
  e.point_id_ = std::move(id);
  // a_ and b_ are shared by two kinds of error: depth and limit here, count and limit in
  // too_many_points. to_string prints them in that order.
  e.a_ = depth;
  e.b_ = limit;
  return e;
}

FormulaError FormulaError::too_many_points(std::uint64_t count, std::uint64_t limit) {
  FormulaError e;
  e.kind_ = Kind::TooManyPoints;
  e.a_ = count;
  e.b_ = limit;
  return e;
}

std::string FormulaError::to_string() const {
  switch (kind_) {
    case Kind::DuplicatePoint: return fmt::format("FormulaError: 计算点 {} 重复", point_id_);
    case Kind::InvalidPointConfig:
      return fmt::format("FormulaError: 计算点 {} 配置非法：{}", point_id_, message_);
    case Kind::DependencyCycle:
      return fmt::format("FormulaError: 计算点依赖成环：{}", fmt::join(cycle_, " → "));
    case Kind::DependencyTooDeep:
      return fmt::format("FormulaError: 计算点 {} 依赖链深度 {} 超过上限 {}", point_id_, a_, b_);
    case Kind::TooManyPoints:
      return fmt::format("FormulaError: 计算点数量 {} 超过上限 {}", a_, b_);
  }
  return {};
}

// Checks one definition by itself; duplicates, cycles and depth need the whole set and are left to
// compile_points. A point_id or expression made only of whitespace counts as empty.
std::expected<void, FormulaError> validate_def(const FormulaDef& def) {
  if (blank(def.point_id)) {
    return std::unexpected(FormulaError::invalid_point_config(def.point_id, "point_id 不能为空"));
  }
  if (blank(def.expression)) {
    return std::unexpected(FormulaError::invalid_point_config(def.point_id, "expr 不能为空"));
  }
  // NaN and infinity are refused along with negatives, since evaluate compares differences against
  // this value. Zero is valid and turns the deadband off.
  if (!std::isfinite(def.deadband) || def.deadband < 0.0) {
    return std::unexpected(FormulaError::invalid_point_config(
        def.point_id, fmt::format("deadband 必须为有限且 >= 0 的数，实际 {}",
                                  text::format_f64_plain(def.deadband))));
  }
  return {};
}

// ---- definitions and order ------------------------------------------------------------------

std::expected<CompileOutput, FormulaError> FormulaEngine::compile_points(
    const std::vector<FormulaDef>& defs, const FormulaLimits& limits, ExprCache& cache) {
  // The point limit is checked before anything is compiled, so an oversized set costs no
  // compilation and leaves the cache as it was.
  if (defs.size() > limits.max_points) {
    return std::unexpected(FormulaError::too_many_points(defs.size(), limits.max_points));
  }
  CompileOutput out;
  // These sets hold views into the strings of defs, which must stay unmodified until this function
  // returns. The ids are copied into strings before they go into the output or an error.
  std::set<std::string_view> known;
  std::set<std::string_view> self_readers;  // points whose reference to themselves is an edge
  for (const FormulaDef& def : defs) {
    if (auto v = validate_def(def); !v) return std::unexpected(std::move(v.error()));
    if (!known.insert(def.point_id).second) {
      return std::unexpected(FormulaError::duplicate_point(def.point_id));
    }
    // The cache is keyed by expression text, so points with identical text share one compiled
    // expression, and text kept from an earlier configuration is not compiled again.
    auto hit = cache.find(def.expression);
    if (hit == cache.end()) {
      auto compiled = compile_expr(def.expression, limits);
      if (!compiled) {
        BRENVO_LOG_ERROR(kLogTarget)
            .field("point_id", def.point_id)
            .field("expr", def.expression)
            .field("error", compiled.error().to_string())
            .msg("formula: skipping point with uncompilable expression; engine build continues "
                 "(other points unaffected)");
        // The id is already in known, so the point still takes a place in the order, with no
        // dependencies, and points that read it are still ordered after it. Its text stays out of
        // the cache, which is how reconfigure recognises it.
        continue;
      }
      hit = cache.emplace(def.expression, std::make_shared<const CompiledExpr>(std::move(*compiled)))
                .first;
    }
    // The names the point reads, by reference index: each as its definition resolved it.
    std::vector<std::string> names = hit->second->refs;
    for (std::string& name : names) {
      const auto to = std::find_if(def.names.begin(), def.names.end(), [&](const auto& n) { return n.first == name; });
      if (to != def.names.end() && !to->second.empty()) name = to->second;
    }
    // Position matters here: entry i belongs to reference i of the compiled expression, and
    // build_plan and evaluate rely on that. The list must not be sorted or stripped of repeats.
    out.deps[def.point_id] = std::move(names);
    if (!def.own_sample) self_readers.insert(def.point_id);
  }

  // Ranks in ascending byte order stand for the ids below.
  const std::vector<std::string_view> ids(known.begin(), known.end());
  // Only meaningful for an id that is in known; for another one lower_bound would give the rank of
  // a neighbour or n. The callers below check membership first or pass ids that come from known.
  const auto rank_of = [&](std::string_view id) {
    return static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
  };
  const std::size_t n = ids.size();
  std::vector<std::vector<std::size_t>> dependencies(n);
  std::vector<std::vector<std::size_t>> dependents(n);
  std::vector<std::size_t> indegree(n, 0);
  for (const auto& [id, refs] : out.deps) {
    const std::size_t p = rank_of(id);
    for (const auto& name : refs) {
      // Names that are not formula points are plain inputs and put no constraint on the order. A
      // point reading its own name is no edge either when it has samples of its own; otherwise the
      // edge is kept and ends up as a cycle.
      if ((name == id && !self_readers.contains(id)) || !known.contains(name)) continue;
      const std::size_t d = rank_of(name);
      dependencies[p].push_back(d);
      dependents[d].push_back(p);
    }
    // A name referenced twice is counted twice here and also appears twice in dependents, so the
    // decrements below still bring the count to exactly zero.
    indegree[p] = dependencies[p].size();
  }
  for (auto& list : dependencies) std::sort(list.begin(), list.end());
  for (auto& list : dependents) std::sort(list.begin(), list.end());

  // A min-heap by rank makes the order independent of the order of defs: of the points that are
  // ready, the smallest id goes first. With a, b and c where a reads c, the order is b, c, a.
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t i = 0; i < n; ++i) {
    if (indegree[i] == 0) ready.push(i);
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const std::size_t p = ready.top();
    ready.pop();
    order.push_back(p);
    for (const std::size_t d : dependents[p]) {
      if (--indegree[d] == 0) ready.push(d);
    }
  }

  // Points are left over only when they are on a cycle or depend on one. Every such point has a
  // leftover dependency, so the search below is bound to meet a cycle and return.
  if (order.size() < n) {
    // Depth-first from each remaining point in ascending order; iterative so a long chain of
    // points cannot exhaust the stack.
    std::vector<bool> placed(n, false);
    for (const std::size_t p : order) placed[p] = true;
    enum class Mark : std::uint8_t { None, OnPath, Explored };
    std::vector<Mark> mark(n, Mark::None);
    for (std::size_t start = 0; start < n; ++start) {
      if (placed[start] || mark[start] != Mark::None) continue;
      std::vector<std::pair<std::size_t, std::size_t>> path{{start, 0}};  // point, next child
      mark[start] = Mark::OnPath;
      while (!path.empty()) {
        auto& [p, next] = path.back();
        // All dependencies of this point were followed without closing a loop. Marking it Explored
        // keeps later starts from walking it again.
        if (next == dependencies[p].size()) {
          mark[p] = Mark::Explored;
          path.pop_back();
          continue;
        }
        const std::size_t child = dependencies[p][next++];
        // The child is already on the current path, so the path from that child onward is the
        // cycle, closed by repeating the child. If a reads b, b reads c and c reads a, the result
        // is a, b, c, a; a point reading itself gives a, a.
        if (mark[child] == Mark::OnPath) {
          std::vector<std::string> cycle;
          auto it = std::find_if(path.begin(), path.end(),
                                 [&](const auto& e) { return e.first == child; });
          for (; it != path.end(); ++it) cycle.emplace_back(ids[it->first]);
          cycle.emplace_back(ids[child]);
          return std::unexpected(FormulaError::dependency_cycle(std::move(cycle)));
        }
        if (mark[child] == Mark::None) {
          mark[child] = Mark::OnPath;
          // This may reallocate path and invalidate the references p and next, so neither may be
          // used after it; the next round binds them afresh.
          path.emplace_back(child, 0);
        }
      }
    }
  }

  std::vector<std::uint64_t> depth(n, 1);
  // Going in dependency order means the depth of each dependency is final before it is read. A
  // point that reads no other formula has depth 1; one that reads a point of depth 2 has depth 3.
  // A depth equal to the limit is accepted.
  for (const std::size_t p : order) {
    for (const std::size_t d : dependencies[p]) depth[p] = std::max(depth[p], depth[d] + 1);
    if (depth[p] > limits.max_dep_depth) {
      return std::unexpected(
          FormulaError::dependency_too_deep(std::string(ids[p]), depth[p], limits.max_dep_depth));
    }
  }
  out.order.reserve(order.size());
  for (const std::size_t p : order) out.order.emplace_back(ids[p]);
  return out;
}

// ---- build and reconfigure ------------------------------------------------------------------

std::expected<FormulaEngine, FormulaError> FormulaEngine::build(std::vector<FormulaDef> defs,
                                                                const FormulaLimits& limits) {
  FormulaEngine engine(limits);
  // An empty engine is reconfigured with tag 0, so a first build takes the same path as a later
  // change and logs each definition as a change without an old expression.
  if (auto r = engine.reconfigure(std::move(defs), 0); !r) return std::unexpected(std::move(r.error()));
  return engine;
}

std::expected<void, FormulaError> FormulaEngine::reconfigure(std::vector<FormulaDef> defs,
                                                             std::uint64_t tag) {
  // Compilation works on a copy of the cache, and the members are replaced only after
  // compile_points has succeeded. That is what leaves the engine unchanged on error.
  ExprCache cache = expr_cache_;
  auto output = compile_points(defs, limits_, cache);
  if (!output) return std::unexpected(std::move(output.error()));

  TextMap<std::shared_ptr<const CompiledExpr>> compiled;
  for (const FormulaDef& def : defs) {
    const auto it = cache.find(def.expression);
    if (it == cache.end()) {
      BRENVO_LOG_WARN(kLogTarget)
          .field("point_id", def.point_id)
          .field("expr", def.expression)
          .msg("formula: reconfigure skipping point with uncompilable expression (engine keeps "
               "other points)");
      continue;
    }
    compiled.emplace(def.point_id, it->second);
  }
  // The copy starts from expr_cache_ and only gains entries, so the difference in size is the
  // number of expressions compiled by this call.
  if (cache.size() > expr_cache_.size()) {
    compiled_total_ = saturating_add(compiled_total_, cache.size() - expr_cache_.size());
  }

  std::vector<FormulaChange> changes;
  TextMap<FormulaDef> new_defs;
  for (const FormulaDef& def : defs) {
    const auto old = defs_.find(def.point_id);
    // What a reference reads is part of the formula: the same text reading other points is a
    // new formula.
    if (old == defs_.end() || old->second.expression != def.expression || old->second.names != def.names ||
        old->second.own_sample != def.own_sample) {
      changes.push_back(FormulaChange{
          def.point_id,
          old == defs_.end() ? std::nullopt : std::optional<std::string>(old->second.expression),
          def.expression, tag});
    }
  }
  // The definitions are moved out here, so defs must not be read after this loop. The comparison
  // with the old definitions above has to come first.
  for (FormulaDef& def : defs) new_defs.insert_or_assign(def.point_id, std::move(def));
  for (const auto& [id, def] : defs_) {
    if (!new_defs.contains(id)) changes.push_back(FormulaChange{id, def.expression, std::nullopt, tag});
  }
  // The removed points come from an unordered map, so sorting by id gives the log a stable order
  // within one call.
  std::sort(changes.begin(), changes.end(),
            [](const FormulaChange& a, const FormulaChange& b) { return a.point_id < b.point_id; });

  TextMap<std::vector<std::string>> deps;
  for (const auto& id : output->order) {
    auto it = output->deps.find(id);
    deps.emplace(id, it == output->deps.end() ? std::vector<std::string>{} : std::move(it->second));
  }

  defs_ = std::move(new_defs);
  compiled_ = std::move(compiled);
  expr_cache_ = std::move(cache);
  deps_ = std::move(deps);
  order_ = std::move(output->order);
  for (const FormulaChange& c : changes) {
    auto st = state_.find(c.point_id);
    if (st != state_.end()) {
      // Without a snapshot the next pass has to evaluate the point, even if its inputs did not
      // move. Clearing last_emitted keeps the deadband from holding the new formula's first value
      // against the old formula's.
      st->second.snapshot.reset();
      st->second.last_emitted.reset();
      if (!c.new_expression) {
        st->second.last_good.reset();
        st->second.last_output.reset();
        st->second.failing.reset();
        st->second.told.reset();
        st->second.good_since_ns = 0;
      }
    }
    if (!c.new_expression) history_.erase(c.point_id);
  }
  change_log_.insert(change_log_.end(), std::make_move_iterator(changes.begin()),
                     std::make_move_iterator(changes.end()));
  // Must come after the members are replaced and the histories erased, because the previous plan
  // and slots still point at what was there before.
  build_plan();
  return {};
}

History& FormulaEngine::history_of(const std::string& name) {
  // The History sits behind a unique_ptr, so the raw pointers kept in the slots stay valid when
  // the map grows.
  auto it = history_.find(name);
  if (it == history_.end()) {
    it = history_.emplace(name, std::make_unique<History>(static_cast<std::size_t>(limits_.max_hold)))
             .first;
  }
  return *it->second;
}

void FormulaEngine::build_plan() {
  plan_.clear();
  slots_.clear();
  TextMap<std::uint32_t> slot_of;
  // Gives each distinct name one slot, numbered in order of first use. Plan points keep the index
  // rather than a pointer because slots_ may still reallocate while it is filled.
  const auto slot = [&](const std::string& name) {
    auto [it, fresh] = slot_of.try_emplace(name, static_cast<std::uint32_t>(slots_.size()));
    if (fresh) {
      NameSlot s;
      s.name = name;
      slots_.push_back(std::move(s));
    }
    return it->second;
  };
  std::size_t widest = 0;
  for (const std::string& id : order_) {
    PlanPoint p;
    p.id = &id;
    const auto def = defs_.find(id);
    const auto expr = compiled_.find(id);
    if (def == defs_.end() || expr == compiled_.end()) {
      // A point without a compiled expression keeps its place in the plan with a null expr, which
      // evaluate takes as never due.
      plan_.push_back(std::move(p));
      continue;
    }
    p.def = &def->second;
    p.expr = expr->second.get();
    p.state = &state_[id];
    for (const std::string& name : deps_.at(id)) p.ref_slots.push_back(slot(name));
    widest = std::max(widest, p.ref_slots.size());
    plan_.push_back(std::move(p));
  }
  // This needs a second loop: a point's readers come later in the order, so its slot may not exist
  // yet when the point itself is planned. A point that nobody reads keeps kNoSlot.
  for (PlanPoint& p : plan_) {
    if (p.expr == nullptr) continue;
    const auto it = slot_of.find(*p.id);
    if (it != slot_of.end()) p.self_slot = it->second;
  }
  // History is kept only for names a formula reads: nothing else can ever look at it.
  for (NameSlot& s : slots_) s.history = &history_of(s.name);
  // Sized for the widest point, so the scratch buffers need not grow during a pass.
  scratch_refs_.resize(widest);
  scratch_snapshot_.reserve(widest);
}

// ---- evaluation pass ------------------------------------------------------------------------

bool InputSnapshot::operator==(const InputSnapshot& other) const {
  if (quality != other.quality || value.has_value() != other.value.has_value()) return false;
  return !value || *value == *other.value || (std::isnan(*value) && std::isnan(*other.value));
}

double FormulaEngine::elapsed_since_last(std::int64_t now_ns) const {
  // With no earlier pass, or a clock that stood still or went back, there is no usable interval
  // and one second is assumed. From 2e9 to 2.5e9 ns gives 0.5.
  if (last_eval_ns_ > 0 && now_ns > last_eval_ns_) {
    return static_cast<double>(now_ns - last_eval_ns_) / 1e9;
  }
  return 1.0;
}

std::vector<DerivedResult> FormulaEngine::evaluate(const FormulaInputs& inputs,
                                                   std::int64_t now_ns, double elapsed,
                                                   const PassScope& scope) {
  std::vector<DerivedResult> out;
  evaluate(inputs, now_ns, elapsed, out, scope);
  return out;
}

void FormulaEngine::evaluate(const FormulaInputs& inputs, std::int64_t now_ns, double elapsed,
                             std::vector<DerivedResult>& out, const PassScope& scope) {
  out.clear();
  out.reserve(plan_.size());
  // Written as a negated comparison so that NaN is caught as well; zero, negative and infinite
  // intervals all become 0.
  if (!(elapsed > 0.0) || !std::isfinite(elapsed)) elapsed = 0.0;
  for (NameSlot& s : slots_) {
    const auto it = inputs.find(s.name);
    // The slot points into the caller's inputs, so inputs must stay alive and unmodified for the
    // whole pass.
    s.base = it == inputs.end() ? nullptr : &it->second;
    s.due = false;
  }
  for (PlanPoint& p : plan_) {
    p.due = p.expr != nullptr && (!scope || scope(*p.def));
    if (p.self_slot == kNoSlot) continue;
    NameSlot& s = slots_[p.self_slot];
    s.due = p.due;
    // A point computed in this pass reads its own name as the pipeline has it until it is stored;
    // a point out of scope keeps its last output for the formulas that read it.
    if (p.due) s.has_stored = false;
  }
  const auto is_number = [](const FormulaValue* v) {
    return v != nullptr && v->kind == FormulaValue::Kind::Number;
  };
  // An absent input reads as missing and BAD.
  const auto snapshot_of = [&](const FormulaValue* v) {
    return InputSnapshot{is_number(v) ? std::optional<double>(v->value) : std::nullopt,
                         v == nullptr ? kQualityBad : v->quality};
  };
  // Tells whether a name got a new value in this pass. The order of the tests matters: an output
  // kept from an earlier pass hides the pipeline's value, so it must not count as written even if
  // the pipeline's timestamp matches.
  const auto written = [&](const NameSlot& s) {
    if (s.due) return true;
    if (s.has_stored) return false;
    return s.base != nullptr && s.base->ts_ns == now_ns;
  };

  for (PlanPoint& p : plan_) {
    if (!p.due) continue;
    PointState& st = *p.state;
    const FormulaDef& def = *p.def;
    const bool waiting = std::any_of(p.ref_slots.begin(), p.ref_slots.end(), [&](std::uint32_t i) {
      const FormulaValue* v = slots_[i].current();
      return v != nullptr && v->kind == FormulaValue::Kind::Pending;
    });
    if (waiting) {
      if (p.self_slot != kNoSlot) {
        // Storing Pending makes the readers of this point wait too, since they come later in the
        // order. The point's state is left alone, so waiting counts neither as a failure nor as a
        // good evaluation.
        slots_[p.self_slot].stored = FormulaValue::pending();
        slots_[p.self_slot].has_stored = true;
      }
      continue;
    }
    DerivedResult r;
    r.point_id = *p.id;
    r.ts_ns = now_ns;

    // A dependency is unchanged when both its value and its quality are: a quality change (an
    // input's device going offline) must reach the point, and through it its consumers.
    bool unchanged = false;
    // Skipping needs both the inputs and the output of the last evaluation; reconfigure clears the
    // snapshot to force a new one. The comparison stops at the first input that differs.
    if (!def.always_evaluate && st.snapshot && st.last_output) {
      const auto& snap = *st.snapshot;
      unchanged = snap.size() == p.ref_slots.size();
      for (std::size_t i = 0; i < p.ref_slots.size() && unchanged; ++i) {
        unchanged = snapshot_of(slots_[p.ref_slots[i]].current()) == snap[i];
      }
    }

    FormulaValue stored;
    if (unchanged) {
      // Not evaluated: the point carries its last output, with its quality, to later formulas and
      // to the consumers that look at every cycle (alarms), but is not emitted again.
      r.value = st.last_output->value;
      r.quality = st.last_output->quality;
      stored = r.value ? FormulaValue::number(*r.value, r.quality, now_ns) : FormulaValue::missing(r.quality, now_ns);
    } else {
      scratch_snapshot_.clear();
      for (std::size_t i = 0; i < p.ref_slots.size(); ++i) {
        const NameSlot& s = slots_[p.ref_slots[i]];
        const FormulaValue* cur = s.current();
        scratch_snapshot_.push_back(snapshot_of(cur));
        // Slots of formula points earlier in the order already hold this pass's output, so the
        // expression reads fresh values and not those of the last cycle.
        scratch_refs_[i] = InputRef{cur, s.history, written(s)};
      }
      EvalScratch scratch;
      const FormulaEvalContext ctx{std::span<const InputRef>(scratch_refs_.data(), p.ref_slots.size()),
                                   &limits_, elapsed, now_ns};
      auto value = eval_expr(*p.expr, ctx, scratch);
      std::optional<FormulaFailureKind> failure = scratch.failure;
      if (!failure && (!value || !std::isfinite(*value))) failure = FormulaFailureKind::NonFinite;
      if (!failure) {
        // The output type is applied first and the data type second, so last_good, the deadband
        // and later formulas all work with the converted value.
        value = convert_output(*value, def.output_type);
        if (value && def.data_type) {
          const Result<double> shown = codec::shown_number(def.data_type, *value);
          value = shown ? std::optional<double>(*shown) : std::nullopt;
        }
        if (!value) failure = FormulaFailureKind::OutputOutOfRange;
      }
      if (!failure) {
        st.last_good = *value;
        r.value = *value;
        r.quality = scratch.worst_quality;
        // The first good evaluation after a reported failure starts the quiet period, and one at
        // least kFailureQuietNs later ends it. Good from 100 s on, the failure is forgotten at 160
        // s; if it returns at 130 s it is not reported again, and the period restarts.
        if (st.told && st.good_since_ns == 0) {
          st.good_since_ns = now_ns;
        } else if (st.told && now_ns - st.good_since_ns >= kFailureQuietNs) {
          st.told.reset();
          st.good_since_ns = 0;
        }
      } else {
        FailureStats& fs = st.failure_stats ? *st.failure_stats : st.failure_stats.emplace();
        fs.count = saturating_add(fs.count, 1);
        fs.last_ns = now_ns;
        fs.last_kind = *failure;
        r.failed = true;
        r.failure = failure;
        // Has to be compared before told is overwritten on the next line, otherwise no failure
        // would ever look new.
        r.failure_changed = st.told != failure;
        st.told = failure;
        st.good_since_ns = 0;
        // Input quality that is already kQualityBad or beyond is passed on; kQualityFailed is used
        // when the inputs were better than that and the formula itself failed.
        r.quality = scratch.worst_quality >= kQualityBad ? scratch.worst_quality : kQualityFailed;
        if (def.fallback == FormulaFallback::HoldLast && st.last_good) r.value = *st.last_good;
      }
      st.failing = failure;
      // A failure under RawOnly is not emitted, though later formulas still find a missing value.
      // Under NoValue, or HoldLast before any good value, the result goes out without a value.
      if (r.failed && def.fallback == FormulaFallback::RawOnly) {
        r.emit = false;
      } else if (!r.value) {
        r.emit = true;
      } else if (st.last_emitted && def.deadband > 0.0 &&
                 std::fabs(*r.value - st.last_emitted->first) < def.deadband &&
                 r.quality == st.last_emitted->second) {
        r.emit = false;
      } else {
        r.emit = true;
        st.last_emitted.emplace(*r.value, r.quality);
      }
      stored = r.value ? FormulaValue::number(*r.value, r.quality, now_ns)
                       : FormulaValue::missing(r.quality, now_ns);
      st.last_output = PointOutput{r.value, r.quality};
      if (st.snapshot) {
        st.snapshot->assign(scratch_snapshot_.begin(), scratch_snapshot_.end());
      } else {
        st.snapshot.emplace(scratch_snapshot_.begin(), scratch_snapshot_.end());
      }
    }
    if (p.self_slot != kNoSlot) {
      NameSlot& s = slots_[p.self_slot];
      s.stored = stored;
      s.has_stored = true;
    }
    out.push_back(r);
  }

  // Histories advance only after all points are computed, so every formula in the pass sees them
  // without this cycle's values. A written value that is not a number is pushed as an empty entry;
  // a pending one is not pushed.
  for (NameSlot& s : slots_) {
    if (!written(s)) continue;
    const FormulaValue* cur = s.current();
    if ((s.due && !s.has_stored) || (cur != nullptr && cur->kind == FormulaValue::Kind::Pending)) continue;
    s.history->push(is_number(cur) ? std::optional<double>(cur->value) : std::nullopt, now_ns);
  }
  last_eval_ns_ = now_ns;
}

void FormulaEngine::mark_own_samples_bad(std::string_view device_id) {
  for (const PlanPoint& p : plan_) {
    if (p.def == nullptr || p.self_slot == kNoSlot || !p.def->own_sample || p.def->device_id != device_id) continue;
    NameSlot& s = slots_[p.self_slot];
    if (s.has_stored && s.stored.kind != FormulaValue::Kind::Pending) {
      // Taking the maximum keeps a quality that is already worse than kQualityBad.
      s.stored.quality = std::max(s.stored.quality, kQualityBad);
    }
  }
}

void FormulaEngine::carry_state(const FormulaEngine& previous,
                                const std::function<bool(std::string_view)>& unchanged) {
  // A formula point is the same point only with the same definition (what its references read
  // included) over the same configuration.
  const auto same = [&](std::string_view name) {
    // For a name that is a formula point in neither engine, the caller's answer alone decides. A
    // name that is a formula point in only one of them is not the same.
    if (!unchanged(name)) return false;
    const auto now = defs_.find(name);
    const auto before = previous.defs_.find(name);
    if (now == defs_.end() || before == previous.defs_.end()) {
      return now == defs_.end() && before == previous.defs_.end();
    }
    return now->second == before->second;
  };
  TextMap<const NameSlot*> before;
  for (const NameSlot& s : previous.slots_) before.emplace(s.name, &s);
  for (const PlanPoint& p : plan_) {
    if (p.state == nullptr || !same(*p.id)) continue;
    // Copied by value, so the previous engine can be dropped afterwards. The snapshot comes along,
    // so a carried point whose inputs stay the same is not evaluated again just because the engine
    // was replaced.
    if (const auto st = previous.state_.find(*p.id); st != previous.state_.end()) *p.state = st->second;
    if (p.self_slot == kNoSlot) continue;
    if (const auto slot = before.find(*p.id); slot != before.end()) {
      slots_[p.self_slot].stored = slot->second->stored;
      slots_[p.self_slot].has_stored = slot->second->has_stored;
    }
  }
  for (NameSlot& s : slots_) {
    const History* h = previous.history(s.name);
    // A history of another capacity was made under a different max_hold and is not taken over; the
    // slot then keeps its own.
    if (h != nullptr && h->capacity() == s.history->capacity() && same(s.name)) *s.history = *h;
  }
  // Keeps elapsed_since_last measuring from the previous engine's last pass instead of falling
  // back to one second.
  last_eval_ns_ = previous.last_eval_ns_;
}

const PointState* FormulaEngine::point_state(std::string_view id) const {
  const auto it = state_.find(id);
  return it == state_.end() ? nullptr : &it->second;
}

const History* FormulaEngine::history(std::string_view name) const {
  const auto it = history_.find(name);
  return it == history_.end() ? nullptr : it->second.get();
}

}  // namespace brenvo::formula
