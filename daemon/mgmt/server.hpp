// The management HTTP server: serves a router on a listener with keep-alive, limits of its own
// and a graceful stop. The HTTP library stays inside the server's own source files.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/common/async/watch.hpp"
#include "daemon/mgmt/router.hpp"

namespace brenvo::mgmt {

struct ServerLimits {
  std::size_t body_bytes = 8 * 1024 * 1024;   // larger bodies get 413
  std::size_t header_bytes = 16 * 1024;        // larger heads get 431
  std::chrono::seconds request_time{30};       // from a request's first byte to its last
  std::chrono::seconds idle_time{60};          // keep-alive connections without a request
};

// Accepts until `stop` turns true; then stops accepting, lets running requests finish (their
// connections close after the reply), closes idle connections, ends event streams, and returns
// once every connection has ended. The caller bounds that wait with its shutdown deadline.
boost::asio::awaitable<void> serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                   std::shared_ptr<const Router> router, async::WatchReceiver<bool> stop,
                                   ServerLimits limits = {});

// Completes once the watch holds true; never when it closes without.
boost::asio::awaitable<void> wait_stop(async::WatchReceiver<bool> stop);

}  // namespace brenvo::mgmt
