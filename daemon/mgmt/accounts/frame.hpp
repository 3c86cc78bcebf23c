// The steps every account and role route gives the write frame: the permission gate, the
// refusal record and the malformed-body refusal. Internal to the accounts folder.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/core/auth_jwt.hpp"
#include "daemon/mgmt/core/http.hpp"
#include "daemon/mgmt/core/journal.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/core/write_frame.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"

namespace brenvo::mgmt::accounts {

// Accounts whose role is exactly `role`, whatever their status.
std::size_t accounts_holding(std::string_view role, const std::vector<config::MgmtAuthUser>& accounts);
config::MgmtAuthRole* find_role(config::GatewayConfig& config, std::string_view id);
config::MgmtAuthUser* find_account(config::GatewayConfig& config, std::string_view name);

// Principal and "account.update"; a denial is recorded ("denied", "forbidden"). The principal, or
// the finished 401/403 reply.
boost::asio::awaitable<std::expected<rbac::Principal, mgmt::Response>> write_gate(std::shared_ptr<mgmt::MgmtState> state,
                                                                                  const mgmt::Request& request,
                                                                                  mgmt::OpsAction action);
// Principal and a permission of a read route; nothing is recorded.
std::expected<rbac::Principal, mgmt::Response> read_gate(const mgmt::MgmtState& state, const mgmt::Request& request,
                                                         auth_jwt::Permission permission);
// "malformed json body", answered 400 field "body", "malformed JSON: {error}".
mgmt::Refusal malformed_refusal(std::string_view error, std::string_view shape);
// The write frame's refusal step for accounts and roles: recorded with outcome "bad_request" as an
// authorisation refusal, and its reply handed back.
boost::asio::awaitable<mgmt::Response> refuse_refusal(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                                      mgmt::OpsAction action, mgmt::Refusal refusal);
// The write frame's commit step for accounts and roles: the plan through
// commit_config_fail_closed.
boost::asio::awaitable<mgmt::Response> commit_write_plan(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                                         mgmt::OpsAction action, mgmt::WritePlan plan);

}  // namespace brenvo::mgmt::accounts
