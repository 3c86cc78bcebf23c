// Alert registry: list order and cap, operator state changes, and how the engine's records of an
// occurrence meet an operator's acknowledgement.
#include <gtest/gtest.h>

#include "daemon/alarm/engine.hpp"
#include "daemon/alarm/registry.hpp"
#include "daemon/config/codec.hpp"

namespace brenvo::alarm {
namespace {

AlertRecord rec(std::string id, std::string_view state = "open", std::string first = "100",
                std::string last = "100") {
  return AlertRecord{.id = std::move(id), .rule_id = "r", .device_id = "d", .point_id = "p",
                     .level = "minor", .title = "r", .detail = "p > 1（实际 2）",
                     .source_type = "device", .source_label = "d", .state = std::string(state),
                     .first_seen_at = std::move(first), .last_seen_at = std::move(last),
                     .acked_by = {}, .note = {}, .count = 1};
}

std::vector<std::string> ids(const AlertRegistry& reg) {
  std::vector<std::string> out;
  for (const auto& r : reg.snapshot()) out.push_back(r.id);
  return out;
}
using V = std::vector<std::string>;

TEST(AlertRegistry, NewestFirstAndReplacementKeepsItsPlace) {
  AlertRegistry reg;
  EXPECT_TRUE(reg.snapshot().empty());
  reg.upsert({rec("A"), rec("B")});
  reg.upsert({rec("C")});
  EXPECT_EQ(ids(reg), (V{"C", "B", "A"}));
  reg.upsert({rec("B", "open", "500", "500")});
  EXPECT_EQ(ids(reg), (V{"C", "B", "A"}));
  EXPECT_EQ(reg.get("B")->first_seen_at, "500");
  EXPECT_FALSE(reg.get("b"));  // ids are exact
}

TEST(AlertRegistry, CapDropsTheFirstInserted) {
  AlertRegistry reg;
  std::vector<AlertRecord> batch;
  for (int i = 0; i < 500; ++i) batch.push_back(rec(std::to_string(i)));
  reg.upsert(batch);
  reg.upsert({rec("0", "open", "100", "200")});  // refreshed in place: still the oldest
  reg.upsert({rec("500")});
  EXPECT_EQ(reg.size(), 500u);
  EXPECT_FALSE(reg.get("0"));
  EXPECT_TRUE(reg.get("1"));
  const auto all = reg.snapshot();
  EXPECT_EQ(all.front().id, "500");
  EXPECT_EQ(all.back().id, "1");
  // One batch larger than the cap keeps its newest 500.
  std::vector<AlertRecord> big;
  for (int i = 1000; i < 1600; ++i) big.push_back(rec(std::to_string(i)));
  reg.upsert(big);
  EXPECT_EQ(reg.size(), 500u);
  EXPECT_EQ(reg.snapshot().back().id, "1100");
}

TEST(AlertRegistry, SetStateChangesOnlyTheOperatorFields) {
  AlertRegistry reg;
  reg.upsert({rec("A", "open", "100", "300")});
  EXPECT_FALSE(reg.set_state("Z", "acking", "alice", ""));
  const auto acked = reg.set_state("A", "acking", "alice", "on it");
  AlertRecord expect = rec("A", "acking", "100", "300");
  expect.acked_by = "alice";
  expect.note = "on it";
  EXPECT_EQ(acked, expect);
  EXPECT_EQ(reg.get("A"), expect);
  EXPECT_EQ(reg.set_state("A", "resolved", "bob", "")->state, "resolved");
}

// An operator's "acking" outlives the engine's refreshes of that occurrence (it would otherwise be
// lost within a cycle), and who acknowledged it and why stay on the record when it resolves; every
// other engine record replaces the stored one whole.
TEST(AlertRegistry, OperatorStateAcrossTheEngineRecords) {
  struct Step {
    std::optional<AlertRecord> engine;        // else the operator sets `state`, or `asked` when given
    std::string_view state, acked_by, note, last_seen_at;
    std::string_view asked = {};
  };
  const struct {
    std::string_view what;
    std::vector<Step> steps;
  } cases[] = {
      {"acking survives refreshes and the resolve keeps who and why; a new occurrence replaces it",
       {{std::nullopt, "acking", "alice", "on it", "100"},
        {rec("A", "open", "100", "200"), "acking", "alice", "on it", "200"},
        {rec("A", "open", "100", "300"), "acking", "alice", "on it", "300"},
        {rec("A", "resolved", "100", "400"), "resolved", "alice", "on it", "400"},
        {rec("A", "open", "500", "500"), "open", "", "", "500"}}},
      {"an operator's resolved before the engine's keeps who and why",
       {{std::nullopt, "resolved", "alice", "on it", "100"},
        {rec("A", "resolved", "100", "200"), "resolved", "alice", "on it", "200"}}},
      {"an operator's resolved on an alarm that still holds turns back into open",
       {{std::nullopt, "resolved", "alice", "on it", "100"},
        {rec("A", "open", "100", "200"), "open", "", "", "200"}}},
      // A cleared alarm acknowledged late is no standing alarm again: it stays resolved, with who
      // acknowledged it and why.
      {"acking a cleared record keeps it resolved until the alarm fires again",
       {{rec("A", "resolved", "100", "150"), "resolved", "", "", "150"},
        {std::nullopt, "resolved", "alice", "on it", "150", "acking"},
        {rec("A", "open", "700", "700"), "open", "", "", "700"}}},
      // Resolved and fired again within one millisecond: same first_seen_at, yet a new occurrence.
      {"a re-fire after the engine's resolve is new",
       {{rec("A", "resolved", "100", "100"), "resolved", "", "", "100"},
        {std::nullopt, "resolved", "alice", "on it", "100", "acking"},
        {rec("A", "open", "100", "100"), "open", "", "", "100"},
        {rec("A", "open", "100", "150"), "open", "", "", "150"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AlertRegistry reg;
    reg.upsert({rec("A", "open", "100", "100")});
    for (const Step& s : c.steps) {
      if (s.engine) {
        reg.upsert({*s.engine});
      } else {
        ASSERT_TRUE(reg.set_state("A", s.asked.empty() ? s.state : s.asked, "alice", "on it"));
      }
      const auto got = reg.get("A");
      ASSERT_TRUE(got);
      SCOPED_TRACE(s.engine ? s.engine->state + " " + s.engine->first_seen_at + " " + s.engine->last_seen_at
                            : std::string("operator"));
      EXPECT_EQ(got->state, s.state);
      EXPECT_EQ(got->acked_by, s.acked_by);
      EXPECT_EQ(got->note, s.note);
      EXPECT_EQ(got->last_seen_at, s.last_seen_at);
    }
  }
}

// The engine and the registry together, as the data plane drives them.
TEST(AlertRegistry, AckedAlertStaysAckedWhileTheConditionHolds) {
  config::GatewayConfig cfg;
  cfg.alarms = *config::from_json_text<config::AlarmsSection>(
      R"({"enabled":true,"rules":[{"id":"hot","condition":"[T1] > 80"}]})");
  auto engine = std::move(AlarmEngine::build(cfg).engine);
  AlertRegistry reg;
  const std::int64_t s = 1'000'000'000;
  const AlarmPoint hot{"plc1", "T1", 90, "°C"};
  const AlarmPoint cool{"plc1", "T1", 20, "°C"};

  reg.upsert(engine.evaluate(hot, 1 * s));
  ASSERT_TRUE(reg.set_state("hot|plc1|T1", "acking", "alice", "checking"));
  reg.upsert(engine.evaluate(hot, 2 * s));
  auto got = reg.get("hot|plc1|T1");
  EXPECT_EQ(got->state, "acking");
  EXPECT_EQ(got->acked_by, "alice");
  EXPECT_EQ(got->last_seen_at, "2000");

  reg.upsert(engine.evaluate(cool, 3 * s));
  got = reg.get("hot|plc1|T1");
  EXPECT_EQ(got->state, "resolved");
  EXPECT_EQ(got->acked_by, "alice");
  EXPECT_EQ(got->note, "checking");
  EXPECT_EQ(got->last_seen_at, "3000");

  // A rule change resolves an open alert through the rebuild, as the engine's own record.
  reg.upsert(engine.evaluate(hot, 4 * s));
  got = reg.get("hot|plc1|T1");
  EXPECT_EQ(got->state, "open");
  EXPECT_EQ(got->acked_by, "");  // a new occurrence
  reg.set_state("hot|plc1|T1", "acking", "bob", "");
  reg.upsert(engine.rebuild(config::GatewayConfig{}, 5 * s).resolved);
  got = reg.get("hot|plc1|T1");
  EXPECT_EQ(got->state, "resolved");
  EXPECT_EQ(got->acked_by, "bob");
  EXPECT_EQ(got->first_seen_at, "4000");
  EXPECT_EQ(got->last_seen_at, "5000");
}

TEST(AlertRecord, Json) {
  AlertRecord r = rec("r|d|p", "acking", "1", "2");
  r.acked_by = "alice";
  r.count = 3;
  EXPECT_EQ(r.to_json(), nlohmann::json::parse(R"({
      "id":"r|d|p","level":"minor","title":"r","detail":"p > 1（实际 2）",
      "source_type":"device","source_label":"d","state":"acking","first_seen_at":"1",
      "last_seen_at":"2","count":3,
      "acked_by":"alice","note":""})"));
}

}  // namespace
}  // namespace brenvo::alarm
