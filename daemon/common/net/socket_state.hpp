// What a held connection's socket tells without blocking: whether the peer has ended it.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace brenvo::net {

// Whether the peer ended the connection behind the descriptor (its close or a reset arrived) or sent
// bytes no request asked for, seen without blocking and without taking a byte. A device that
// restarted leaves the connection held for it in this state: a request sent on it would be taken by
// the kernel without a word and never reach the device. False for a closed descriptor (-1).
bool peer_ended(int fd);

// peer_ended, awaited for at most `window` on the socket's readiness: a device that serves one
// connection at a time takes the connection in its network stack and ends it at once, and nothing
// but its end tells a request sent meanwhile went nowhere. False once the window passed with the
// connection still open, or when the socket was closed meanwhile. Runs where the socket's other
// operations run.
boost::asio::awaitable<bool> peer_ends_within(boost::asio::ip::tcp::socket& socket,
                                              std::chrono::steady_clock::duration window);

}  // namespace brenvo::net
