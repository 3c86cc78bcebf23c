// Ids and names bounded in characters, not bytes; a value already stored in the same place keeps
// working while changes beside it are taken.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "daemon/config/ids.hpp"
#include "daemon/config/model.hpp"

namespace brenvo::config {
namespace {

// Checks two functions: id_rule_problem, which judges a single value, and overlong_text, which
// compares a configuration before and after a change. Values at and past the bound are made by
// repeating one character, and small builders put them into configurations. A table then pairs a
// starting configuration with a mutation and the place expected to be refused. One loop copies the
// start, applies the mutation and compares the reported place with the expected one.
std::string times(std::string_view unit, std::size_t n) {
  std::string out;
  // The count is of units, so it equals the length in characters just when the unit is one
  // character. "温" takes three bytes, so 257 units make 771 bytes.
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(IdLength, CountsCharactersAndNeverShowsTheWholeId) {
  EXPECT_EQ(id_rule_problem(times("x", 256), "device id"), std::nullopt);
  EXPECT_EQ(id_rule_problem(times("温", 256), "device id"), std::nullopt);  // 768 bytes
  // One character past the bound. The message quotes the first 32 characters and an ellipsis, so
  // the cut must fall between characters: here after 96 bytes, not after 32.
  const auto refused = id_rule_problem(times("温", 257), "device id");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "device id \"" + times("温", 32) + "…\" is 257 characters long; at most 256 are allowed");
  // The length is judged before the characters, whose messages show the id whole.
  const auto both = id_rule_problem(times("\t", 300), "point_id");
  ASSERT_TRUE(both);
  // Matching just the ending leaves the quoted start of the tabs open; what matters is that the
  // length message wins.
  EXPECT_TRUE(both->ends_with("is 300 characters long; at most 256 are allowed")) << *both;
}

GatewayConfig with_device(std::string id, std::optional<std::string> name = std::nullopt) {
  GatewayConfig config;
  DeviceConfig device;
  // Both strings are taken by value and moved in, so a caller can hand over a temporary or keep
  // its own copy.
  device.device_id = std::move(id);
  device.name = std::move(name);
  config.devices.push_back(std::move(device));
  return config;
}

TEST(OverlongText, RefusesWhatTheWriteMakesAndKeepsWhatWasStored) {
  // Both values are 257 characters, one past the bound; the name is also 771 bytes, the id 257.
  const std::string long_id = times("d", 257);
  const std::string long_name = times("名", 257);
  struct Case {
    std::string_view what;
    // The stored state. A long value found here in the same place is tolerated, so it decides
    // whether a case is refused.
    GatewayConfig before;
    // Edits a copy of the stored state in place, or replaces it whole as the new device id case
    // does.
    std::function<void(GatewayConfig&)> change;
    std::string_view refused;  // "section.member"; empty: taken
  };
  const auto add_point = [](std::string device, std::string point) {
    // The strings are captured by copy because the returned function outlives this call's
    // parameters; captured by reference they would dangle.
    return [device, point](GatewayConfig& c) {
      PointConfig p;
      p.device_id = device;
      p.point_id = point;
      c.points.push_back(p);
    };
  };
  // Many points (several runs of the list), one of them stored with a long name.
  GatewayConfig plant = with_device("d1");
  // Point ids run from 40001 to 40200, so index 150 below is point 40151.
  for (int i = 0; i < 200; ++i) add_point("d1", std::to_string(40001 + i))(plant);
  // Set on the starting configuration, which makes the long name a stored one. The cases edit
  // index 10, far from it, and index 150 itself.
  plant.points[150].name = long_name;
  const Case cases[] = {
      {"one point of many changed, a stored long name elsewhere", plant,
       [](GatewayConfig& c) { c.points[10].unit = "bar"; }, ""},
      {"one point of many given a new long name", plant,
       [&](GatewayConfig& c) { c.points[10].name = times("字", 257); }, "points.name"},
      {"the point with the stored long name changed otherwise", plant,
       [](GatewayConfig& c) { c.points[150].unit = "bar"; }, ""},
      {"a new device id", GatewayConfig{}, [&](GatewayConfig& c) { c = with_device(long_id); }, "devices.device_id"},
      {"at the bound", GatewayConfig{}, [&](GatewayConfig& c) { c = with_device(times("d", 256), times("名", 256)); },
       ""},
      {"a stored id, its device renamed", with_device(long_id),
       [](GatewayConfig& c) { c.devices[0].name = "boiler"; }, ""},
      {"a point of a stored id", with_device(long_id), add_point(long_id, "40001"), ""},
      {"a stored name changed to another", with_device("d1", long_name),
       [&](GatewayConfig& c) { c.devices[0].name = times("字", 257); }, "devices.name"},
      {"a point id", with_device("d1"), add_point("d1", long_id), "points.point_id"},
      {"an account's display name", GatewayConfig{},
       [&](GatewayConfig& c) {
         // A default configuration has no account section to append to, so emplace creates one and
         // returns it for the push.
         MgmtAuthUser user;
         user.name = "op";
         user.display_name = long_name;
         c.mgmt_auth.emplace().users.push_back(user);
       },
       "mgmt_auth.users.display_name"},
      {"an alarm rule name", GatewayConfig{},
       [&](GatewayConfig& c) {
         AlarmRuleConfig rule;
         rule.id = "a1";
         rule.name = long_name;
         c.alarms.emplace().rules.push_back(rule);
       },
       "alarms.rules.name"},
      {"the gateway id", GatewayConfig{}, [&](GatewayConfig& c) { c.gateway.gateway_id = long_id; },
       "gateway.gateway_id"},
  };
  for (const Case& c : cases) {
    // The change works on a copy because overlong_text needs the untouched state to tell a stored
    // value from a new one.
    GatewayConfig next = c.before;
    c.change(next);
    const auto found = overlong_text(c.before, next);
    // Nothing found becomes an empty string, the same mark the table uses for a change that is
    // taken, so one comparison covers both outcomes.
    const std::string where = found ? std::string(found->section) + "." + std::string(found->member) : "";
    EXPECT_EQ(where, c.refused) << c.what;
    if (found) {
      // The refused values in the table are all 257 characters long, so a single ending fits them.
      EXPECT_TRUE(found->reason.ends_with("is 257 characters long; at most 256 are allowed")) << c.what;
    }
  }
}

}  // namespace
}  // namespace brenvo::config
