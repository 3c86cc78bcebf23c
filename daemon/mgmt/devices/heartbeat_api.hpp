// POST /api/devices/:id/heartbeat: a device (or an agent beside it) reports that it is alive.
// Its own error replies carry a numeric "code" beside "error" and "message".
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/error.hpp"
#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::devices {

inline constexpr std::size_t kBodyLimit = 4096;
inline constexpr std::uint64_t kEarliestBeatMs = 1420070400000;  // 2015-01-01 00:00:00 UTC
inline constexpr std::uint64_t kFutureSkewMs = 60000;

mgmt::Response bad_request_response(std::string_view message, std::int64_t code);
mgmt::Response device_not_found_response(std::string_view message);
mgmt::Response internal_error_response(std::string_view message, std::int64_t code);
mgmt::Response unavailable_response(std::string_view message);
// 1000 ProtocolError … 7000 SecurityError, 7001 AuditKeyDrift.
std::int64_t error_code(ErrorKind kind);

// The beat time a body gives: nothing for an empty body, a non-object or an object without `t`;
// the 400 reply for everything the route refuses.
std::expected<std::optional<std::uint64_t>, mgmt::Response> beat_time_from_body(std::string_view body,
                                                                                std::uint64_t now_ms);

boost::asio::awaitable<mgmt::Response> post_heartbeat(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::devices
