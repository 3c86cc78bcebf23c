// Changes of a configuration one after the other, as a plant's backups made ahead meet them: the
// points shared with the backup before, some of them changed, added, removed or moved, or none.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/config/model.hpp"

namespace brenvo::test {

using BackupEdit = std::function<void(config::GatewayConfig&)>;

// Applied in order to a copy of `full`, a configuration with a few points and at least one device.
inline std::vector<std::pair<std::string, BackupEdit>> backup_change_steps(const config::GatewayConfig& full) {
  using config::GatewayConfig;
  using config::PointConfig;
  return {
      {"first", [](GatewayConfig&) {}},
      {"a device changed, the points shared", [](GatewayConfig& c) { c.devices[0].poll_interval_ms = 1234; }},
      {"a point changed", [](GatewayConfig& c) { c.points[0].unit = "bar"; }},
      {"a setting, the changed points shared", [](GatewayConfig& c) { c.ops.scheduled_restart_at = "04:00"; }},
      {"the same points, not shared", [](GatewayConfig& c) { c.points = std::as_const(c).points.to_vector(); }},
      {"a point added between the others",
       [](GatewayConfig& c) {
         PointConfig added = c.points[0];
         added.point_id = "40099";
         added.unit = "added";
         c.points.insert(c.points.begin() + 1, added);
       }},
      {"the first and the last changed",
       [](GatewayConfig& c) {
         c.points[0].unit = "kPa";
         c.points[c.points.size() - 1].name = "last";
       }},
      {"the one between deleted", [](GatewayConfig& c) { c.points.erase(c.points.begin() + 1); }},
      {"the points reversed",
       [](GatewayConfig& c) {
         c.points = std::vector<PointConfig>(std::as_const(c).points.rbegin(), std::as_const(c).points.rend());
       }},
      {"one of them as the other was", [](GatewayConfig& c) { c.points[0] = c.points[1]; }},
      {"no points", [](GatewayConfig& c) { c.points.clear(); }},
      {"points again", [points = full.points](GatewayConfig& c) { c.points = points; }},
  };
}

}  // namespace brenvo::test
