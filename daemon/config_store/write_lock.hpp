// The one write lock of the running configuration, shared by every writer (management routes,
// logins, the scheduled restart): each holds it from the snapshot it changes until its swap.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/mutex.hpp"

namespace brenvo::config_store {

// A writer saves to the store and then swaps the handle; a second writer that saved in between
// would overwrite the first one's rows with an older snapshot. Asynchronous: waiting writers hold
// no thread, and versions are handed out in commit order.
async::AsyncMutex& config_write_mutex();
boost::asio::awaitable<async::AsyncMutex::Guard> config_write_lock();

}  // namespace brenvo::config_store
