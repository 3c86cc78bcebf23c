// The permission catalogue route and the roles API: the builtin roles listed beside the custom
// ones, custom roles created, changed and deleted through the account and role write frame.
#include <fmt/format.h>

#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/mgmt/accounts/accounts_api.hpp"
#include "daemon/mgmt/accounts/frame.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/core/http.hpp"
#include "daemon/mgmt/core/write_frame.hpp"

namespace brenvo::mgmt::accounts {

namespace {

using Json = nlohmann::json;
using mgmt::OpsAction;

// Answers the permission catalogue and role listing, and creates, changes and deletes custom
// roles. The two listings pass read_gate and build JSON directly; the three writes hand run_write
// a table of steps. In those, the read step checks the request without looking at the
// configuration, and the plan step copies the snapshot, checks the request against it, edits the
// copy and words the record. Accounts refer to a role by its id, which is derived from the name at
// creation and left alone by later updates. Builtin ids are refused both as new ids and as targets
// of a change or deletion.
constexpr std::string_view kRoleNameAllowed = "non-empty role display name";

// Joins the catalogue ids with " | " once, on the first call, and returns the same text
// afterwards. parse_permissions shows it as the allowed values.
const std::string& permission_allowed_text() {
  static const std::string text = [] {
    std::string out;
    for (const auto& row : rbac::permission_catalogue()) {
      if (!out.empty()) out += " | ";
      out += auth_jwt::permission_id(row.permission);
    }
    return out;
  }();
  return text;
}

// The custom role id the path names, or the refusal of a builtin one.
std::expected<std::string, mgmt::Refusal> path_custom_role(const mgmt::Request& request) {
  const std::string* param = request.param("id");
  // A missing path parameter becomes an empty id instead of a null dereference. Whether a custom
  // role with the id exists is left to the plan step, which has the configuration.
  std::string id(text::trim(param != nullptr ? std::string_view(*param) : std::string_view()));
  if (!is_builtin_role_id(id)) return id;
  return std::unexpected(
      mgmt::Refusal{fmt::format("role {} is builtin", Excerpt{id}), builtin_role_error(id)});
}

}  // namespace

// ---- Catalogue and roles ----

Json permission_catalogue_json() {
  // Starting from an array matters: a default Json is null, and would be written as null if no row
  // were added.
  Json list = Json::array();
  for (const auto& row : rbac::permission_catalogue()) {
    list.push_back(Json{{"group", row.group},
                        {"id", auth_jwt::permission_id(row.permission)},
                        {"label", row.label},
                        {"scope", rbac::kPermissionScope}});
  }
  return list;
}

std::expected<void, mgmt::Response> parse_permissions(const std::vector<std::string>& permissions) {
  // Stops at the first unknown id. An empty list passes, and repeated ids are not looked for.
  for (const auto& id : permissions) {
    if (auth_jwt::permission_from_id(id)) continue;
    return std::unexpected(mgmt::validation_failed_response(
        "permissions", fmt::format("unknown permission {}", Excerpt{id}),
        permission_allowed_text()));
  }
  return {};
}

bool is_builtin_role_id(std::string_view id) { return auth_jwt::builtin_role_from_literal(id).has_value(); }

std::optional<std::string> role_id_from_name(std::string_view name) {
  const auto trimmed = text::trim(name);
  std::string id;
  // Steps by whole UTF-8 characters, so a letter of several bytes gives one underscore, not one
  // per byte. Neighbouring underscores are not merged: "Zoë 2" becomes "zo__2".
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const auto decoded = text::decode_utf8(trimmed, pos);
    const char32_t c = decoded.scalar;
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
      id.push_back(static_cast<char>(c));
    } else if (c >= U'A' && c <= U'Z') {
      // Shifts the letter into the lower-case range: 'Q' is 16 past 'A', and 16 past 'a' is 'q'.
      id.push_back(static_cast<char>(c - U'A' + U'a'));
    } else {
      id.push_back('_');
    }
    pos += decoded.length;
  }
  // Only the ends are trimmed. "(Ops)" has become "_ops_" by now, so first is 1, last is 3, and
  // the three characters from 1 give "ops". A name made only of other characters has no first
  // position and yields nothing.
  const auto first = id.find_first_not_of('_');
  if (first == std::string::npos) return std::nullopt;
  const auto last = id.find_last_not_of('_');
  return id.substr(first, last - first + 1);
}

Json builtin_role_json(std::string_view id, std::string_view name, const std::vector<config::MgmtAuthUser>& accounts) {
  Json permissions = Json::array();
  // An id that is not builtin would get an empty permission list here, not an error.
  if (const auto role = auth_jwt::builtin_role_from_literal(id)) {
    for (const auto p : auth_jwt::builtin_role_permissions(*role)) permissions.push_back(auth_jwt::permission_id(p));
  }
  return Json{{"accountCount", accounts_holding(id, accounts)},
              {"builtin", true},
              {"id", id},
              {"name", name},
              {"permissions", std::move(permissions)}};
}

// The permissions come from the stored role, while builtin_role_json takes them from the role
// definitions in code.
Json custom_role_json(const config::MgmtAuthRole& role, const std::vector<config::MgmtAuthUser>& accounts) {
  return Json{{"accountCount", accounts_holding(role.id, accounts)},
              {"builtin", false},
              {"id", role.id},
              {"name", role.name},
              {"permissions", role.permissions}};
}

mgmt::Response builtin_role_error(std::string_view id) {
  return mgmt::json_response(
      400, Json{{"allowed", "custom roles only"},
                {"error", "builtin_immutable"},
                {"field", "id"},
                {"reason", fmt::format("role {} is builtin and cannot be modified or deleted", Excerpt{id})}});
}

// ---- Routes ----

boost::asio::awaitable<mgmt::Response> list_permissions(std::shared_ptr<mgmt::MgmtState> state,
                                                        mgmt::Request& request) {
  auto principal = read_gate(*state, request, auth_jwt::Permission::AccountView);
  if (!principal) co_return std::move(principal.error());
  co_return mgmt::json_response(200, permission_catalogue_json());
}

boost::asio::awaitable<mgmt::Response> list_roles(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = read_gate(*state, request, auth_jwt::Permission::AccountView);
  if (!principal) co_return std::move(principal.error());
  // accounts below refers into this snapshot, so config has to stay in scope until the list is
  // built.
  const auto config = state->shared()->config_snapshot();
  // A named empty list lets accounts be a reference in both cases. Without a mgmt_auth section the
  // builtin roles are still listed, each with an account count of 0.
  static const std::vector<config::MgmtAuthUser> kNoAccounts;
  const auto& accounts = config->mgmt_auth ? config->mgmt_auth->users : kNoAccounts;
  Json list = Json::array();
  for (const auto role : rbac::builtin_roles()) {
    list.push_back(builtin_role_json(auth_jwt::builtin_role_literal(role), auth_jwt::builtin_role_display_name(role),
                                     accounts));
  }
  if (config->mgmt_auth) {
    for (const auto& role : config->mgmt_auth->roles) list.push_back(custom_role_json(role, accounts));
  }
  co_return mgmt::json_response(200, list);
}

namespace {

// What each role route's read step keeps for its plan.
struct RoleCreation {
  // Derived from the name by the read step. Whether it is free is not known until the plan step
  // checks it.
  std::string id;
  std::string name;
  std::vector<std::string> permissions;
  std::string reason;
};
struct RoleChange {
  std::string id;
  // A member left empty means that part of the role stays as it is.
  RoleUpdateBody body;
};
struct RoleDeletion {
  std::string id;
  std::string reason;
};

// Checks in a fixed order, and the first failure is the answer: unknown members, malformed body,
// blank name, unknown permission.
boost::asio::awaitable<std::expected<RoleCreation, mgmt::Refusal>> read_role_creation(
    std::shared_ptr<mgmt::MgmtState>, const mgmt::Request& request) {
  if (auto refused = mgmt::unknown_create_members<RoleCreateBody, DangerTrio>(request.body)) {
    co_return std::unexpected(mgmt::unknown_create_members_refusal(*refused));
  }
  auto body = read_role_create(request.body);
  if (!body) co_return std::unexpected(malformed_refusal(body.error(), "object {name, permissions}"));
  std::string name(text::trim(body->body.name));
  if (name.empty()) {
    co_return std::unexpected(mgmt::Refusal{
        "name is required", mgmt::validation_failed_response("name", "name is required", kRoleNameAllowed)});
  }
  if (auto checked = parse_permissions(body->body.permissions); !checked) {
    co_return std::unexpected(mgmt::Refusal{"invalid permissions", std::move(checked.error())});
  }
  // A name with no ASCII letter or digit still gets an id, taken from the clock. The hyphen keeps
  // it apart from derived ids, because role_id_from_name turns a hyphen into an underscore. Two
  // such creations within one millisecond share an id, and the plan step refuses the second as a
  // duplicate.
  std::string id = role_id_from_name(name).value_or(fmt::format("role-{}", mgmt::now_unix_ms()));
  co_return RoleCreation{std::move(id), std::move(name), std::move(body->body.permissions),
                         std::move(body->danger.reason)};
}

std::expected<mgmt::WritePlan, mgmt::Refusal> plan_role_creation(const config::GatewayConfig& snapshot,
                                                                      RoleCreation& creation) {
  // The plan starts as a copy, so a refusal further down leaves the snapshot as it was.
  mgmt::WritePlan plan{snapshot, {}};
  auto& next = plan.next;
  // The first custom role may arrive before any mgmt_auth section exists. Creating it here makes
  // the push_back below valid.
  if (!next.mgmt_auth) next.mgmt_auth.emplace();
  // Ids are compared, not display names: "Night Ops" and "night-ops" both give "night_ops", so the
  // second is refused. The reply names the field "name" because that is what the caller sent and
  // can change.
  if (is_builtin_role_id(creation.id) || find_role(next, creation.id) != nullptr) {
    return std::unexpected(mgmt::Refusal{
        fmt::format("duplicate role id {}", Excerpt{creation.id}),
        mgmt::validation_failed_response("name", fmt::format("role id {} already exists", Excerpt{creation.id}),
                                         "unique role name")});
  }
  // The record text has to be made before the push_back, which moves the id out of creation.
  plan.detail = fmt::format("create role {}; reason={}", text::Quoted{creation.id},
                            text::Quoted{mgmt::reason_or_default(creation.reason)});
  next.mgmt_auth->roles.push_back(
      config::MgmtAuthRole{std::move(creation.id), std::move(creation.name), std::move(creation.permissions), false});
  return plan;
}

boost::asio::awaitable<std::expected<RoleChange, mgmt::Refusal>> read_role_change(std::shared_ptr<mgmt::MgmtState>,
                                                                                      const mgmt::Request& request) {
  auto body = read_role_update(request.body);
  if (!body) co_return std::unexpected(malformed_refusal(body.error(), "object {name?, permissions?}"));
  if (auto refused = mgmt::undeclared_members<RoleUpdateBody, DangerTrio>(request.body)) {
    co_return std::unexpected(mgmt::undeclared_members_refusal(*refused));
  }
  // The path is checked after the body, so a malformed body sent to a builtin role is answered as
  // malformed.
  auto path = path_custom_role(request);
  if (!path) co_return std::unexpected(std::move(path.error()));
  // Permissions are checked here because that needs only the catalogue. The name is left to the
  // plan step, so a blank name sent for an unknown role is answered as an unknown role, while an
  // unknown permission is refused before the role is looked up.
  if (body->body.permissions) {
    if (auto checked = parse_permissions(*body->body.permissions); !checked) {
      co_return std::unexpected(mgmt::Refusal{"invalid permissions", std::move(checked.error())});
    }
  }
  co_return RoleChange{std::move(*path), std::move(body->body)};
}

std::expected<mgmt::WritePlan, mgmt::Refusal> plan_role_change(const config::GatewayConfig& snapshot,
                                                                    RoleChange& change) {
  mgmt::WritePlan plan{snapshot, {}};
  // The pointer goes into the plan's own copy. It stays valid through this function because no
  // role is added or removed.
  auto* role = find_role(plan.next, change.id);
  if (role == nullptr) return std::unexpected(devices::unknown_id("role", change.id));
  if (change.body.name) {
    const auto name = text::trim(*change.body.name);
    if (name.empty()) {
      return std::unexpected(mgmt::Refusal{
          "empty name", mgmt::validation_failed_response("name", "name must not be empty", kRoleNameAllowed)});
    }
    // Only the display name changes. The id keeps its old form, so accounts holding the role need
    // no edit.
    role->name = std::string(name);
  }
  // Sending the current list again leaves logins alone. The lists are compared in order, so the
  // same permissions in another order count as a change.
  if (change.body.permissions && *change.body.permissions != role->permissions) {
    role->permissions = std::move(*change.body.permissions);
    // Tokens carry the permissions they were issued with: those of the role's accounts end here,
    // and their next login gets the new set.
    for (auto& account : plan.next.mgmt_auth->users) {
      // Only accounts holding this role get a new generation; the tokens of other accounts are not
      // affected.
      if (account.role == change.id) account.generation = auth_login::new_generation();
    }
  }
  // A plan is returned even when neither member altered the role, so such a request still goes on
  // to the commit step.
  plan.detail = fmt::format("update role {}", text::Quoted{change.id});
  return plan;
}

boost::asio::awaitable<std::expected<RoleDeletion, mgmt::Refusal>> read_role_deletion(
    std::shared_ptr<mgmt::MgmtState>, const mgmt::Request& request) {
  // The whole body is the confirmation record here, since the role to delete is named by the path
  // alone.
  auto danger = parse_danger_trio(request.body);
  if (!danger) co_return std::unexpected(malformed_refusal(danger.error(), kDangerShape));
  auto path = path_custom_role(request);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return RoleDeletion{std::move(*path), std::move(danger->reason)};
}

std::expected<mgmt::WritePlan, mgmt::Refusal> plan_role_deletion(const config::GatewayConfig& snapshot,
                                                                      RoleDeletion& deletion) {
  mgmt::WritePlan plan{snapshot, {}};
  auto& next = plan.next;
  // Refers to the id in the request, not the one inside the role, so it can still be used in the
  // record text after the role is erased.
  const std::string& id = deletion.id;
  if (find_role(next, id) == nullptr) return std::unexpected(devices::unknown_id("role", id));
  // find_role has just returned a role, which proves mgmt_auth is set. Deleting a role that is
  // still held would leave accounts naming an id that no longer exists, so even one holder refuses
  // it.
  if (accounts_holding(id, next.mgmt_auth->users) > 0) {
    return std::unexpected(mgmt::Refusal{
        fmt::format("role {} still referenced by accounts", Excerpt{id}),
        mgmt::validation_failed_response("id",
                                         fmt::format("role {} is still assigned to at least one account", Excerpt{id}),
                                         "reassign accounts to another role first")});
  }
  std::erase_if(next.mgmt_auth->roles, [&](const config::MgmtAuthRole& r) { return r.id == id; });
  plan.detail = fmt::format("delete role {}; reason={}", text::Quoted{id},
                            text::Quoted{mgmt::reason_or_default(deletion.reason)});
  return plan;
}

// The steps stand in the order action, gate, read, plan, refuse, commit. Gate, refuse and commit
// are shared by the three routes, so a new role write needs only its own read and plan. Any check
// against stored roles or accounts belongs in the plan step, because the read step is given no
// snapshot and ignores the state.
constexpr mgmt::WriteRoute<RoleCreation> kCreateRole{OpsAction::role_create, write_gate, read_role_creation,
                                                     plan_role_creation, refuse_refusal, commit_write_plan};
constexpr mgmt::WriteRoute<RoleChange> kUpdateRole{OpsAction::role_update, write_gate, read_role_change,
                                                   plan_role_change, refuse_refusal, commit_write_plan};
constexpr mgmt::WriteRoute<RoleDeletion> kDeleteRole{OpsAction::role_delete, write_gate, read_role_deletion,
                                                     plan_role_deletion, refuse_refusal, commit_write_plan};

}  // namespace

// Not a coroutine itself: it returns the awaitable of run_write, which runs only once awaited. The
// request is held by reference and must outlive that, while the route is a constant that lasts as
// long as the program.
boost::asio::awaitable<mgmt::Response> create_role(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kCreateRole);
}

boost::asio::awaitable<mgmt::Response> update_role(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kUpdateRole);
}

boost::asio::awaitable<mgmt::Response> delete_role(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kDeleteRole);
}

}  // namespace brenvo::mgmt::accounts
