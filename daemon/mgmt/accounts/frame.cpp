// The account and role write frame: request bodies with their confirmation members, the gate,
// the refusal records, and the fail-closed commit that never leaves a change in memory alone.
#include "daemon/mgmt/accounts/frame.hpp"

#include <fmt/format.h>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/json/reader.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/record/record.hpp"
#include "daemon/config_store/store.hpp"
#include "daemon/mgmt/accounts/accounts_api.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/ops/backup_policy.hpp"

namespace brenvo::mgmt::accounts {

// Carries account and role writes from request body to committed configuration. Tables tie JSON
// member names to the fields of each body type, and read_with_danger picks the table by type to
// fill a body and its confirmation members from one parsed object. write_gate decides who may go
// on, refuse_refusal records a refused request before answering it, and commit_write_plan hands an
// accepted plan to commit_config_fail_closed. That last step persists first and announces the new
// version only after success. The find helpers return pointers into the configuration they are
// given, so edits through them land in that copy.
const record::Table<RoleCreateBody>& record_table(std::type_identity<RoleCreateBody>) {
  static const record::Table<RoleCreateBody> t{"RoleCreateBody",
                                               {record::field<&RoleCreateBody::name>("name"),
                                                record::field<&RoleCreateBody::permissions>("permissions")}};
  return t;
}
const record::Table<RoleUpdateBody>& record_table(std::type_identity<RoleUpdateBody>) {
  static const record::Table<RoleUpdateBody> t{"RoleUpdateBody",
                                               {record::field<&RoleUpdateBody::name>("name"),
                                                record::field<&RoleUpdateBody::permissions>("permissions")}};
  return t;
}
const record::Table<AccountCreateBody>& record_table(std::type_identity<AccountCreateBody>) {
  static const record::Table<AccountCreateBody> t{"AccountCreateBody",
                                                  {record::field<&AccountCreateBody::account>("account"),
                                                   record::field<&AccountCreateBody::role>("role"),
                                                   record::field<&AccountCreateBody::password>("password")}};
  return t;
}
// All three fields are optional, so the route can tell a member left out from one given. The table
// is built on the first call and lives until the program ends, which is why a reference can be
// returned.
const record::Table<AccountUpdateBody>& record_table(std::type_identity<AccountUpdateBody>) {
  static const record::Table<AccountUpdateBody> t{"AccountUpdateBody",
                                                  {record::field<&AccountUpdateBody::role>("role"),
                                                   record::field<&AccountUpdateBody::status>("status"),
                                                   record::field<&AccountUpdateBody::password>("password")}};
  return t;
}

namespace {

// An object only; its own members first, in arrival order, then the confirmation members.
template <class Body>
std::expected<WithDanger<Body>, std::string> read_with_danger(std::string_view text) {
  // The text is parsed once, and both reads below work on the same node.
  auto node = json::parse(text);
  if (!node) return std::unexpected(node.error().to_string());
  // The empty type_identity value only selects the record_table overload for Body. A new body type
  // needs its own overload before it can be read here.
  const auto& table = record_table(std::type_identity<Body>{});
  // A valid JSON array or text gets this far and is refused here, with the table's own wording of
  // what was expected.
  if (!node->is_object()) return std::unexpected(record::invalid_type(*node, {}, table.expected()).to_string());
  WithDanger<Body> out;
  if (auto read = record::read_record(table, *node, {}, out.body); !read) {
    return std::unexpected(read.error().to_string());
  }
  // This runs only after the body's own members were read, so when both parts are wrong the caller
  // is told about the body.
  auto danger = scan_danger_fields(*node);
  if (!danger) return std::unexpected(std::move(danger.error()));
  out.danger = std::move(*danger);
  return out;
}


}  // namespace

// The match is exact, and an empty list gives 0. Role deletion depends on disabled accounts being
// counted: one of them is enough to keep its role from being deleted.
std::size_t accounts_holding(std::string_view role, const std::vector<config::MgmtAuthUser>& accounts) {
  return static_cast<std::size_t>(
      std::count_if(accounts.begin(), accounts.end(), [&](const auto& a) { return a.role == role; }));
}

// Null means either no mgmt_auth section or no such id, so a non-null result also proves that
// mgmt_auth is set, and callers dereference it on that ground. The pointer goes into the roles
// vector and is valid only until roles are added or removed.
config::MgmtAuthRole* find_role(config::GatewayConfig& config, std::string_view id) {
  if (!config.mgmt_auth) return nullptr;
  for (auto& role : config.mgmt_auth->roles) {
    if (role.id == id) return &role;
  }
  return nullptr;
}

// Follows the same rules as find_role: the name must match exactly, null also covers a missing
// mgmt_auth, and adding or removing users ends the pointer's validity.
config::MgmtAuthUser* find_account(config::GatewayConfig& config, std::string_view name) {
  if (!config.mgmt_auth) return nullptr;
  for (auto& user : config.mgmt_auth->users) {
    if (user.name == name) return &user;
  }
  return nullptr;
}

std::expected<DangerTrio, std::string> parse_danger_trio(std::string_view body) {
  return devices::decode_danger_body(body);
}

std::expected<DangerTrio, std::string> scan_danger_fields(const json::Node& object) {
  auto decoded = record::decode<DangerTrio>(object);
  if (!decoded) return std::unexpected(decoded.error().to_string());
  return std::move(*decoded);
}

std::expected<WithDanger<RoleCreateBody>, std::string> read_role_create(std::string_view body) {
  return read_with_danger<RoleCreateBody>(body);
}
std::expected<WithDanger<RoleUpdateBody>, std::string> read_role_update(std::string_view body) {
  return read_with_danger<RoleUpdateBody>(body);
}
std::expected<WithDanger<AccountCreateBody>, std::string> read_account_create(std::string_view body) {
  return read_with_danger<AccountCreateBody>(body);
}
std::expected<WithDanger<AccountUpdateBody>, std::string> read_account_update(std::string_view body) {
  return read_with_danger<AccountUpdateBody>(body);
}

boost::asio::awaitable<std::expected<rbac::Principal, mgmt::Response>> write_gate(std::shared_ptr<mgmt::MgmtState> state,
                                                                                  const mgmt::Request& request,
                                                                                  mgmt::OpsAction action) {
  auto principal = rbac::extract_principal(request, *state);
  // Without a principal there is no subject to put in a record, so this refusal is answered
  // without one.
  if (!principal) co_return std::unexpected(rbac::auth_error_response(principal.error()));
  auto rejection = rbac::require(*principal, auth_jwt::Permission::AccountUpdate);
  // require returns a rejection, so an empty result is the one that lets the request through.
  if (!rejection) co_return std::move(*principal);
  // The denial is recorded before the reply is returned. The principal has not been moved on this
  // path, so its sub can still be read.
  co_await mgmt::write_audit_record(state, principal->sub, action, false, "denied", "forbidden");
  co_return std::unexpected(rbac::auth_error_response(*rejection));
}

// Makes the same two checks as write_gate, but with the permission the caller names. It awaits
// nothing and so is a plain function.
std::expected<rbac::Principal, mgmt::Response> read_gate(const mgmt::MgmtState& state, const mgmt::Request& request,
                                                         auth_jwt::Permission permission) {
  auto principal = rbac::extract_principal(request, state);
  if (!principal) return std::unexpected(rbac::auth_error_response(principal.error()));
  if (auto rejection = rbac::require(*principal, permission)) {
    return std::unexpected(rbac::auth_error_response(*rejection));
  }
  return std::move(*principal);
}

mgmt::Refusal malformed_refusal(std::string_view error, std::string_view shape) {
  // The first text is the detail that goes into the record and stays fixed. The parser's error
  // goes only into the reply.
  return mgmt::Refusal{"malformed json body",
                           mgmt::validation_failed_response("body", fmt::format("malformed JSON: {}", error), shape)};
}

boost::asio::awaitable<mgmt::Response> refuse_refusal(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                                      mgmt::OpsAction action, mgmt::Refusal refusal) {
  // detail and reply are separate members, so moving the detail into the record leaves the reply
  // whole for the return below.
  co_await mgmt::write_audit_record(std::move(state), std::move(actor), action, false, "bad_request",
                                        std::move(refusal.detail));
  co_return std::move(refusal.reply);
}

// Fits the commit to the signature a write route expects by taking the plan apart: next is the
// full configuration to store, and detail is the text for its record.
boost::asio::awaitable<mgmt::Response> commit_write_plan(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                                         mgmt::OpsAction action, mgmt::WritePlan plan) {
  auto reply = co_await commit_config_fail_closed(std::move(state), std::move(plan.next), std::move(actor), action,
                                                  std::move(plan.detail));
  co_return reply;
}

boost::asio::awaitable<mgmt::Response> commit_config_fail_closed(std::shared_ptr<mgmt::MgmtState> state,
                                                                 config::GatewayConfig next, std::string actor,
                                                                 mgmt::OpsAction action, std::string detail) {
  // The store is looked for before anything is changed. Without one, the new configuration would
  // exist only in memory and be gone after a restart.
  auto store = state->shared()->config_store();
  if (!store) {
    co_await mgmt::write_audit_record(state, std::move(actor), action, false, "bad_request",
                                          "config store not bound");
    co_return mgmt::internal_error_response("config store not configured; write refused (fail-closed)");
  }
  // The shared road: the change commits with its audit record or not at all.
  auto version = co_await mgmt::persist_config_and_reply(state, std::move(next), std::move(actor), action,
                                                         std::move(detail));
  // The error is already a finished reply. Returning here keeps ConfigReloaded from being
  // published for a change that did not commit.
  if (!version) co_return std::move(version.error());
  state->publish_event(mgmt::ConfigReloaded{*version});
  co_return devices::versioned_reply(200, nlohmann::json{{"accepted", true}}, *version);
}

}  // namespace brenvo::mgmt::accounts
