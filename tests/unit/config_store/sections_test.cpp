// Tests of the section-row codec: what the rows hold, null and unknown sections, and refusals.
#include "daemon/config_store/sections.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

#include "daemon/logging/capture.hpp"

namespace brenvo::config_store {
namespace {

using config::GatewayConfig;

// A default GatewayConfig takes its data directory from BRENVO_DATA_DIR, so the variable is pinned
// here. The tests build defaults at several points and compare them, which needs the same value
// throughout.
class SectionsTest : public ::testing::Test {
protected:
  void SetUp() override { ::setenv("BRENVO_DATA_DIR", "/var/lib/brenvo-test", 1); }
  void TearDown() override { ::unsetenv("BRENVO_DATA_DIR"); }
};

// Returns the data of the first row with that name. The fallback is not JSON, so a comparison with
// "null" or "{}" fails visibly when the row is absent.
std::string row_of(const std::vector<SectionRow>& rows, std::string_view name) {
  for (const auto& r : rows) {
    if (r.section == name) return r.data;
  }
  return "<missing>";
}

// Unset optional sections still get a row, holding null, whereas ops with its fields empty becomes
// an empty object. The order of the names is checked too.
TEST_F(SectionsTest, DefaultConfigurationGivesEightRowsInOrder) {
  auto rows = encode_sections(GatewayConfig{});
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> names;
  for (const auto& r : *rows) names.push_back(r.section);
  EXPECT_EQ(names, (std::vector<std::string>{"gateway", "device_groups", "outlets", "rules",
                                             "alarms", "settings", "ops", "mgmt_roles"}));
  EXPECT_EQ(row_of(*rows, "alarms"), "null");
  EXPECT_EQ(row_of(*rows, "mgmt_roles"), "null");
  EXPECT_EQ(row_of(*rows, "ops"), "{}");
  // No rows at all and the eight default rows decode to the same configuration, so a missing
  // section stands for its default.
  EXPECT_EQ(decode_sections({}).value(), GatewayConfig{});
  EXPECT_EQ(decode_sections(*rows).value(), GatewayConfig{});
}

TEST_F(SectionsTest, AbsentAndEmptySectionsKeepTheirMeaning) {
  GatewayConfig c;
  config::MgmtAuthUser user;
  user.name = "u";
  // The mgmt_roles row carries roles and no users. With one user and no role it is null, and
  // decoding has nothing to rebuild mgmt_auth from.
  c.mgmt_auth = config::MgmtAuthSection{{user}, {}};
  // A present section with an empty rule list must stay distinct from an absent one, which is
  // written as null.
  c.alarms = config::AlarmsSection{true, {}};
  c.ops.last_restart_date = "2024-01-02";
  auto rows = encode_sections(c).value();
  EXPECT_EQ(row_of(rows, "mgmt_roles"), "null");
  EXPECT_EQ(row_of(rows, "alarms"), R"({"enabled":true,"rules":[]})");
  EXPECT_EQ(row_of(rows, "ops"), R"({"last_restart_date":"2024-01-02"})");
  auto back = decode_sections(rows).value();
  EXPECT_FALSE(back.mgmt_auth.has_value());  // users live in their table
  EXPECT_EQ(back.alarms, c.alarms);
  EXPECT_EQ(back.ops.scheduled_restart_at, "");
  EXPECT_EQ(back.ops.last_restart_date, "2024-01-02");

  // A threshold that JSON cannot hold is written as null and reads back absent.
  config::AlarmRuleConfig rule;
  rule.id = "a";
  rule.threshold = std::numeric_limits<double>::infinity();
  c.alarms = config::AlarmsSection{false, {rule}};
  rows = encode_sections(c).value();
  EXPECT_NE(row_of(rows, "alarms").find(R"("threshold":null)"), std::string::npos);
  EXPECT_FALSE(decode_sections(rows).value().alarms->rules[0].threshold.has_value());
}

TEST_F(SectionsTest, RowsAreReadByTheirRules) {
  logging::ScopedCapture capture;
  // The unknown key "future" inside a known section is ignored without a log record, while unknown
  // section names are skipped with a warning. Names match by exact case, so "OPS" does not replace
  // the ops row. An empty mgmt_roles list leaves mgmt_auth absent.
  auto c = decode_sections({{"gateway", R"({"gateway_id":"gw-9","future":{"x":1}})"},
                            {"ops", R"({"scheduled_restart_at":"01:00"})"},
                            {"ops", R"({"last_restart_date":"2024-05-06"})"},
                            {"alarms", "null"},
                            {"devices", R"([{"device_id":"d1"}])"},
                            {"OPS", "{}"},
                            {"mgmt_roles", "[]"}});
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  GatewayConfig expected;
  expected.gateway.gateway_id = "gw-9";
  expected.ops.last_restart_date = "2024-05-06";  // the later row wins as a whole
  EXPECT_EQ(*c, expected);
  std::vector<std::string> unknown;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message, "config_store: unknown section, skipping");
    EXPECT_EQ(r.target, "daemon::config_store");
    unknown.push_back(r.text("section").value_or(""));
  }
  EXPECT_EQ(unknown, (std::vector<std::string>{"devices", "OPS"}));
}

TEST_F(SectionsTest, BadKnownRowsAreRefused) {
  // The outer object counts as one level: nested(127) is one object around 126 arrays. That is the
  // deepest accepted text, and nested(128) is refused even though "x" is a key the gateway section
  // does not know.
  const auto nested = [](int depth) {
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  struct Case {
    SectionRow row;
    std::string prefix;  // empty: accepted
  };
  // White space around a value is accepted for ops, yet " null" is refused for alarms: the null
  // that marks an absent section has to be the exact text.
  const std::vector<Case> cases = {
      {{"alarms", " null"}, "config_store: deserialize alarms: "},
      {{"gateway", "null"}, "config_store: deserialize gateway: "},
      {{"rules", R"({"id":"r","name":"n"})"}, "config_store: deserialize rules: invalid type"},
      {{"outlets", R"([{"name":"o"}])"}, "config_store: deserialize outlets: missing field `broker`"},
      {{"ops", ""}, "config_store: deserialize ops: "},
      {{"ops", "  \n"}, "config_store: deserialize ops: "},
      {{"ops", "{}{}"}, "config_store: deserialize ops: "},
      {{"ops", R"({"scheduled_restart_at":null})"}, "config_store: deserialize ops: invalid type"},
      {{"ops", R"({"last_restart_date":"a","last_restart_date":"b"})"},
       "config_store: deserialize ops: duplicate field `last_restart_date`"},
      {{"gateway", nested(127)}, ""},
      {{"gateway", nested(128)}, "config_store: deserialize gateway: "},
      {{"ops", " {} \n"}, ""},
  };
  // A valid row comes first in each list, so a refusal has to name the row that caused it and not
  // the first one read.
  for (const Case& c : cases) {
    auto r = decode_sections({{"device_groups", "[]"}, c.row});
    if (c.prefix.empty()) {
      EXPECT_TRUE(r.has_value()) << c.row.section << "=" << c.row.data.substr(0, 40);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.row.section << "=" << c.row.data.substr(0, 40);
    EXPECT_EQ(r.error().kind(), ErrorKind::ConfigError);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
}

}  // namespace
}  // namespace brenvo::config_store
