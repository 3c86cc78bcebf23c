// Formula definitions from configured points, and where their references lead.
#include <gtest/gtest.h>

#include "daemon/formula/defs.hpp"

namespace brenvo::formula {
namespace {

config::PointConfig pt(std::string id, std::string type, std::optional<std::string> formula,
                       bool sim = false, std::string device = "plc") {
  config::PointConfig p;
  p.device_id = std::move(device);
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
  const auto defs = defs_from_points(points).defs;
  ASSERT_EQ(defs.size(), 4u);
  EXPECT_EQ(defs[0].point_id, "plc/d");  // keyed by device and point
  EXPECT_EQ(defs[0].device_id, "plc");
  EXPECT_EQ(defs[0].name, "d");
  EXPECT_EQ(defs[0].expression, "[a] * 2");  // Unicode white space trimmed
  EXPECT_EQ(defs[0].unit, "kW");
  EXPECT_EQ(defs[0].deadband, 0.5);
  EXPECT_FALSE(defs[0].always_evaluate);
  EXPECT_FALSE(defs[0].own_sample);  // never read: reading itself reads its own output
  EXPECT_EQ(defs[1].point_id, "plc/p");
  EXPECT_EQ(defs[1].name, "");  // a set name is kept, even when empty
  EXPECT_EQ(defs[1].deadband, 0.0);
  EXPECT_TRUE(defs[1].always_evaluate);
  EXPECT_TRUE(defs[1].own_sample);
  EXPECT_EQ(defs[2].point_id, "plc/sim_derived");  // a derived point counts even when simulated
  EXPECT_TRUE(defs[2].own_sample);                 // and reads its simulated value
  EXPECT_EQ(defs[3].point_id, "plc/upper");        // the type is compared exactly
  EXPECT_TRUE(defs[3].always_evaluate);
  for (const auto& d : defs) {
    EXPECT_EQ(d.fallback, FormulaFallback::HoldLast);
    EXPECT_EQ(d.output_type, FormulaOutputType::Float64);
  }
}

// Every Modbus device has a 40001: a bare name is the formula's own device's point, else the one
// other device's that has it; two other devices make it ambiguous.
TEST(FormulaDefs, ReferencesResolveToOneDevicesPoint) {
  std::vector<config::PointConfig> points;
  for (const char* device : {"a", "b", "c"}) points.push_back(pt("40001", "float", std::nullopt, false, device));
  points.push_back(pt("40005", "float", std::nullopt, false, "b"));
  auto named = pt("40007", "float", std::nullopt, false, "b");
  named.name = "Flow";
  named.target_key = "flow_key";
  points.push_back(named);
  auto both = pt("40009", "float", std::nullopt, false, "b");
  both.name = "Level";
  points.push_back(both);
  auto again = pt("40010", "float", std::nullopt, false, "c");
  again.name = "Level";
  points.push_back(again);
  points.push_back(pt("a/b", "float", std::nullopt, false, "x"));  // a point id holding a "/"
  points.push_back(pt("f", "float", std::nullopt, false, "d/e"));  // and a device id
  auto long_name = pt("40011", "float", std::nullopt, false, "c");
  long_name.name = "Outlet temperature of the second heat exchanger, measured after the bypass";
  points.push_back(long_name);
  const PointNames names(points);

  struct Case {
    std::string device;
    std::string written;
    std::string key;
    std::vector<std::string> candidates;
  };
  const std::vector<Case> cases{
      {"a", "40001", "a/40001", {}},                              // its own, though b and c have one
      {"a", "c/40001", "c/40001", {}},                            // named
      {"a", "40005", "b/40005", {}},                              // the one other device that has it
      {"a", "pt_40005", "b/40005", {}},
      {"a", "Flow", "b/40007", {}},
      {"a", "flow_key", "b/40007", {}},
      {"a", "Level", "", {"b/40009", "c/40010"}},                 // two other devices
      {"b", "Level", "b/40009", {}},                              // but b's own first
      {"z", "40001", "", {"a/40001", "b/40001", "c/40001"}},
      {"a", "40099", "", {}},                                     // nobody's
      {"a", "b/40099", "", {}},
      {"x", "a/b", "x/a/b", {}},
      {"a", "d/e/f", "d/e/f", {}},
      {"a", *long_name.name, "c/40011", {}},
  };
  for (const auto& c : cases) {
    const auto r = names.resolve(c.device, c.written);
    EXPECT_EQ(r.key, c.key) << c.device << " " << c.written;
    EXPECT_EQ(r.candidates, c.candidates) << c.device << " " << c.written;
    // An index of the few names a check reads resolves each of them as the whole one does, and
    // nothing else: a name left out leads nowhere rather than to a point it saw by another name.
    const std::vector<std::string> wanted{c.written, "Flow"};
    const auto some = PointNames(points, wanted).resolve(c.device, c.written);
    EXPECT_EQ(some.key, c.key) << "indexed by " << c.written;
    EXPECT_EQ(some.candidates, c.candidates) << "indexed by " << c.written;
    const std::vector<std::string> others{"Flow"};
    if (c.written != "Flow") {
      const auto unwanted = PointNames(points, others).resolve(c.device, c.written);
      EXPECT_TRUE(unwanted.key.empty() && unwanted.candidates.empty()) << c.written;
    }
  }

  // A definition carries its references as resolved; the problems are listed once each.
  points.push_back(pt("calc", "derived", "[40001] + [40005] + [Level] + [nope]", false, "a"));
  const auto defs = defs_from_points(points);
  ASSERT_EQ(defs.defs.size(), 1u);
  using Names = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(defs.defs[0].names, (Names{{"40001", "a/40001"}, {"40005", "b/40005"}, {"Level", ""}, {"nope", ""}}));
  ASSERT_EQ(defs.problems.size(), 2u);
  EXPECT_EQ(defs.problems[0].written, "Level");
  EXPECT_EQ(defs.problems[0].candidates, (std::vector<std::string>{"b/40009", "c/40010"}));
  EXPECT_EQ(defs.problems[1].written, "nope");
  EXPECT_TRUE(defs.problems[1].candidates.empty());
}

}  // namespace
}  // namespace brenvo::formula
