// The accounts' and roles' section validator, built of the account and role routes' own rules.
#include "daemon/mgmt/accounts/account_section.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/config/ids.hpp"
#include "daemon/mgmt/accounts/accounts_api.hpp"
#include "daemon/mgmt/core/errors.hpp"

namespace brenvo::mgmt::accounts {

namespace {

// An account as the routes change it: neither the time of its last login nor its generation is a
// setting.
config::MgmtAuthUser account_settings(config::MgmtAuthUser user) {
  // Without this a login between two commits would make the account look changed and have it
  // judged again.
  user.last_login_at_ms.reset();
  user.generation.reset();
  return user;
}

// `was` is the stored role of the same id, or null for a new one; `roles` is the list after the
// change and includes the role itself.
std::optional<SectionProblem> role_problem(const config::MgmtAuthRole& role, const config::MgmtAuthRole* was,
                                           const std::vector<config::MgmtAuthRole>& roles) {
  const std::string record = fmt::format("role {}", text::Quoted{role.id});
  // Pairs the short detail with the full reply the route would give, under the record's name.
  const auto refused = [&](std::string detail, Response reply) {
    return std::optional(SectionProblem{record, std::move(detail), std::move(reply)});
  };
  // The role is in the list itself, so a count above 1 means a second one of its id. A builtin id
  // is refused just for a new role; a stored one that carries such an id can still be edited.
  if ((was == nullptr && is_builtin_role_id(role.id)) ||
      std::ranges::count(roles, role.id, &config::MgmtAuthRole::id) > 1) {
    return refused(fmt::format("duplicate role id {}", Excerpt{role.id}),
                   validation_failed_response("name", fmt::format("role id {} already exists", Excerpt{role.id}),
                                              "unique role name"));
  }
  // A role already stored keeps its id even if the id rule would refuse it now, so its other
  // fields can still be changed.
  if (was == nullptr) {
    if (auto problem = config::id_rule_problem(role.id, "role id")) {
      return refused("invalid role id", validation_failed_response("id", *problem, config::kIdRuleAllowed));
    }
  }
  // Judged on an edit too, not just for a new role: a changed role must have a name even if the
  // stored one was blank.
  if (text::is_blank(role.name)) {
    return refused("name is required", validation_failed_response("name", "name is required", "non-empty role name"));
  }
  // Permissions that did not change are not parsed again, so an edit of the name alone cannot fail
  // on them.
  if (was == nullptr || was->permissions != role.permissions) {
    if (auto checked = parse_permissions(role.permissions); !checked) {
      return refused("invalid permissions", std::move(checked.error()));
    }
  }
  return std::nullopt;
}

// `next` is the section after the change, with its own accounts and roles. role_was_known tells
// whether the account's new role existed before the change.
std::optional<SectionProblem> account_problem(const config::MgmtAuthUser& user, const config::MgmtAuthUser* was,
                                              const config::MgmtAuthSection& next, bool role_was_known) {
  const std::string record = fmt::format("account {}", text::Quoted{user.name});
  const auto refused = [&](std::string detail, Response reply) {
    return std::optional(SectionProblem{record, std::move(detail), std::move(reply)});
  };
  // Comes first, so a name given twice is reported as a duplicate even when its other fields are
  // wrong as well.
  if (std::ranges::count(next.users, user.name, &config::MgmtAuthUser::name) > 1) {
    return refused(fmt::format("duplicate account {}", Excerpt{user.name}),
                   validation_failed_response("account", fmt::format("account {} already exists", Excerpt{user.name}),
                                              "unique account name"));
  }
  // The name rules hold for new accounts; a stored name is taken as it is.
  if (was == nullptr) {
    if (user.name.empty()) {
      return refused("account is required",
                     validation_failed_response("account", "account is required", "non-empty unique account name"));
    }
    if (auto problem = config::id_rule_problem(user.name, "account")) {
      return refused("invalid account name", validation_failed_response("account", *problem, config::kIdRuleAllowed));
    }
  }
  // The role is judged when it is new to the account, or when it existed before, which catches a
  // role removed by this change. An account whose unchanged role was already unknown passes, so
  // its other settings can still be edited.
  if ((was == nullptr || was->role != user.role || role_was_known) && !is_known_role(next.roles, user.role)) {
    return refused(fmt::format("unknown role {}", Excerpt{user.role}),
                   validation_failed_response("role", fmt::format("unknown role {}", Excerpt{user.role}),
                                              "a builtin role literal or an existing custom role id"));
  }
  // An absent status is accepted, and a stored one of another value is tolerated until it is
  // changed.
  if (user.status && (was == nullptr || was->status != user.status) && *user.status != "active" &&
      *user.status != "disabled") {
    return refused("invalid status",
                   validation_failed_response("status", fmt::format("unknown status {}", Excerpt{*user.status}),
                                              "active | disabled"));
  }
  // Judged for a new or altered hash. An account stored without one does not block other edits.
  if ((was == nullptr || was->password_hash != user.password_hash) && text::is_blank(user.password_hash)) {
    return refused("account without a password hash",
                   validation_failed_response("password_hash", "an account needs a password hash to log in with",
                                              "the hash the gateway stored for the account's password"));
  }
  return std::nullopt;
}

}  // namespace

std::optional<SectionProblem> check_account_section(const config::GatewayConfig& in_force,
                                                    const config::GatewayConfig& next) {
  // With the section absent from `next` there are no accounts or roles left to judge, so dropping
  // it whole passes here.
  if (in_force.mgmt_auth == next.mgmt_auth || !next.mgmt_auth) return std::nullopt;
  const config::MgmtAuthSection none;
  // When nothing is in force, the empty section stands in and each role and account counts as new.
  // `stored` below points into it or into in_force, and both outlive the loops.
  const config::MgmtAuthSection& before = in_force.mgmt_auth ? *in_force.mgmt_auth : none;
  const config::MgmtAuthSection& after = *next.mgmt_auth;
  // Roles go first, so a change that breaks both a role and an account reports the role.
  for (const config::MgmtAuthRole& role : after.roles) {
    // Matched by id: a role given another id is seen as a new one and must pass the rules for new
    // ids.
    const auto was = std::ranges::find(before.roles, role.id, &config::MgmtAuthRole::id);
    const config::MgmtAuthRole* stored = was == before.roles.end() ? nullptr : &*was;
    if (stored != nullptr && *stored == role) continue;
    if (auto problem = role_problem(role, stored, after.roles)) return problem;
  }
  for (const config::MgmtAuthUser& user : after.users) {
    // Matched by name, so a renamed account is judged as a new one.
    const auto was = std::ranges::find(before.users, user.name, &config::MgmtAuthUser::name);
    const config::MgmtAuthUser* stored = was == before.users.end() ? nullptr : &*was;
    // A role the change removes is judged for every account that holds it.
    const bool role_was_known = is_known_role(before.roles, user.role);
    // An account given twice is refused even as it is stored: the table keeps one row of a name.
    if (stored != nullptr && account_settings(*stored) == account_settings(user) &&
        (!role_was_known || is_known_role(after.roles, user.role)) &&
        std::ranges::count(after.users, user.name, &config::MgmtAuthUser::name) == 1) {
      continue;
    }
    if (auto problem = account_problem(user, stored, after, role_was_known)) return problem;
  }
  return std::nullopt;
}

}  // namespace brenvo::mgmt::accounts
