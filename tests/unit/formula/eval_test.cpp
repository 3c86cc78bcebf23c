// Formula evaluation: the builtins over a fixed set of inputs, and the failure kinds.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "daemon/formula/eval.hpp"

namespace brenvo::formula {
namespace {

// Compiles formula texts, evaluates them against in-memory inputs and checks the value, the
// failure kind and the quality. A Fixture holds current values and histories by name. Its run()
// compiles the text, binds one input per reference name in the order the compiled expression lists
// them, and returns the result with what the scratch recorded. A name absent from a map reaches
// the evaluator as a null pointer, which is how the tests express an unknown input or one without
// a past. The step budget test goes around the fixture because it needs limits of its own.
const FormulaLimits kEvalLimits{};
constexpr std::int64_t kNow = 1'700'000'000'000'000'000;
constexpr std::int64_t kEvalSecond = 1'000'000'000;

// Inputs by name; each name may carry a history (newest first, one second apart).
struct Fixture {
  std::map<std::string, FormulaValue> values;
  std::map<std::string, History> histories;
  double elapsed = 1.0;

  void number(const std::string& name, double v, std::uint8_t q = 0) {
    values[name] = FormulaValue::number(v, q, kNow);
  }
  // The list is given newest first but pushed from its end, so the history receives the oldest
  // entry first and timestamps rise. Index 0 lands one second before kNow, index 1 two seconds
  // before. A nullopt still takes a slot, which is how a pass without a number is written down. A
  // second call for the same name replaces the history.
  void past(const std::string& name, std::vector<std::optional<double>> newest_first) {
    History h(kEvalLimits.max_hold);
    // The decrement sits in the condition, so the unsigned index runs from size - 1 down to 0
    // without wrapping inside the body, and an empty list pushes nothing.
    for (std::size_t i = newest_first.size(); i-- > 0;) {
      h.push(newest_first[i], kNow - static_cast<std::int64_t>(i + 1) * kEvalSecond);
    }
    histories.insert_or_assign(name, std::move(h));
  }

  struct Outcome {
    std::optional<double> value;
    std::optional<FormulaFailureKind> failure;
    std::uint8_t quality = 0;
  };
  Outcome run(std::string_view text) const {
    auto c = compile_expr(text, kEvalLimits);
    EXPECT_TRUE(c) << text;
    // The ASSERT macros can't be used in a function that returns a value, so the failed compile is
    // reported above and an empty Outcome goes back to the caller.
    if (!c) return {};
    std::vector<InputRef> refs;
    for (const auto& name : c->refs) {
      const auto v = values.find(name);
      const auto h = histories.find(name);
      // The pointers refer straight into the two maps, which must not change until eval_expr has
      // returned.
      refs.push_back(InputRef{v == values.end() ? nullptr : &v->second,
                              h == histories.end() ? nullptr : &h->second, true});
    }
    EvalScratch s;
    const FormulaEvalContext ctx{refs, &kEvalLimits, elapsed, kNow};
    auto v = eval_expr(*c, ctx, s);
    // A result and a recorded failure exclude each other, and one of them must be there. Every
    // formula run through the fixture is held to this.
    EXPECT_EQ(v.has_value(), !s.failure.has_value()) << text;
    return {v, s.failure, s.worst_quality};
  }
};

// X is 8 now and was 5 a second ago, so prev, delta and rate of X give 5, 3 and 3. Y is 2 and has
// no history, which makes the same three builtins fail on it.
Fixture xy() {
  Fixture f;
  f.number("X", 8);
  f.number("Y", 2);
  f.past("X", {5});
  return f;
}

TEST(FormulaEval, Builtins) {
  const Fixture f = xy();
  // Several rows pin a choice of semantics. Halves round away from zero, the remainder takes the
  // sign of the dividend (-7 % 3 is -1), and ^ groups to the right (2 ^ 9 is 512). 10 ^ -1024
  // underflows to 0 without failing. if() evaluates just the chosen branch, so the 1 / 0 in the
  // other one does no harm.
  const std::vector<std::pair<std::string, double>> cases{
      {"abs([Y] - [X])", 6},      {"ceil([X] / 3)", 3},        {"floor([X] / 3)", 2},
      {"round([X] / 3)", 3},      {"clamp([X], 0, 5)", 5},     {"min([X], [Y])", 2},
      {"max([X], [Y])", 8},       {"sqrt([X] * 2)", 4},        {"pow([Y], 3)", 8},
      {"exp([Y] - [Y])", 1},      {"log([X] / [X])", 0},       {"log10([X] * 12.5)", 2},
      {"if([Y] > 0, [X] / [Y], 0)", 4}, {"prev([X])", 5},      {"delta([X])", 3},
      {"rate([X])", 3},           {"hold([X], 3)", 8},         {"quality([X])", 0},
      {"round(2.5)", 3},          {"round(-2.5)", -3},         {"clamp(7, 5, 5)", 5},
      {"10 ^ -1024", 0},          {"-7 % 3", -1},              {"!0 + !5", 1},
      {"1 && 2", 1},              {"0 || 0", 0},               {"min(1, 2, -3, 4)", -3},
      {"if(0, 1 / 0, 2)", 2},     {"2 ^ 3 ^ 2", 512},          {"-2 ^ 2", -4},
  };
  for (const auto& [text, expected] : cases) {
    const auto r = f.run(text);
    ASSERT_TRUE(r.value) << text;
    EXPECT_DOUBLE_EQ(*r.value, expected) << text;
  }
}

TEST(FormulaEval, Failures) {
  Fixture f = xy();
  f.values["M"] = FormulaValue::missing(4, kNow);
  f.values["S"] = FormulaValue{FormulaValue::Kind::NonNumeric, 1, 0, kNow};
  f.number("N", std::nan(""));
  using K = FormulaFailureKind;
  // && evaluates both sides, unlike if(), so 0 && (1 / 0) fails. 2 ^ 1024 is just beyond the
  // largest double, and 1e999 is already infinite, so multiplying it by 0 gives NaN. clamp refuses
  // a lower bound above the upper one.
  const std::vector<std::pair<std::string, K>> cases{
      {"1 / 0", K::DivideByZero},        {"1 % 0", K::DivideByZero},
      {"1 / -0", K::DivideByZero},       {"0 / 0", K::DivideByZero},
      {"2 ^ 1025", K::NonFinite},        {"2 ^ 1024", K::NonFinite},
      {"sqrt(-1)", K::NonFinite},        {"log(0)", K::NonFinite},
      {"log(-1)", K::NonFinite},         {"exp(710)", K::NonFinite},
      {"clamp(1, 5, 0)", K::OutputOutOfRange}, {"0 && (1 / 0)", K::DivideByZero},
      {"[nothing]", K::MissingInput},    {"[M] + 1", K::MissingInput},
      {"[S] + 1", K::NonNumeric},        {"prev([Y])", K::MissingInput},
      {"delta([Y])", K::MissingInput},   {"rate([Y])", K::MissingInput},
      {"quality([nothing])", K::MissingInput}, {"hold([M], 0)", K::MissingInput},
      {"hold([X], 1 / 0)", K::DivideByZero},   {"-[N]", K::NonFinite},
      {"[N] + 1", K::NonFinite},         {"min([N], [N])", K::NonFinite},
      {"1e999 * 0", K::NonFinite},
      // The first recorded kind wins, even when a later operand fails differently.
      {"(1 / 0) + [nothing]", K::DivideByZero},
  };
  for (const auto& [text, kind] : cases) {
    const auto r = f.run(text);
    EXPECT_FALSE(r.value) << text;
    EXPECT_EQ(r.failure, kind) << text;
  }
}

// NaN differs from zero, so conditions take it as true. Comparing an optional with a plain number
// also fails the check when there is no value, so these lines need no dereference.
TEST(FormulaEval, NanIsTrueAndComparisonsNeverFail) {
  Fixture f;
  f.number("N", std::nan(""));
  EXPECT_EQ(f.run("[N] == [N]").value, 0.0);
  EXPECT_EQ(f.run("[N] != [N]").value, 1.0);
  EXPECT_EQ(f.run("if([N], 1, 2)").value, 1.0);
  EXPECT_EQ(f.run("[N] && 1").value, 1.0);
  EXPECT_EQ(f.run("!([N])").value, 0.0);
  EXPECT_EQ(f.run("clamp([N], 0, 5)").value, 0.0);
  // A bare reference returns the stored NaN; the pass turns it into a failure.
  EXPECT_TRUE(std::isnan(*f.run("[N]").value));
}

TEST(FormulaEval, QualityIsTheWorstRead) {
  Fixture f;
  f.number("good", 1, 0);
  f.number("uncertain", 2, 1);
  f.values["missing_bad"] = FormulaValue::missing(4, kNow);
  f.past("missing_bad", {7});
  // A larger number is a worse quality: reading 0 and 1 gives 1. A formula that reads no input
  // stays at 0.
  EXPECT_EQ(f.run("[good] + [uncertain]").quality, 1);
  EXPECT_EQ(f.run("42").quality, 0);
  // prev and hold count a present input of any kind.
  EXPECT_EQ(f.run("prev([missing_bad])").quality, 4);
  // The input has no current number, so hold falls back to the 7 one pass ago, yet the formula
  // still carries the quality 4 of the current state.
  EXPECT_EQ(f.run("hold([missing_bad], 1)").value, 7.0);
  EXPECT_EQ(f.run("hold([missing_bad], 1)").quality, 4);
}

// quality() gives one answer per input state, whatever way the input came to it: a point unread
// since start (Missing) and one whose reads fail later (its last value marked BAD) are both BAD.
TEST(FormulaEval, QualityOfAnInputIsAlsoTheFormulasQuality) {
  struct Case {
    const char* what;
    FormulaValue input;
    // The number quality() returns, while the next field is the worst quality recorded during the
    // evaluation. The two are checked separately.
    double value;
    std::uint8_t quality;
  };
  const Case cases[] = {
      {"a good reading", FormulaValue::number(5, 0, kNow), 0, 0},
      {"an uncertain reading", FormulaValue::number(5, 1, kNow), 1, 1},
      {"failing later, last value marked BAD", FormulaValue::number(5, 4, kNow), 4, 4},
      {"unknown since start", FormulaValue::missing(4, kNow), 4, 4},
      {"no number, but good", FormulaValue{FormulaValue::Kind::NonNumeric, 0, 0.0, kNow}, 0, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.values["p"] = c.input;
    const auto q = f.run("quality([p])");
    EXPECT_EQ(q.value, c.value) << c.what;
    EXPECT_EQ(q.quality, c.quality) << c.what;
  }
  // Here the name has no value at all, not even a Missing one, so there is no quality to return
  // and the call fails.
  EXPECT_EQ(Fixture{}.run("quality([p])").failure, FormulaFailureKind::MissingInput);
}

TEST(FormulaEval, HoldLooksBackRoundedAndClamped) {
  Fixture f;
  // Without a current number hold has to search the history, which is what this test measures.
  f.values["p"] = FormulaValue::missing(0, kNow);
  std::vector<std::optional<double>> past(64, std::nullopt);
  past[2] = 30;   // three passes back
  past[63] = 99;  // the oldest kept
  f.past("p", past);
  // Index i is i + 1 passes back, so a depth of 2 covers the empty slots 0 and 1 and misses the 30
  // in slot 2.
  EXPECT_FALSE(f.run("hold([p], 2)").value);
  EXPECT_EQ(f.run("hold([p], 2.5)").value, 30.0);  // 2.5 rounds to 3
  EXPECT_FALSE(f.run("hold([p], -3)").value);
  std::vector<std::optional<double>> only_oldest(64, std::nullopt);
  only_oldest[63] = 99;
  f.past("p", only_oldest);
  EXPECT_EQ(f.run("hold([p], 64)").value, 99.0);
  EXPECT_EQ(f.run("hold([p], 100)").value, 99.0);  // clamped to 64
  // Depth 63 ends at slot 62, one short of the only number, so the calls above prove that 64 is
  // really reached.
  EXPECT_FALSE(f.run("hold([p], 63)").value);
}

TEST(FormulaEval, RateNeedsPositiveElapsedTime) {
  Fixture f = xy();
  f.elapsed = 0;
  // The interval is tested even though X has a usable history. delta and prev don't depend on time
  // and keep working.
  EXPECT_EQ(f.run("rate([X])").failure, FormulaFailureKind::DivideByZero);
  EXPECT_EQ(f.run("delta([X])").value, 3.0);
  EXPECT_EQ(f.run("prev([X])").value, 5.0);
  // The time between the newest value and the entry before it divides, not the pass interval.
  f.elapsed = 1.0;
  History h(64);
  // The earlier entry is four seconds old, so the rate is (8 - 5) / 4 = 0.75. Dividing by the pass
  // interval of 1.0 would give 3.
  h.push(5, kNow - 4 * kEvalSecond);
  f.histories.insert_or_assign("X", std::move(h));
  EXPECT_DOUBLE_EQ(*f.run("rate([X])").value, 0.75);
}

TEST(FormulaEval, StepBudget) {
  FormulaLimits tight = kEvalLimits;
  tight.max_eval_steps = 4;
  // Three literals and two additions need one step more than the budget of 4. Compiling still
  // succeeds, because the budget counts at evaluation, and running out is reported as Timeout.
  auto c = compile_expr("1 + 2 + 3", tight);  // five nodes
  ASSERT_TRUE(c);
  EvalScratch s;
  const FormulaEvalContext ctx{{}, &tight, 1.0, kNow};
  EXPECT_FALSE(eval_expr(*c, ctx, s));
  EXPECT_EQ(s.failure, FormulaFailureKind::Timeout);
}

}  // namespace
}  // namespace brenvo::formula
