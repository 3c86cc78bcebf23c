// Forwarding-rule engine: time per point with 0, 10 and 100 rules, building the routed messages
// and only counting them.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "daemon/rules/engine.hpp"

namespace {

using namespace brenvo::rules;

// With n = 0 the engine is compiled from an empty list, which gives the baseline that the runs
// with 10 and 100 rules are read against.
RuleEngine engine_with(int n) {
  std::vector<RuleSpec> specs;
  for (int i = 0; i < n; ++i) {
    RuleSpec s;
    s.id = fmt::format("rule_{}", i);
    // Half the rules match a point of the sample device; each shapes and publishes a message.
    s.when = RuleCondition::all_of(
        {RuleCondition::cmp("device_id", RuleCmpOp::Eq,
                            ConditionValue::text(i % 2 == 0 ? "plc-1" : "plc-2")),
         RuleCondition::cmp("value", RuleCmpOp::Gt, *ConditionValue::number(i % 5))});
    // The remap below takes its source fields, the second name of each pair, from these three, so
    // a field dropped here has to go there too.
    s.select = {"device_id", "point_id", "value"};
    s.actions = {RuleAction::remap({{"dev", "device_id"}, {"pt", "point_id"}, {"v", "value"}}),
                 RuleAction::publish(fmt::format("plant/line{}/values", i % 4))};
    specs.push_back(std::move(s));
  }
  return std::move(*RuleEngine::compile(std::move(specs)));
}

// The value 21.5 is above every threshold that i % 5 gives (0 to 4), so the device condition alone
// decides a match: of 10 rules, the five with an even i.
const RulePoint kPoint{"plc-1", "temperature_inlet", "C", 21.5, 1, std::nullopt,
                       1'700'000'000'000'000'000};

void BM_RulesEvaluate(benchmark::State& state) {
  const RuleEngine engine = engine_with(static_cast<int>(state.range(0)));
  std::vector<RoutedMessage> out;
  for (auto _ : state) {
    // Clearing keeps the vector's capacity, so later iterations need not grow it again.
    out.clear();
    engine.evaluate_rules(kPoint, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Holds what the last iteration left in `out`, so it is a count per point and not a total over
  // the run.
  state.counters["routed"] = static_cast<double>(out.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RulesEvaluate)->Arg(0)->Arg(10)->Arg(100);

void BM_RulesCount(benchmark::State& state) {
  const RuleEngine engine = engine_with(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(engine.routed_count(kPoint));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RulesCount)->Arg(0)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
