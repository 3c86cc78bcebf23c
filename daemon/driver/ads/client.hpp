// Asynchronous ADS client over one AMS/TCP connection on Asio coroutines: Read, Write and
// ReadWrite with invoke IDs, a receiver of its own that hands each reply to its request, replies
// accepted only from the target AMS address, and handle releases that outlive an abandoned request.
// A reply frame longer than the pending requests can be answered with ends the connection before
// its body is buffered.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/driver/ads/frame.hpp"

namespace brenvo::driver::ads {

inline constexpr std::uint16_t kSourcePort = 58913;

struct ClientOptions {
  AmsAddress target;
  // Bounds the connect and each request (sent and answered).
  std::chrono::milliseconds timeout{3000};
};

enum class FailureKind : std::uint8_t {
  io,        // connect, send, receive, time-out; `text` says which
  device,    // the device answered with an ADS error code (`code`)
  reply,     // the reply cannot be used (`text`, with `code` its number)
  overflow,  // a request too large for one frame
};

inline constexpr std::string_view kUnexpectedSource = "unexpected source address";
inline constexpr std::string_view kLessData = "got less data than expected";
inline constexpr std::uint32_t kSymbolNotFound = 0x710;
// What a handle request asks for: the handle, the symbol's size and type decoration, the type
// name's length and a type name of up to 255 bytes with its terminator.
inline constexpr std::uint32_t kHandleInfoLength = 4 + 4 + 4 + 2 + 256;

struct SymbolHandle {
  std::uint32_t handle = 0;
  std::string type_name;  // empty where the controller did not tell it
  bool operator==(const SymbolHandle&) const = default;
};

struct ClientError {
  FailureKind kind;
  std::uint32_t code = 0;
  std::string context;  // the request, such as "read data"
  std::string text;
  // The request had gone out whole and no answer came that says what the device did (a time-out,
  // the connection lost while waiting, a reply that cannot be used): it may have been carried out.
  bool sent = false;

  bool operator==(const ClientError&) const = default;
};

template <typename T = void>
using ClientResult = std::expected<T, ClientError>;

// The source AMS address is the connection's local IPv4 address with .1.1 (127.0.0.1.1.1 over
// IPv6) and port 58913; a target NetId of 127.0.0.1.1.1 stands for that source NetId. Requests may
// overlap (each waits for its own invoke ID); a reply nobody waits for any more is dropped, and a
// handle it carries is released. The client's I/O runs on a strand of the executor it was connected
// with (on that executor when it is a strand, but on a strand of its own over an io_context's
// executor in place of one over an any_io_executor, whose copies would allocate); a caller elsewhere
// hops there and back for each request.
class Client {
public:
  static boost::asio::awaitable<ClientResult<Client>> connect(boost::asio::any_io_executor executor,
                                                              boost::asio::ip::tcp::endpoint endpoint,
                                                              ClientOptions options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Closes the connection once the handle releases still queued have been sent.
  ~Client();
  // As the destructor, but returns once the closing has begun on the client's strand: without
  // handle releases still to send, the connection is closed by then. The client is empty after.
  boost::asio::awaitable<void> close();

  // The bytes the device returned (its length field); callers compare it with what they asked.
  boost::asio::awaitable<ClientResult<std::vector<std::uint8_t>>> read(std::uint32_t group,
                                                                       std::uint32_t offset,
                                                                       std::uint32_t length,
                                                                       std::string_view context);
  // The span must outlive the co_await.
  boost::asio::awaitable<ClientResult<>> write(std::uint32_t group, std::uint32_t offset,
                                               std::span<const std::uint8_t> data,
                                               std::string_view context);
  boost::asio::awaitable<ClientResult<std::vector<std::uint8_t>>> read_write(
      std::uint32_t group, std::uint32_t offset, std::uint32_t read_length,
      std::span<const std::uint8_t> data, std::string_view context);

  // A symbol handle (0xF003), asked with room for the symbol's type: a controller that has more
  // to say than the handle follows it with the symbol's size, type decoration and type name. One
  // that refuses the longer read (any device error but an unknown symbol) is asked again for the
  // handle alone. A reply that arrives after the request was abandoned (time-out, cancellation)
  // has its handle released by the client.
  boost::asio::awaitable<ClientResult<SymbolHandle>> handle_by_name(std::string_view name);
  // Releases a handle (0xF006).
  boost::asio::awaitable<ClientResult<>> release_handle(std::uint32_t handle);
  // Queues the release of a handle whose owner cannot await it (its coroutine is being unwound);
  // the client sends it by itself. Callable from any thread.
  void release_later(std::uint32_t handle);
  // Keeps a handle past the request that took it (a batch's, from its check to its last write):
  // the call returned releases it, once, from any thread; a connection that closes first sends
  // the release itself before it closes.
  std::function<void()> keep_handle(std::uint32_t handle);

  const AmsAddress& source() const;
  const AmsAddress& target() const;
  bool is_open() const;
  // The strand the I/O runs on: an owner issuing many requests moves there once.
  boost::asio::any_io_executor executor() const;

private:
  struct Impl;
  static boost::asio::awaitable<void> close_when_idle(std::shared_ptr<Impl> impl);
  explicit Client(std::shared_ptr<Impl> impl);

  boost::asio::awaitable<ClientResult<std::vector<std::uint8_t>>> call(Request request,
                                                                       std::string_view context,
                                                                       bool handle_request);

  std::shared_ptr<Impl> impl_;
};

}  // namespace brenvo::driver::ads
