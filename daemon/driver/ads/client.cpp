// Asynchronous ADS client: one AMS/TCP connection, a receiver task dispatching replies by invoke
// ID, per-request deadlines, and handle releases queued for requests that could not send them.
#include "daemon/driver/ads/client.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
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

#include "daemon/common/async/mutex.hpp"

namespace brenvo::driver::ads {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr NetId kLoopbackNetId{127, 0, 0, 1, 1, 1};

// The receiver, the deadlines and the requests share the client's state: one serial executor.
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

std::unexpected<ClientError> io_error(std::string_view context, std::string text) {
  return std::unexpected(ClientError{FailureKind::io, 0, std::string(context), std::move(text)});
}

// A reply came and cannot be used: it tells nothing of what the request did.
std::unexpected<ClientError> reply_error(std::string_view context, std::string_view text,
                                         std::uint32_t number) {
  return std::unexpected(ClientError{FailureKind::reply, number, std::string(context), std::string(text), true});
}

std::unexpected<ClientError> device_error(std::string_view context, std::uint32_t code) {
  return std::unexpected(ClientError{FailureKind::device, code, std::string(context), {}});
}

std::string endpoint_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// The data of a Read or ReadWrite reply: result, length, bytes.
ClientResult<std::vector<std::uint8_t>> read_reply(std::string_view context, std::vector<std::uint8_t> data) {
  if (data.size() < 8) return reply_error(context, "reply too short", static_cast<std::uint32_t>(data.size()));
  if (const std::uint32_t result = le32(data); result != 0) return device_error(context, result);
  const std::uint32_t length = le32(std::span<const std::uint8_t>(data).subspan(4));
  if (length > data.size() - 8) {
    return reply_error(context, kLessData, static_cast<std::uint32_t>(data.size() - 8));
  }
  data.erase(data.begin(), data.begin() + 8);
  data.resize(length);
  return data;
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  // One request waiting for its reply; lives in the requesting coroutine's frame.
  struct Waiter {
    std::uint32_t invoke_id;
    std::uint16_t command;
    std::uint64_t reply_limit;  // the most data bytes its reply can carry
    asio::steady_timer* wake;
    std::optional<ClientResult<std::vector<std::uint8_t>>> outcome;
  };

  Impl(asio::any_io_executor io, ClientOptions opts)
      : io_executor(std::move(io)), options(opts), socket(io_executor) {}

  asio::awaitable<ClientResult<>> open(tcp::endpoint endpoint) {
    // The handler may run after the connect completed (queued before the cancel): it acts only
    // while the connect is still pending.
    asio::steady_timer limit(io_executor, options.timeout);
    connecting = true;
    limit.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || !self->connecting) return;
      self->connect_timed_out = true;
      error_code ignored;
      self->socket.close(ignored);
    });
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    connecting = false;
    limit.cancel();
    if (connect_timed_out) {
      co_return io_error("connect", fmt::format("connect {} timed out after {}ms", endpoint_text(endpoint),
                                                options.timeout.count()));
    }
    if (ec) co_return io_error("connect", fmt::format("connect {}: {}", endpoint_text(endpoint), ec.message()));
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    const auto local = socket.local_endpoint(ignored).address();
    source.net_id = kLoopbackNetId;
    if (local.is_v4()) {
      const auto octets = local.to_v4().to_bytes();
      std::copy(octets.begin(), octets.end(), source.net_id.begin());
    }
    source.port = kSourcePort;
    target = options.target;
    if (target.net_id == kLoopbackNetId) target.net_id = source.net_id;
    is_open = true;
    asio::co_spawn(io_executor, receive(shared_from_this()), asio::detached);
    co_return ClientResult<>{};
  }

  // Reads replies until the connection ends and hands each to its request.
  static asio::awaitable<void> receive(std::shared_ptr<Impl> self) {
    std::vector<std::uint8_t> rx(4096);
    std::size_t have = 0;
    for (;;) {
      std::size_t used = 0;
      for (;;) {
        const auto available = std::span<const std::uint8_t>(rx.data() + used, have - used);
        const auto size = frame_size(available);
        if (!size) break;
        if (*size < frame_header_size || *size - tcp_header_size > max_ams_length) {
          self->end(fmt::format("invalid AMS/TCP frame length {}", *size - tcp_header_size));
          co_return;
        }
        // Checked before the body is buffered: a corrupted length field must not make the
        // connection hold a buffer of that size.
        if (const std::uint64_t limit = self->reply_limit(); *size - frame_header_size > limit) {
          self->end(fmt::format("AMS/TCP frame length {} exceeds the largest reply of the pending "
                                "requests ({} data bytes)",
                                *size - tcp_header_size, limit));
          co_return;
        }
        if (available.size() < *size) {
          if (rx.size() < *size) rx.resize(std::max(*size, rx.size() * 2));
          break;
        }
        self->dispatch(available.first(*size));
        used += *size;
      }
      if (used > 0) {
        std::memmove(rx.data(), rx.data() + used, have - used);
        have -= used;
      }
      if (have == rx.size()) rx.resize(rx.size() * 2);
      auto [ec, got] = co_await self->socket.async_read_some(asio::buffer(rx.data() + have, rx.size() - have), use_tuple);
      if (ec) {
        self->end(ec == asio::error::eof ? std::string("connection closed by peer") : ec.message());
        co_return;
      }
      have += got;
    }
  }

  // The most data bytes a reply may carry now: the largest a waiting request can be answered with,
  // or one given up on (its reply may still come).
  std::uint64_t reply_limit() const {
    std::uint64_t limit = abandoned_reply_limit;
    for (const Waiter* w : waiters) limit = std::max(limit, w->reply_limit);
    return limit;
  }

  void dispatch(std::span<const std::uint8_t> frame) {
    const AmsHeader header = parse_header(frame);
    if ((header.state_flags & state_response) == 0) return;  // not a reply
    const auto data = frame.subspan(frame_header_size);
    const auto it = std::find_if(waiters.begin(), waiters.end(),
                                 [&](const Waiter* w) { return w->invoke_id == header.invoke_id; });
    if (it == waiters.end()) {
      adopt_orphan(header, data);
      return;
    }
    Waiter& w = **it;
    waiters.erase(it);
    if (header.source != target) {
      w.outcome = reply_error({}, kUnexpectedSource, 0);
    } else if (header.command != w.command) {
      w.outcome = reply_error({}, "unexpected command", header.command);
    } else if (header.error != 0) {
      w.outcome = device_error({}, header.error);
    } else {
      w.outcome = std::vector<std::uint8_t>(data.begin(), data.end());
    }
    w.wake->cancel();
  }

  // A handle granted to a request that gave up waiting is released here, so that none is left
  // open in the controller.
  void adopt_orphan(const AmsHeader& header, std::span<const std::uint8_t> data) {
    const auto it = std::find(abandoned_handles.begin(), abandoned_handles.end(), header.invoke_id);
    if (it == abandoned_handles.end()) return;
    abandoned_handles.erase(it);
    if (header.source == target && header.error == 0 && data.size() >= 12 && le32(data) == 0 &&
        le32(data.subspan(4)) >= 4) {
      queue_release(le32(data.subspan(8)));
    }
    maybe_close();
  }

  void queue_release(std::uint32_t handle) {
    if (!is_open) return;
    pending_releases.push_back(handle);
    if (releasing) return;
    releasing = true;
    asio::co_spawn(io_executor, release_pending(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> release_pending(std::shared_ptr<Impl> self) {
    while (!self->pending_releases.empty() && self->is_open) {
      const std::uint32_t handle = self->pending_releases.back();
      self->pending_releases.pop_back();
      const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(handle), static_cast<std::uint8_t>(handle >> 8),
                                     static_cast<std::uint8_t>(handle >> 16),
                                     static_cast<std::uint8_t>(handle >> 24)};
      const Request request{.command = Command::write, .group = group_release_handle, .data = bytes};
      (void)co_await self->exchange(request, false);
    }
    self->releasing = false;
    self->maybe_close();
  }

  // After the owner let go: close once no release is being sent and no abandoned handle request
  // can still be answered.
  void maybe_close() {
    if (closing && is_open && !releasing && abandoned_handles.empty()) close_now();
  }

  void close_when_idle() {
    for (const std::uint32_t handle : std::exchange(kept_handles, {})) queue_release(handle);
    closing = true;
    maybe_close();
    if (!is_open) return;
    // A device that never answers the abandoned requests does not keep the connection forever.
    auto limit = std::make_shared<asio::steady_timer>(io_executor, 2 * options.timeout);
    limit->async_wait([self = shared_from_this(), limit](const error_code&) { self->close_now(); });
  }

  // Sends the request and waits for its reply, the deadline or the caller's cancellation.
  asio::awaitable<ClientResult<std::vector<std::uint8_t>>> exchange(Request request, bool handle_request) {
    if (!is_open) co_return io_error({}, ended.empty() ? std::string("not connected") : ended);
    std::vector<std::uint8_t> tx;
    const std::uint32_t invoke_id = next_invoke_id++;
    encode_request(target, source, invoke_id, request, tx);
    asio::steady_timer wake(io_executor, options.timeout);
    // Read and ReadWrite replies carry a result, a length and the data; Write replies a result.
    const std::uint64_t reply_limit = request.command == Command::write ? 4 : 8 + std::uint64_t{request.read_length};
    Waiter waiter{invoke_id, static_cast<std::uint16_t>(request.command), reply_limit, &wake, std::nullopt};
    Registration registration(*this, waiter, handle_request);
    const error_code send_failed = co_await send(tx);
    if (send_failed && !waiter.outcome) {
      // A frame cut short leaves the stream unusable for every later request.
      end(send_failed.message());
      co_return io_error({}, send_failed.message());
    }
    // The reply may have come while the frame was being written.
    error_code ec;
    if (!waiter.outcome) std::tie(ec) = co_await wake.async_wait(use_tuple);
    ClientResult<std::vector<std::uint8_t>> outcome;
    if (waiter.outcome) {
      outcome = std::move(*waiter.outcome);
    } else if (!ec) {
      outcome = io_error({}, fmt::format("no reply within {}ms", options.timeout.count()));
    } else {
      outcome = io_error({}, "request abandoned");
    }
    // Only the device's own error code tells what became of a request that went out.
    if (!outcome && !send_failed && outcome.error().kind != FailureKind::device) outcome.error().sent = true;
    co_return outcome;
  }

  // Keeps a waiter in the list for exactly as long as its frame lives, also when an exception (a
  // cancellation) unwinds the request; a handle request left without its reply is remembered so
  // that the handle, should it still come, is released.
  class Registration {
  public:
    Registration(Impl& impl, Waiter& waiter, bool handle_request)
        : impl_(impl), waiter_(waiter), handle_request_(handle_request) {
      impl_.waiters.push_back(&waiter_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
      std::erase(impl_.waiters, &waiter_);
      if (!waiter_.outcome && impl_.is_open) {
        impl_.abandoned_reply_limit = std::max(impl_.abandoned_reply_limit, waiter_.reply_limit);
        if (handle_request_) impl_.abandoned_handles.push_back(waiter_.invoke_id);
      }
    }

  private:
    Impl& impl_;
    Waiter& waiter_;
    bool handle_request_;
  };

  // Frames go out whole and one at a time: most fit the socket buffer at once; the rest is written
  // under the write lock.
  asio::awaitable<error_code> send(const std::vector<std::uint8_t>& tx) {
    std::optional<async::AsyncMutex::Guard> guard = writing.try_lock();
    std::size_t written = 0;
    error_code ec;
    if (guard) {
      written = socket.write_some(asio::buffer(tx), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        written = 0;
      }
      if (ec || written == tx.size()) co_return ec;
    } else {
      guard.emplace(co_await writing.lock());
    }
    std::tie(ec, std::ignore) =
        co_await asio::async_write(socket, asio::buffer(tx.data() + written, tx.size() - written), use_tuple);
    co_return ec;
  }

  // The connection is over: every waiting request fails with the reason.
  void end(std::string reason) {
    if (ended.empty()) ended = std::move(reason);
    is_open = false;
    error_code ignored;
    socket.close(ignored);
    for (Waiter* w : std::exchange(waiters, {})) {
      w->outcome = io_error({}, ended);
      w->wake->cancel();
    }
    pending_releases.clear();
  }

  void close_now() { end("connection closed"); }

  asio::any_io_executor io_executor;
  ClientOptions options;
  tcp::socket socket;
  AmsAddress source;
  AmsAddress target;
  // Read by the owner between operations, on any thread, while the reader may end the connection.
  std::atomic<bool> is_open{false};
  bool connecting = false;
  bool connect_timed_out = false;
  bool closing = false;
  bool releasing = false;
  std::string ended;
  std::uint32_t next_invoke_id = 1;
  std::vector<Waiter*> waiters;
  std::vector<std::uint32_t> abandoned_handles;  // invoke IDs of handle requests given up
  std::uint64_t abandoned_reply_limit = 0;       // the largest reply of any request given up
  std::vector<std::uint32_t> pending_releases;
  std::vector<std::uint32_t> kept_handles;  // taken for an owner that releases them later
  async::AsyncMutex writing;
};

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    Client old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Client::~Client() {
  if (!impl_) return;
  asio::post(impl_->io_executor, [impl = impl_] { impl->close_when_idle(); });
}

asio::awaitable<void> Client::close_when_idle(std::shared_ptr<Impl> impl) {
  impl->close_when_idle();
  co_return;
}

asio::awaitable<void> Client::close() {
  if (!impl_) co_return;
  std::shared_ptr<Impl> impl = std::move(impl_);
  co_await asio::co_spawn(impl->io_executor, close_when_idle(impl), asio::use_awaitable);
}

asio::awaitable<ClientResult<Client>> Client::connect(asio::any_io_executor executor,
                                                      tcp::endpoint endpoint, ClientOptions options) {
  auto impl = std::make_shared<Impl>(serial_executor(executor), options);
  ClientResult<> opened = co_await asio::co_spawn(impl->io_executor, impl->open(endpoint), asio::use_awaitable);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return Client(std::move(impl));
}

asio::awaitable<ClientResult<std::vector<std::uint8_t>>> Client::call(Request request,
                                                                      std::string_view context,
                                                                      bool handle_request) {
  if (request.data.size() > max_ams_length - 64) {
    co_return std::unexpected(ClientError{FailureKind::overflow, 0, std::string(context),
                                          fmt::format("{} bytes do not fit one AMS frame", request.data.size())});
  }
  const std::shared_ptr<Impl> impl = impl_;
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  ClientResult<std::vector<std::uint8_t>> outcome;
  if (caller == impl->io_executor) {
    outcome = co_await impl->exchange(request, handle_request);
  } else {
    outcome = co_await asio::co_spawn(impl->io_executor, impl->exchange(request, handle_request),
                                      asio::use_awaitable);
  }
  if (!outcome) outcome.error().context = std::string(context);
  co_return outcome;
}

asio::awaitable<ClientResult<std::vector<std::uint8_t>>> Client::read(std::uint32_t group,
                                                                      std::uint32_t offset,
                                                                      std::uint32_t length,
                                                                      std::string_view context) {
  const Request request{.command = Command::read, .group = group, .offset = offset, .read_length = length};
  auto data = co_await call(request, context, false);
  if (!data) co_return std::unexpected(std::move(data.error()));
  co_return read_reply(context, std::move(*data));
}

asio::awaitable<ClientResult<>> Client::write(std::uint32_t group, std::uint32_t offset,
                                              std::span<const std::uint8_t> data,
                                              std::string_view context) {
  const Request request{.command = Command::write, .group = group, .offset = offset, .data = data};
  auto reply = co_await call(request, context, false);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->size() < 4) {
    co_return reply_error(context, "reply too short", static_cast<std::uint32_t>(reply->size()));
  }
  if (const std::uint32_t result = le32(*reply); result != 0) co_return device_error(context, result);
  co_return ClientResult<>{};
}

asio::awaitable<ClientResult<std::vector<std::uint8_t>>> Client::read_write(
    std::uint32_t group, std::uint32_t offset, std::uint32_t read_length,
    std::span<const std::uint8_t> data, std::string_view context) {
  const Request request{.command = Command::read_write, .group = group, .offset = offset,
                        .read_length = read_length, .data = data};
  auto reply = co_await call(request, context, group == group_handle_by_name);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_reply(context, std::move(*reply));
}

asio::awaitable<ClientResult<SymbolHandle>> Client::handle_by_name(std::string_view name) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const std::span<const std::uint8_t> name_bytes(bytes, name.size());
  constexpr std::string_view context = "get symbol handle";
  auto data = co_await read_write(group_handle_by_name, 0, kHandleInfoLength, name_bytes, context);
  // A controller that takes only the handle's own length: asked again for just the handle. An
  // unknown symbol stays unknown.
  if (!data && data.error().kind == FailureKind::device && data.error().code != kSymbolNotFound) {
    data = co_await read_write(group_handle_by_name, 0, 4, name_bytes, context);
  }
  if (!data) co_return std::unexpected(std::move(data.error()));
  if (data->size() < 4) co_return reply_error(context, kLessData, static_cast<std::uint32_t>(data->size()));
  const std::span<const std::uint8_t> reply(*data);
  SymbolHandle out{.handle = le32(reply), .type_name = {}};
  // After the handle: size, type decoration and the type name's length, then the name.
  if (reply.size() >= 14) {
    const std::size_t length = static_cast<std::size_t>(reply[12]) | static_cast<std::size_t>(reply[13]) << 8;
    if (14 + length <= reply.size()) {
      const auto name_begin = reply.begin() + 14;
      out.type_name.assign(name_begin, name_begin + static_cast<std::ptrdiff_t>(length));
    }
  }
  co_return out;
}

asio::awaitable<ClientResult<>> Client::release_handle(std::uint32_t handle) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(handle), static_cast<std::uint8_t>(handle >> 8),
                                 static_cast<std::uint8_t>(handle >> 16), static_cast<std::uint8_t>(handle >> 24)};
  co_return co_await write(group_release_handle, 0, bytes, "release symbol handle");
}

void Client::release_later(std::uint32_t handle) {
  asio::post(impl_->io_executor, [impl = impl_, handle] { impl->queue_release(handle); });
}

std::function<void()> Client::keep_handle(std::uint32_t handle) {
  asio::post(impl_->io_executor, [impl = impl_, handle] { impl->kept_handles.push_back(handle); });
  return [weak = std::weak_ptr<Impl>(impl_), handle] {
    const std::shared_ptr<Impl> impl = weak.lock();
    if (!impl) return;
    asio::post(impl->io_executor, [impl, handle] {
      if (std::erase(impl->kept_handles, handle) > 0) impl->queue_release(handle);
    });
  };
}

const AmsAddress& Client::source() const { return impl_->source; }
const AmsAddress& Client::target() const { return impl_->target; }
bool Client::is_open() const { return impl_ && impl_->is_open; }

asio::any_io_executor Client::executor() const {
  return impl_ ? impl_->io_executor : asio::any_io_executor{};
}

}  // namespace brenvo::driver::ads
