// Dashboard reads of the management API: health, status, overview, metrics, offline queue,
// network adapters, and one device's recorded history.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::status {

boost::asio::awaitable<Response> get_health(std::shared_ptr<MgmtState> state, Request& request);
boost::asio::awaitable<Response> get_status(std::shared_ptr<MgmtState> state, Request& request);
boost::asio::awaitable<Response> get_overview(std::shared_ptr<MgmtState> state, Request& request);
boost::asio::awaitable<Response> get_metrics(std::shared_ptr<MgmtState> state, Request& request);
boost::asio::awaitable<Response> get_queue_status(std::shared_ptr<MgmtState> state, Request& request);
boost::asio::awaitable<Response> get_system_network(std::shared_ptr<MgmtState> state, Request& request);
boost::asio::awaitable<Response> get_device_history(std::shared_ptr<MgmtState> state, Request& request);

// "12.5": the average with exactly one decimal; "0.0" for an uptime of 0 s.
std::string sample_rate_text(std::uint64_t samples, std::uint64_t uptime_secs);

// The window and page of a history request, in the store's units.
struct HistoryWindow {
  std::int64_t from_ns = 0;
  std::int64_t to_ns = 0;
  std::optional<std::string> point_id;
  std::uint64_t limit = 50;
  std::uint64_t offset = 0;
};
// Reads the query (ms bounds saturating to ns, limit 1..10000, offset up to 1000000); the text of
// the query parser's refusal when a field repeats or limit/offset is not an unsigned number.
std::expected<HistoryWindow, std::string> device_history_query(std::optional<std::string_view> query,
                                                               std::int64_t now_ns);

}  // namespace brenvo::mgmt::status
