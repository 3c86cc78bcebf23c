// The peer's end of a held connection, peeked at.
#include "daemon/common/net/socket_state.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/common/async/timeout.hpp"

namespace brenvo::net {

bool peer_ended(int fd) {
  if (fd < 0) return false;
  char byte = 0;
  for (;;) {
    // 0: the peer's end of stream; a byte: an answer nobody waits for, so the stream is out of step.
    if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

boost::asio::awaitable<bool> peer_ends_within(boost::asio::ip::tcp::socket& socket,
                                              std::chrono::steady_clock::duration window) {
  namespace asio = boost::asio;
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    if (!socket.is_open()) co_return false;
    if (peer_ended(socket.native_handle())) co_return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
    async::Timed<std::tuple<boost::system::error_code>> ready = co_await async::with_timeout(
        socket.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)), left);
    // The window passed: one last look, for an end that came with the deadline.
    if (!ready) co_return socket.is_open() && peer_ended(socket.native_handle());
    if (std::get<0>(*ready)) co_return false;
  }
}

}  // namespace brenvo::net
