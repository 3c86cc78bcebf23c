// The steps every account and role writer shares: the permission gate, the refusal record and
// the malformed-body reply. Internal to accounts_api.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/config/model.hpp"
#include "daemon/mgmt/auth_jwt.hpp"
#include "daemon/mgmt/http.hpp"
#include "daemon/mgmt/journal.hpp"
#include "daemon/mgmt/rbac.hpp"

namespace brenvo::accounts_api {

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
// Records a refusal (outcome "bad_request", kind authorisation refusal) and hands the reply back.
boost::asio::awaitable<mgmt::Response> refuse(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                              mgmt::OpsAction action, std::string detail, mgmt::Response reply);
// Records the refusal of an account or role the configuration does not hold (as `refuse` does)
// and answers its 404 (writeapi::unknown_id).
boost::asio::awaitable<mgmt::Response> refuse_unknown(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                                      mgmt::OpsAction action, std::string_view noun,
                                                      std::string_view id);
// Records "malformed json body" and answers 400 field "body", "malformed JSON: {error}".
boost::asio::awaitable<mgmt::Response> refuse_malformed(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                                        mgmt::OpsAction action, std::string error,
                                                        std::string_view shape);

}  // namespace brenvo::accounts_api
