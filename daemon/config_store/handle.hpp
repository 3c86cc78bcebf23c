// The running daemon's current configuration: an immutable shared snapshot, replaced whole, with
// a version counter that starts at 1 and grows by one on every replacement.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "daemon/common/async/watch.hpp"
#include "daemon/config/model.hpp"

namespace brenvo::config_store {

// Writers save through the ConfigStore first and replace here afterwards; the handle never
// touches the database. The lock guards only the reference: it is held to copy or swap it.
class ConfigHandle {
public:
  explicit ConfigHandle(config::GatewayConfig initial);

  ConfigHandle(const ConfigHandle&) = delete;
  ConfigHandle& operator=(const ConfigHandle&) = delete;

  std::shared_ptr<const config::GatewayConfig> snapshot() const;

  // Makes `next` current and returns the new version. A reader that sees the new version gets
  // the new configuration (or a later one) from its next snapshot; for a moment a reader may
  // already get the new configuration while the version still shows the old number.
  std::uint64_t replace(config::GatewayConfig next);
  // The same for a configuration already held as a snapshot (the one just saved): it becomes the
  // current one itself, uncopied.
  std::uint64_t replace(std::shared_ptr<const config::GatewayConfig> next);

  // Makes `next` current without a new version, for bookkeeping that no running task reads (an
  // account's last login, a password hash upgraded in place): a version change rebuilds the
  // acquisition, and a login must not poll every device again or reset alarm timing.
  void replace_bookkeeping(config::GatewayConfig next);

  std::uint64_t config_version() const { return version_.load(); }

  // Told every new version once it is current: whoever carries changes into the running parts
  // waits on this rather than looking every so often.
  async::WatchReceiver<std::uint64_t> subscribe_versions() const { return versions_.subscribe(); }

private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const config::GatewayConfig> current_;
  std::atomic<std::uint64_t> version_{1};
  async::Watch<std::uint64_t> versions_{1};
};

}  // namespace brenvo::config_store
