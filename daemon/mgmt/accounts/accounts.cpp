// The accounts API: management accounts listed, created, changed and deleted through the account
// and role write frame, with the guards that keep a way in (a usable account, an administrator).
#include <fmt/format.h>

#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/config/ids.hpp"
#include "daemon/mgmt/accounts/accounts_api.hpp"
#include "daemon/mgmt/accounts/frame.hpp"
#include "daemon/mgmt/core/auth_login.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/core/http.hpp"
#include "daemon/mgmt/core/write_frame.hpp"

namespace brenvo::mgmt::accounts {

namespace {

using mgmt::OpsAction;

constexpr std::string_view kKeepUsableAllowed = "keep at least one active account with a resolvable role";
constexpr std::string_view kKeepAdminAllowed = R"(keep at least one active account with the builtin role "system")";

// An absent status counts as active. So does one that is neither "active" nor "disabled", as no
// other value is compared here.
bool is_disabled(const config::MgmtAuthUser& account) { return account.status && *account.status == "disabled"; }

mgmt::Response unknown_role_reply(std::string_view role) {
  const auto text = fmt::format("unknown role {}", Excerpt{role});
  return mgmt::validation_failed_response("role", text, "a builtin role literal or an existing custom role id");
}

mgmt::Response password_too_short_reply() {
  return mgmt::validation_failed_response(
      "password", fmt::format("password must be at least {} characters", kMinPasswordChars),
      fmt::format("≥{} characters", kMinPasswordChars));
}

// Measured in scalars, not bytes: "é" takes two bytes in UTF-8 but is one scalar.
bool password_too_short(std::string_view password) { return text::count_scalars(password) < kMinPasswordChars; }

// Does not return null. A request without the parameter gives the empty name, and the static
// string keeps the pointer valid after the call.
const std::string* path_account(const mgmt::Request& request) {
  static const std::string kNone;
  const std::string* param = request.param("account");
  return param != nullptr ? param : &kNone;
}

}  // namespace

// Compares the accounts before and after a change that was made on a copy, and returns a refusal
// if nobody could get in or administer afterwards. An empty result lets the write go on.
std::optional<mgmt::Refusal> lockout_refusal(const std::vector<config::MgmtAuthUser>& before,
                                                 const std::vector<config::MgmtAuthUser>& after, bool deleting) {
  // Two wordings of the same act: `subject` opens the sentence of the reply, `audit` the short
  // text of the refusal.
  const std::string_view subject = deleting ? "deleting this account" : "this change";
  const std::string_view audit = deleting ? "delete" : "change";
  // Looks at the result alone, whatever was there before, and comes first because it is the harder
  // lockout: with no usable account there is no administrator either.
  if (count_usable_accounts(after) == 0) {
    return mgmt::Refusal{fmt::format("{} would leave zero usable accounts", audit),
                             mgmt::validation_failed_response(
                                 "account", fmt::format("{} would leave zero usable accounts (login lockout)", subject),
                                 kKeepUsableAllowed)};
  }
  // Accounts of the roles ops and risk can still log in but can no longer manage accounts: the
  // last active administrator is kept as well, so that the gateway is never left unmanageable.
  if (count_active_administrators(before) > 0 && count_active_administrators(after) == 0) {
    return mgmt::Refusal{
        fmt::format("{} would leave no active system account", audit),
        mgmt::validation_failed_response(
            "account",
            fmt::format(R"({} would leave no active account with the role "system" (administration lockout))", subject),
            kKeepAdminAllowed)};
  }
  return std::nullopt;
}

bool is_known_role(const std::vector<config::MgmtAuthRole>& roles, std::string_view role) {
  if (is_builtin_role_id(role)) return true;
  return std::any_of(roles.begin(), roles.end(), [&](const config::MgmtAuthRole& r) { return r.id == role; });
}

// Only active accounts with a builtin role are counted. One with a custom role does not keep the
// last way in, even if that role exists.
std::size_t count_usable_accounts(const std::vector<config::MgmtAuthUser>& accounts) {
  return static_cast<std::size_t>(std::count_if(accounts.begin(), accounts.end(), [](const config::MgmtAuthUser& a) {
    return !is_disabled(a) && is_builtin_role_id(a.role);
  }));
}

// Stricter than count_usable_accounts: of one active "system" account and one active "ops" account
// it counts one, where the other counts two. Disabling the first therefore passes the usable check
// and is stopped by the administrator check.
std::size_t count_active_administrators(const std::vector<config::MgmtAuthUser>& accounts) {
  return static_cast<std::size_t>(std::count_if(accounts.begin(), accounts.end(), [](const config::MgmtAuthUser& a) {
    return !is_disabled(a) && a.role == "system";
  }));
}

// The password hash and the token generation are left out on purpose of this list of members: what
// is added here reaches whoever may view accounts.
nlohmann::json account_json(const config::MgmtAuthUser& account) {
  // Times travel as decimal text, like other 64-bit figures, and as null when they were not
  // recorded.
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
  // The snapshot is held in a local for the whole loop, so the accounts are listed from a single
  // configuration.
  const auto config = state->shared()->config_snapshot();
  nlohmann::json list = nlohmann::json::array();
  // A configuration without the section gives an empty list, not an error.
  if (config->mgmt_auth) {
    for (const auto& account : config->mgmt_auth->users) list.push_back(account_json(account));
  }
  co_return mgmt::json_response(200, list);
}

namespace {

// What each account route's read step keeps for its plan.
struct AccountCreation {
  std::string name;
  std::string role;
  // Empty when hashing was unavailable, which the plan step turns into a refusal.
  std::optional<std::string> hash;
  std::string reason;
};
// An empty optional means that the request did not ask for that field and the stored value stays.
struct AccountChange {
  std::string name;
  std::optional<std::string> role;
  std::optional<std::string> status;
  std::optional<std::string> hash;
};
struct AccountDeletion {
  std::string name;
  std::string reason;
};

boost::asio::awaitable<std::expected<AccountCreation, mgmt::Refusal>> read_account_creation(
    std::shared_ptr<mgmt::MgmtState> state, const mgmt::Request& request) {
  // Looked at before the body is parsed, so a request with an unknown member gets that reply even
  // if it is malformed in other ways too.
  if (auto refused = mgmt::unknown_create_members<AccountCreateBody, DangerTrio>(request.body)) {
    co_return std::unexpected(mgmt::unknown_create_members_refusal(*refused));
  }
  auto body = read_account_create(request.body);
  if (!body) co_return std::unexpected(malformed_refusal(body.error(), "object {account, role, password}"));
  // The name and role are trimmed here, once, so the plan compares and stores the same text that
  // the rules below judged.
  AccountCreation out{std::string(text::trim(body->body.account)), std::string(text::trim(body->body.role)), {},
                      std::move(body->danger.reason)};
  // Tested ahead of the id rule, so a missing or blank name gets the plainer message.
  if (out.name.empty()) {
    co_return std::unexpected(mgmt::Refusal{
        "account is required",
        mgmt::validation_failed_response("account", "account is required", "non-empty unique account name")});
  }
  if (auto problem = config::id_rule_problem(out.name, "account")) {
    co_return std::unexpected(mgmt::Refusal{
        "invalid account name", mgmt::validation_failed_response("account", *problem, config::kIdRuleAllowed)});
  }
  // The password is measured as it was sent, without trimming, since it is hashed in that form.
  if (password_too_short(body->body.password)) {
    co_return std::unexpected(mgmt::Refusal{"password too short", password_too_short_reply()});
  }
  // Hashed before the write lock: a hash takes its Argon2 turn, and every other configuration
  // write would wait behind it. An unavailable hash is refused by the plan, after the checks
  // against the configuration.
  out.hash = co_await auth_login::hash_password_gated(*state, std::move(body->body.password));
  co_return out;
}

// Works on a copy of the configuration and hands it back as the plan. Leaving early with a refusal
// drops the copy, and the snapshot is not touched.
std::expected<mgmt::WritePlan, mgmt::Refusal> plan_account_creation(const config::GatewayConfig& snapshot,
                                                                         AccountCreation& creation) {
  mgmt::WritePlan plan{snapshot, {}};
  auto& next = plan.next;
  // The first account may be created in a configuration without the section; builtin roles are
  // known even then.
  if (!next.mgmt_auth) next.mgmt_auth.emplace();
  if (!is_known_role(next.mgmt_auth->roles, creation.role)) {
    return std::unexpected(
        mgmt::Refusal{fmt::format("unknown role {}", Excerpt{creation.role}), unknown_role_reply(creation.role)});
  }
  // Checked here and not in the read step, which does not look at the configuration. This is the
  // snapshot the plan is built on, so the answer fits what is written.
  if (find_account(next, creation.name) != nullptr) {
    return std::unexpected(mgmt::Refusal{
        fmt::format("duplicate account {}", Excerpt{creation.name}),
        mgmt::validation_failed_response("account", fmt::format("account {} already exists", Excerpt{creation.name}),
                                         "unique account name")});
  }
  // Comes after the checks on role and name, so a request that is wrong in itself is told so
  // rather than given an internal error.
  if (!creation.hash) {
    // Never a weaker digest in its place: the account is not made at all.
    return std::unexpected(mgmt::Refusal{
        "password hash unavailable", mgmt::internal_error_response("password hashing unavailable; account not created")});
  }
  plan.detail = fmt::format("create account {}; reason={}", text::Quoted{creation.name},
                            text::Quoted{mgmt::reason_or_default(creation.reason)});
  config::MgmtAuthUser account;
  account.name = creation.name;
  account.role = creation.role;
  // Moves the hash out of the creation, so the same creation cannot be planned a second time.
  account.password_hash = std::move(*creation.hash);
  account.status = "active";
  account.created_at_ms = mgmt::now_unix_ms();
  // The account starts without a generation or a last login; update gives it a generation when its
  // tokens have to end.
  next.mgmt_auth->users.push_back(std::move(account));
  return plan;
}

boost::asio::awaitable<std::expected<AccountChange, mgmt::Refusal>> read_account_change(
    std::shared_ptr<mgmt::MgmtState> state, const mgmt::Request& request) {
  // Parsed first and searched for undeclared members second, the reverse of the creation: a
  // malformed body gets the reply about its shape.
  auto body = read_account_update(request.body);
  if (!body) co_return std::unexpected(malformed_refusal(body.error(), "object {role?, status?, password?}"));
  if (auto refused = mgmt::undeclared_members<AccountUpdateBody, DangerTrio>(request.body)) {
    co_return std::unexpected(mgmt::undeclared_members_refusal(*refused));
  }
  auto& change = body->body;
  // Just these two spellings pass. is_disabled compares with "disabled" exactly, so another
  // spelling would leave the account active.
  if (change.status && *change.status != "active" && *change.status != "disabled") {
    co_return std::unexpected(mgmt::Refusal{
        "invalid status", mgmt::validation_failed_response(
                              "status", fmt::format("unknown status {}", Excerpt{*change.status}),
                              "active | disabled")});
  }
  if (change.password && password_too_short(*change.password)) {
    co_return std::unexpected(mgmt::Refusal{"password too short", password_too_short_reply()});
  }
  // The name comes from the path, not the body, so an update cannot rename an account.
  AccountChange out{*path_account(request), {}, std::move(change.status), {}};
  // Trimmed as on creation, so " ops " matches the role "ops".
  if (change.role) out.role = std::string(text::trim(*change.role));
  if (change.password) {
    // Before the write lock, so that no other configuration write waits for the Argon2 run.
    out.hash = co_await auth_login::hash_password_gated(*state, std::move(*change.password));
    // Refused at once, unlike in the creation. In the plan an empty hash means that no new
    // password was asked for, so the failure would otherwise pass for a successful change.
    if (!out.hash) {
      co_return std::unexpected(mgmt::Refusal{
          "password hash unavailable", mgmt::internal_error_response("password hashing unavailable; change not applied")});
    }
  }
  co_return out;
}

// Checks first, then edits the copy, then asks the lockout guard about the result. A refusal at
// any of these points discards the copy.
std::expected<mgmt::WritePlan, mgmt::Refusal> plan_account_change(const config::GatewayConfig& snapshot,
                                                                       AccountChange& change) {
  mgmt::WritePlan plan{snapshot, {}};
  auto& next = plan.next;
  if (change.role) {
    // Lets builtin roles be recognised when there is no section. Being static, it lets the
    // conditional yield a reference instead of a copy of the roles.
    static const std::vector<config::MgmtAuthRole> kNoRoles;
    if (!is_known_role(next.mgmt_auth ? next.mgmt_auth->roles : kNoRoles, *change.role)) {
      return std::unexpected(
          mgmt::Refusal{fmt::format("unknown role {}", Excerpt{*change.role}), unknown_role_reply(*change.role)});
    }
  }
  // The role has been checked by now, so a request with both an unknown role and an unknown
  // account hears about the role.
  auto* account = find_account(next, change.name);
  if (account == nullptr) return std::unexpected(devices::unknown_id("account", change.name));
  // A copy taken before the edits, because the guard needs the old list too. The section exists at
  // this point, since the account was found in it.
  const std::vector<config::MgmtAuthUser> before = next.mgmt_auth->users;
  // Whatever takes power from the account ends the tokens issued before: a new role, a new
  // password, being disabled.
  const bool renew = (change.role && *change.role != account->role) || change.hash ||
                     (change.status && *change.status == "disabled" && !is_disabled(*account));
  // The edits follow the test for renewal, which compares with the old role and status. Giving the
  // same role again or enabling an account renews nothing; disabling an active one does.
  if (change.role) account->role = std::move(*change.role);
  if (change.status) account->status = std::move(*change.status);
  if (change.hash) account->password_hash = std::move(*change.hash);
  // The new generation is what sets tokens issued from now on apart from those issued before.
  if (renew) account->generation = auth_login::new_generation();
  // Judged on the edited list, so a role and a status changed together are weighed by their joint
  // effect.
  if (auto refusal = lockout_refusal(before, next.mgmt_auth->users, false)) return std::unexpected(std::move(*refusal));
  plan.detail = fmt::format("update account {}", text::Quoted{change.name});
  return plan;
}

boost::asio::awaitable<std::expected<AccountDeletion, mgmt::Refusal>> read_account_deletion(
    std::shared_ptr<mgmt::MgmtState>, const mgmt::Request& request) {
  // The body carries just the confirmation members; which account to delete is said by the path.
  auto danger = parse_danger_trio(request.body);
  if (!danger) co_return std::unexpected(malformed_refusal(danger.error(), kDangerShape));
  co_return AccountDeletion{*path_account(request), std::move(danger->reason)};
}

std::expected<mgmt::WritePlan, mgmt::Refusal> plan_account_deletion(const config::GatewayConfig& snapshot,
                                                                         AccountDeletion& deletion) {
  mgmt::WritePlan plan{snapshot, {}};
  auto& next = plan.next;
  // Looked for before the erase, which would remove nothing for an unknown name and let the
  // request pass as done. It also makes sure that the section exists for the next line.
  if (find_account(next, deletion.name) == nullptr) {
    return std::unexpected(devices::unknown_id("account", deletion.name));
  }
  const std::vector<config::MgmtAuthUser> before = next.mgmt_auth->users;
  // Erases by name from the copy, so the account found above is gone from `next` while `before`
  // still has it for the guard.
  std::erase_if(next.mgmt_auth->users, [&](const config::MgmtAuthUser& u) { return u.name == deletion.name; });
  if (auto refusal = lockout_refusal(before, next.mgmt_auth->users, true)) return std::unexpected(std::move(*refusal));
  // The reason is quoted, as it is free text from the request, and a default takes its place when
  // none is given.
  plan.detail = fmt::format("delete account {}; reason={}", text::Quoted{deletion.name},
                            text::Quoted{mgmt::reason_or_default(deletion.reason)});
  return plan;
}

// Lists the steps of a write as functions: the gate, the read step, the plan, the refusal and the
// commit. The read step's result type is the route's template argument, and the plan takes that
// same type by reference so that it can move from it.
constexpr mgmt::WriteRoute<AccountCreation> kCreateAccount{OpsAction::account_create, write_gate,
                                                           read_account_creation, plan_account_creation,
                                                           refuse_refusal, commit_write_plan};
constexpr mgmt::WriteRoute<AccountChange> kUpdateAccount{OpsAction::account_update, write_gate, read_account_change,
                                                         plan_account_change, refuse_refusal, commit_write_plan};
constexpr mgmt::WriteRoute<AccountDeletion> kDeleteAccount{OpsAction::account_delete, write_gate,
                                                           read_account_deletion, plan_account_deletion,
                                                           refuse_refusal, commit_write_plan};

}  // namespace

// Not a coroutine itself: it returns the awaitable of run_write. The request is passed on by
// reference and must live until that awaitable has finished.
boost::asio::awaitable<mgmt::Response> create_account(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kCreateAccount);
}

boost::asio::awaitable<mgmt::Response> update_account(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kUpdateAccount);
}

boost::asio::awaitable<mgmt::Response> delete_account(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kDeleteAccount);
}

}  // namespace brenvo::mgmt::accounts
