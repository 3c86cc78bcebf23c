// The follower that trims the process's script variables to the devices in force.
#include "daemon/bootstrap/script_vars_follow.hpp"

#include "daemon/common/async/timeout.hpp"
#include "daemon/config/device_changes.hpp"
#include "daemon/southbound/secret_binding.hpp"

namespace brenvo::bootstrap {

namespace {

boost::asio::awaitable<void> commit_or_untold(async::WatchReceiver<std::uint64_t>& commits,
                                              async::WatchReceiver<std::uint64_t>& untold) {
  // The winner goes to a local first: g++ 12 miscompiles a co_await inside a condition.
  const std::size_t woke = co_await async::first_of(commits.pending(), untold.pending());
  (void)woke;
}

// The identities of the devices in force, carried from one version to the next. A device's
// identity is made of its own record and points, so a commit works out again those of the devices
// it touched alone: a plant's other devices cost it nothing.
void follow_identities(script::VarsStore::LiveDevices& live, const config::GatewayConfig* was,
                       const config::GatewayConfig& now) {
  if (was == nullptr) {
    live = southbound::script_vars_identities(now);
    return;
  }
  const config::DeviceIds touched = config::touched_devices(*was, now);
  if (touched.empty()) return;
  for (const std::string& id : touched) live.erase(id);
  for (auto& [id, identity] : southbound::script_vars_identities(config::devices_only(now, touched))) {
    live.insert_or_assign(id, std::move(identity));
  }
}

}  // namespace

boost::asio::awaitable<void> script_vars_follow_task(std::shared_ptr<config_store::ConfigHandle> handle,
                                                     std::shared_ptr<script::VarsStore> vars,
                                                     async::WatchReceiver<bool> shutdown) {
  // Subscribed before the first look: a commit or a scope made in between wakes the first wait.
  async::WatchReceiver<std::uint64_t> commits = handle->subscribe_versions();
  async::WatchReceiver<std::uint64_t> untold = vars->subscribe_untold();
  std::shared_ptr<const config::GatewayConfig> was;
  script::VarsStore::LiveDevices live;
  for (;;) {
    auto now = handle->snapshot();
    if (now != was) {
      follow_identities(live, was.get(), *now);
      was = std::move(now);
    }
    vars->keep_devices(live);
    const std::size_t woke = co_await async::first_of(commit_or_untold(commits, untold), shutdown.pending());
    if (woke == 1) break;
    const bool committed = commits.consume_change();
    const bool made = untold.consume_change();
    // Both channels closed: nothing is left to follow.
    if (!committed && !made) break;
  }
}

}  // namespace brenvo::bootstrap
