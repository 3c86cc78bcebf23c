// MC client: connect within its time-out, exchanges bounded by the reply time-out, stream framing
// with the reader's end-of-stream and failure state kept across exchanges.
#include "daemon/mc_client/client.hpp"

#include <array>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "daemon/common/async/timeout.hpp"
#include "daemon/common/net/socket_state.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::mc_client {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Carries one request at a time over a TCP connection whose state lives in Client::Impl. connect()
// opens the socket under a time limit; the read and write methods build a Request and pass it to
// call(), which encodes it into tx, runs transfer() under the reply time-out and decodes the
// collected payloads. Both buffers belong to the connection, so exchanges must not overlap. The
// eof and failed flags outlive an exchange and make later ones fail, while a time-out closes the
// socket, after which call() reports not_connected.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Initial capacity of both buffers and the most one read can take; longer replies make rx grow
// over several reads.
constexpr std::size_t kBufferSize = 8192;
constexpr const char* kTarget = "daemon::mc_client";

std::unexpected<McError> io_error(IoKind kind, std::string text) {
  return std::unexpected(McError::transport(kind, std::move(text)));
}

}  // namespace

// Lives on the heap so that moving a Client leaves the socket and buffers where they are. call()
// holds a reference to it across its awaits, so disconnect(), which frees it, must wait until the
// exchange has ended.
struct Client::Impl {
  Impl(tcp::socket s, ClientOptions o) : socket(std::move(s)), options(o) {
    rx.reserve(kBufferSize);
    tx.reserve(kBufferSize);
  }

  // Can be called repeatedly. Errors are ignored because the peer may already be gone and the
  // socket is given up either way.
  void close() {
    if (!socket.is_open()) return;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Sends tx and reads `frames` replies into `payloads`.
  asio::awaitable<McResult<void>> transfer(std::size_t frames, std::vector<std::vector<std::uint8_t>>& payloads) {
    sent = false;
    // Set before the write, so even a failed attempt counts as a use of the connection; untried()
    // reports this.
    requested = true;
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(tx), use_tuple);
    // An expired time limit cancels the pending operation, which then completes as aborted. The
    // text stays empty because call() replaces it with its own message.
    if (write_ec == asio::error::operation_aborted) co_return io_error(IoKind::timed_out, {});
    if (write_ec) co_return io_error(IoKind::system, write_ec.message());
    if (written < tx.size()) co_return io_error(IoKind::write_zero, "failed to write frame to transport");
    // Set only once the whole of tx was accepted for sending. It tells callers that the device may
    // have acted on the request, not that it did.
    sent = true;
    tx.clear();
    std::array<std::uint8_t, kBufferSize> chunk{};
    while (payloads.size() < frames) {
      // Within one transfer, setting either flag returns at once, so this catches a stream that
      // ended or broke in an earlier exchange.
      if (failed || eof) {
        co_return io_error(IoKind::unexpected_eof, "Connection closed");
      }
      // Decoding is tried before reading because one read may bring several replies: with three
      // expected and two arriving together, two passes take them from rx and the third goes on to
      // read. An error means a malformed frame; an empty optional means more bytes are needed.
      McResult<std::optional<std::vector<std::uint8_t>>> frame = decode_frame(rx);
      if (!frame) {
        // After a malformed frame the start of the next one is unknown, so the stream is given up
        // for later exchanges too.
        failed = true;
        co_return std::unexpected(std::move(frame.error()));
      }
      if (*frame) {
        payloads.push_back(std::move(**frame));
        continue;
      }
      auto [read_ec, got] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
      if (read_ec == asio::error::eof) {
        eof = true;
        // An end with nothing pending is a plain close; leftover bytes mean the peer stopped in
        // the middle of a frame, which is reported differently.
        if (rx.empty()) co_return io_error(IoKind::unexpected_eof, "Connection closed");
        co_return io_error(IoKind::other, "bytes remaining on stream");
      }
      if (read_ec == asio::error::operation_aborted) co_return io_error(IoKind::timed_out, {});
      if (read_ec) {
        failed = true;
        co_return io_error(IoKind::system, read_ec.message());
      }
      // Only the first `got` bytes of chunk belong to this read; the rest is stale or zero.
      rx.insert(rx.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
      if (rx.size() >= kResponseHeader) {
        BRENVO_LOG_DEBUG(kTarget, "mc_client: receive buffer {:02X}", fmt::join(rx, " "));
      }
    }
    // Reached only when all expected frames have arrived, so a failed exchange leaves the earlier
    // time in place.
    answered_at = std::chrono::steady_clock::now();
    co_return McResult<void>{};
  }

  tcp::socket socket;
  ClientOptions options;
  // Bytes received but not yet taken as a frame; a partial reply waits here between reads.
  std::vector<std::uint8_t> rx;
  std::vector<std::uint8_t> tx;
  bool eof = false;
  bool failed = false;
  bool sent = false;  // the last transfer's frames went out whole
  bool requested = false;  // a transfer was begun on the connection
  std::chrono::steady_clock::duration connect_time{};
  std::chrono::steady_clock::time_point connected_at{};
  std::chrono::steady_clock::time_point answered_at{};
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    // The connection being replaced is shut down first, so it does not linger behind the new one.
    if (impl_) impl_->close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Client::~Client() {
  // A moved-from or disconnected client has no Impl and nothing to close.
  if (impl_) impl_->close();
}

asio::awaitable<McResult<Client>> Client::connect(tcp::endpoint endpoint, std::chrono::milliseconds timeout,
                                                  ClientOptions options) {
  auto impl = std::make_unique<Impl>(tcp::socket(co_await asio::this_coro::executor), options);
  const auto began = std::chrono::steady_clock::now();
  async::Timed<std::tuple<error_code>> connected =
      co_await async::with_timeout(impl->socket.async_connect(endpoint, use_tuple), timeout);
  // A time-out can show up as an empty result or as an aborted connect; both are reported alike.
  if (!connected || std::get<0>(*connected) == asio::error::operation_aborted) {
    impl->close();
    co_return io_error(IoKind::timed_out, "Connection timeout");
  }
  if (const error_code ec = std::get<0>(*connected)) {
    impl->close();
    co_return io_error(IoKind::system, ec.message());
  }
  impl->connected_at = std::chrono::steady_clock::now();
  // Measured before the socket option is set, so it covers the connection attempt alone.
  impl->connect_time = impl->connected_at - began;
  error_code ignored;
  // Turns off Nagle's algorithm so that small request frames are not held back. Failing to set it
  // costs only latency, hence the ignored error.
  impl->socket.set_option(tcp::no_delay(true), ignored);
  co_return Client(std::move(impl));
}

void Client::disconnect() {
  // Unlike the close after a time-out, this also drops the Impl, so the timing accessors return
  // zero values afterwards.
  if (impl_) impl_->close();
  impl_.reset();
}

bool Client::is_connected() const { return impl_ && impl_->socket.is_open(); }

// The open check comes first because a closed socket has no usable native handle.
bool Client::peer_ended() { return is_connected() && net::peer_ended(impl_->socket.native_handle()); }

// Stays true after calls that fail in address conversion or encoding, or that need no frame, since
// those never reach transfer(). A client without a connection gives false.
bool Client::untried() const { return impl_ && !impl_->requested; }

std::chrono::steady_clock::duration Client::connect_time() const {
  return impl_ ? impl_->connect_time : std::chrono::steady_clock::duration{};
}

std::chrono::steady_clock::time_point Client::connected_at() const {
  return impl_ ? impl_->connected_at : std::chrono::steady_clock::time_point{};
}

std::chrono::steady_clock::time_point Client::answered_at() const {
  return impl_ ? impl_->answered_at : std::chrono::steady_clock::time_point{};
}

asio::awaitable<bool> Client::ended_within(std::chrono::steady_clock::duration window) {
  if (!is_connected()) co_return false;
  const bool ended = co_await net::peer_ends_within(impl_->socket, window);
  // Closing here makes is_connected() false, so the next call() fails at once instead of writing
  // to a peer that has gone.
  if (ended) impl_->close();
  co_return ended;
}

asio::awaitable<McResult<Response>> Client::call(Request request) {
  if (!is_connected()) co_return io_error(IoKind::not_connected, "disconnected");
  Impl& c = *impl_;
  // Bytes of an earlier exchange (a late reply) must never answer this one.
  c.rx.clear();
  // The address is converted before anything is encoded, so a conversion error leaves the
  // connection untouched and usable.
  if (c.options.kv_mode) {
    std::expected<std::string, KvError> converted = convert_kv_address(request.address);
    if (!converted) co_return std::unexpected(McError{McError::Kind::KV, IoKind::invalid_data, {}, converted.error()});
    request.address = std::move(*converted);
  }
  // transfer() empties tx only after a complete write, so a failed exchange can leave old frames
  // here that must not be sent again.
  c.tx.clear();
  // The count returned is also the number of replies transfer() waits for, one per frame.
  std::expected<std::size_t, std::string> frames = encode_frames(request, c.tx);
  if (!frames) {
    c.tx.clear();
    co_return io_error(IoKind::invalid_data, std::move(frames.error()));
  }
  // A request of zero points has no frame and so no reply to wait for.
  if (*frames == 0) co_return Response{request.kind, {}, {}};
  std::vector<std::vector<std::uint8_t>> payloads;
  payloads.reserve(*frames);
  // One limit covers the write and all the replies together: with 1000 ms and five frames, the
  // five share that second.
  async::Timed<McResult<void>> done =
      co_await async::with_timeout(c.transfer(*frames, payloads), c.options.reply_timeout);
  // The time limit cancels the transfer at its pending read or write.
  if (!done || (!*done && done->error().io == IoKind::timed_out)) {
    // Clearing rx at the next call cannot catch a reply that arrives after it, so the connection
    // is closed rather than reused.
    c.close();
    McError late = McError::transport(IoKind::timed_out,
                                      fmt::format("no reply within {} ms", c.options.reply_timeout.count()));
    late.sent = c.sent;
    co_return std::unexpected(std::move(late));
  }
  if (!*done) {
    // A system error on a socket that is no longer open also marks the stream as failed;
    // transfer() does this itself for read errors but not for write errors.
    if (done->error().io == IoKind::system && !c.socket.is_open()) c.failed = true;
    done->error().sent = c.sent;
    co_return std::unexpected(std::move(done->error()));
  }
  co_return decode_response(request, payloads);
}

namespace {

// Named requests: g++ 12 mishandles braced aggregates passed straight into a coroutine.
Request make_request(RequestKind kind, std::string address, std::uint32_t count) {
  // Leaves the data members empty; the write methods fill in bytes or bits afterwards.
  Request r;
  r.kind = kind;
  r.address = std::move(address);
  r.count = count;
  return r;
}

}  // namespace

asio::awaitable<McResult<std::vector<std::uint8_t>>> Client::read_u8s(std::string address, std::uint32_t count) {
  Request request = make_request(RequestKind::ReadU8s, std::move(address), count);
  McResult<Response> r = co_await call(std::move(request));
  // Covers local, transport and decoding errors alike; the error passes through unchanged with its
  // kind and sent flag.
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(r->bytes);
}

asio::awaitable<McResult<std::vector<bool>>> Client::read_bits(std::string address, std::uint32_t count) {
  Request request = make_request(RequestKind::ReadBits, std::move(address), count);
  McResult<Response> r = co_await call(std::move(request));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(r->bits);
}

asio::awaitable<McResult<void>> Client::write_u8s(std::string address, std::vector<std::uint8_t> data) {
  // The count stays 0 for writes, since the data vector set on the next line brings its own
  // length.
  Request request = make_request(RequestKind::WriteU8s, std::move(address), 0);
  request.bytes = std::move(data);
  McResult<Response> r = co_await call(std::move(request));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return McResult<void>{};
}

asio::awaitable<McResult<void>> Client::write_bits(std::string address, std::vector<bool> bits) {
  Request request = make_request(RequestKind::WriteBits, std::move(address), 0);
  request.bits = std::move(bits);
  McResult<Response> r = co_await call(std::move(request));
  if (!r) co_return std::unexpected(std::move(r.error()));
  // The decoded response serves only to confirm success; its contents are dropped.
  co_return McResult<void>{};
}

}  // namespace brenvo::mc_client
