// Formula engine: definitions and order, reconfiguring in place, and the evaluation pass.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "daemon/formula/engine.hpp"
#include "daemon/logging/capture.hpp"

namespace brenvo::formula {
namespace {

const FormulaLimits kLimits{};
constexpr std::int64_t kT0 = 1'700'000'000'000'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;

FormulaDef def(std::string id, std::string expr) {
  FormulaDef d;
  d.point_id = id;
  d.name = id;
  d.expression = std::move(expr);
  return d;
}

std::string build_error(std::vector<FormulaDef> defs, const FormulaLimits& limits = kLimits) {
  auto e = FormulaEngine::build(std::move(defs), limits);
  return e ? std::string("ok") : e.error().to_string();
}

std::vector<std::string> order_of(std::vector<FormulaDef> defs) {
  auto e = FormulaEngine::build(std::move(defs), kLimits);
  EXPECT_TRUE(e);
  return e ? e->order() : std::vector<std::string>{};
}

TEST(FormulaDefinitions, Order) {
  using V = std::vector<std::string>;
  EXPECT_EQ(order_of({}), V{});
  EXPECT_EQ(order_of({def("z", "1"), def("a", "2"), def("m", "3")}), (V{"a", "m", "z"}));
  EXPECT_EQ(order_of({def("a", "1"), def("B", "2")}), (V{"B", "a"}));
  EXPECT_EQ(order_of({def("a10", "1"), def("a2", "2")}), (V{"a10", "a2"}));
  // a reads z, so z comes first even though a is smaller; self-reads and other names are no edge.
  EXPECT_EQ(order_of({def("a", "[z] + [a] + [pt_x]"), def("b", "1"), def("z", "[b]")}),
            (V{"b", "z", "a"}));
}

TEST(FormulaDefinitions, BuildErrors) {
  EXPECT_EQ(build_error({def("a", "[b]"), def("b", "[a]")}),
            "FormulaError: 计算点依赖成环：a → b → a");
  EXPECT_EQ(build_error({def("a", "[b]"), def("b", "[c]"), def("c", "[a]")}),
            "FormulaError: 计算点依赖成环：a → b → c → a");
  EXPECT_EQ(build_error({def("a", "[b]"), def("b", "[c]"), def("c", "[b]")}),
            "FormulaError: 计算点依赖成环：b → c → b");
  EXPECT_EQ(build_error({def("", "1"), def("x", "1")}), "FormulaError: 计算点  配置非法：point_id 不能为空");
  EXPECT_EQ(build_error({def("p", "  ")}), "FormulaError: 计算点 p 配置非法：expr 不能为空");
  auto neg = def("p", "1");
  neg.deadband = -1;
  EXPECT_EQ(build_error({neg}), "FormulaError: 计算点 p 配置非法：deadband 必须为有限且 >= 0 的数，实际 -1");
  neg.deadband = std::nan("");
  EXPECT_EQ(build_error({neg}), "FormulaError: 计算点 p 配置非法：deadband 必须为有限且 >= 0 的数，实际 NaN");
  neg.deadband = -0.0;
  EXPECT_EQ(build_error({neg}), "ok");
  EXPECT_EQ(build_error({def("p", "1"), def("p", "2")}), "FormulaError: 计算点 p 重复");
  // References take part as they are resolved, and a point without samples of its own reads its
  // own output when it reads itself: a cycle too. One with samples reads them.
  auto ca = def("opc1/ca", "[ticks2] + 1");
  ca.names = {{"ticks2", "opc1/ticks2"}};
  auto cyc = def("opc1/cyc", "[opc1/cyc] + 1");
  cyc.own_sample = false;
  auto scaled = def("opc1/40001", "[40001] / 10");
  scaled.names = {{"40001", "opc1/40001"}};
  const std::vector<std::pair<std::vector<FormulaDef>, std::string>> cycles{
      {{ca, def("opc1/ticks2", "[opc1/ca] * 2")}, "FormulaError: 计算点依赖成环：opc1/ca → opc1/ticks2 → opc1/ca"},
      {{cyc}, "FormulaError: 计算点依赖成环：opc1/cyc → opc1/cyc"},
      {{scaled}, "ok"},
  };
  for (const auto& [defs, expected] : cycles) EXPECT_EQ(build_error(defs), expected) << defs[0].point_id;
  // Validation of every definition comes before the order: the invalid one wins over a cycle.
  EXPECT_EQ(build_error({def("a", "[b]"), def("b", "[a]"), def("c", "")}),
            "FormulaError: 计算点 c 配置非法：expr 不能为空");

  std::vector<FormulaDef> chain{def("p1", "1")};
  for (int i = 2; i <= 17; ++i) chain.push_back(def(fmt::format("p{}", i), fmt::format("[p{}]", i - 1)));
  EXPECT_EQ(build_error(chain), "FormulaError: 计算点 p17 依赖链深度 17 超过上限 16");
  chain.pop_back();
  EXPECT_EQ(build_error(chain), "ok");

  std::vector<FormulaDef> many;
  for (int i = 0; i < 4096; ++i) many.push_back(def(fmt::format("p{}", i), "1"));
  EXPECT_EQ(build_error(many), "ok");
  many.push_back(def("", ""));  // counted before anything is validated
  EXPECT_EQ(build_error(many), "FormulaError: 计算点数量 4097 超过上限 4096");
}

TEST(FormulaDefinitions, UncompilableExpressionSkipsOnlyItsPoint) {
  logging::ScopedCapture capture;
  auto e = FormulaEngine::build({def("bad1", "a = 1"), def("bad2", "a = 1"), def("reader", "[bad1] + 1"),
                                 def("ok", "2 * 3")},
                                kLimits);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->order(), (std::vector<std::string>{"bad1", "bad2", "ok", "reader"}));
  EXPECT_FALSE(e->compiled().contains("bad1"));
  EXPECT_TRUE(e->deps().at("bad1").empty());
  int errors = 0;
  int warns = 0;
  for (const auto& r : capture.records()) {
    if (r.message ==
        "formula: skipping point with uncompilable expression; engine build continues (other "
        "points unaffected)") {
      ++errors;
      EXPECT_EQ(r.level, logging::Level::Error);
      EXPECT_EQ(r.target, "daemon::formula");
      EXPECT_EQ(r.text("expr"), "a = 1");
      EXPECT_EQ(r.text("error"),
                "公式语法错误（字符位 2）：禁止赋值运算 `=`：公式只支持纯表达式（相等比较请用 `==`）");
    }
    if (r.message == "formula: reconfigure skipping point with uncompilable expression (engine "
                     "keeps other points)") {
      ++warns;
      EXPECT_EQ(r.level, logging::Level::Warn);
    }
  }
  EXPECT_EQ(errors, 2);  // a failed text is not cached
  EXPECT_EQ(warns, 2);
  const auto results = e->evaluate({}, kT0, 1.0);
  ASSERT_EQ(results.size(), 2u);  // the skipped points give no result
  EXPECT_EQ(results[0].point_id, "ok");
  EXPECT_EQ(results[0].value, 6.0);
  EXPECT_EQ(results[1].point_id, "reader");
  EXPECT_EQ(results[1].failure, FormulaFailureKind::MissingInput);
}

TEST(FormulaDefinitions, SharedExpressionsCompileOnce) {
  auto e = FormulaEngine::build({def("a", "[x] * 2"), def("b", "[x] * 2")}, kLimits);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->compiled_total(), 1u);
  EXPECT_EQ(e->compiled().size(), 2u);
  EXPECT_EQ(e->change_log().size(), 2u);  // both new, tag 0
  ASSERT_TRUE(e->reconfigure({def("a", "[x] * 2"), def("b", "[x] * 2")}, 1));
  EXPECT_EQ(e->compiled_total(), 1u);
  EXPECT_EQ(e->change_log().size(), 2u);
}

// ---- the evaluation pass ---------------------------------------------------------------------

struct Pass {
  FormulaEngine engine;
  FormulaInputs inputs;
  std::int64_t now = kT0;

  void set(const std::string& name, double v, std::uint8_t q = 0) {
    inputs[name] = FormulaValue::number(v, q, now);
  }
  std::vector<DerivedResult> run() {
    auto r = engine.evaluate(inputs, now, engine.elapsed_since_last(now));
    now += kSecond;
    return r;
  }
  DerivedResult run_one(std::string_view id) {
    for (const auto& r : run()) {
      if (r.point_id == id) return r;
    }
    ADD_FAILURE() << "no result for " << id;
    return {};
  }
};

Pass pass_of(std::vector<FormulaDef> defs) {
  auto e = FormulaEngine::build(std::move(defs), kLimits);
  EXPECT_TRUE(e);
  return Pass{std::move(*e), {}};
}

TEST(FormulaPass, FirstPassAndUnchangedInputs) {
  Pass p = pass_of({def("ratio", "[X] / [Y]"), def("konst", "2 * 3"), def("d", "delta([X])"),
                    def("twice", "[ratio] * 2")});
  p.set("X", 8);
  p.set("Y", 2);
  auto first = p.run();
  ASSERT_EQ(first.size(), 4u);
  // Order: d, konst, ratio, twice.
  EXPECT_EQ(first[0].failure, FormulaFailureKind::MissingInput);  // no history yet
  EXPECT_TRUE(first[0].emit);
  EXPECT_FALSE(first[0].value);
  EXPECT_EQ(first[1].value, 6.0);
  EXPECT_EQ(first[2].value, 4.0);
  EXPECT_EQ(first[3].value, 8.0);
  EXPECT_TRUE(first[3].emit);

  // The same values again, written in this cycle: nothing is evaluated, delta included (its
  // snapshot is the same). Each point carries its last output, not emitted again.
  p.set("X", 8);
  p.set("Y", 2);
  const auto again = p.run();
  ASSERT_EQ(again.size(), first.size());
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].value, first[i].value) << again[i].point_id;
    EXPECT_EQ(again[i].quality, first[i].quality) << again[i].point_id;
    EXPECT_FALSE(again[i].emit) << again[i].point_id;
    EXPECT_FALSE(again[i].failed) << again[i].point_id;
  }
  // A later formula still reads the unchanged point's last good value.
  p.set("X", 8);
  p.set("Y", 2);
  ASSERT_TRUE(p.engine.reconfigure({def("ratio", "[X] / [Y]"), def("konst", "2 * 3"),
                                    def("d", "delta([X])"), def("twice", "[ratio] * 3")},
                                   1));
  const auto twice = p.run_one("twice");
  EXPECT_EQ(twice.value, 12.0);
  EXPECT_EQ(twice.quality, 0);
}

// An input whose device went offline keeps its value and turns BAD: the point is evaluated again
// and reported once with the quality, and so are the points that read it; nothing flips back.
TEST(FormulaPass, AQualityChangeIsEvaluatedAndReportedOnce) {
  Pass p = pass_of({def("t", "[X] * 2"), def("u", "[t] + 1")});
  struct Step {
    std::uint8_t q;
    bool emit;
  };
  const std::vector<Step> steps{{0, true}, {0, false}, {kQualityBad, true}, {kQualityBad, false},
                                {kQualityBad, false}, {0, true}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    p.set("X", 5, steps[i].q);
    const auto r = p.run();  // order t, u
    ASSERT_EQ(r.size(), 2u);
    for (const auto& [result, value] : {std::pair{r[0], 10.0}, std::pair{r[1], 11.0}}) {
      EXPECT_EQ(result.value, value) << i << " " << result.point_id;
      EXPECT_EQ(result.quality, steps[i].q) << i << " " << result.point_id;
      EXPECT_EQ(result.emit, steps[i].emit) << i << " " << result.point_id;
    }
  }
}

TEST(FormulaPass, AlwaysEvaluateIgnoresChangeDetection) {
  auto d = def("raw", "[X] + 1");
  d.always_evaluate = true;
  Pass p = pass_of({d});
  for (int i = 0; i < 3; ++i) {
    p.set("X", 1);
    const auto r = p.run_one("raw");
    EXPECT_EQ(r.value, 2.0);
  }
}

TEST(FormulaPass, Deadband) {
  auto d = def("t", "[X]");
  d.deadband = 0.5;
  Pass p = pass_of({d});
  struct Step {
    double x;
    std::uint8_t q;
    bool emit;
  };
  const std::vector<Step> steps{{10.0, 0, true}, {10.3, 0, false}, {10.5, 0, true},
                                {10.3, 0, false}, {10.2, 1, true}};
  for (const auto& s : steps) {
    p.set("X", s.x, s.q);
    const auto r = p.run_one("t");
    EXPECT_EQ(r.value, s.x);
    EXPECT_EQ(r.emit, s.emit) << s.x << " q" << int(s.q);
  }
}

TEST(FormulaPass, HoldLastAfterFailureAndFailureStats) {
  Pass p = pass_of({def("ratio", "[X] / [Y]")});
  p.set("X", 8);
  p.set("Y", 2);
  EXPECT_EQ(p.run_one("ratio").value, 4.0);
  p.set("Y", 0);
  auto r = p.run_one("ratio");
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.failure, FormulaFailureKind::DivideByZero);
  EXPECT_TRUE(r.failure_changed);
  EXPECT_EQ(r.value, 4.0);
  EXPECT_EQ(r.quality, 3);
  EXPECT_TRUE(r.emit);
  p.set("X", 9);  // evaluated again, failing the same way
  r = p.run_one("ratio");
  EXPECT_TRUE(r.failed);
  EXPECT_FALSE(r.failure_changed);
  p.inputs.erase("Y");  // another reason
  r = p.run_one("ratio");
  EXPECT_EQ(r.failure, FormulaFailureKind::MissingInput);
  EXPECT_TRUE(r.failure_changed);
  p.set("X", 8);
  p.set("Y", 4);
  EXPECT_EQ(p.run_one("ratio").value, 2.0);
  p.set("Y", 0, 4);  // a bad input read: the failure carries 4
  r = p.run_one("ratio");
  EXPECT_TRUE(r.failure_changed);  // another reason than the one last told
  EXPECT_EQ(r.quality, 4);
  EXPECT_EQ(r.value, 2.0);
  // The same failure after one success is no news (a value crossing a bound back and forth); after
  // the point computed well for a while, it is told again.
  p.set("Y", 4);
  EXPECT_EQ(p.run_one("ratio").value, 2.0);
  p.set("Y", 0);
  EXPECT_FALSE(p.run_one("ratio").failure_changed);
  p.set("Y", 4);
  EXPECT_EQ(p.run_one("ratio").value, 2.0);
  p.now += kFailureQuietNs;
  p.set("Y", 2);
  EXPECT_EQ(p.run_one("ratio").value, 4.0);
  p.set("Y", 0);
  EXPECT_TRUE(p.run_one("ratio").failure_changed);
  const PointState* st = p.engine.point_state("ratio");
  ASSERT_NE(st, nullptr);
  ASSERT_TRUE(st->failure_stats);
  EXPECT_EQ(st->failure_stats->count, 6u);  // counts across successes
  EXPECT_EQ(st->failure_stats->last_kind, FormulaFailureKind::DivideByZero);
}

TEST(FormulaPass, FallbacksAndOutputTypes) {
  auto none = def("none", "[X] / [Y]");
  none.fallback = FormulaFallback::NoValue;
  auto raw = def("raw", "[X] / [Y] + 0");
  raw.fallback = FormulaFallback::RawOnly;
  auto f32 = def("f32", "[X] * 1e300");
  f32.output_type = FormulaOutputType::Float32;
  auto i64 = def("i64", "[X] / 4");
  i64.output_type = FormulaOutputType::Integer;
  auto big = def("big", "[X] * 2^62");
  big.output_type = FormulaOutputType::Integer;
  auto flag = def("flag", "[X] - 8");
  flag.output_type = FormulaOutputType::Boolean;
  Pass p = pass_of({none, raw, f32, i64, big, flag});
  p.set("X", 10);
  p.set("Y", 2);
  p.run();
  p.set("Y", 0);
  for (const auto& r : p.run()) {
    if (r.point_id == "none") {
      EXPECT_FALSE(r.value);
      EXPECT_TRUE(r.emit);
    } else if (r.point_id == "raw") {
      EXPECT_FALSE(r.value);
      EXPECT_FALSE(r.emit);
    }
  }
  // The conversions, on a fresh engine.
  auto fresh = pass_of({f32, i64, big, flag});
  fresh.set("X", 10);
  const auto r = fresh.run();  // order: big, f32, flag, i64
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].failure, FormulaFailureKind::OutputOutOfRange);  // 10 * 2^62 >= 2^63
  EXPECT_EQ(r[1].failure, FormulaFailureKind::OutputOutOfRange);  // beyond float
  EXPECT_EQ(r[2].value, 1.0);
  EXPECT_EQ(r[3].value, 3.0);  // 2.5 half away from zero
}

TEST(FormulaPass, NanInputFailsNonFiniteOnceButComparesFalse) {
  Pass p = pass_of({def("bare", "[x]"), def("same", "[x] == [x]")});
  p.set("x", std::nan(""));
  const auto r = p.run();
  EXPECT_EQ(r[0].failure, FormulaFailureKind::NonFinite);
  EXPECT_TRUE(r[0].emit);
  EXPECT_EQ(r[1].value, 0.0);
  EXPECT_FALSE(r[1].failed);
  // The same NaN again is an unchanged input: nothing is reported again.
  p.set("x", std::nan(""));
  for (const auto& again : p.run()) EXPECT_FALSE(again.emit) << again.point_id;
}

TEST(FormulaPass, HistoryIsCappedAndReachable) {
  Pass p = pass_of({def("h", "hold([p], 64)"), def("h63", "hold([p], 63)")});
  p.set("p", 1);  // the oldest value
  p.run();
  for (int i = 0; i < 70; ++i) {
    p.inputs["p"] = FormulaValue::missing(0, p.now);
    p.run();
  }
  EXPECT_EQ(p.engine.history("p")->size(), 64u);
  // Put 1 back exactly 64 entries ago.
  auto q = pass_of({def("h", "hold([p], 64) + 0 * [tick]"), def("h63", "hold([p], 63) + 0 * [tick]")});
  q.set("p", 1);
  q.set("tick", 0);
  q.run();
  for (int i = 1; i < 64; ++i) {
    q.inputs["p"] = FormulaValue::missing(0, q.now);
    q.set("tick", i);
    q.run();
  }
  q.inputs["p"] = FormulaValue::missing(0, q.now);
  q.set("tick", 64);
  const auto r = q.run();
  EXPECT_EQ(r[0].value, 1.0);   // h: 64 entries back
  EXPECT_FALSE(r[1].value && !r[1].failed);  // h63 cannot reach it
  EXPECT_EQ(r[1].failure, FormulaFailureKind::MissingInput);
}

TEST(FormulaPass, ElapsedZeroFailsRateOnly) {
  Pass p = pass_of({def("r", "rate([x])"), def("d", "delta([x])"), def("v", "prev([x])")});
  p.set("x", 1);
  p.run();
  p.set("x", 3);
  const auto r = p.engine.evaluate(p.inputs, p.now, 0.0);
  EXPECT_EQ(r[1].failure, FormulaFailureKind::DivideByZero);  // order d, r, v
  EXPECT_EQ(r[0].value, 2.0);
  EXPECT_EQ(r[2].value, 1.0);
}

// With two devices, a device's cycle must not advance the history of the other device's inputs.
TEST(FormulaPass, HistoryOfOtherDevicesInputsIsNotAdvanced) {
  Pass p = pass_of({def("da", "delta([a])"), def("ra", "rate([a])"), def("pa", "prev([a])"),
                    def("db", "delta([b])")});
  // Device A writes a at t0 and t0 + 10 s; device B polls every second in between.
  p.inputs["a"] = FormulaValue::number(100, 0, p.now);
  p.engine.evaluate(p.inputs, p.now, 1.0);
  for (int i = 1; i < 10; ++i) {
    const std::int64_t t = kT0 + i * kSecond;
    p.inputs["b"] = FormulaValue::number(i, 0, t);
    const auto r = p.engine.evaluate(p.inputs, t, 1.0);
    if (i >= 2) {
      EXPECT_EQ(r[1].value, 1.0) << i;
    }  // b moved by one per cycle (order da db pa ra)
  }
  const std::int64_t t10 = kT0 + 10 * kSecond;
  p.inputs["a"] = FormulaValue::number(130, 0, t10);
  const auto r = p.engine.evaluate(p.inputs, t10, 1.0);
  EXPECT_EQ(r[0].value, 30.0);  // delta against a's previous value, not against itself
  EXPECT_EQ(r[2].value, 100.0);
  EXPECT_DOUBLE_EQ(*r[3].value, 3.0);  // 30 over the 10 s between a's two values
  // In B's next cycle, a still reads against the value before its newest one.
  const std::int64_t t11 = kT0 + 11 * kSecond;
  p.inputs["b"] = FormulaValue::number(20, 0, t11);
  p.engine.reconfigure({def("da", "delta([a]) + 0 * [b]"), def("ra", "rate([a]) + 0 * [b]"),
                        def("pa", "prev([a]) + 0 * [b]"), def("db", "delta([b])")},
                       1);
  const auto r2 = p.engine.evaluate(p.inputs, t11, 1.0);
  EXPECT_EQ(r2[0].value, 30.0);
  EXPECT_EQ(r2[2].value, 100.0);
  EXPECT_DOUBLE_EQ(*r2[3].value, 3.0);
}

// A pass computes the points of its devices only. A point out of scope gives no result and keeps
// its state; formulas in scope read its last output as it was, and its history is not advanced.
TEST(FormulaPass, ScopeComputesItsPointsAndOthersKeepTheirLastOutput) {
  auto scaled = def("scaled", "[x] / 10");
  scaled.device_id = "A";
  scaled.always_evaluate = true;
  auto sum = def("sum", "[scaled] + [y]");
  sum.device_id = "B";
  auto step = def("step", "delta([scaled])");
  step.device_id = "B";
  Pass p = pass_of({scaled, step, sum});
  const FormulaEngine::PassScope in_a = [](const FormulaDef& d) { return d.device_id == "A"; };
  const FormulaEngine::PassScope in_b = [](const FormulaDef& d) { return d.device_id == "B"; };
  const auto run = [&](const FormulaEngine::PassScope& scope) {
    std::map<std::string, DerivedResult> out;
    for (const auto& r : p.engine.evaluate(p.inputs, p.now, p.engine.elapsed_since_last(p.now), scope)) {
      out.emplace(std::string(r.point_id), r);
    }
    p.now += kSecond;
    return out;
  };

  p.set("x", 200);
  auto a = run(in_a);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a["scaled"].value, 20.0);

  p.set("y", 1);
  auto b = run(in_b);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b["sum"].value, 21.0);  // the output of A's pass, not A's raw input
  EXPECT_EQ(b["step"].failure, FormulaFailureKind::MissingInput);  // scaled has one value so far
  // A's point is not computed again in B's passes: its inputs are not A's fresh reading.
  b = run(in_b);
  EXPECT_FALSE(b.contains("scaled"));
  EXPECT_EQ(p.engine.history("scaled")->size(), 1u);

  p.set("x", 300);
  a = run(in_a);
  EXPECT_EQ(a["scaled"].value, 30.0);
  b = run(in_b);
  EXPECT_EQ(b["sum"].value, 31.0);
  EXPECT_EQ(b["step"].value, 10.0);
  EXPECT_EQ(p.engine.history("scaled")->size(), 2u);

  // A bad reading on A's side reaches B's formulas with its quality.
  p.set("x", 400, kQualityBad);
  run(in_a);
  b = run(in_b);
  EXPECT_EQ(b["sum"].value, 41.0);
  EXPECT_EQ(b["sum"].quality, kQualityBad);
}

// A name nothing is known of yet holds back the points that read it, and the points that read
// those, without a result, a failure or a history entry; once it is known (a value, or known to
// have none) they are computed.
TEST(FormulaPass, APendingInputHoldsBackItsReaders) {
  Pass p = pass_of({def("t", "[X] + [Y]"), def("u", "[t] * 2"), def("v", "[Y] + 1")});
  p.inputs["X"] = FormulaValue::pending();
  p.set("Y", 1);
  for (int i = 0; i < 2; ++i) {
    const auto waiting = p.run();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].point_id, "v");
  }
  EXPECT_EQ(p.engine.history("t")->size(), 0u);
  EXPECT_EQ(p.engine.point_state("t")->failure_stats, std::nullopt);

  p.inputs["X"] = FormulaValue::missing(kQualityBad, p.now);
  auto known = p.run();
  ASSERT_EQ(known.size(), 3u);  // order t, u, v
  EXPECT_EQ(known[0].failure, FormulaFailureKind::MissingInput);
  EXPECT_TRUE(known[0].emit);
  EXPECT_FALSE(known[0].value);
  EXPECT_EQ(known[1].failure, FormulaFailureKind::MissingInput);
  p.set("X", 4);
  known = p.run();
  EXPECT_EQ(known[0].value, 5.0);
  EXPECT_EQ(known[1].value, 10.0);
}

// A point computed from its own reading on a device that stopped answering: formulas of other
// devices read its last output as BAD, until its device's next reading computes it again.
TEST(FormulaPass, OutputsOfAFailedDevicesReadingsReadBad) {
  auto scaled = def("plc2/40003", "[plc2/40003] / 10");
  scaled.device_id = "plc2";
  scaled.always_evaluate = true;
  auto total = def("plc2/total", "[plc2/40003] + 1");
  total.device_id = "plc2";
  total.own_sample = false;
  auto sum = def("plc1/sum", "[plc2/40003] + [plc2/total]");
  sum.device_id = "plc1";
  Pass p = pass_of({scaled, total, sum});
  const auto on = [](std::string device) {
    return FormulaEngine::PassScope([device](const FormulaDef& d) { return d.device_id == device; });
  };
  const auto sum_of = [&] {
    const auto r = p.engine.evaluate(p.inputs, p.now, 1.0, on("plc1"));
    p.now += kSecond;
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? DerivedResult{} : r[0];
  };
  p.set("plc2/40003", 300);
  p.engine.evaluate(p.inputs, p.now, 1.0, on("plc2"));
  p.now += kSecond;
  auto r = sum_of();
  EXPECT_EQ(r.value, 61.0);
  EXPECT_EQ(r.quality, kQualityGood);

  // Only the outputs of readings turn BAD: plc2's derived point is computed again in plc2's pass.
  p.engine.mark_own_samples_bad("plc1");
  EXPECT_FALSE(sum_of().emit);
  p.engine.mark_own_samples_bad("plc2");
  r = sum_of();
  EXPECT_EQ(r.value, 61.0);
  EXPECT_EQ(r.quality, kQualityBad);
  EXPECT_TRUE(r.emit);

  p.set("plc2/40003", 400);
  p.engine.evaluate(p.inputs, p.now, 1.0, on("plc2"));
  p.now += kSecond;
  r = sum_of();
  EXPECT_EQ(r.value, 81.0);
  EXPECT_EQ(r.quality, kQualityGood);
}

// A new engine takes over what the one it replaces knows of the points that stay as they were:
// their state (not computed again while their inputs stay, a held value) and the earlier values
// of the names they read. A point defined otherwise, or a name whose point changed, starts afresh.
TEST(FormulaEngineCarry, WhatStaysAlikeKeepsItsState) {
  const std::vector<FormulaDef> before{def("keep", "[x] + 1"), def("edited", "[x] + 2"), def("dx", "delta([x])"),
                                       def("dm", "delta([m])")};
  Pass p = pass_of(before);
  for (double v : {1.0, 2.0}) {
    p.set("x", v);
    p.set("m", v);
    p.run();
  }
  std::vector<FormulaDef> after = before;
  after[1] = def("edited", "[x] + 3");
  auto next = FormulaEngine::build(after, kLimits);
  ASSERT_TRUE(next);
  next->carry_state(p.engine, [](std::string_view name) { return name != "m"; });
  Pass q{std::move(*next), p.inputs, p.now};

  q.set("m", 5);  // x as it was
  std::map<std::string, DerivedResult> r;
  for (const auto& result : q.run()) r.emplace(std::string(result.point_id), result);
  EXPECT_EQ(r["keep"].value, 3.0);
  EXPECT_FALSE(r["keep"].emit);
  EXPECT_EQ(r["edited"].value, 5.0);
  EXPECT_TRUE(r["edited"].emit);
  EXPECT_FALSE(r["dx"].emit);
  EXPECT_EQ(r["dm"].failure, FormulaFailureKind::MissingInput);  // m's earlier values are gone
  EXPECT_EQ(r["dm"].value, 1.0);                                  // its last value, held

  q.set("x", 5);
  EXPECT_EQ(q.run_one("dx").value, 3.0);  // against x's value before the change
}

TEST(FormulaEngineReconfigure, KeepsAndDrops) {
  Pass p = pass_of({def("keep", "[x] + 1"), def("change", "[x] + 2"), def("gone", "prev([x]) / [y]"),
                    def("reader", "[gone] + [change] + [keep]")});
  p.set("x", 1);
  p.set("y", 1);
  p.run();
  p.set("x", 2);
  p.set("y", 0);
  p.run();  // gone fails once
  const auto* gone = p.engine.point_state("gone");
  ASSERT_TRUE(gone && gone->failure_stats);
  ASSERT_NE(p.engine.history("gone"), nullptr);

  auto moved = def("keep", "[x] + 1");
  moved.deadband = 5;  // not an expression change
  ASSERT_TRUE(p.engine.reconfigure({moved, def("change", "[x] + 3"), def("new", "[x]"),
                                    def("reader", "[change] + [keep]")},
                                   7));
  const std::vector<FormulaChange> log(p.engine.change_log().begin() + 4, p.engine.change_log().end());
  ASSERT_EQ(log.size(), 4u);  // after the build's four
  EXPECT_EQ(log[0], (FormulaChange{"change", "[x] + 2", "[x] + 3", 7}));
  EXPECT_EQ(log[1], (FormulaChange{"gone", "prev([x]) / [y]", std::nullopt, 7}));
  EXPECT_EQ(log[2], (FormulaChange{"new", std::nullopt, "[x]", 7}));
  EXPECT_EQ(log[3], (FormulaChange{"reader", "[gone] + [change] + [keep]", "[change] + [keep]", 7}));

  const auto* keep = p.engine.point_state("keep");
  EXPECT_TRUE(keep->snapshot && keep->last_emitted && keep->last_good);
  const auto* change = p.engine.point_state("change");
  EXPECT_FALSE(change->snapshot || change->last_emitted);
  EXPECT_EQ(change->last_good, 4.0);
  EXPECT_NE(p.engine.history("change"), nullptr);
  gone = p.engine.point_state("gone");
  EXPECT_FALSE(gone->last_good || gone->snapshot || gone->last_emitted);
  EXPECT_TRUE(gone->failure_stats);
  EXPECT_EQ(p.engine.history("gone"), nullptr);
  EXPECT_EQ(p.engine.defs().at("keep").deadband, 5.0);

  // A cycle leaves everything as it was.
  const auto order = p.engine.order();
  const auto cache = p.engine.expr_cache().size();
  const auto r = p.engine.reconfigure({def("a", "[b] + 100"), def("b", "[a]")}, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FormulaError::Kind::DependencyCycle);
  EXPECT_EQ(p.engine.order(), order);
  EXPECT_EQ(p.engine.expr_cache().size(), cache);
  EXPECT_EQ(p.engine.change_log().size(), 8u);
  EXPECT_TRUE(p.engine.point_state("keep")->snapshot);
}

}  // namespace
}  // namespace brenvo::formula
