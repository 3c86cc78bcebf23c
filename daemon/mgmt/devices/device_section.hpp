// The devices' and points' section validator: what the device and point routes and the points CSV
// refuse in a record, judged for every device and point a commit adds or changes, whatever
// commits it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/section_check.hpp"

namespace brenvo::mgmt::devices {

// The first device, then the first point, of `next` that is new or differs from the one under its
// id in `in_force` and that the routes would refuse, judged on what differs (a stored record is
// not refused for an unrelated change); then a formula or alarm rule left without its point.
std::optional<SectionProblem> check_device_section(const config::GatewayConfig& in_force,
                                                   const config::GatewayConfig& next);

// The point rules of that check, one point at a time: what the point routes would refuse in a point
// as `next` holds it, judged on what differs from `was` (none: a new point). The points CSV judges
// each row's point by it, so that an import refuses what every other commit refuses, and no more.
// Device id -> the endpoint it is reached at.
using ReachedAt = std::unordered_map<std::string, std::string>;

class PointJudge {
 public:
  explicit PointJudge(const config::GatewayConfig& next);
  std::optional<SectionProblem> operator()(const config::PointConfig& point, const config::PointConfig* was) const;

 private:
  const config::GatewayConfig& next_;
  // Where each device is reached, once a point needs it.
  mutable std::optional<ReachedAt> reached_;
  std::map<std::string_view, const config::DeviceConfig*> records_;
};

}  // namespace brenvo::mgmt::devices
