// Asynchronous EtherNet/IP client for CIP tag reads and writes over one TCP connection, sent
// unconnected (SendRRData + Unconnected Send, backplane port 1, slot 0), on Asio coroutines.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/driver/closings.hpp"
#include "daemon/driver/eip/frame.hpp"

namespace brenvo::driver::eip {

struct ClientOptions {
  // One deadline per operation: connecting and registering the session when they are due, the
  // request and its reply; closing too.
  std::chrono::milliseconds timeout{3000};
  // Where the session a dropped client still ends is counted, so that a stop can wait for it;
  // none: nobody waits (a device probe).
  std::shared_ptr<SessionClosings> closings;
};

// A Read Tag answer: the tag's type and its value bytes as the device sent them (little-endian),
// without the type code or a structure's handle.
struct TagReading {
  std::uint16_t type = 0;
  std::uint16_t structure_handle = 0;
  std::vector<std::uint8_t> data;
};

// Opens its TCP connection and registers its session by itself on the first request, and again on
// the next request after either was lost. Every request carries a fresh sender context and only
// the reply echoing it answers it: a reply that arrives after its request timed out is skipped,
// so the client stays usable after a time-out. Failures:
//   io        connect, send or receive failed; the connection is closed (the next request opens
//             a new one);
//   timeout   the deadline passed; a request that was sent whole keeps the connection, anything
//             else (connect, session, a half-sent request) closes it;
//   (cancel)  the caller's cancellation (an aborted poll) is an io failure that, like a time-out,
//             keeps the connection of a request sent whole, so that its session is still ended;
//   protocol  a status the device reported, a malformed or mismatched reply, or a request that
//             cannot be encoded (nothing sent).
// Operations must not overlap (the owner serialises them; an overlap throws std::logic_error).
// The I/O runs on a strand of the executor given (on it when it already is a strand, but on a strand
// of its own over an io_context's executor in place of one over an any_io_executor, whose copies
// would allocate); a caller elsewhere hops there and back for each request.
class Client {
public:
  // No I/O.
  Client(boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint endpoint,
         ClientOptions options = {});
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Ends a registered session and closes the connection on a task of its own (on the executor
  // given, counted in the options' closings); while an operation is in flight, closes the
  // connection only.
  ~Client();

  // One element of the tag at `path` (from parse_tag_path); `tag` names it in error texts. The
  // spans must outlive the co_await.
  boost::asio::awaitable<ClientResult<TagReading>> read_tag(std::span<const std::uint8_t> path,
                                                            std::string_view tag);
  // One element of type `type` with the value bytes as given.
  boost::asio::awaitable<ClientResult<>> write_tag(std::span<const std::uint8_t> path,
                                                   std::string_view tag, std::uint16_t type,
                                                   std::span<const std::uint8_t> value);
  // Ends the session (UnRegisterSession) and closes the connection; nothing to do when none is
  // open. The connection is closed also when this fails.
  boost::asio::awaitable<ClientResult<>> close();

  // A connection with a registered session is open.
  bool is_open() const;
  // The open session's number, none other's (new_connection_id); 0 while none is open. A session
  // registered anew (the controller restarted) has another.
  std::uint64_t session_id() const;
  // The controller ended the open connection (net::peer_ended); between operations only.
  bool peer_ended();
  const boost::asio::ip::tcp::endpoint& endpoint() const;
  // The strand the I/O runs on: an owner issuing many requests moves there once.
  boost::asio::any_io_executor executor() const;

private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace brenvo::driver::eip
