// The forwarding rules' section validator: what the rule routes refuse, judged for every rule a
// commit adds or changes and for the whole set the engine compiles, whatever commits it.
#pragma once

#include <optional>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/section_check.hpp"

namespace brenvo::mgmt::rules {

// The first rule of `next` that is new or differs from the one of its id in `in_force` and that
// the rule routes would refuse (its id, name, outlet, actions, an id given twice); then the set
// the rule engine would refuse, when the rules changed.
std::optional<SectionProblem> check_rule_section(const config::GatewayConfig& in_force,
                                                 const config::GatewayConfig& next);

}  // namespace brenvo::mgmt::rules
