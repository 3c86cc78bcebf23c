// Formula definitions from configured points.
#include <gtest/gtest.h>

#include "daemon/formula/defs.hpp"

namespace brenvo::formula {
namespace {

config::PointConfig pt(std::string id, std::string type, std::optional<std::string> formula,
                       bool sim = false) {
  config::PointConfig p;
  p.point_id = std::move(id);
  p.point_type = std::move(type);
  p.formula = std::move(formula);
  p.sim_enabled = sim;
  return p;
}

TEST(FormulaDefs, WhichPointsAndHowTheyAreFilled) {
  auto derived = pt("d", "derived", "\u3000 [a] * 2 \n");
  derived.deadband = 0.5;
  derived.unit = "kW";
  auto physical = pt("p", "float", "[raw] / 10");
  physical.deadband = 3;  // not the formula's deadband
  physical.name = "";
  const std::vector<config::PointConfig> points{
      derived,
      physical,
      pt("blank", "derived", " \t"),
      pt("none", "derived", std::nullopt),
      pt("sim", "float", "[x]", true),
      pt("sim_derived", "derived", "[x]", true),
      pt("upper", "Derived", "[x]"),
  };
  const auto defs = defs_from_points(points);
  ASSERT_EQ(defs.size(), 4u);
  EXPECT_EQ(defs[0].point_id, "d");
  EXPECT_EQ(defs[0].name, "d");
  EXPECT_EQ(defs[0].expression, "[a] * 2");  // Unicode white space trimmed
  EXPECT_EQ(defs[0].unit, "kW");
  EXPECT_EQ(defs[0].deadband, 0.5);
  EXPECT_FALSE(defs[0].always_evaluate);
  EXPECT_EQ(defs[1].point_id, "p");
  EXPECT_EQ(defs[1].name, "");  // a set name is kept, even when empty
  EXPECT_EQ(defs[1].deadband, 0.0);
  EXPECT_TRUE(defs[1].always_evaluate);
  EXPECT_EQ(defs[2].point_id, "sim_derived");  // a derived point counts even when simulated
  EXPECT_EQ(defs[3].point_id, "upper");        // the type is compared exactly
  EXPECT_TRUE(defs[3].always_evaluate);
  for (const auto& d : defs) {
    EXPECT_EQ(d.fallback, FormulaFallback::HoldLast);
    EXPECT_EQ(d.output_type, FormulaOutputType::Float64);
  }
}

}  // namespace
}  // namespace brenvo::formula
