// The management HTTP server on Beast: one task per connection on the shared runtime.
#define BOOST_BEAST_SEPARATE_COMPILATION
#include "daemon/mgmt/server.hpp"

#include <array>
#include <charconv>
#include <list>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "daemon/common/async/task.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/mgmt/latency_probe.hpp"
#include "daemon/mgmt/log_target.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace brenvo::mgmt {

namespace {

// One connection; `idle` and the stream are touched only on the connection's strand.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool idle = true;
  std::atomic<bool> closing{false};
  // The head of the reply being written, kept so that its capacity serves the next reply too.
  std::string head;
  // The task's strand, known once the task runs; guarded so that stop requests never miss it.
  std::mutex strand_mutex;
  asio::any_io_executor strand;

  // Called on the strand: an idle connection is cut at once, a busy one after its reply.
  void stop_on_strand() {
    if (idle) stream.cancel();
  }
  // From any thread. A task that has not started yet sees `closing` when it does.
  void request_stop(const std::shared_ptr<Connection>& self) {
    closing = true;
    std::lock_guard lock(strand_mutex);
    if (strand) asio::post(strand, [self] { self->stop_on_strand(); });
  }
};

struct Registry {
  std::mutex mutex;
  std::list<std::weak_ptr<Connection>> live;
  bool closing = false;
};

using Body = http::string_body;

Response plain_status(unsigned status) {
  Response r = empty_response(status);
  return r;
}

class ChunkSink final : public StreamSink {
public:
  explicit ChunkSink(beast::tcp_stream& stream) : stream_(stream) {}
  asio::awaitable<bool> write(std::string frame) override {
    beast::error_code ec;
    co_await asio::async_write(stream_, http::make_chunk(asio::buffer(frame)),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

private:
  beast::tcp_stream& stream_;
};

asio::awaitable<void> wait_closed(async::WatchReceiver<bool> closing) {
  while (!closing.borrow() && !closing.is_closed()) {
    co_await closing.pending();
    closing.consume_change();
  }
}

bool framing_header(std::string_view name) {
  return name == "content-length" || name == "connection" || name == "transfer-encoding";
}

// A complete reply whose framing is ours alone: the head is written by hand, in the bytes the HTTP
// library would write for it (status line with the standard reason, the handler's headers in their
// order, then "Connection" when keep-alive differs from the version's default, then
// "Content-Length" except for 1xx, 204 and 304), and goes out with the body in one write.
bool plain_reply(const Response& response, bool head) {
  if (head || response.stream) return false;
  for (const auto& h : response.headers) {
    if (framing_header(h.first)) return false;
  }
  const unsigned s = response.status;
  // The library refuses a body on a reply that must not have one; so does the general path.
  return !((s < 200 || s == 204 || s == 304) && !response.body.empty());
}

void append_reply_head(std::string& out, const Response& response, bool keep_alive, unsigned version) {
  out.clear();
  out.append("HTTP/");
  out.push_back(static_cast<char>('0' + version / 10 % 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + version % 10));
  out.push_back(' ');
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, response.status);
  (void)ec;
  out.append(digits, end);
  out.push_back(' ');
  const auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& [name, value] : response.headers) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  }
  if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n");
  if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
  const unsigned s = response.status;
  if (!(s < 200 || s == 204 || s == 304)) {
    out.append("Content-Length: ");
    const auto [len_end, len_ec] = std::to_chars(digits, digits + sizeof digits, response.body.size());
    (void)len_ec;  // the buffer holds any size
    out.append(digits, len_end);
    out.append("\r\n");
  }
  out.append("\r\n");
}

asio::awaitable<bool> write_plain(Connection& conn, const Response& response, bool keep_alive, unsigned version) {
  append_reply_head(conn.head, response, keep_alive, version);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(conn.head), asio::buffer(response.body)};
  beast::error_code ec;
  co_await asio::async_write(conn.stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && keep_alive;
}

// Replies with a stream or to HEAD, and any whose framing a handler set itself.
asio::awaitable<bool> write_general(Connection& conn, Response& response, bool head, bool keep_alive,
                                    unsigned version, const async::Watch<bool>& closing) {
  const bool streaming = static_cast<bool>(response.stream);
  if (streaming || head) {
    http::response<http::empty_body> res{static_cast<http::status>(response.status), version};
    for (const auto& [name, value] : response.headers) res.insert(name, value);
    if (streaming) {
      res.chunked(!head);
      if (head) res.keep_alive(keep_alive);
      else res.keep_alive(false);
    } else {
      res.content_length(response.body.size());
      res.keep_alive(keep_alive);
    }
    http::response_serializer<http::empty_body> sr{res};
    beast::error_code ec;
    co_await http::async_write_header(conn.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    if (!streaming || head) co_return keep_alive;
    // An event stream runs until its producer ends, the client goes or the server stops.
    conn.stream.expires_never();
    ChunkSink sink(conn.stream);
    co_await async::first_of(response.stream(sink), wait_closed(closing.subscribe()));
    co_await asio::async_write(conn.stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
    co_return false;
  }
  http::response<Body> res{static_cast<http::status>(response.status), version};
  for (const auto& [name, value] : response.headers) res.insert(name, value);
  res.body() = std::move(response.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  beast::error_code ec;
  co_await http::async_write(conn.stream, res, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && keep_alive;
}

// Writes a response; false when the connection must close afterwards. Two coroutines, so that the
// common reply's frame stays small.
asio::awaitable<bool> write_response(Connection& conn, Response& response, bool head, bool keep_alive,
                                     unsigned version, const async::Watch<bool>& closing,
                                     std::chrono::seconds write_time) {
  // The handler may have taken longer than the read deadline (a login waiting for the Argon2
  // gate): the reply gets a deadline of its own.
  conn.stream.expires_after(write_time);
  if (plain_reply(response, head)) return write_plain(conn, response, keep_alive, version);
  return write_general(conn, response, head, keep_alive, version, closing);
}

Request to_request(http::request<Body>& req, const std::optional<Peer>& peer) {
  Request out;
  out.method = method_from_text(std::string_view(req.method_string().data(), req.method_string().size()));
  out.target = std::string(req.target());
  out.headers.reserve(8);
  for (const auto& field : req) {
    out.headers.emplace_back(text::to_ascii_lower(std::string_view(field.name_string().data(), field.name_string().size())),
                             std::string(field.value()));
  }
  out.body = std::move(req.body());
  out.peer = peer;
  return out;
}

asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn, std::shared_ptr<const Router> router,
                                     ServerLimits limits, std::shared_ptr<async::Watch<bool>> closing) {
  {
    auto strand = co_await asio::this_coro::executor;
    std::lock_guard lock(conn->strand_mutex);
    conn->strand = strand;
  }
  std::optional<Peer> peer;
  {
    beast::error_code ec;
    const auto remote = conn->stream.socket().remote_endpoint(ec);
    if (!ec) peer = Peer{remote.address(), remote.port()};
  }
  beast::flat_buffer buffer;
  for (;;) {
    if (conn->closing) break;
    beast::error_code ec;
    conn->idle = true;
    if (buffer.size() == 0) {
      // Idle keep-alive: wait for the first byte of the next request.
      conn->stream.expires_after(limits.idle_time);
      const auto n = co_await conn->stream.async_read_some(buffer.prepare(4096),
                                                           asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
    }
    conn->idle = false;
    conn->stream.expires_after(limits.request_time);
    http::request_parser<Body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(limits.body_bytes);
    co_await http::async_read(conn->stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      unsigned status = 0;
      if (ec == http::error::body_limit) status = 413;
      else if (ec == http::error::header_limit) status = 431;
      else if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
               ec != asio::error::operation_aborted && ec != asio::error::connection_reset)
        status = 400;
      if (status != 0) {
        Response r = plain_status(status);
        co_await write_response(*conn, r, false, false, 11, *closing, limits.request_time);
      }
      break;
    }
    const auto parsed = latency_probe::start();
    auto& message = parser.get();
    const bool keep_alive = message.keep_alive();
    const unsigned version = message.version();
    Request request = to_request(message, peer);
    const bool head = request.method == Method::Head;
    Response response = co_await router->handle(request);
    const bool keep = co_await write_response(*conn, response, head, keep_alive && !conn->closing, version, *closing,
                                         limits.request_time);
    latency_probe::record(parsed);
    if (!keep) break;
  }
  beast::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  conn->stream.close();
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<const Router> router,
                                  ServerLimits limits, std::shared_ptr<Registry> registry,
                                  std::shared_ptr<async::Watch<bool>> closing,
                                  std::shared_ptr<std::vector<async::TaskHandle>> tasks) {
  auto executor = listener->get_executor();
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await listener->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: back off instead of spinning.
      BRENVO_LOG_WARN(kTarget).field("error", ec.message()).msg("mgmt server: accept failed");
      co_await async::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(registry->mutex);
      registry->live.remove_if([](const auto& w) { return w.expired(); });
      registry->live.push_back(conn);
    }
    std::erase_if(*tasks, [](const async::TaskHandle& t) { return t.is_finished(); });
    tasks->push_back(async::spawn(executor, run_connection(conn, router, limits, closing), async::OnDrop::abort));
  }
}

}  // namespace

asio::awaitable<void> wait_stop(async::WatchReceiver<bool> stop) {
  for (;;) {
    if (stop.borrow()) co_return;
    if (stop.is_closed()) {
      // Nobody can ask for a stop any more: serve for as long as the task lives.
      for (;;) co_await async::sleep_for(std::chrono::hours(24));
    }
    co_await stop.pending();
    stop.consume_change();
  }
}

asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<const Router> router,
                            async::WatchReceiver<bool> stop, ServerLimits limits) {
  auto registry = std::make_shared<Registry>();
  auto closing = std::make_shared<async::Watch<bool>>(false);
  auto tasks = std::make_shared<std::vector<async::TaskHandle>>();
  co_await async::first_of(accept_loop(listener, router, limits, registry, closing, tasks), wait_stop(std::move(stop)));
  beast::error_code ignored;
  listener->close(ignored);
  closing->send(true);
  {
    std::lock_guard lock(registry->mutex);
    registry->closing = true;
    for (auto& weak : registry->live) {
      if (auto conn = weak.lock()) conn->request_stop(conn);
    }
  }
  for (const auto& task : *tasks) co_await task.join();
}

}  // namespace brenvo::mgmt
