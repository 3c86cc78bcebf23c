// The follower that trims the process's script variables to the devices in force.
#include "daemon/bootstrap/script_vars_follow.hpp"

#include "daemon/common/async/timeout.hpp"
#include "daemon/southbound/secret_binding.hpp"

namespace brenvo::bootstrap {

namespace {

boost::asio::awaitable<void> commit_or_untold(async::WatchReceiver<std::uint64_t>& commits,
                                              async::WatchReceiver<std::uint64_t>& untold) {
  // The winner goes to a local first: g++ 12 miscompiles a co_await inside a condition.
  const std::size_t woke = co_await async::first_of(commits.pending(), untold.pending());
  (void)woke;
}

}  // namespace

boost::asio::awaitable<void> script_vars_follow_task(std::shared_ptr<config_store::ConfigHandle> handle,
                                                     std::shared_ptr<script::VarsStore> vars,
                                                     async::WatchReceiver<bool> shutdown) {
  // Subscribed before the first look: a commit or a scope made in between wakes the first wait.
  async::WatchReceiver<std::uint64_t> commits = handle->subscribe_versions();
  async::WatchReceiver<std::uint64_t> untold = vars->subscribe_untold();
  for (;;) {
    vars->keep_devices(southbound::script_vars_identities(*handle->snapshot()));
    const std::size_t woke = co_await async::first_of(commit_or_untold(commits, untold), shutdown.pending());
    if (woke == 1) break;
    const bool committed = commits.consume_change();
    const bool made = untold.consume_change();
    // Both channels closed: nothing is left to follow.
    if (!committed && !made) break;
  }
}

}  // namespace brenvo::bootstrap
