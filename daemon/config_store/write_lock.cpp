// The process-wide configuration write lock.
#include "daemon/config_store/write_lock.hpp"

namespace brenvo::config_store {

async::AsyncMutex& config_write_mutex() {
  static async::AsyncMutex mutex;
  return mutex;
}

boost::asio::awaitable<async::AsyncMutex::Guard> config_write_lock() { return config_write_mutex().lock(); }

}  // namespace brenvo::config_store
