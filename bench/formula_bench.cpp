// Formula engine: compile and evaluation time per expression over a realistic set, and the
// per-cycle pass per derived point with and without change detection.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "daemon/formula/engine.hpp"

namespace {

using namespace brenvo::formula;

const FormulaLimits kLimits{};

// What plant formulas look like: scaling, sums, ratios, limits, conditions, rates.
const std::vector<std::string> kExpressions{
    "[flow_in] - [flow_out]",
    "([t1] + [t2] + [t3] + [t4]) / 4",
    "[power] / max([voltage] * [current], 0.001)",
    "clamp([level] * 100 / 3.5, 0, 100)",
    "if([pump_on] && [pressure] > 4.5, 1, 0)",
    "round([energy_kwh] * 1000) / 1000",
    "rate([counter])",
    "delta([energy_kwh])",
    "sqrt([vx] ^ 2 + [vy] ^ 2 + [vz] ^ 2)",
    "hold([t1], 5) * 1.8 + 32",
    "abs([setpoint] - [t2]) > 0.5 || quality([t2]) > 0",
    "min([t1], [t2], [t3], [t4]) - prev([t1])",
};

// One iteration compiles the whole set. Counting iterations times 12 expressions as items makes
// the reported rate one per expression, not per pass over the set.
void BM_Compile(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& e : kExpressions) benchmark::DoNotOptimize(compile_expr(e, kLimits));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kExpressions.size()));
}
BENCHMARK(BM_Compile);

// Compiling and wiring up the inputs happen before the timed loop, so only eval_expr and the small
// objects it is handed are measured.
void BM_Evaluate(benchmark::State& state) {
  std::vector<CompiledExpr> compiled;
  for (const auto& e : kExpressions) compiled.push_back(*compile_expr(e, kLimits));
  // The InputRefs below hold pointers into these two vectors, so neither may be resized once the
  // references are built.
  std::vector<FormulaValue> values(32);
  std::vector<History> histories(32, History(64));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Each input has a current value and one earlier sample, 1'000'000'000 time units before it,
    // so expressions that look back have something to read. Input 0, for instance, goes from 0.5
    // to 1.0.
    values[i] = FormulaValue::number(1.0 + static_cast<double>(i), 0, 2'000'000'000);
    histories[i].push(0.5 + static_cast<double>(i), 1'000'000'000);
  }
  std::vector<std::vector<InputRef>> refs;
  for (const auto& c : compiled) {
    std::vector<InputRef> r;
    // Inputs are bound by position, not by name: the first reference of each expression reads slot
    // 0, the second slot 1. The 32 slots must cover the expression with the most references.
    for (std::size_t i = 0; i < c.refs.size(); ++i) r.push_back({&values[i], &histories[i], true});
    refs.push_back(std::move(r));
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < compiled.size(); ++i) {
      // Made anew for each evaluation, so nothing carries over from the expression before; its
      // construction is part of the measured time.
      EvalScratch s;
      const FormulaEvalContext ctx{refs[i], &kLimits, 1.0, 2'000'000'000};
      benchmark::DoNotOptimize(eval_expr(compiled[i], ctx, s));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * compiled.size()));
}
BENCHMARK(BM_Evaluate);

// 200 derived points over 100 sampled inputs, a quarter of them reading other derived points.
// Arg 0: inputs repeat their values (change detection skips); 1: every input changes each cycle.
void BM_Pass(benchmark::State& state) {
  const bool changing = state.range(0) == 1;
  constexpr int kPoints = 200;
  constexpr int kInputs = 100;
  std::vector<FormulaDef> defs;
  for (int i = 0; i < kPoints; ++i) {
    FormulaDef d;
    d.point_id = fmt::format("derived_{:03}", i);
    d.name = d.point_id;
    // Only the trailing constant depends on the shape: 0 for the one containing "rate", 1 for the
    // others.
    const auto& shape = kExpressions[static_cast<std::size_t>(i) % kExpressions.size()];
    // Re-point the names of the shape at this point's inputs.
    std::string expr = fmt::format("[dev1/in_{}] * 0.5 + [dev1/in_{}] - [dev1/in_{}] / 3 + {}",
                                   i % kInputs, (i + 7) % kInputs, (i + 13) % kInputs,
                                   shape.find("rate") != std::string::npos ? "0" : "1");
    // Points 3, 7, 11 and so on read the point just before them. That one has i % 4 == 2 and reads
    // inputs only, so dependencies are one level deep and cannot form a cycle.
    if (i % 4 == 3) expr += fmt::format(" + [derived_{:03}]", i - 1);
    d.expression = expr;
    defs.push_back(std::move(d));
  }
  auto engine = FormulaEngine::build(std::move(defs), kLimits);
  if (!engine) {
    state.SkipWithError("build failed");
    return;
  }
  FormulaInputs inputs;
  std::vector<FormulaValue*> slots;
  for (int i = 0; i < kInputs; ++i) {
    // Keeps the address of each input so that the timed loop does no key lookups. This needs a
    // container whose elements stay put when later keys are inserted.
    slots.push_back(&inputs[fmt::format("dev1/in_{}", i)]);
  }
  std::vector<DerivedResult> out;
  std::int64_t now = 1'700'000'000'000'000'000;
  double v = 0;
  for (auto _ : state) {
    // One second in nanoseconds, in step with the 1.0 passed to evaluate().
    now += 1'000'000'000;
    // With Arg 0, v stays 0 and each input repeats its value, but its timestamp still moves on
    // every cycle.
    if (changing) v += 1;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      *slots[i] = FormulaValue::number(v + static_cast<double>(i), 0, now);
    }
    engine->evaluate(inputs, now, 1.0, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPoints));
}
BENCHMARK(BM_Pass)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
