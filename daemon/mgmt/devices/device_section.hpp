// The devices' and points' section validator: what the device and point routes and the points CSV
// refuse in a record, judged for every device and point a commit adds or changes, whatever
// commits it.
#pragma once

#include <optional>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/section_check.hpp"

namespace brenvo::mgmt::devices {

// The first device, then the first point, of `next` that is new or differs from the one under its
// id in `in_force` and that the routes would refuse, judged on what differs (a stored record is
// not refused for an unrelated change); then a formula or alarm rule left without its point.
std::optional<SectionProblem> check_device_section(const config::GatewayConfig& in_force,
                                                   const config::GatewayConfig& next);

}  // namespace brenvo::mgmt::devices
