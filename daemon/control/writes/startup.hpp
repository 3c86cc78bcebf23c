// The control plane's part of the start-up: open the ledger (or go on without one) and build the
// service.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/control/writes/service.hpp"

namespace brenvo::ctrl {

inline constexpr std::string_view kStartupTarget = "brenvo_daemon";

// Opens the control ledger in `db_path` on the blocking pool and builds the service with it;
// without a ledger (logged as WARN) the service keeps its idempotency in memory.
boost::asio::awaitable<std::shared_ptr<ControlPlane>> start_control_plane(std::filesystem::path db_path,
                                                                          AuditSource audit);

}  // namespace brenvo::ctrl
