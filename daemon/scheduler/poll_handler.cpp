// Default bodies of the optional poll-handler operations: a handler that caches nothing and
// ignores reloads needs to provide only poll_group.
#include "daemon/scheduler/poll_handler.hpp"

namespace brenvo::scheduler {

boost::asio::awaitable<void> DevicePollHandler::on_reload(const config::GatewayConfig&) {
  co_return;
}

boost::asio::awaitable<void> DevicePollHandler::evict_device_cache(std::string) { co_return; }

std::vector<std::string> DevicePollHandler::cached_device_ids() const { return {}; }

}  // namespace brenvo::scheduler
