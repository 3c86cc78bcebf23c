// Default bodies of the optional poll-handler operations: a handler that caches nothing and
// ignores reloads needs to provide only poll_group.
#include "daemon/scheduler/poll_handler.hpp"

namespace brenvo::scheduler {

// Gives a handler that overrides nothing but poll_group its remaining behavior. The buffered poll
// awaits poll_group and hands on its error or its samples. The one-argument reload forwards to the
// virtual one with an empty scope, so an override of that one receives both kinds of call.
boost::asio::awaitable<Result<void>> DevicePollHandler::poll_group_into(
    std::string_view group, std::span<const std::string> point_ids, GroupBuffer& buffer) {
  auto polled = co_await poll_group(group, point_ids);
  if (!polled) co_return std::unexpected(std::move(polled.error()));
  // Reached only on success, so a failed poll leaves the previous samples in the buffer.
  buffer.samples = std::move(*polled);
  co_return Result<void>{};
}

boost::asio::awaitable<void> DevicePollHandler::on_reload(const config::GatewayConfig&, ReloadScope) {
  co_return;
}

boost::asio::awaitable<void> DevicePollHandler::on_reload(const config::GatewayConfig& config) {
  co_await on_reload(config, ReloadScope{});
}

void DevicePollHandler::on_poll_timeout(std::string_view, const DaemonError&) {}

boost::asio::awaitable<void> DevicePollHandler::on_disabled_tick(std::string_view) { co_return; }

boost::asio::awaitable<void> DevicePollHandler::evict_device_cache(std::string) { co_return; }

std::vector<std::string> DevicePollHandler::cached_device_ids() const { return {}; }

bool DevicePollHandler::device_answers(const std::string&) const { return false; }

}  // namespace brenvo::scheduler
