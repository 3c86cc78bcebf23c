// The device groups' section validator: what the group routes refuse in a group, judged for every
// group a commit adds or renames, whatever commits it.
#pragma once

#include <optional>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/section_check.hpp"

namespace brenvo::mgmt::groups {

// The first group of `next` that is new or renamed against `in_force` and that the group routes
// would refuse: its id (new ones only), its name, an id given twice.
std::optional<SectionProblem> check_group_section(const config::GatewayConfig& in_force,
                                                  const config::GatewayConfig& next);

}  // namespace brenvo::mgmt::groups
