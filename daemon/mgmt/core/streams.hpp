// The two Server-Sent Event streams of the management API: management events (/api/events) and
// live values (/api/stream). Each subscriber has one task on the runtime feeding a bounded queue
// that its response drains, with a keep-alive comment after 15 s without a frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/dataplane/live.hpp"
#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {

class MgmtState;

inline constexpr std::size_t kEventQueue = 64;
inline constexpr std::size_t kLiveQueue = 16;
inline constexpr std::chrono::seconds kKeepAlive{15};
inline constexpr std::string_view kKeepAliveFrame = ":\n\n";

// "event: telemetry\ndata: {…}\n\n", members in declaration order, auth null when empty.
std::string live_sse_event(const dataplane::LiveBatch& batch);
// The requested seq of /api/events: digits with an optional "+", else 0.
std::uint64_t requested_seq(std::optional<std::string_view> query);

// GET /api/events and GET /api/stream.
boost::asio::awaitable<Response> events_sse(std::shared_ptr<MgmtState> state, Request& request);
boost::asio::awaitable<Response> live_stream_sse(std::shared_ptr<MgmtState> state, Request& request);

}  // namespace brenvo::mgmt
