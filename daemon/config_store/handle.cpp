// The shared configuration handle.
#include "daemon/config_store/handle.hpp"

#include <mutex>

namespace brenvo::config_store {

ConfigHandle::ConfigHandle(config::GatewayConfig initial)
    : current_(std::make_shared<const config::GatewayConfig>(std::move(initial))) {}

std::shared_ptr<const config::GatewayConfig> ConfigHandle::snapshot() const {
  std::shared_lock lock(mutex_);
  return current_;
}

std::uint64_t ConfigHandle::replace(config::GatewayConfig next) {
  return replace(std::make_shared<const config::GatewayConfig>(std::move(next)));
}

std::uint64_t ConfigHandle::replace(std::shared_ptr<const config::GatewayConfig> fresh) {
  {
    std::unique_lock lock(mutex_);
    current_.swap(fresh);
  }
  // `fresh` now holds the old configuration; it is freed here, outside the lock, unless a
  // snapshot still holds it.
  fresh.reset();
  const std::uint64_t version = version_.fetch_add(1) + 1;
  versions_.send(version);
  return version;
}

void ConfigHandle::replace_bookkeeping(config::GatewayConfig next) {
  auto fresh = std::make_shared<const config::GatewayConfig>(std::move(next));
  std::unique_lock lock(mutex_);
  current_.swap(fresh);
  lock.unlock();
}

}  // namespace brenvo::config_store
