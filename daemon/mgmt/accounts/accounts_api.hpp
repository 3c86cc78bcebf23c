// Who may use the management API: the permission catalogue, custom roles and accounts, written
// through one frame (permission gate, confirmation record, write lock, fail-closed commit).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/common/json/node.hpp"
#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/http.hpp"
#include "daemon/mgmt/core/journal.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"

namespace brenvo::mgmt::accounts {

// The confirmation record every account and role request carries; only `reason` is recorded.
using DangerTrio = devices::DangerTrio;

inline constexpr std::size_t kMinPasswordChars = 8;
inline constexpr std::string_view kDangerShape = "object {reason?, note?, confirm?} (all optional)";

// ---- Bodies ----
struct RoleCreateBody {
  std::string name;
  std::vector<std::string> permissions;
};
struct RoleUpdateBody {
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> permissions;
};
struct AccountCreateBody {
  std::string account;
  std::string role;
  std::string password;
};
struct AccountUpdateBody {
  std::optional<std::string> role;
  std::optional<std::string> status;
  std::optional<std::string> password;
};

const record::Table<RoleUpdateBody>& record_table(std::type_identity<RoleUpdateBody>);
const record::Table<AccountUpdateBody>& record_table(std::type_identity<AccountUpdateBody>);

// A create or change body: its own members, then the confirmation members beside them.
template <class Body>
struct WithDanger {
  Body body;
  DangerTrio danger;
};

// The whole body as the confirmation record (object or array of up to three texts); the reader's
// error text on refusal.
std::expected<DangerTrio, std::string> parse_danger_trio(std::string_view body);
// The confirmation members ("reason", "note", "confirm") of an object; other members are not
// looked at.
std::expected<DangerTrio, std::string> scan_danger_fields(const json::Node& object);
std::expected<WithDanger<RoleCreateBody>, std::string> read_role_create(std::string_view body);
std::expected<WithDanger<RoleUpdateBody>, std::string> read_role_update(std::string_view body);
std::expected<WithDanger<AccountCreateBody>, std::string> read_account_create(std::string_view body);
std::expected<WithDanger<AccountUpdateBody>, std::string> read_account_update(std::string_view body);

// ---- Catalogue and roles ----
// The ten catalogue entries {group, id, label, scope}, in catalogue order.
nlohmann::json permission_catalogue_json();
// Success, or the finished 400 naming the first id outside the catalogue (exact bytes).
std::expected<void, mgmt::Response> parse_permissions(const std::vector<std::string>& permissions);
bool is_builtin_role_id(std::string_view id);
// Lower-case ASCII letters and digits kept, every other character one "_", outer "_" removed;
// nothing when nothing is left.
std::optional<std::string> role_id_from_name(std::string_view name);
nlohmann::json builtin_role_json(std::string_view id, std::string_view name,
                                 const std::vector<config::MgmtAuthUser>& accounts);
nlohmann::json custom_role_json(const config::MgmtAuthRole& role, const std::vector<config::MgmtAuthUser>& accounts);
mgmt::Response builtin_role_error(std::string_view id);

// ---- Accounts ----
bool is_known_role(const std::vector<config::MgmtAuthRole>& roles, std::string_view role);
// Accounts that can log in with a builtin role: not "disabled", role "ops", "risk" or "system".
std::size_t count_usable_accounts(const std::vector<config::MgmtAuthUser>& accounts);
// Accounts that can still manage accounts: not "disabled", role "system".
std::size_t count_active_administrators(const std::vector<config::MgmtAuthUser>& accounts);
nlohmann::json account_json(const config::MgmtAuthUser& account);
// The refusal a change or deletion of accounts earns when it closes the last way in (no usable
// account left, or no active administrator where there was one); none when it keeps one.
std::optional<mgmt::Refusal> lockout_refusal(const std::vector<config::MgmtAuthUser>& before,
                                                 const std::vector<config::MgmtAuthUser>& after, bool deleting);

// ---- Commit ----
// Refuses without a bound store; saves, swaps, announces config_reloaded, records, and answers
// {"accepted":true,"config_version":"…"}. Failures change nothing and are recorded.
boost::asio::awaitable<mgmt::Response> commit_config_fail_closed(std::shared_ptr<mgmt::MgmtState> state,
                                                                 config::GatewayConfig next, std::string actor,
                                                                 mgmt::OpsAction action, std::string detail);

// ---- Routes ----
boost::asio::awaitable<mgmt::Response> list_permissions(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> list_roles(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> create_role(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> update_role(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> delete_role(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> list_accounts(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> create_account(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> update_account(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> delete_account(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::accounts
