// The configuration download: one snapshot rendered as the pretty JSON document, no lock taken.
#include <fmt/format.h>

#include "daemon/config/export.hpp"
#include "daemon/mgmt/settings/config_files.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/core/state.hpp"

namespace brenvo::mgmt::settings {

mgmt::Response config_export_response(const config::GatewayConfig& config) {
  mgmt::Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "application/json; charset=utf-8");
  auto document = config::export_json(config);
  if (!document) {
    // The only failure is a fixed text (a data directory that is not UTF-8), so it needs no escaping.
    r.body = fmt::format(R"({{"error":"export_failed","message":"{}"}})", document.error().message());
    return r;
  }
  r.headers.emplace_back("content-disposition", R"(attachment; filename="config.json")");
  r.body = std::move(*document);
  return r;
}

boost::asio::awaitable<mgmt::Response> export_config(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  // A read route: a refusal is answered but not recorded.
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  if (auto rejection = rbac::require(*principal, auth_jwt::Permission::DeviceWrite)) {
    co_return rbac::auth_error_response(*rejection);
  }
  co_return config_export_response(*state->shared()->config_snapshot());
}

}  // namespace brenvo::mgmt::settings
