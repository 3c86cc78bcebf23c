// The alarm rules' section validator: what the alarm rule routes refuse, judged for every rule a
// commit adds or changes, whatever commits it.
#pragma once

#include <optional>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/section_check.hpp"

namespace brenvo::mgmt::alerts {

// The first alarm rule of `next` that is new or differs from the one of its id in `in_force` and
// that the alarm rule routes would refuse: its id (new ones), level, operator, what the alarm
// engine compiles, and the point it names (when what it names changed); an id given twice.
std::optional<SectionProblem> check_alarm_section(const config::GatewayConfig& in_force,
                                                  const config::GatewayConfig& next);

}  // namespace brenvo::mgmt::alerts
