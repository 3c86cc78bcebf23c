// Asynchronous Modbus client: one TCP connection, one request at a time (or several register reads
// matched by transaction id, when the caller asks), MBAP or RTU framing.
#include "daemon/driver/modbus/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "daemon/common/net/socket_state.hpp"

namespace brenvo::driver::modbus {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = asio::steady_timer::clock_type;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The deadline timer cancels the socket from its own handler; both must run on one serial executor
// or the cancel could race the coroutine's next socket operation on another io thread. A strand
// over an any_io_executor does not fit in an any_io_executor's own storage, so every copy of it
// (each operation takes some) would allocate: over an io_context the client takes a strand over
// the context's own executor instead.
asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
  if (executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr) return executor;
  const auto* strand = executor.target<asio::strand<asio::any_io_executor>>();
  const asio::any_io_executor inner = strand != nullptr ? strand->get_inner_executor() : executor;
  if (const auto* io = inner.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  if (strand != nullptr) return executor;
  return asio::make_strand(executor);
}

std::unexpected<ClientError> not_connected() {
  return std::unexpected(ClientError{FailureKind::transport, 0, "not connected"});
}

}  // namespace

// Everything below runs on io_executor, except construction and the closing done by Client's
// destructor, move assignment and close() while no operation is in flight.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(asio::any_io_executor io, ClientOptions opts)
      : io_executor(std::move(io)), options(opts), socket(io_executor), timer(io_executor) {}

  // The timer is armed lazily: an exchange only records its deadline, and the timer, when it
  // fires, either ends the exchange that is due or waits again for the current deadline. Re-arming
  // and cancelling a timer per request would cost a kernel timer update and an extra reactor pass.
  void start_deadline() {
    timed_out = false;
    deadline = Clock::now() + options.timeout;
    if (!timer_pending) wait_for_deadline();
  }

  void stop_deadline() { deadline = Clock::time_point::max(); }

  // Answers were taken while more are awaited and no request went out to carry their
  // acknowledgement. A device that holds each small answer until the one before it is
  // acknowledged (Nagle's algorithm, common in device stacks) would otherwise wait out our
  // delayed acknowledgement (some 40 ms) for its next answer.
  void acknowledge_now() {
    const int fd = socket.native_handle();
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }

  // The deadline of the oldest request awaited while several are: it only ever moves later.
  void move_deadline(Clock::time_point at) {
    deadline = at;
    if (!timer_pending) wait_for_deadline();
  }

  void wait_for_deadline() {
    timer_pending = true;
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this()](const error_code& ec) { self->on_timer(ec); });
  }

  void on_timer(const error_code& ec) {
    timer_pending = false;
    if (ec || deadline == Clock::time_point::max()) return;  // closed, or idle until the next exchange
    if (Clock::now() < deadline) {
      wait_for_deadline();
      return;
    }
    timed_out = true;
    error_code ignored;
    socket.cancel(ignored);
  }

  void close_socket() {
    error_code ignored;
    socket.close(ignored);
    timer.cancel();
  }

  // Closes the connection: after a failed exchange its byte stream can no longer be trusted.
  std::unexpected<ClientError> io_failure(const error_code& ec, std::string_view what) {
    stop_deadline();
    ClientError error{FailureKind::transport, 0, {}};
    if (timed_out) {
      error = {FailureKind::timeout, 0,
               fmt::format("{} timed out after {}ms", what, options.timeout.count())};
    } else if (ec == asio::error::eof) {
      error.text = "connection closed by peer";
    } else {
      error.text = ec.message();
    }
    close_socket();
    return std::unexpected(std::move(error));
  }

  asio::awaitable<ClientResult<>> open(tcp::endpoint endpoint) {
    start_deadline();
    const Clock::time_point began = Clock::now();
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    if (ec) co_return io_failure(ec, "connect");
    stop_deadline();
    connected_at = Clock::now();
    connect_time = connected_at - began;
    // Requests are single small writes answered before the next one; never hold them back.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Lets exchange() try the send in place (see there).
    socket.non_blocking(true, ignored);
    co_return ClientResult<>{};
  }

  // Arms the deadline and sends tx[0, tx_size) in place as far as the socket takes it at once: a
  // request nearly always fits the socket's send buffer, which spares the completion's trip
  // through the scheduler. Returns the bytes sent; the rest must be awaited.
  ClientResult<std::size_t> send_in_place() {
    start_deadline();
    requested = true;
    error_code write_ec;
    std::size_t written = socket.write_some(asio::buffer(tx.data(), tx_size), write_ec);
    if (write_ec == asio::error::would_block || write_ec == asio::error::try_again) {
      write_ec.clear();
      written = 0;
    }
    if (write_ec) return io_failure(write_ec, "request");
    return written;
  }

  // What rx[0, have) says about the answer to tx: nothing while more must be read, otherwise the
  // answer's data or its failure.
  std::optional<ClientResult<std::span<const std::uint8_t>>> answer(std::size_t have) {
    ParseOutcome outcome =
        parse_response(options.framing, std::span<const std::uint8_t>(tx.data(), tx_size),
                       std::span<const std::uint8_t>(rx.data(), have));
    if (outcome.needed > have) return std::nullopt;
    stop_deadline();
    answered_at = Clock::now();
    // Bytes beyond the answer belong to no request: the stream is out of step. The answer itself
    // stands, but the connection is not reused.
    if (have > outcome.needed ||
        (!outcome.result && outcome.result.error().kind == FailureKind::malformed)) {
      close_socket();
    }
    return std::move(outcome.result);
  }

  // Sends tx[0, tx_size) and reads until the answer is complete, fails, or the deadline passes.
  asio::awaitable<ClientResult<std::span<const std::uint8_t>>> exchange() {
    if (!socket.is_open()) co_return not_connected();
    ClientResult<std::size_t> written = send_in_place();
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (*written < tx_size) {
      auto [write_ec, ignored] = co_await asio::async_write(
          socket, asio::buffer(tx.data() + *written, tx_size - *written), use_tuple);
      if (write_ec) co_return io_failure(write_ec, "request");
    }
    ClientResult<std::span<const std::uint8_t>> answer = co_await await_answer();
    if (!answer) answer.error().sent = true;
    co_return answer;
  }

  // Reads until the answer to the request just sent is complete, fails, or the deadline passes.
  asio::awaitable<ClientResult<std::span<const std::uint8_t>>> await_answer() {
    std::size_t have = 0;
    for (;;) {
      // The deadline may have fired just after the last operation completed: cancel() reaches
      // only pending operations, so a new read would otherwise wait without bound.
      if (timed_out) co_return io_failure(asio::error::operation_aborted, "request");
      auto [read_ec, got] = co_await socket.async_read_some(
          asio::buffer(rx.data() + have, rx.size() - have), use_tuple);
      if (read_ec) co_return io_failure(read_ec, "request");
      have += got;
      std::optional<ClientResult<std::span<const std::uint8_t>>> done = answer(have);
      if (done) co_return std::move(*done);
    }
  }

  // Closing from outside the serial executor: the socket at once (no operation is in flight),
  // the timer on its executor, where its handler runs.
  void close_from_outside() {
    error_code ignored;
    socket.close(ignored);
    asio::post(io_executor, [self = shared_from_this()] { self->timer.cancel(); });
  }

  asio::any_io_executor io_executor;
  ClientOptions options;
  tcp::socket socket;
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  bool timer_pending = false;
  bool timed_out = false;
  bool requested = false;  // a request went out on the connection
  Clock::duration connect_time{};
  Clock::time_point connected_at{};
  Clock::time_point answered_at{};
  std::uint16_t next_transaction_id = 1;
  std::atomic<bool> busy{false};
  std::size_t tx_size = 0;
  std::array<std::uint8_t, max_frame_size> tx{};
  // Room for several answers, so that answers to pipelined reads that arrived together are taken
  // with one receive; one answer at a time needs only max_frame_size of it.
  std::array<std::uint8_t, 4 * max_frame_size> rx{};
  // Pipelined reads: the requests of one write, and per read awaited (by its position in the
  // batch modulo the limit) its request frame, its send time and whether it was answered.
  static constexpr std::size_t read_request_size = mbap_header_size + 5;
  std::array<std::uint8_t, max_outstanding_limit * read_request_size> batch_tx{};
  std::array<std::array<std::uint8_t, read_request_size>, max_outstanding_limit> sent_frames{};
  std::array<Clock::time_point, max_outstanding_limit> sent_at{};
  std::array<bool, max_outstanding_limit> answered{};
};

namespace {

class BusyGuard {
public:
  explicit BusyGuard(std::atomic<bool>& busy) : busy_(busy) {
    if (busy_.exchange(true)) throw std::logic_error("modbus client: overlapping operations");
  }
  ~BusyGuard() { busy_.store(false); }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

private:
  std::atomic<bool>& busy_;
};

}  // namespace

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->close_from_outside();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Client::~Client() {
  if (impl_) impl_->close_from_outside();
}

asio::awaitable<ClientResult<Client>> Client::connect(asio::any_io_executor executor,
                                                      tcp::endpoint endpoint,
                                                      ClientOptions options) {
  auto impl = std::make_shared<Impl>(serial_executor(executor), options);
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  // (Not a conditional expression: g++ 12 mishandles temporaries of co_await inside ?:.)
  ClientResult<> opened;
  if (caller == impl->io_executor) {
    opened = co_await impl->open(endpoint);
  } else {
    opened = co_await asio::co_spawn(impl->io_executor, impl->open(endpoint), asio::use_awaitable);
  }
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return Client(std::move(impl));
}

// Encodes the request, runs the exchange on the serial executor (directly when the caller already
// runs there, otherwise as a coroutine of its own there) and decodes the answer's data.
template <typename Decode>
asio::awaitable<std::invoke_result_t<Decode, std::span<const std::uint8_t>>> Client::call(
    Request request, Decode decode) {
  const std::shared_ptr<Impl> impl = impl_;
  if (!impl) co_return not_connected();
  BusyGuard guard(impl->busy);
  ClientResult<std::size_t> size = encode_request(impl->options.framing, impl->options.unit,
                                                  impl->next_transaction_id, request, impl->tx);
  if (!size) co_return std::unexpected(std::move(size.error()));
  ++impl->next_transaction_id;
  impl->tx_size = *size;
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  ClientResult<std::span<const std::uint8_t>> data;
  if (caller == impl->io_executor) {
    data = co_await impl->exchange();
  } else {
    data = co_await asio::co_spawn(impl->io_executor, impl->exchange(), asio::use_awaitable);
  }
  if (!data) co_return std::unexpected(std::move(data.error()));
  co_return decode(*data);
}

// exchange() as callbacks, for a caller on the serial executor: what a poll awaits per request is
// then this operation alone, whose memory Asio recycles, instead of nested coroutine frames.
// The same steps, checks and failures as exchange(), from the remainder of the send on.
struct Client::ReadAnswer {
  enum class Stage : std::uint8_t { start, writing, reading };

  std::shared_ptr<Impl> impl;
  std::vector<std::uint8_t>* out;
  std::size_t written;  // bytes of the request sent in place
  std::size_t have = 0;
  Stage stage = Stage::start;

  template <typename Self>
  void operator()(Self& self, error_code ec = {}, std::size_t got = 0) {
    Impl& c = *impl;
    switch (stage) {
      case Stage::start:
        if (written < c.tx_size) {
          stage = Stage::writing;
          asio::async_write(c.socket, asio::buffer(c.tx.data() + written, c.tx_size - written),
                            std::move(self));
          return;
        }
        break;
      case Stage::writing:
        if (ec) return finish(self, c.io_failure(ec, "request"));
        break;
      case Stage::reading: {
        if (ec) return finish(self, c.io_failure(ec, "request"));
        have += got;
        std::optional<ClientResult<std::span<const std::uint8_t>>> done = c.answer(have);
        if (done) return finish(self, std::move(*done));
        break;
      }
    }
    stage = Stage::reading;
    if (c.timed_out) return finish(self, c.io_failure(asio::error::operation_aborted, "request"));
    c.socket.async_read_some(asio::buffer(c.rx.data() + have, c.rx.size() - have),
                             std::move(self));
  }

  template <typename Self>
  void finish(Self& self, ClientResult<std::span<const std::uint8_t>> data) {
    ClientResult<> result;
    if (data) {
      out->assign(data->begin(), data->end());
    } else {
      result = std::unexpected(std::move(data.error()));
    }
    // Before completing: the caller may send its next request from within complete().
    impl->busy.store(false);
    self.complete(std::move(result));
  }
};

namespace {

// The outcome of a request that ended before any I/O, as an awaitable (only failures take this).
asio::awaitable<ClientResult<>> settled(ClientResult<> result) { co_return result; }

}  // namespace

asio::awaitable<ClientResult<>> Client::read_registers_here(FunctionCode function,
                                                            std::uint16_t address,
                                                            std::uint16_t quantity,
                                                            std::vector<std::uint8_t>& out) {
  if (!impl_) {
    ClientResult<> failed = not_connected();
    return settled(std::move(failed));
  }
  Impl& c = *impl_;
  if (c.busy.exchange(true)) throw std::logic_error("modbus client: overlapping operations");
  const Request request{.function = function, .address = address, .quantity = quantity};
  ClientResult<std::size_t> size =
      encode_request(c.options.framing, c.options.unit, c.next_transaction_id, request, c.tx);
  ClientResult<std::size_t> written = std::unexpected(ClientError{FailureKind::transport, 0, {}});
  if (!size) {
    written = std::unexpected(std::move(size.error()));
  } else {
    ++c.next_transaction_id;
    c.tx_size = *size;
    if (c.socket.is_open()) {
      written = c.send_in_place();
    } else {
      written = not_connected();
    }
  }
  if (!written) {
    c.busy.store(false);
    ClientResult<> failed = std::unexpected(std::move(written.error()));
    return settled(std::move(failed));
  }
  return asio::async_compose<const asio::use_awaitable_t<>&, void(ClientResult<>)>(
      ReadAnswer{impl_, &out, *written}, asio::use_awaitable, c.socket);
}

// Pipelined register reads as callbacks on the serial executor: sends as many reads as the window
// allows in one write, takes every complete answer a receive brings, and refills the window with
// one write per wake-up. The window spans from the oldest read awaited, so that a read's slot in
// the per-read arrays is never reused while it is awaited.
struct Client::Pipeline {
  enum class Stage : std::uint8_t { start, writing, reading };

  std::shared_ptr<Impl> impl;
  std::span<PipelinedRead> reads;
  std::size_t window;
  std::uint16_t first_tid;  // read i carries first_tid + i
  std::size_t oldest = 0;   // the first read not yet answered
  std::size_t sent = 0;     // reads sent (or settled before any traffic)
  std::size_t have = 0;     // bytes in rx
  bool stopped = false;     // a read failed: nothing more is sent
  bool sent_now = false;    // requests went out since the last receive
  Stage stage = Stage::start;

  std::uint16_t tid_of(std::size_t i) const { return static_cast<std::uint16_t>(first_tid + i); }
  static std::size_t slot(std::size_t i) { return i % max_outstanding_limit; }

  template <typename Self>
  void operator()(Self& self, error_code ec = {}, std::size_t got = 0) {
    Impl& c = *impl;
    switch (stage) {
      case Stage::start:
        c.timed_out = false;
        break;
      case Stage::writing:
        if (ec) return fail(self, c.io_failure(ec, "request"));
        break;
      case Stage::reading:
        if (ec) return fail(self, c.io_failure(ec, "request"));
        have += got;
        if (!take_answers(self)) return;
        break;
    }
    if (!stopped && sent < reads.size() && sent - oldest < window) {
      std::size_t size = 0;
      std::size_t written = 0;
      ClientResult<> failed = send_more(size, written);
      if (!failed) return fail(self, std::move(failed.error()));
      sent_now = size != 0;
      if (written < size) {
        stage = Stage::writing;
        asio::async_write(c.socket, asio::buffer(c.batch_tx.data() + written, size - written),
                          std::move(self));
        return;
      }
    }
    if (oldest == sent) {
      c.stop_deadline();
      return finish(self);
    }
    if (stage == Stage::reading && !sent_now) c.acknowledge_now();
    sent_now = false;
    stage = Stage::reading;
    if (c.timed_out) return fail(self, c.io_failure(asio::error::operation_aborted, "request"));
    c.socket.async_read_some(asio::buffer(c.rx.data() + have, c.rx.size() - have),
                             std::move(self));
  }

  // Encodes the reads the window has room for into batch_tx[0, size) and writes in place what the
  // socket takes at once; the rest must be awaited.
  ClientResult<> send_more(std::size_t& size, std::size_t& written) {
    Impl& c = *impl;
    const Clock::time_point now = Clock::now();
    while (!stopped && sent < reads.size() && sent - oldest < window) {
      PipelinedRead& read = reads[sent];
      const Request request{.function = read.function, .address = read.address,
                            .quantity = read.quantity};
      ClientResult<std::size_t> encoded =
          encode_request(Framing::tcp, c.options.unit, tid_of(sent), request, c.tx);
      if (!encoded || *encoded != Impl::read_request_size) {
        // Refused before any traffic, as read_registers_here refuses it: the reads before it
        // are still awaited.
        read.outcome = encoded ? std::unexpected(ClientError{FailureKind::invalid_request, 0,
                                                             "not a register read"})
                               : std::unexpected(std::move(encoded.error()));
        c.answered[slot(sent)] = true;
        ++sent;
        stopped = true;
        break;
      }
      std::copy_n(c.tx.begin(), Impl::read_request_size, c.sent_frames[slot(sent)].begin());
      std::copy_n(c.tx.begin(), Impl::read_request_size, c.batch_tx.begin() + size);
      size += Impl::read_request_size;
      read.outcome = {};
      c.answered[slot(sent)] = false;
      c.sent_at[slot(sent)] = now;
      ++sent;
    }
    advance_oldest();
    if (size == 0) return {};
    c.move_deadline(c.sent_at[slot(oldest)] + c.options.timeout);
    c.requested = true;
    error_code ec;
    written = c.socket.write_some(asio::buffer(c.batch_tx.data(), size), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      written = 0;
    }
    if (ec) return c.io_failure(ec, "request");
    return {};
  }

  void advance_oldest() {
    while (oldest < sent && impl->answered[slot(oldest)]) ++oldest;
  }

  // Settles every read whose complete answer is in rx[0, have) and keeps the remainder of a
  // partial one. False when the connection failed (the operation is then complete).
  template <typename Self>
  bool take_answers(Self& self) {
    Impl& c = *impl;
    std::size_t at = 0;
    while (have - at >= mbap_header_size && oldest < sent) {
      const std::span<const std::uint8_t> got(c.rx.data() + at, have - at);
      const auto tid = static_cast<std::uint16_t>(got[0] << 8 | got[1]);
      const auto offset = static_cast<std::uint16_t>(tid - tid_of(oldest));
      const std::size_t read = oldest + offset;
      if (offset >= sent - oldest || c.answered[slot(read)]) {
        fail(self, malformed(fmt::format("transaction id mismatch: sent {}, received {}",
                                         tid_of(oldest), tid)));
        return false;
      }
      ParseOutcome outcome = parse_response(Framing::tcp, c.sent_frames[slot(read)], got);
      if (outcome.needed > got.size()) break;
      if (!outcome.result) {
        if (outcome.result.error().kind == FailureKind::malformed) {
          fail(self, std::move(outcome.result.error()));
          return false;
        }
        // The device's own answer: the connection stays in step.
        reads[read].outcome = std::unexpected(std::move(outcome.result.error()));
        stopped = true;
      } else {
        reads[read].out->assign(outcome.result->begin(), outcome.result->end());
      }
      c.answered[slot(read)] = true;
      at += outcome.needed;
      advance_oldest();
    }
    if (oldest == sent && have > at) {
      // Bytes that answer nothing sent: the answers stand, but the stream is out of step.
      c.stop_deadline();
      c.close_socket();
      finish(self);
      return false;
    }
    std::copy(c.rx.begin() + static_cast<std::ptrdiff_t>(at),
              c.rx.begin() + static_cast<std::ptrdiff_t>(have), c.rx.begin());
    have -= at;
    if (oldest < sent) c.move_deadline(c.sent_at[slot(oldest)] + c.options.timeout);
    return true;
  }

  static ClientError malformed(std::string text) {
    return ClientError{FailureKind::malformed, 0, std::move(text)};
  }

  // The connection is gone (io_failure closed it) or cannot be trusted: every read awaited
  // shares the failure.
  template <typename Self>
  void fail(Self& self, std::unexpected<ClientError> failure) {
    fail(self, std::move(failure.error()));
  }

  template <typename Self>
  void fail(Self& self, ClientError error) {
    Impl& c = *impl;
    c.stop_deadline();
    c.close_socket();
    for (std::size_t i = oldest; i < sent; ++i) {
      if (!c.answered[slot(i)]) {
        reads[i].outcome = std::unexpected(error);
        c.answered[slot(i)] = true;
      }
    }
    oldest = sent;
    finish(self);
  }

  template <typename Self>
  void finish(Self& self) {
    impl->next_transaction_id = tid_of(sent);
    // Before completing: the caller may send its next request from within complete().
    impl->busy.store(false);
    self.complete(sent);
  }
};

namespace {

asio::awaitable<std::size_t> settled_count(std::size_t count) { co_return count; }

}  // namespace

asio::awaitable<std::size_t> Client::read_registers_pipelined_here(std::span<PipelinedRead> reads,
                                                                   std::size_t window) {
  if (reads.empty()) return settled_count(0);
  if (!impl_ || !impl_->socket.is_open() || impl_->options.framing != Framing::tcp) {
    reads.front().outcome = not_connected();
    if (impl_ && impl_->options.framing != Framing::tcp) {
      reads.front().outcome = std::unexpected(ClientError{
          FailureKind::invalid_request, 0, "pipelined reads need MBAP framing"});
    }
    return settled_count(1);
  }
  Impl& c = *impl_;
  if (c.busy.exchange(true)) throw std::logic_error("modbus client: overlapping operations");
  window = std::clamp<std::size_t>(window, 1, max_outstanding_limit);
  return asio::async_compose<const asio::use_awaitable_t<>&, void(std::size_t)>(
      Pipeline{impl_, reads, window, c.next_transaction_id}, asio::use_awaitable, c.socket);
}

namespace {

ClientResult<std::vector<std::uint16_t>> registers(std::span<const std::uint8_t> data) {
  return decode_registers(data);
}

ClientResult<> nothing(std::span<const std::uint8_t>) { return {}; }

}  // namespace

asio::awaitable<ClientResult<std::vector<std::uint16_t>>> Client::read_holding_registers(
    std::uint16_t address, std::uint16_t quantity) {
  return call(
      {.function = FunctionCode::read_holding_registers, .address = address, .quantity = quantity},
      registers);
}

asio::awaitable<ClientResult<std::vector<std::uint16_t>>> Client::read_input_registers(
    std::uint16_t address, std::uint16_t quantity) {
  return call(
      {.function = FunctionCode::read_input_registers, .address = address, .quantity = quantity},
      registers);
}

asio::awaitable<ClientResult<std::vector<std::uint8_t>>> Client::read_coils(std::uint16_t address,
                                                                           std::uint16_t quantity) {
  return call({.function = FunctionCode::read_coils, .address = address, .quantity = quantity},
              [quantity](std::span<const std::uint8_t> data) -> ClientResult<std::vector<std::uint8_t>> {
                return decode_bits(data, quantity);
              });
}

asio::awaitable<ClientResult<std::vector<std::uint8_t>>> Client::read_discrete_inputs(
    std::uint16_t address, std::uint16_t quantity) {
  return call(
      {.function = FunctionCode::read_discrete_inputs, .address = address, .quantity = quantity},
      [quantity](std::span<const std::uint8_t> data) -> ClientResult<std::vector<std::uint8_t>> {
        return decode_bits(data, quantity);
      });
}

asio::awaitable<ClientResult<>> Client::write_single_coil(std::uint16_t address, bool on) {
  return call({.function = FunctionCode::write_single_coil,
               .address = address,
               .value = static_cast<std::uint16_t>(on ? 0xFF00 : 0x0000)},
              nothing);
}

asio::awaitable<ClientResult<>> Client::write_single_register(std::uint16_t address,
                                                             std::uint16_t value) {
  return call(
      {.function = FunctionCode::write_single_register, .address = address, .value = value},
      nothing);
}

asio::awaitable<ClientResult<>> Client::mask_write_register(std::uint16_t address, std::uint16_t and_mask,
                                                           std::uint16_t or_mask) {
  return call({.function = FunctionCode::mask_write_register, .address = address, .value = and_mask,
               .or_mask = or_mask},
              nothing);
}

asio::awaitable<ClientResult<>> Client::write_multiple_coils(std::uint16_t address,
                                                            std::span<const std::uint8_t> coils) {
  return call({.function = FunctionCode::write_multiple_coils, .address = address, .coils = coils},
              nothing);
}

asio::awaitable<ClientResult<>> Client::write_multiple_registers(
    std::uint16_t address, std::span<const std::uint16_t> registers) {
  return call({.function = FunctionCode::write_multiple_registers,
               .address = address,
               .registers = registers},
              nothing);
}

ClientResult<> Client::close() {
  if (!impl_ || !impl_->socket.is_open()) return {};
  error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
  ec.clear();  // a peer that already went away is not a failure to close
  impl_->socket.close(ec);
  asio::post(impl_->io_executor, [impl = impl_] { impl->timer.cancel(); });
  if (ec) return std::unexpected(ClientError{FailureKind::transport, 0, ec.message()});
  return {};
}

bool Client::is_open() const { return impl_ && impl_->socket.is_open(); }

bool Client::peer_ended() { return is_open() && net::peer_ended(impl_->socket.native_handle()); }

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
  const std::shared_ptr<Impl> impl = impl_;
  if (!impl || !impl->socket.is_open()) co_return false;
  BusyGuard guard(impl->busy);
  // On the serial executor, where the socket's other operations and its deadline run.
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  bool ended = false;
  if (caller == impl->io_executor) {
    ended = co_await net::peer_ends_within(impl->socket, window);
  } else {
    ended = co_await asio::co_spawn(impl->io_executor, net::peer_ends_within(impl->socket, window),
                                    asio::use_awaitable);
  }
  if (ended && caller == impl->io_executor) {
    impl->close_socket();
  } else if (ended) {
    impl->close_from_outside();
  }
  co_return ended;
}

const ClientOptions& Client::options() const {
  static const ClientOptions defaults{};
  return impl_ ? impl_->options : defaults;
}

asio::any_io_executor Client::executor() const {
  return impl_ ? impl_->io_executor : asio::any_io_executor{};
}

}  // namespace brenvo::driver::modbus
