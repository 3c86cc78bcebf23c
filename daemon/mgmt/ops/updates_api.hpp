// The update routes: GET /api/updates/check shows the update state, POST /api/updates/apply runs
// the update pipeline once and reports whether a version waits in the pending slot.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {
class MgmtState;
}
namespace brenvo::mgmt::rbac {
struct Principal;
}

namespace brenvo::mgmt::ops {

// The program's own release version, distinct from the update manager's running version.
inline constexpr std::string_view kReleaseVersion = "0.2.11";

std::string format_size(std::string_view text);
std::string unconfigured_default(const std::optional<std::string>& source);

boost::asio::awaitable<mgmt::Response> check_update(std::shared_ptr<mgmt::MgmtState> state,
                                                    mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> apply_update_route(std::shared_ptr<mgmt::MgmtState> state,
                                                          mgmt::Request& request);
boost::asio::awaitable<mgmt::Response> apply_update(std::shared_ptr<mgmt::MgmtState> state,
                                                    rbac::Principal principal, std::string body);

}  // namespace brenvo::mgmt::ops
