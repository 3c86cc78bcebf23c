// Asynchronous FINS/UDP client: one command in flight, replies matched by SID and command.
#include "daemon/driver/fins/client.hpp"

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace brenvo::driver::fins {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using Clock = asio::steady_timer::clock_type;

namespace {

// Carries FINS commands over one connected UDP socket, one at a time. read and write check the
// count and hand a Command to call, which takes the next service ID, encodes the frame into tx and
// runs exchange on the client's serial executor. exchange sends the frame and receives into rx
// until match_reply recognises the answer or the deadline timer cancels the socket. The buffers,
// the service ID and the deadline live in a shared Impl, so overlapping commands would overwrite
// each other's state. Pending handlers hold references to that Impl and can outlive the Client.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The deadline timer cancels the socket from its own handler: both must run on one serial executor.
// A strand over an any_io_executor does not fit in an any_io_executor's own storage, so every copy
// of it (each operation takes some) would allocate: over an io_context the client takes a strand
// over the context's own executor instead.
asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
  if (executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr) return executor;
  // A strand over an any_io_executor is unwrapped to see whether an io_context lies beneath. If
  // so, the strand made here is a new one, not the caller's, and call has to hop to it; a strand
  // over another kind of executor is kept as it is.
  const auto* strand = executor.target<asio::strand<asio::any_io_executor>>();
  const asio::any_io_executor inner = strand != nullptr ? strand->get_inner_executor() : executor;
  if (const auto* io = inner.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  if (strand != nullptr) return executor;
  return asio::make_strand(executor);
}

}  // namespace

// Must be owned by a shared_ptr before its first exchange, because the timer's handler takes
// shared_from_this.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(asio::any_io_executor io, ClientOptions opts)
      : io_executor(std::move(io)), options(opts), socket(io_executor), timer(io_executor) {}

  // Armed lazily, as in the Modbus client: an exchange records its deadline and the timer, when it
  // fires, ends the exchange that is due or waits again for the current deadline.
  void start_deadline() {
    timed_out = false;
    deadline = Clock::now() + options.timeout;
    // A wait still pending from an earlier exchange is left alone. The time-out is the same for
    // each exchange, so that wait ends no later than the new deadline. With 2000 ms, an exchange
    // at 0 arms the timer for 2000; one started at 100 is due at 2100, and the timer fires at 2000
    // and waits again until 2100.
    if (!timer_pending) wait_for_deadline();
  }

  // Leaves the timer running: on_timer finds the maximum value and lets the wait lapse, which
  // spares a cancel and a new wait for each command.
  void stop_deadline() { deadline = Clock::time_point::max(); }

  void wait_for_deadline() {
    timer_pending = true;
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this()](const error_code& ec) { self->on_timer(ec); });
  }

  void on_timer(const error_code& ec) {
    timer_pending = false;
    // An error means the wait was cancelled by close_from_outside. Returning without another wait
    // drops the handler's reference to the Impl.
    if (ec || deadline == Clock::time_point::max()) return;
    if (Clock::now() < deadline) {
      wait_for_deadline();
      return;
    }
    // Set before the cancel, so that the aborted send or receive is reported by failure as a
    // time-out and not as a socket error.
    timed_out = true;
    error_code ignored;
    socket.cancel(ignored);
  }

  std::unexpected<ClientError> failure(const error_code& ec) {
    stop_deadline();
    if (timed_out) {
      return std::unexpected(ClientError{
          FailureKind::timeout, 0,
          fmt::format("fins: no response within {}ms (communication timeout)", options.timeout.count())});
    }
    return std::unexpected(ClientError{FailureKind::io, 0, fmt::format("fins socket: {}", ec.message())});
  }

  // Sends tx and receives until the reply to (sid, mrc, src) arrives, fails, or the deadline passes.
  asio::awaitable<ClientResult<std::span<const std::uint8_t>>> exchange(std::uint8_t sid,
                                                                        std::uint8_t src) {
    // Started before the send and not renewed in the receive loop, so unrelated datagrams cannot
    // prolong an exchange.
    start_deadline();
    // A datagram is sent whole or not at all; the socket's buffer takes it at once nearly always.
    error_code ec;
    socket.send(asio::buffer(tx), 0, ec);
    // open made the socket non-blocking, so a full send buffer shows up here as an error code, and
    // only then does the coroutine wait for room.
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      std::tie(ec, std::ignore) = co_await socket.async_send(asio::buffer(tx), use_tuple);
    }
    if (ec) co_return failure(ec);
    for (;;) {
      // The deadline may have passed just after the last receive completed: cancel() reaches
      // only pending operations.
      if (timed_out) co_return failure(asio::error::timed_out);
      auto [rx_ec, got] = co_await socket.async_receive(asio::buffer(rx), use_tuple);
      if (rx_ec) co_return failure(rx_ec);
      const Reply reply =
          match_reply(std::span<const std::uint8_t>(rx.data(), got), sid, mrc_memory_area, src);
      if (reply.status == Reply::Status::foreign) continue;
      // The answer has arrived, whatever it says; without this the timer could later cancel the
      // socket although no exchange is due.
      stop_deadline();
      if (reply.status == Reply::Status::truncated) {
        co_return std::unexpected(ClientError{
            FailureKind::invalid_response, 0,
            fmt::format("fins invalid response: reply of {} bytes carries no end code", got)});
      }
      if (!is_normal_completion(reply.end_code)) {
        // The end code is passed on with its flags; the driver masks them when it classifies the
        // code.
        co_return std::unexpected(ClientError{
            FailureKind::end_code, reply.end_code,
            fmt::format("fins end code {}", end_code_text(reply.end_code))});
      }
      // The data is a view into rx, valid until the next command receives. read copies it out for
      // that reason.
      co_return reply.data;
    }
  }

  // Closing the socket ends a pending operation with an error. The timer is cancelled on the
  // client's executor, where on_timer runs; otherwise its wait would keep the Impl alive until the
  // old deadline.
  void close_from_outside() {
    error_code ignored;
    socket.close(ignored);
    asio::post(io_executor, [self = shared_from_this()] { self->timer.cancel(); });
  }

  // Declared ahead of socket and timer, which are constructed from it.
  asio::any_io_executor io_executor;
  ClientOptions options;
  udp::socket socket;
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  // True while a wait is outstanding, which keeps the timer to one wait at a time.
  bool timer_pending = false;
  bool timed_out = false;
  std::uint8_t sid = 0;
  std::vector<std::uint8_t> tx;
  std::array<std::uint8_t, max_frame_size + 64> rx{};
};

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The source is left with a null impl_. It can still be destroyed, assigned to or asked for its
// executor, but the other calls need a client that holds an Impl.
Client::Client(Client&&) noexcept = default;

Client& Client::operator=(Client&& other) noexcept {
  // Without this test, self-assignment would close the socket the client is about to keep.
  if (this != &other) {
    if (impl_) impl_->close_from_outside();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Client::~Client() {
  if (impl_) impl_->close_from_outside();
}

ClientResult<Client> Client::open(asio::any_io_executor executor, udp::endpoint target,
                                  ClientOptions options) {
  auto impl = std::make_shared<Impl>(serial_executor(executor), options);
  error_code ec;
  impl->socket.open(udp::v4(), ec);
  if (!ec) impl->socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  // Connecting a UDP socket sends nothing; it fixes the peer, so datagrams from other endpoints
  // are no longer delivered.
  if (!ec) impl->socket.connect(target, ec);
  // Needed before the draining loop below, which ends on the first error: a blocking receive would
  // wait there once nothing is queued.
  if (!ec) impl->socket.non_blocking(true, ec);
  if (ec) {
    return std::unexpected(ClientError{FailureKind::io, 0, fmt::format("fins socket: {}", ec.message())});
  }
  // Whatever already waits was meant for no command of this client.
  std::array<std::uint8_t, 64> scratch{};
  while (!ec) impl->socket.receive(asio::buffer(scratch), 0, ec);
  impl->tx.reserve(max_frame_size);
  return Client(std::move(impl));
}

asio::awaitable<ClientResult<std::span<const std::uint8_t>>> Client::call(const Command& command) {
  // This copy keeps the Impl alive while the coroutine is suspended, even if the Client is moved
  // from or destroyed meanwhile.
  const std::shared_ptr<Impl> impl = impl_;
  // The ID is used up even if the exchange fails, so a late reply to a command given up does not
  // match the next one.
  const std::uint8_t sid = impl->sid++;
  encode_command(impl->options.dest, impl->options.source, sid, command, impl->tx);
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  ClientResult<std::span<const std::uint8_t>> data;
  // On the client's own executor the exchange is awaited directly; from elsewhere it is spawned
  // there, and the caller resumes on its own executor.
  if (caller == impl->io_executor) {
    data = co_await impl->exchange(sid, command.src);
  } else {
    data = co_await asio::co_spawn(impl->io_executor, impl->exchange(sid, command.src),
                                   asio::use_awaitable);
  }
  co_return data;
}

asio::awaitable<ClientResult<std::vector<std::uint8_t>>> Client::read(std::uint8_t area_code,
                                                                      std::uint16_t word,
                                                                      std::uint8_t bit,
                                                                      std::uint16_t count, bool bits) {
  if (count == 0 || count > max_words) {
    co_return std::unexpected(ClientError{FailureKind::invalid_request, 0,
                                          fmt::format("fins read count {} out of range 1..={}", count, max_words)});
  }
  const Command command{.src = src_read, .area_code = area_code, .word = word, .bit = bit, .count = count};
  ClientResult<std::span<const std::uint8_t>> data = co_await call(command);
  if (!data) co_return std::unexpected(std::move(data.error()));
  // Three words need 6 bytes, three bits need 3. A shorter reply is an error; a longer one is cut
  // to this size.
  const std::size_t want = bits ? count : std::size_t{count} * 2;
  if (data->size() < want) {
    std::string detail = data->empty()
                             ? fmt::format("fins read returned zero words for count={}", count)
                             : fmt::format("fins read returned {} bytes for count={}", data->size(), count);
    co_return std::unexpected(
        ClientError{FailureKind::invalid_response, 0, fmt::format("fins invalid response: {}", detail)});
  }
  co_return std::vector<std::uint8_t>(data->begin(), data->begin() + static_cast<std::ptrdiff_t>(want));
}

asio::awaitable<ClientResult<>> Client::write(std::uint8_t area_code, std::uint16_t word,
                                              std::uint8_t bit, std::uint16_t count,
                                              std::span<const std::uint8_t> data) {
  if (count == 0 || count > max_words) {
    co_return std::unexpected(ClientError{FailureKind::invalid_request, 0,
                                          fmt::format("fins write count {} out of range 1..={}", count, max_words)});
  }
  // The count must agree with the data: write_item in the driver derives it from the size, so 4
  // bytes of words give a count of 2.
  const Command command{.src = src_write, .area_code = area_code, .word = word, .bit = bit,
                        .count = count, .data = data};
  ClientResult<std::span<const std::uint8_t>> reply = co_await call(command);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return ClientResult<>{};
}

std::uint8_t Client::next_sid() const { return impl_->sid; }

// A moved-from client gives an empty executor.
asio::any_io_executor Client::executor() const {
  return impl_ ? impl_->io_executor : asio::any_io_executor{};
}

// If the socket cannot be queried, for instance once closed, the result is a default endpoint with
// port 0.
udp::endpoint Client::local_endpoint() const {
  error_code ignored;
  return impl_->socket.local_endpoint(ignored);
}

}  // namespace brenvo::driver::fins
