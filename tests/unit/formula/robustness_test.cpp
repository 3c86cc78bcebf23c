// Formula compiler and evaluator on arbitrary text: no crash, and every refusal points inside the
// text (or at the length limit); what compiles evaluates within the step budget.
#include <gtest/gtest.h>

#include <random>

#include "daemon/formula/eval.hpp"

namespace brenvo::formula {
namespace {

TEST(FormulaRobustness, ArbitraryTextCompilesOrIsRefusedInPlace) {
  const FormulaLimits limits{};
  // Mostly the language's own bytes, so that deep and long valid trees come up too.
  const std::string alphabet = "0123456789.eE+-*/%^()!=<>&|,[]abcxyz_ ifminprevholdquality\t\"#";
  std::mt19937 rng(20261213);
  std::vector<FormulaValue> values(512, FormulaValue::number(2.0, 0, 1));
  History history(limits.max_hold);
  history.push(1.0, 0);
  std::vector<InputRef> refs(512, InputRef{nullptr, &history, true});
  for (std::size_t i = 0; i < refs.size(); ++i) refs[i].current = &values[i];
  int compiled = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t len = std::uniform_int_distribution<std::size_t>(0, round % 50 == 0 ? 600 : 40)(rng);
    for (std::size_t i = 0; i < len; ++i) {
      const auto r = rng();
      text += (r % 97 == 0) ? static_cast<char>(r >> 8) : alphabet[(r >> 8) % alphabet.size()];
    }
    const auto c = compile_expr(text, limits);
    if (!c) {
      EXPECT_TRUE(c.error().position <= text.size() || c.error().position == limits.max_expr_len)
          << text;
      continue;
    }
    ++compiled;
    EXPECT_LE(c->node_count, limits.max_nodes);
    EvalScratch s;
    const FormulaEvalContext ctx{std::span<const InputRef>(refs.data(), c->refs.size()), &limits,
                                 1.0, 1};
    const auto v = eval_expr(*c, ctx, s);
    EXPECT_EQ(v.has_value(), !s.failure.has_value()) << text;
    EXPECT_LE(s.steps, limits.max_eval_steps + 1);
  }
  EXPECT_GT(compiled, 100);  // the generator does reach the parser's accepting paths
}

}  // namespace
}  // namespace brenvo::formula
