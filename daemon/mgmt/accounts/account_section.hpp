// The accounts' and roles' section validator: what the account and role routes refuse, judged for
// every account and role a commit adds or changes, whatever commits it. The lockout guard is the
// routes' own (lockout_refusal): it needs to know who asks.
#pragma once

#include <optional>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/section_check.hpp"

namespace brenvo::mgmt::accounts {

// The first role, then the first account, of `next` that is new or differs from the one of its id
// in `in_force` and that the routes would refuse: a role's id, name and permissions; an account's
// name (new ones), role, status and password hash; a name given twice; and an account left with a
// role the change removes.
std::optional<SectionProblem> check_account_section(const config::GatewayConfig& in_force,
                                                    const config::GatewayConfig& next);

}  // namespace brenvo::mgmt::accounts
