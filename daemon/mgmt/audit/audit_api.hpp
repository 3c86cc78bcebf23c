// The audit API: pages of the hash-chained audit log, newest first and filtered, and its export
// with a verification of the whole chain; every read is itself recorded in the log.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/audit/audit.hpp"
#include "daemon/mgmt/core/auth_jwt.hpp"
#include "daemon/mgmt/core/http.hpp"
#include "daemon/mgmt/core/rbac.hpp"

namespace brenvo::mgmt::audit {

inline constexpr std::string_view kTarget = "daemon::mgmt::audit_api";
inline constexpr std::uint32_t kDefaultLimit = 100;

using Params = std::map<std::string, std::string, std::less<>>;

// The filter of the query string; the message of the first bad parameter on refusal.
std::expected<brenvo::audit::AuditQuery, std::string> parse_audit_query(const Params& params);
nlohmann::json chain_report_json(const brenvo::audit::ChainReport& report);
// 400 {"error":"bad_request","message":…} and 503 {"error":"audit_unavailable","message":…}.
mgmt::Response bad_request_error(std::string_view message);
mgmt::Response audit_unavailable_error(std::string_view message);

// The body both routes share: permission, mounted log, parameters, page, chain report (export),
// self-audit record.
boost::asio::awaitable<mgmt::Response> run_audit_query(rbac::Principal principal,
                                                       std::shared_ptr<mgmt::MgmtState> state, Params params,
                                                       bool verify, auth_jwt::Permission permission);

boost::asio::awaitable<mgmt::Response> query_audit(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> export_audit(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::audit
