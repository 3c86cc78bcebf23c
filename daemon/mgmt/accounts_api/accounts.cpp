// The accounts API: management accounts listed, created, changed and deleted through the account
// and role write frame, with the guards that keep a way in (a usable account, an administrator).
#include <fmt/format.h>

#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/config/ids.hpp"
#include "daemon/mgmt/accounts_api/accounts_api.hpp"
#include "daemon/mgmt/accounts_api/frame.hpp"
#include "daemon/mgmt/auth_login.hpp"
#include "daemon/mgmt/errors.hpp"
#include "daemon/mgmt/pipeline.hpp"
#include "daemon/mgmt/state.hpp"
#include "daemon/mgmt/views.hpp"

namespace brenvo::accounts_api {

namespace {

using mgmt::OpsAction;

// These two texts are the "allowed" part of the lockout replies: they tell the client which
// condition the account list has to keep.
constexpr std::string_view kKeepUsableAllowed = "keep at least one active account with a resolvable role";
constexpr std::string_view kKeepAdminAllowed = R"(keep at least one active account with the builtin role "system")";

// A missing status counts as active, and so does any text other than "disabled". account_json
// shows a missing status as "active" to match.
bool is_disabled(const config::MgmtAuthUser& account) { return account.status && *account.status == "disabled"; }

// The reply half of an unknown role. Callers pass a separate short detail to refuse for the
// record, so a change of wording here does not alter what is recorded.
mgmt::Response unknown_role_reply(std::string_view role) {
  const auto text = fmt::format("unknown role {}", text::Quoted{role});
  return mgmt::validation_failed_response("role", text, "a builtin role literal or an existing custom role id");
}

mgmt::Response password_too_short_reply() {
  return mgmt::validation_failed_response(
      "password", fmt::format("password must be at least {} characters", kMinPasswordChars),
      fmt::format("≥{} characters", kMinPasswordChars));
}

// Counts characters rather than bytes, so a letter that takes two bytes in UTF-8 adds one to the
// length. The password is not trimmed first: spaces at its ends count.
bool password_too_short(std::string_view password) { return text::count_scalars(password) < kMinPasswordChars; }

// Never returns null, so callers dereference it directly. Without the route parameter it points to
// a static empty string, which outlives the call; the name then goes through the ordinary account
// lookup.
const std::string* path_account(const mgmt::Request& request) {
  static const std::string kNone;
  const std::string* param = request.param("account");
  return param != nullptr ? param : &kNone;
}

}  // namespace

// Judges a finished change by comparing the account list before and after it, and returns nothing
// when the change may go ahead. A refusal carries two texts, a short detail for the record and the
// reply for the client. `deleting` selects the wording only, not the rule.
std::optional<writeapi::Refusal> lockout_refusal(const std::vector<config::MgmtAuthUser>& before,
                                                 const std::vector<config::MgmtAuthUser>& after, bool deleting) {
  const std::string_view subject = deleting ? "deleting this account" : "this change";
  const std::string_view audit = deleting ? "delete" : "change";
  // Looks at the result alone: a list with no usable account is refused even if it had none before
  // the change.
  if (count_usable_accounts(after) == 0) {
    return writeapi::Refusal{fmt::format("{} would leave zero usable accounts", audit),
                             mgmt::validation_failed_response(
                                 "account", fmt::format("{} would leave zero usable accounts (login lockout)", subject),
                                 kKeepUsableAllowed)};
  }
  // Accounts of the roles ops and risk can still log in but can no longer manage accounts: the
  // last active administrator is kept as well, so that the gateway is never left unmanageable.
  if (count_active_administrators(before) > 0 && count_active_administrators(after) == 0) {
    // Example: of two active accounts one has the role "system" and the other another builtin
    // role. Disabling the first leaves one usable account, so the test above passes, but
    // administrators fall from 1 to 0 and the change is refused here. A list that had no
    // administrator to begin with is not held back by this rule.
    return writeapi::Refusal{
        fmt::format("{} would leave no active system account", audit),
        mgmt::validation_failed_response(
            "account",
            fmt::format(R"({} would leave no active account with the role "system" (administration lockout))", subject),
            kKeepAdminAllowed)};
  }
  return std::nullopt;
}

// Builtin roles are accepted without an entry in `roles`; a custom role has to match a stored id
// exactly, including case.
bool is_known_role(const std::vector<config::MgmtAuthRole>& roles, std::string_view role) {
  if (is_builtin_role_id(role)) return true;
  return std::any_of(roles.begin(), roles.end(), [&](const config::MgmtAuthRole& r) { return r.id == role; });
}

// Narrower than is_known_role: an active account on a custom role is not counted here, although
// such a role may be assigned. One active account on a builtin role is therefore needed to satisfy
// lockout_refusal.
std::size_t count_usable_accounts(const std::vector<config::MgmtAuthUser>& accounts) {
  return static_cast<std::size_t>(std::count_if(accounts.begin(), accounts.end(), [](const config::MgmtAuthUser& a) {
    return !is_disabled(a) && is_builtin_role_id(a.role);
  }));
}

// Compares with the literal role id, so a custom role does not count as administrator whatever it
// is allowed to do.
std::size_t count_active_administrators(const std::vector<config::MgmtAuthUser>& accounts) {
  return static_cast<std::size_t>(std::count_if(accounts.begin(), accounts.end(), [](const config::MgmtAuthUser& a) {
    return !is_disabled(a) && a.role == "system";
  }));
}

// The client's view of an account. It leaves out the password hash, and a new member of
// MgmtAuthUser stays hidden until it is added here.
nlohmann::json account_json(const config::MgmtAuthUser& account) {
  // Milliseconds go out as a decimal string, so a client that reads JSON numbers as doubles loses
  // no digits. A time that was not stored becomes null, not "0".
  const auto ms = [](const std::optional<std::uint64_t>& v) {
    return v ? nlohmann::json(std::to_string(*v)) : nlohmann::json(nullptr);
  };
  return nlohmann::json{{"account", account.name},
                        {"created_at", ms(account.created_at_ms)},
                        {"display_name", account.display_name ? nlohmann::json(*account.display_name) : nlohmann::json(nullptr)},
                        {"last_login_at", ms(account.last_login_at_ms)},
                        {"role", account.role},
                        {"status", account.status.value_or("active")}};
}

// ---- Routes ----

boost::asio::awaitable<mgmt::Response> list_accounts(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  auto principal = read_gate(*state, request, auth_jwt::Permission::AccountView);
  if (!principal) co_return std::move(principal.error());
  const auto config = state->shared()->config_snapshot();
  nlohmann::json list = nlohmann::json::array();
  // A configuration without a mgmt_auth section answers 200 with an empty array.
  if (config->mgmt_auth) {
    for (const auto& account : config->mgmt_auth->users) list.push_back(account_json(account));
  }
  co_return mgmt::json_response(200, list);
}

// Runs the checks that need only the body first, then hashes, then takes the lock for the checks
// that depend on the configuration. Each refusal after the gate goes through refuse or
// refuse_malformed, so it is recorded before it is answered.
boost::asio::awaitable<mgmt::Response> create_account(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  constexpr auto action = OpsAction::account_create;
  auto principal = co_await write_gate(state, request, action);
  if (!principal) co_return std::move(principal.error());
  std::string actor = principal->sub;
  auto body = read_account_create(request.body);
  if (!body) co_return co_await refuse_malformed(state, actor, action, body.error(), "object {account, role, password}");
  // Name and role are trimmed before any check, so " anna " and "anna" are the same account and
  // the trimmed form is stored.
  const std::string name(text::trim(body->body.account));
  const std::string role(text::trim(body->body.role));
  if (name.empty()) {
    co_return co_await refuse(state, actor, action, "account is required",
                              mgmt::validation_failed_response("account", "account is required",
                                                               "non-empty unique account name"));
  }
  if (auto problem = config::id_rule_problem(name, "account")) {
    co_return co_await refuse(state, actor, action, "invalid account name",
                              mgmt::validation_failed_response("account", *problem, config::kIdRuleAllowed));
  }
  if (password_too_short(body->body.password)) {
    co_return co_await refuse(state, actor, action, "password too short", password_too_short_reply());
  }
  // Hashed before the write lock: a hash takes its Argon2 turn, and every other configuration
  // write would wait behind it.
  auto hash = co_await auth_login::hash_password_gated(*state, std::move(body->body.password));

  // Held until the coroutine ends, commit included. The snapshot has to be read after this line:
  // one taken earlier could miss another writer's change, and the commit would then overwrite it.
  auto guard = co_await mgmt::config_write_lock();
  // A copy of the whole configuration. Edits touch only `next`, so a refusal further down simply
  // drops it and the running configuration stays as it was.
  config::GatewayConfig next = *state->shared()->config_snapshot();
  if (!next.mgmt_auth) next.mgmt_auth.emplace();
  if (!is_known_role(next.mgmt_auth->roles, role)) {
    co_return co_await refuse(state, actor, action, fmt::format("unknown role {}", text::Quoted{role}),
                              unknown_role_reply(role));
  }
  // Checked under the lock, so of two simultaneous requests for one name the later one finds the
  // account the earlier one committed.
  if (find_account(next, name) != nullptr) {
    co_return co_await refuse(state, actor, action, fmt::format("duplicate account {}", text::Quoted{name}),
                              mgmt::validation_failed_response(
                                  "account", fmt::format("account {} already exists", text::Quoted{name}),
                                  "unique account name"));
  }
  // A failed hash is reported only now, so an unknown role or a duplicate name is named first when
  // both apply.
  if (!hash) {
    // Never a weaker digest in its place: the account is not made at all.
    co_return co_await refuse(state, actor, action, "password hash unavailable",
                              mgmt::internal_error_response("password hashing unavailable; account not created"));
  }
  std::string detail = fmt::format("create account {}; reason={}", text::Quoted{name},
                                   text::Quoted{mgmt::reason_or_default(body->danger.reason)});
  config::MgmtAuthUser account;
  account.name = name;
  account.role = role;
  account.password_hash = std::move(*hash);
  account.status = "active";
  account.created_at_ms = mgmt::now_unix_ms();
  // No lockout check is needed after this: adding an account can lower neither the usable nor the
  // administrator count.
  next.mgmt_auth->users.push_back(std::move(account));
  co_return co_await commit_config_fail_closed(state, std::move(next), std::move(actor), action, std::move(detail));
}

// A partial change: role, status and password are each optional, and what the body leaves out
// keeps its stored value.
boost::asio::awaitable<mgmt::Response> update_account(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  constexpr auto action = OpsAction::account_update;
  auto principal = co_await write_gate(state, request, action);
  if (!principal) co_return std::move(principal.error());
  std::string actor = principal->sub;
  auto body = read_account_update(request.body);
  if (!body) co_return co_await refuse_malformed(state, actor, action, body.error(), "object {role?, status?, password?}");
  auto& change = body->body;
  // Compared exactly and without trimming. Other text has to be stopped here, because is_disabled
  // would take it for active once stored.
  if (change.status && *change.status != "active" && *change.status != "disabled") {
    co_return co_await refuse(state, actor, action, "invalid status",
                              mgmt::validation_failed_response(
                                  "status", fmt::format("unknown status {}", text::Quoted{*change.status}),
                                  "active | disabled"));
  }
  if (change.password && password_too_short(*change.password)) {
    co_return co_await refuse(state, actor, action, "password too short", password_too_short_reply());
  }
  const std::string name = *path_account(request);
  // Empty means that no password change was asked for. A failed hash returns below, so it cannot
  // be mistaken for that further down.
  std::optional<std::string> hash;
  if (change.password) {
    // Before the write lock, so that no other configuration write waits for the Argon2 run.
    hash = co_await auth_login::hash_password_gated(*state, std::move(*change.password));
    if (!hash) {
      co_return co_await refuse(state, actor, action, "password hash unavailable",
                                mgmt::internal_error_response("password hashing unavailable; change not applied"));
    }
  }

  auto guard = co_await mgmt::config_write_lock();
  config::GatewayConfig next = *state->shared()->config_snapshot();
  // The role is checked against the configuration the change is made to, under the lock: checked
  // before it, a role deleted meanwhile would leave the account on a role that no longer exists.
  std::optional<std::string> role;
  if (change.role) {
    role = std::string(text::trim(*change.role));
    // Stands in for the roles when there is no mgmt_auth section, leaving just the builtin roles
    // to match. Being static, it lets the conditional yield a reference instead of copying the
    // role list.
    static const std::vector<config::MgmtAuthRole> kNoRoles;
    if (!is_known_role(next.mgmt_auth ? next.mgmt_auth->roles : kNoRoles, *role)) {
      co_return co_await refuse(state, actor, action, fmt::format("unknown role {}", text::Quoted{*role}),
                                unknown_role_reply(*role));
    }
  }
  // Points into the user list of `next`, so that list must not grow or shrink while the pointer is
  // in use.
  auto* account = find_account(next, name);
  if (account == nullptr) co_return co_await refuse_unknown(state, actor, action, "account", name);
  // Has to be copied before the assignments below, which change the same list through `account`.
  const std::vector<config::MgmtAuthUser> before = next.mgmt_auth->users;
  if (role) account->role = std::move(*role);
  if (change.status) account->status = std::move(*change.status);
  if (hash) account->password_hash = std::move(*hash);
  // Runs once, after all fields are set, so a combined change is judged by its outcome: giving the
  // last administrator the role "system" again together with status "disabled" is still refused.
  if (auto refusal = lockout_refusal(before, next.mgmt_auth->users, false)) {
    co_return co_await refuse(state, actor, action, std::move(refusal->detail), std::move(refusal->reply));
  }
  std::string detail = fmt::format("update account {}", text::Quoted{name});
  co_return co_await commit_config_fail_closed(state, std::move(next), std::move(actor), action, std::move(detail));
}

boost::asio::awaitable<mgmt::Response> delete_account(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  constexpr auto action = OpsAction::account_delete;
  auto principal = co_await write_gate(state, request, action);
  if (!principal) co_return std::move(principal.error());
  std::string actor = principal->sub;
  auto danger = parse_danger_trio(request.body);
  if (!danger) co_return co_await refuse_malformed(state, actor, action, danger.error(), kDangerShape);
  const std::string name = *path_account(request);

  auto guard = co_await mgmt::config_write_lock();
  config::GatewayConfig next = *state->shared()->config_snapshot();
  // Without this test an unknown name would erase nothing and still be committed as a successful
  // delete. Only presence is tested; a pointer kept from here would not survive the erase.
  if (find_account(next, name) == nullptr) co_return co_await refuse_unknown(state, actor, action, "account", name);
  const std::vector<config::MgmtAuthUser> before = next.mgmt_auth->users;
  std::erase_if(next.mgmt_auth->users, [&](const config::MgmtAuthUser& u) { return u.name == name; });
  // The account is already gone from `next` here, but not from the running configuration, so a
  // refusal needs no undo.
  if (auto refusal = lockout_refusal(before, next.mgmt_auth->users, true)) {
    co_return co_await refuse(state, actor, action, std::move(refusal->detail), std::move(refusal->reply));
  }
  std::string detail = fmt::format("delete account {}; reason={}", text::Quoted{name},
                                   text::Quoted{mgmt::reason_or_default(danger->reason)});
  co_return co_await commit_config_fail_closed(state, std::move(next), std::move(actor), action, std::move(detail));
}

}  // namespace brenvo::accounts_api
