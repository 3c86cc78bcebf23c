// The management HTTP server: serves a router on a listener with keep-alive, limits of its own
// and a graceful stop. The HTTP library stays inside the server's own source files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/common/async/watch.hpp"
#include "daemon/mgmt/core/router.hpp"

namespace brenvo::mgmt {

struct ServerLimits {
  std::size_t body_bytes = 8 * 1024 * 1024;   // larger bodies get 413
  std::size_t header_bytes = 16 * 1024;        // larger heads get 431
  std::chrono::seconds head_time{10};          // from a request's first byte to the end of its head
  std::chrono::seconds request_time{30};       // from a request's first byte to its last
  std::chrono::seconds idle_time{60};          // keep-alive connections without a request
  // Open connections at once; 0 takes half the process's descriptor limit, so that devices,
  // stores and outlets keep descriptors of their own. At the cap, or at a peer address's own cap,
  // a connection that holds no request being handled is closed to make room (one still sending
  // its head first, then an idle one, then one still sending its body; the oldest of each kind
  // first, and one of the same peer's at its own cap), else the newcomer is answered 503.
  std::size_t max_connections = 0;
  // Open connections from one peer address; 0 takes a quarter of the connection cap (at least 8).
  std::size_t max_connections_per_peer = 0;
  // Event streams that need no token are never closed to make room: they have caps of their own,
  // beyond which they are answered 503. 0 takes a quarter of the connection cap overall and 16 per
  // peer address.
  std::size_t max_anonymous_streams = 0;
  std::size_t max_anonymous_streams_per_peer = 0;
  // Event streams of every kind at once, and those opened with the tokens of one account: beyond
  // them a stream is answered 503, so that streams can never hold every connection the cap allows.
  // 0 takes half the connection cap, and 32 per account (at most the overall cap).
  std::size_t max_streams = 0;
  std::size_t max_streams_per_account = 0;
  // A body larger than this is read only once the head has passed the route's checks (method,
  // path, token); all such bodies in flight together stay within `bodies_in_flight_bytes`.
  std::size_t small_body_bytes = 64 * 1024;
  std::size_t bodies_in_flight_bytes = 32 * 1024 * 1024;
  // An event-stream frame the client has not taken by then closes the stream.
  std::chrono::seconds stream_write_time{5};
};

// Accepts until `stop` turns true; then stops accepting, lets running requests finish (their
// connections close after the reply), closes idle connections, ends event streams, and returns
// once every connection has ended. The caller bounds that wait with its shutdown deadline.
boost::asio::awaitable<void> serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                   std::shared_ptr<const Router> router, async::WatchReceiver<bool> stop,
                                   ServerLimits limits = {});

// Completes once the watch holds true; never when it closes without.
boost::asio::awaitable<void> wait_stop(async::WatchReceiver<bool> stop);

// The bytes the server puts on the wire. Every reply is written by hand, in the bytes the HTTP
// library wrote before (its tests hold the two side by side), so that the server compiles one
// write operation instead of one per message type.
namespace wire {

enum class ReplyForm : std::uint8_t {
  whole,        // head and body, framed by Content-Length (no body and no length for 1xx, 204, 304)
  head,         // the head of a whole reply, for HEAD: the length of the body it leaves out
  stream,       // an event stream's head: chunked, and the connection closes after the stream
  stream_head,  // an event stream's route answering HEAD: neither length nor chunking
};

// Replaces `out` with the reply's head: status line with the standard reason, the handler's headers
// (each name's duplicates written together, at its first place; values without surrounding blanks;
// framing headers are the server's alone, a handler's own are dropped), then the framing headers of
// `form`. "Connection" appears only where keep-alive differs from the version's default.
void append_reply_head(std::string& out, const Response& response, ReplyForm form, bool keep_alive,
                       unsigned version);
// Whether a reply with this status may carry a body (not 1xx, 204, 304).
bool body_allowed(unsigned status);
// Appends "<size in lower-case hex>\r\n", the line before a chunk of that size.
void append_chunk_size(std::string& out, std::size_t size);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace wire

}  // namespace brenvo::mgmt
