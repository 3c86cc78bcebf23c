// Asynchronous EtherNet/IP client: session on first use, one unconnected CIP request at a time,
// replies matched by their sender context.
#include "daemon/driver/eip/client.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "daemon/common/net/socket_state.hpp"
#include "daemon/driver/driver.hpp"

namespace brenvo::driver::eip {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = asio::steady_timer::clock_type;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Enough for every reply of a one-element request; a longer frame grows the buffer once.
constexpr std::size_t kInitialReceiveBuffer = 1024;

// The deadline timer cancels the socket from its own handler; both must run on one serial executor
// or the cancel could race the coroutine's next socket operation on another io thread.
// A strand over an any_io_executor does not fit in an any_io_executor's own storage, so every copy
// of it (each operation takes some) would allocate: over an io_context the client takes a strand
// over the context's own executor instead.
asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
  if (executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr) return executor;
  const auto* strand = executor.target<asio::strand<asio::any_io_executor>>();
  const asio::any_io_executor inner = strand != nullptr ? strand->get_inner_executor() : executor;
  if (const auto* io = inner.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  if (strand != nullptr) return executor;
  return asio::make_strand(executor);
}

std::unexpected<ClientError> protocol_failure(std::string category, std::string text) {
  return std::unexpected(ClientError{FailureKind::protocol, std::move(category), std::move(text)});
}

struct Frame {
  Header header;
  std::span<const std::uint8_t> body;
};

}  // namespace

// Everything below runs on io_executor, except construction and the closing done by the
// destructor and move assignment while no operation is in flight.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(asio::any_io_executor io, tcp::endpoint ep, ClientOptions opts)
      : io_executor(std::move(io)), endpoint(ep), options(opts), socket(io_executor), timer(io_executor) {}

  // The timer is armed lazily: an operation only records its deadline, and the timer, when it
  // fires, either ends the operation that is due or waits again for the current deadline.
  void start_deadline() {
    timed_out = false;
    deadline = Clock::now() + options.timeout;
    if (!timer_pending) wait_for_deadline();
  }

  void stop_deadline() { deadline = Clock::time_point::max(); }

  void wait_for_deadline() {
    timer_pending = true;
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this()](const error_code& ec) { self->on_timer(ec); });
  }

  void on_timer(const error_code& ec) {
    timer_pending = false;
    if (ec || deadline == Clock::time_point::max()) return;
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
    session = 0;
    session_id = 0;
    rx_begin = rx_end = 0;
  }

  std::unexpected<ClientError> timeout_failure(std::string_view phase) const {
    return std::unexpected(ClientError{
        FailureKind::timeout, std::string(phase),
        fmt::format("{} got no answer within {}ms", what, options.timeout.count())});
  }

  // An I/O failure of `phase`; the deadline's cancel reads as a time-out. Closes the connection
  // unless `keep` (a request sent whole whose reply is late: the next reply tells them apart) and
  // the wait was cut short, by the deadline or by the caller: an aborted poll leaves a connection
  // whose session the client's end still unregisters, instead of one the controller keeps until
  // its own time-out.
  std::unexpected<ClientError> io_failure(const error_code& ec, std::string_view phase, bool keep) {
    const bool cut_short = timed_out || ec == asio::error::operation_aborted;
    if (!(keep && cut_short)) close_socket();
    if (timed_out) return timeout_failure(phase);
    std::string text = ec == asio::error::eof ? std::string("connection closed by peer") : ec.message();
    return std::unexpected(ClientError{FailureKind::io, std::string(phase), std::move(text)});
  }

  void send_in_place(error_code& ec, std::size_t& written) {
    written = socket.write_some(asio::buffer(tx), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      written = 0;
    }
  }

  // Room for a whole frame of `total` bytes from rx_begin on.
  void make_room(std::size_t total) {
    if (rx_begin > 0 && rx.size() - rx_begin < std::max(total, kInitialReceiveBuffer / 2)) {
      std::memmove(rx.data(), rx.data() + rx_begin, rx_end - rx_begin);
      rx_end -= rx_begin;
      rx_begin = 0;
    }
    if (rx.size() - rx_begin < total) rx.resize(rx_begin + total);
  }

  // Sends tx and waits for the frame that answers it: same command, same sender context. Frames
  // answering earlier requests (replies after their time-out) or nobody are skipped.
  asio::awaitable<ClientResult<Frame>> transact(Command command, std::uint64_t context) {
    error_code ec;
    std::size_t written = 0;
    send_in_place(ec, written);
    if (!ec && written < tx.size()) {
      std::tie(ec, std::ignore) = co_await asio::async_write(
          socket, asio::buffer(tx.data() + written, tx.size() - written), use_tuple);
    }
    if (ec) co_return io_failure(ec, "send", false);
    ClientResult<Frame> reply = co_await await_reply(command, context);
    if (!reply) reply.error().sent = true;
    co_return reply;
  }

  // Waits for the frame that answers the request just sent.
  asio::awaitable<ClientResult<Frame>> await_reply(Command command, std::uint64_t context) {
    for (;;) {
      while (rx_end - rx_begin >= kHeaderSize) {
        const Header header =
            decode_header(std::span<const std::uint8_t, kHeaderSize>(rx.data() + rx_begin, kHeaderSize));
        const std::size_t total = kHeaderSize + header.length;
        if (rx_end - rx_begin < total) {
          make_room(total);
          break;
        }
        const std::span<const std::uint8_t> body(rx.data() + rx_begin + kHeaderSize, header.length);
        rx_begin += total;
        if (header.context == context && header.command == command) co_return Frame{header, body};
      }
      if (rx_begin == rx_end) rx_begin = rx_end = 0;
      if (rx.size() == rx_end) make_room(rx_end - rx_begin + kHeaderSize);
      // The deadline may have fired just after the last operation completed: cancel() reaches
      // only pending operations, so a new read would otherwise wait without bound.
      if (timed_out) co_return io_failure(asio::error::operation_aborted, "receive", true);
      auto [read_ec, got] = co_await socket.async_read_some(
          asio::buffer(rx.data() + rx_end, rx.size() - rx_end), use_tuple);
      if (read_ec) co_return io_failure(read_ec, "receive", true);
      rx_end += got;
    }
  }

  asio::awaitable<ClientResult<>> ensure_session() {
    if (socket.is_open() && session != 0) co_return ClientResult<>{};
    if (!socket.is_open()) {
      rx_begin = rx_end = 0;
      auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
      if (ec) co_return io_failure(ec, "connect", false);
      error_code ignored;
      // One small request answered before the next: never hold it back.
      socket.set_option(tcp::no_delay(true), ignored);
      // Lets transact() try the send in place.
      socket.non_blocking(true, ignored);
    }
    const std::uint64_t context = next_context++;
    encode_register_session(context, tx);
    ClientResult<Frame> reply = co_await transact(Command::register_session, context);
    if (!reply) {
      close_socket();
      co_return std::unexpected(std::move(reply.error()));
    }
    if (reply->header.status != 0) {
      close_socket();
      co_return protocol_failure("encapsulation",
                                 fmt::format("RegisterSession refused with encapsulation status {}",
                                             encapsulation_status_text(reply->header.status)));
    }
    if (reply->header.session == 0) {
      close_socket();
      co_return protocol_failure("reply", "RegisterSession reply carries no session handle");
    }
    session = reply->header.session;
    session_id = new_connection_id();
    co_return ClientResult<>{};
  }

  // Sends the embedded request in `request` and returns the answer's data after its status.
  asio::awaitable<ClientResult<std::span<const std::uint8_t>>> perform(std::uint8_t service) {
    start_deadline();
    ClientResult<std::span<const std::uint8_t>> result = co_await perform_within_deadline(service);
    stop_deadline();
    co_return result;
  }

  asio::awaitable<ClientResult<std::span<const std::uint8_t>>> perform_within_deadline(
      std::uint8_t service) {
    ClientResult<> session_ready = co_await ensure_session();
    if (!session_ready) {
      // What went out was the session's registration, not the request.
      session_ready.error().sent = false;
      co_return std::unexpected(std::move(session_ready.error()));
    }
    const std::uint64_t context = next_context++;
    if (!encode_send_rr_data(session, context, request, tx)) {
      co_return protocol_failure(
          "request", fmt::format("{}: a request of {} bytes does not fit an Unconnected Send", what,
                                 request.size()));
    }
    ClientResult<Frame> reply = co_await transact(Command::send_rr_data, context);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->header.status != 0) {
      // The target forgot the session (restarted, or dropped it): register anew next time.
      if (reply->header.status == 0x0064) close_socket();
      co_return protocol_failure("encapsulation",
                                 fmt::format("{}: SendRRData refused with encapsulation status {}",
                                             what, encapsulation_status_text(reply->header.status)));
    }
    ClientResult<std::span<const std::uint8_t>> message = unconnected_item(reply->body);
    if (!message) {
      message.error().text = fmt::format("{}: {}", what, message.error().text);
      co_return std::unexpected(std::move(message.error()));
    }
    co_return service_reply(*message, service, what);
  }

  asio::awaitable<ClientResult<>> shutdown() {
    if (!socket.is_open()) co_return ClientResult<>{};
    ClientResult<> result;
    if (session != 0) {
      what = "UnRegisterSession";
      start_deadline();
      encode_unregister_session(session, next_context++, tx);
      error_code ec;
      std::size_t written = 0;
      send_in_place(ec, written);
      if (!ec && written < tx.size()) {
        std::tie(ec, std::ignore) = co_await asio::async_write(
            socket, asio::buffer(tx.data() + written, tx.size() - written), use_tuple);
      }
      stop_deadline();
      if (ec) result = io_failure(ec, "send", false);
    }
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    close_socket();
    timer.cancel();
    co_return result;
  }

  // The operation on the client's serial executor: directly when the caller already runs there,
  // otherwise as a coroutine of its own there. The Impl is held for the whole operation.
  static asio::awaitable<ClientResult<std::span<const std::uint8_t>>> perform_on(
      std::shared_ptr<Impl> impl, std::uint8_t service) {
    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    ClientResult<std::span<const std::uint8_t>> result;
    if (caller == impl->io_executor) {
      result = co_await impl->perform(service);
    } else {
      result = co_await asio::co_spawn(impl->io_executor, impl->perform(service), asio::use_awaitable);
    }
    co_return result;
  }

  static asio::awaitable<ClientResult<>> shutdown_on(std::shared_ptr<Impl> impl) {
    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    ClientResult<> result;
    if (caller == impl->io_executor) {
      result = co_await impl->shutdown();
    } else {
      result = co_await asio::co_spawn(impl->io_executor, impl->shutdown(), asio::use_awaitable);
    }
    co_return result;
  }

  static asio::awaitable<void> end_released(std::shared_ptr<Impl> impl) {
    ClientResult<> closed = co_await shutdown_on(std::move(impl));
    (void)closed;  // the connection is closed either way
  }

  // Closing from outside the serial executor: the socket at once (no operation is in flight),
  // the timer on its executor, where its handler runs.
  void close_from_outside() {
    error_code ignored;
    socket.close(ignored);
    asio::post(io_executor, [self = shared_from_this()] { self->timer.cancel(); });
  }

  asio::any_io_executor io_executor;
  tcp::endpoint endpoint;
  ClientOptions options;
  tcp::socket socket;
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  bool timer_pending = false;
  bool timed_out = false;
  std::uint32_t session = 0;
  // The registered session's new_connection_id; 0 without one.
  std::uint64_t session_id = 0;
  std::uint64_t next_context = 1;
  std::atomic<bool> busy{false};
  // The request as error texts name it; refilled in place, so that naming costs no allocation.
  void name_request(std::string_view verb, std::string_view tag) {
    what.assign(verb);
    what.append(tag);
  }
  std::string what;
  std::vector<std::uint8_t> request;   // the embedded CIP request
  std::vector<std::uint8_t> tx;        // the whole frame sent
  std::vector<std::uint8_t> rx = std::vector<std::uint8_t>(kInitialReceiveBuffer);
  std::size_t rx_begin = 0;
  std::size_t rx_end = 0;
};

namespace {

class BusyGuard {
public:
  explicit BusyGuard(std::atomic<bool>& busy) : busy_(busy) {
    if (busy_.exchange(true)) throw std::logic_error("eip client: overlapping operations");
  }
  ~BusyGuard() { busy_.store(false); }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

private:
  std::atomic<bool>& busy_;
};

std::unexpected<ClientError> moved_from() {
  return std::unexpected(ClientError{FailureKind::io, "connect", "client was moved from"});
}

}  // namespace

Client::Client(asio::any_io_executor executor, tcp::endpoint endpoint, ClientOptions options)
    : impl_(std::make_shared<Impl>(serial_executor(executor), endpoint, options)) {}

Client::Client(Client&&) noexcept = default;

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->close_from_outside();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Client::~Client() {
  if (!impl_) return;
  // A registered session is ended (UnRegisterSession within the time-out) on a task of its own: a
  // destructor cannot wait, and a controller that keeps sessions past their connection would fill
  // its table with sessions nobody ends. An operation still in flight keeps the plain close.
  if (impl_->session != 0 && impl_->socket.is_open() && !impl_->busy.load()) {
    spawn_close(impl_->options.closings, impl_->io_executor, Impl::end_released(impl_));
    return;
  }
  impl_->close_from_outside();
}

asio::awaitable<ClientResult<TagReading>> Client::read_tag(std::span<const std::uint8_t> path,
                                                           std::string_view tag) {
  const std::shared_ptr<Impl> impl = impl_;
  if (!impl) co_return moved_from();
  BusyGuard guard(impl->busy);
  impl->name_request("Read Tag ", tag);
  encode_read_tag_request(path, impl->request);
  ClientResult<std::span<const std::uint8_t>> data = co_await Impl::perform_on(impl, kReadTag);
  if (!data) co_return std::unexpected(std::move(data.error()));
  ClientResult<TagValue> value = decode_read_tag_data(*data);
  if (!value) {
    value.error().text = fmt::format("{}: {}", impl->what, value.error().text);
    co_return std::unexpected(std::move(value.error()));
  }
  co_return TagReading{value->type, value->structure_handle,
                       std::vector<std::uint8_t>(value->data.begin(), value->data.end())};
}

asio::awaitable<ClientResult<>> Client::write_tag(std::span<const std::uint8_t> path,
                                                  std::string_view tag, std::uint16_t type,
                                                  std::span<const std::uint8_t> value) {
  const std::shared_ptr<Impl> impl = impl_;
  if (!impl) co_return moved_from();
  BusyGuard guard(impl->busy);
  impl->name_request("Write Tag ", tag);
  encode_write_tag_request(path, type, value, impl->request);
  ClientResult<std::span<const std::uint8_t>> data = co_await Impl::perform_on(impl, kWriteTag);
  if (!data) co_return std::unexpected(std::move(data.error()));
  co_return ClientResult<>{};
}

asio::awaitable<ClientResult<>> Client::close() {
  const std::shared_ptr<Impl> impl = impl_;
  if (!impl) co_return ClientResult<>{};
  BusyGuard guard(impl->busy);
  ClientResult<> closed = co_await Impl::shutdown_on(impl);
  co_return closed;
}

bool Client::is_open() const { return impl_ && impl_->socket.is_open() && impl_->session != 0; }

std::uint64_t Client::session_id() const { return is_open() ? impl_->session_id : 0; }

bool Client::peer_ended() { return impl_ && impl_->socket.is_open() && net::peer_ended(impl_->socket.native_handle()); }

asio::any_io_executor Client::executor() const {
  return impl_ ? impl_->io_executor : asio::any_io_executor{};
}

const tcp::endpoint& Client::endpoint() const {
  static const tcp::endpoint none;
  return impl_ ? impl_->endpoint : none;
}

}  // namespace brenvo::driver::eip
