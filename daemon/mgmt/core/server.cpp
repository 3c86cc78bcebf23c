// The management HTTP server on Beast's stream and request parser: one task per connection on the
// shared runtime. Replies are written by hand (see `wire`), every one through the same write.
#define BOOST_BEAST_SEPARATE_COMPILATION
#include "daemon/mgmt/core/server.hpp"

#include <sys/resource.h>

#include <array>
#include <charconv>
#include <list>
#include <map>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "daemon/common/async/task.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/text/ascii.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/mgmt/core/latency_probe.hpp"
#include "daemon/mgmt/core/log_target.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace brenvo::mgmt {

namespace {

// What a connection is doing, as the search for one to close sees it.
enum class Phase : std::uint8_t {
  waiting,   // idle: no byte of a request yet
  head,      // a request's head is arriving
  body,      // its body is arriving; no handler runs yet
  handling,  // a handler runs or its reply or stream is being written
};

// One connection; its phase and the stream are changed only on the connection's strand.
struct Connection {
  Connection(tcp::socket socket, asio::ip::address from) : stream(std::move(socket)), peer(from) {}
  beast::tcp_stream stream;
  const asio::ip::address peer;
  // Read by the accept loop when it looks for a connection to close.
  std::atomic<Phase> phase{Phase::waiting};
  std::atomic<bool> closing{false};
  // The head of the reply being written, kept so that its capacity serves the next reply too.
  std::string head;
  // The task's strand, known once the task runs; guarded so that stop requests never miss it.
  std::mutex strand_mutex;
  asio::any_io_executor strand;

  // Called on the strand: a connection without a request being handled is cut at once, a busy one
  // after its reply.
  void stop_on_strand() {
    if (phase.load() != Phase::handling) stream.cancel();
  }
  // From any thread. A task that has not started yet sees `closing` when it does.
  void request_stop(const std::shared_ptr<Connection>& self) {
    closing = true;
    std::lock_guard lock(strand_mutex);
    if (strand) asio::post(strand, [self] { self->stop_on_strand(); });
  }
};

struct Caps {
  std::size_t connections;
  std::size_t connections_per_peer;
  std::size_t anonymous_streams;
  std::size_t anonymous_streams_per_peer;
  std::size_t streams;
  std::size_t streams_per_account;
};

// Counts by peer address; a peer leaves the map with its last count.
using PeerCounts = std::map<asio::ip::address, std::size_t>;

void count_down(PeerCounts& counts, const asio::ip::address& peer) {
  const auto it = counts.find(peer);
  if (it == counts.end()) return;
  if (--it->second == 0) counts.erase(it);
}

std::size_t count_of(const PeerCounts& counts, const asio::ip::address& peer) {
  const auto it = counts.find(peer);
  return it == counts.end() ? 0 : it->second;
}

struct Registry {
  explicit Registry(const Caps& c) : caps(c) {}
  const Caps caps;
  std::mutex mutex;
  std::list<std::weak_ptr<Connection>> live;  // in accept order: the oldest first
  bool closing = false;
  std::size_t open = 0;        // connections whose task has not ended
  PeerCounts open_by_peer;
  std::size_t body_bytes = 0;  // large bodies admitted and not yet answered
  std::size_t anonymous_streams = 0;
  PeerCounts anonymous_streams_by_peer;
  std::size_t streams = 0;
  std::map<std::string, std::size_t, std::less<>> streams_by_account;

  // Room for one more connection from `peer`: below both caps at once, else one connection is asked
  // to close (see ServerLimits; at the peer's own cap only one of its own frees room under both);
  // false when none can be.
  bool make_room(const asio::ip::address& peer) {
    std::lock_guard lock(mutex);
    const bool peer_full = count_of(open_by_peer, peer) >= caps.connections_per_peer;
    if (open < caps.connections && !peer_full) return true;
    for (const Phase wanted : {Phase::head, Phase::waiting, Phase::body}) {
      for (auto& weak : live) {
        auto conn = weak.lock();
        if (!conn || conn->closing || conn->phase != wanted || (peer_full && conn->peer != peer)) continue;
        conn->request_stop(conn);
        return true;
      }
    }
    return false;
  }
  void opened(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mutex);
    live.remove_if([](const auto& w) { return w.expired(); });
    live.push_back(conn);
    ++open;
    ++open_by_peer[conn->peer];
  }
  void ended(const asio::ip::address& peer) {
    std::lock_guard lock(mutex);
    --open;
    count_down(open_by_peer, peer);
  }
  bool reserve_body(std::size_t bytes, std::size_t budget) {
    std::lock_guard lock(mutex);
    if (bytes > budget - std::min(budget, body_bytes)) return false;
    body_bytes += bytes;
    return true;
  }
  void release_body(std::size_t bytes) {
    std::lock_guard lock(mutex);
    body_bytes -= std::min(body_bytes, bytes);
  }
  // Room for one more stream under every cap that holds it: all streams, and those needing no
  // token overall and from `peer`, or those of `account`.
  bool take_stream(const asio::ip::address& peer, bool anonymous, const std::optional<std::string>& account) {
    std::lock_guard lock(mutex);
    if (streams >= caps.streams) return false;
    if (anonymous && (anonymous_streams >= caps.anonymous_streams ||
                      count_of(anonymous_streams_by_peer, peer) >= caps.anonymous_streams_per_peer)) {
      return false;
    }
    if (account) {
      const auto it = streams_by_account.find(*account);
      if (it != streams_by_account.end() && it->second >= caps.streams_per_account) return false;
      ++streams_by_account[*account];
    }
    if (anonymous) {
      ++anonymous_streams;
      ++anonymous_streams_by_peer[peer];
    }
    ++streams;
    return true;
  }
  void release_stream(const asio::ip::address& peer, bool anonymous, const std::optional<std::string>& account) {
    std::lock_guard lock(mutex);
    --streams;
    if (anonymous) {
      --anonymous_streams;
      count_down(anonymous_streams_by_peer, peer);
    }
    if (account) {
      const auto it = streams_by_account.find(*account);
      if (it != streams_by_account.end() && --it->second == 0) streams_by_account.erase(it);
    }
  }
};

// Half the descriptor limit: the rest is for devices, stores, outlets and the process itself.
std::size_t default_max_connections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  return std::max<std::size_t>(16, static_cast<std::size_t>(limit.rlim_cur) / 2);
}

Caps caps_of(const ServerLimits& limits) {
  Caps caps{};
  caps.connections = limits.max_connections != 0 ? limits.max_connections : default_max_connections();
  caps.connections_per_peer = limits.max_connections_per_peer != 0
                                  ? limits.max_connections_per_peer
                                  : std::max<std::size_t>(8, caps.connections / 4);
  caps.anonymous_streams = limits.max_anonymous_streams != 0 ? limits.max_anonymous_streams
                                                             : std::max<std::size_t>(1, caps.connections / 4);
  caps.anonymous_streams_per_peer = limits.max_anonymous_streams_per_peer != 0
                                        ? limits.max_anonymous_streams_per_peer
                                        : std::min<std::size_t>(16, caps.anonymous_streams);
  caps.streams = limits.max_streams != 0 ? limits.max_streams : std::max<std::size_t>(1, caps.connections / 2);
  caps.streams_per_account = limits.max_streams_per_account != 0 ? limits.max_streams_per_account
                                                                  : std::min<std::size_t>(32, caps.streams);
  return caps;
}

// The address the remote end is counted under; unknown (a socket already reset) counts as one.
asio::ip::address peer_address(const tcp::socket& socket) {
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return {};
  return counted_address(remote.address());
}

// Said to a connection beyond the caps when none can be closed to make room, without a task of its
// own: the socket is new, so the few bytes fit its send buffer.
void refuse_busy(tcp::socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  beast::error_code ec;
  socket.non_blocking(true, ec);
  socket.write_some(asio::buffer(kBusy.data(), kBusy.size()), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

using Body = http::string_body;

// Every write of the server goes through here: one composed write operation for the whole server
// (each distinct one costs the build seconds of code generation under the sanitizers).
asio::awaitable<bool> write_two(beast::tcp_stream& stream, std::string_view first, std::string_view second) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(first), asio::buffer(second)};
  beast::error_code ec;
  co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Reads until the parser holds a whole request, step for step as the library's own read does, but
// through the connection's one read operation, which also waits for an idle connection's next byte.
// Returns early, without error, once `pause` holds: the caller judges the head, or a body that has
// grown large, before more of it is read.
template <typename Pause>
asio::awaitable<beast::error_code> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                http::request_parser<Body>& parser, Pause pause) {
  beast::error_code ec;
  while (!parser.is_done()) {
    if (pause(parser)) co_return ec;
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec != http::error::need_more) {
        if (ec) co_return ec;
        continue;
      }
    }
    const std::size_t n = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      // A request cut short is the parser's to judge; nothing at all is a clean end.
      if (!parser.got_some()) co_return beast::error_code(http::error::end_of_stream);
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

class ChunkSink final : public StreamSink {
public:
  ChunkSink(beast::tcp_stream& stream, std::chrono::seconds write_time) : stream_(stream), write_time_(write_time) {}
  asio::awaitable<bool> write(std::string frame) override {
    // A chunk of nothing is the end of the body: it would cut the stream short for the client.
    if (frame.empty()) co_return true;
    std::string size_line;
    wire::append_chunk_size(size_line, frame.size());
    frame.append("\r\n");
    // A client that does not take its frames would hold the stream's queue, its socket buffers
    // and, at a stop, the server: a frame not taken in time ends the stream.
    stream_.expires_after(write_time_);
    const bool written = co_await write_two(stream_, size_line, frame);
    stream_.expires_never();
    co_return written;
  }

private:
  beast::tcp_stream& stream_;
  std::chrono::seconds write_time_;
};

// What the end of a stream may wait for a client that has stopped reading.
constexpr std::chrono::seconds kLastChunkTime{1};

asio::awaitable<void> wait_closed(async::WatchReceiver<bool> closing) {
  while (!closing.borrow() && !closing.is_closed()) {
    co_await closing.pending();
    closing.consume_change();
  }
}

// Ends when the client closes its end of a stream. Nothing else would tell: a stream may write
// nothing but a keep-alive every 15 s, and the first write after the close still succeeds, so the
// stream would hold its slot under the caps for half a minute (a console reloaded a few times
// would lock its own account out of streams). Whatever the client sends meanwhile is dropped.
asio::awaitable<void> wait_client_gone(tcp::socket& socket) {
  std::array<char, 512> dropped{};
  for (;;) {
    beast::error_code ec;
    co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Readable with nothing to read: the client's end is closed (or the connection failed).
    const std::size_t waiting = socket.available(ec);
    if (ec || waiting == 0) co_return;
    socket.read_some(asio::buffer(dropped.data(), std::min(waiting, dropped.size())), ec);
    if (ec) co_return;
  }
}

asio::awaitable<void> stream_ended(async::WatchReceiver<bool> closing, tcp::socket& socket) {
  co_await async::first_of(wait_closed(std::move(closing)), wait_client_gone(socket));
}

// A reply without a stream, in one write; false when the connection must close afterwards.
asio::awaitable<bool> write_reply(Connection& conn, const Response& response, wire::ReplyForm form, bool keep_alive,
                                  unsigned version) {
  wire::append_reply_head(conn.head, response, form, keep_alive, version);
  std::string_view body;
  if (form == wire::ReplyForm::whole && wire::body_allowed(response.status)) body = response.body;
  const bool written = co_await write_two(conn.stream, conn.head, body);
  co_return written && keep_alive;
}

// An event stream runs until its producer ends, the client goes (a frame not taken in time, or its
// close) or the server stops; the connection closes after it.
asio::awaitable<bool> write_stream(Connection& conn, Response& response, unsigned version,
                                   const async::Watch<bool>& closing, std::chrono::seconds frame_time) {
  wire::append_reply_head(conn.head, response, wire::ReplyForm::stream, false, version);
  const std::string_view none;
  const bool head_written = co_await write_two(conn.stream, conn.head, none);
  if (!head_written) co_return false;
  conn.stream.expires_never();
  ChunkSink sink(conn.stream, frame_time);
  co_await async::first_of(response.stream(sink), stream_ended(closing.subscribe(), conn.stream.socket()));
  conn.stream.expires_after(kLastChunkTime);
  const std::string_view last = wire::kLastChunk;
  co_await write_two(conn.stream, last, none);
  co_return false;
}

// Writes a response; false when the connection must close afterwards. Two coroutines, so that the
// common reply's frame stays small.
asio::awaitable<bool> write_response(Connection& conn, Response& response, bool head, bool keep_alive,
                                     unsigned version, const async::Watch<bool>& closing, const ServerLimits& limits) {
  // The handler may have taken longer than the read deadline (a login waiting for the Argon2
  // gate): the reply gets a deadline of its own.
  conn.stream.expires_after(limits.request_time);
  if (response.stream && !head) return write_stream(conn, response, version, closing, limits.stream_write_time);
  const auto form = response.stream ? wire::ReplyForm::stream_head
                    : head          ? wire::ReplyForm::head
                                    : wire::ReplyForm::whole;
  return write_reply(conn, response, form, keep_alive, version);
}

// The request as handlers see it; `with_body` false leaves the body where it is (a head judged
// before its body is read).
Request to_request(http::request<Body>& req, const std::optional<Peer>& peer, bool with_body = true) {
  Request out;
  out.method = method_from_text(std::string_view(req.method_string().data(), req.method_string().size()));
  out.target = std::string(req.target());
  out.headers.reserve(8);
  for (const auto& field : req) {
    out.headers.emplace_back(text::to_ascii_lower(std::string_view(field.name_string().data(), field.name_string().size())),
                             std::string(field.value()));
  }
  if (with_body) out.body = std::move(req.body());
  out.peer = peer;
  return out;
}

// Whether a Transfer-Encoding the request may carry: none, or exactly one "chunked". Anything
// else is refused, since a proxy in front may frame the body otherwise than we would and let the
// bytes after it run as a request of their own.
bool transfer_encoding_ok(const http::request<Body>& req) {
  const auto count = req.count(http::field::transfer_encoding);
  if (count == 0) return true;
  if (count > 1) return false;
  const auto value = req[http::field::transfer_encoding];
  std::string_view v(value.data(), value.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return text::eq_ignore_ascii_case(v, "chunked");
}

// Judges a request whose body is or may become large, from its head: nothing when its body may be
// read (and its bytes are then reserved in `reserved`), else the refusal.
std::optional<Response> admit_large_body(const Router& router, Registry& registry, const ServerLimits& limits,
                                         http::request_parser<Body>& parser, const std::optional<Peer>& peer,
                                         std::size_t& reserved) {
  const Request head = to_request(parser.get(), peer, false);
  if (auto refusal = router.admit_body(head)) return refusal;
  const auto declared = parser.content_length();
  const std::size_t bytes = declared ? static_cast<std::size_t>(*declared) : limits.body_bytes;
  if (!registry.reserve_body(bytes, limits.bodies_in_flight_bytes)) return empty_response(503);
  reserved = bytes;
  return std::nullopt;
}

// An event stream, counted under its caps while it runs.
class StreamSlot {
public:
  StreamSlot() = default;
  StreamSlot(std::shared_ptr<Registry> registry, asio::ip::address peer, bool anonymous,
             std::optional<std::string> account)
      : registry_(std::move(registry)), peer_(peer), anonymous_(anonymous), account_(std::move(account)) {}
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
  ~StreamSlot() {
    if (registry_) registry_->release_stream(peer_, anonymous_, account_);
  }

private:
  std::shared_ptr<Registry> registry_;
  asio::ip::address peer_;
  bool anonymous_ = false;
  std::optional<std::string> account_;
};

// Beyond the caps of streams; the client may try again later.
Response streams_busy() {
  Response r = empty_response(503);
  r.set_header("retry-after", "5");
  return r;
}

asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn, std::shared_ptr<const Router> router,
                                     ServerLimits limits, std::shared_ptr<async::Watch<bool>> closing,
                                     std::shared_ptr<Registry> registry) {
  struct Ended {
    Registry& registry;
    const asio::ip::address& peer;
    ~Ended() { registry.ended(peer); }
  } ended{*registry, conn->peer};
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
    conn->phase = Phase::waiting;
    if (buffer.size() == 0) {
      // Idle keep-alive: wait for the first byte of the next request.
      conn->stream.expires_after(limits.idle_time);
      const auto n = co_await conn->stream.async_read_some(buffer.prepare(4096),
                                                           asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
    }
    // A head comes in one or two packets from any real client: one that trickles in is cut short,
    // and at the connection cap it is the first to be closed.
    conn->phase = Phase::head;
    const auto request_deadline = std::chrono::steady_clock::now() + limits.request_time;
    conn->stream.expires_after(
        std::min<std::chrono::steady_clock::duration>(limits.head_time, limits.request_time));
    http::request_parser<Body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(limits.body_bytes);
    // The head is judged before its body is read; a body that is, or grows, larger than a small
    // one is read only for a route and token that hold, within the budget of bodies in flight.
    bool head_judged = false;
    bool large_admitted = false;
    std::size_t reserved = 0;
    std::optional<Response> refusal;
    for (;;) {
      ec = co_await read_request(conn->stream, buffer, parser, [&](const http::request_parser<Body>& p) {
        if (!p.is_header_done()) return false;
        if (!head_judged) return true;
        return !large_admitted && p.get().body().size() > limits.small_body_bytes;
      });
      if (ec || !parser.is_header_done()) break;
      if (!head_judged) {
        head_judged = true;
        conn->phase = Phase::body;
        conn->stream.expires_at(request_deadline);
        if (!transfer_encoding_ok(parser.get())) {
          refusal = empty_response(400);
          break;
        }
        // A small declared body cannot grow; a chunked one is judged if it grows past the size.
        const auto declared = parser.content_length();
        if (!declared || *declared <= limits.small_body_bytes) {
          if (parser.is_done()) break;
          continue;
        }
      }
      if (parser.is_done()) break;
      refusal = admit_large_body(*router, *registry, limits, parser, peer, reserved);
      if (refusal) break;
      large_admitted = true;
    }
    struct Release {
      Registry& registry;
      std::size_t& bytes;
      ~Release() { registry.release_body(bytes); }
    } release{*registry, reserved};
    if (refusal) {
      // The body was not read: the connection cannot go on after the answer.
      co_await write_response(*conn, *refusal, false, false, parser.get().version(), *closing, limits);
      break;
    }
    if (ec) {
      unsigned status = 0;
      if (ec == http::error::body_limit) status = 413;
      else if (ec == http::error::header_limit) status = 431;
      else if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
               ec != asio::error::operation_aborted && ec != asio::error::connection_reset)
        status = 400;
      if (status != 0) {
        Response r = empty_response(status);
        co_await write_response(*conn, r, false, false, 11, *closing, limits);
      }
      break;
    }
    conn->phase = Phase::handling;
    const auto parsed = latency_probe::start();
    auto& message = parser.get();
    bool keep_alive = message.keep_alive();
    const unsigned version = message.version();
    Request request = to_request(message, peer);
    const bool head = request.method == Method::Head;
    Response response = co_await router->handle(request);
    std::optional<StreamSlot> slot;
    if (response.stream && !head) {
      if (registry->take_stream(conn->peer, response.anonymous_stream, response.stream_account)) {
        slot.emplace(registry, conn->peer, response.anonymous_stream, response.stream_account);
      } else {
        response = streams_busy();
        keep_alive = false;
      }
    }
    const bool keep =
        co_await write_response(*conn, response, head, keep_alive && !conn->closing, version, *closing, limits);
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
  // Failures to accept repeat every back-off while their cause lasts: one line, then a summary
  // at most every ten seconds.
  std::chrono::steady_clock::time_point last_logged{};
  std::uint64_t unlogged = 0;
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await listener->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: back off instead of spinning.
      const auto now = std::chrono::steady_clock::now();
      if (now - last_logged >= std::chrono::seconds(10)) {
        BRENVO_LOG_WARN(kTarget)
            .field("error", ec.message())
            .field("failures_since_last_line", unlogged)
            .msg("mgmt server: accept failed");
        last_logged = now;
        unlogged = 0;
      } else {
        ++unlogged;
      }
      co_await async::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const auto peer = peer_address(socket);
    if (!registry->make_room(peer)) {
      refuse_busy(socket);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(std::move(socket), peer);
    registry->opened(conn);
    std::erase_if(*tasks, [](const async::TaskHandle& t) { return t.is_finished(); });
    tasks->push_back(
        async::spawn(executor, run_connection(conn, router, limits, closing, registry), async::OnDrop::abort));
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
  auto registry = std::make_shared<Registry>(caps_of(limits));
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

namespace wire {

namespace {

bool framing_header(std::string_view name) {
  return text::eq_ignore_ascii_case(name, "content-length") || text::eq_ignore_ascii_case(name, "connection") ||
         text::eq_ignore_ascii_case(name, "transfer-encoding");
}

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(trim_blanks(value));
  out.append("\r\n");
}

void append_number(std::string& out, std::uint64_t n, int base = 10) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, base);
  (void)ec;  // the buffer holds any 64-bit number
  out.append(digits, end);
}

// The handler's headers in the library's order: a name's later duplicates join its first one.
void append_handler_headers(std::string& out, const Headers& headers) {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string_view name = headers[i].first;
    if (framing_header(name)) continue;
    bool written = false;
    for (std::size_t j = 0; j < i && !written; ++j) written = text::eq_ignore_ascii_case(headers[j].first, name);
    if (written) continue;
    append_field(out, name, headers[i].second);
    for (std::size_t k = i + 1; k < headers.size(); ++k) {
      if (text::eq_ignore_ascii_case(headers[k].first, name)) append_field(out, headers[k].first, headers[k].second);
    }
  }
}

void append_connection(std::string& out, bool keep_alive, unsigned version) {
  if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n");
  if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
}

}  // namespace

bool body_allowed(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

void append_chunk_size(std::string& out, std::size_t size) {
  append_number(out, size, 16);
  out.append("\r\n");
}

void append_reply_head(std::string& out, const Response& response, ReplyForm form, bool keep_alive,
                       unsigned version) {
  out.clear();
  out.append("HTTP/");
  out.push_back(static_cast<char>('0' + version / 10 % 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + version % 10));
  out.push_back(' ');
  append_number(out, response.status);
  out.push_back(' ');
  const auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  append_handler_headers(out, response.headers);
  switch (form) {
    case ReplyForm::whole:
      append_connection(out, keep_alive, version);
      if (body_allowed(response.status)) {
        out.append("Content-Length: ");
        append_number(out, response.body.size());
        out.append("\r\n");
      }
      break;
    case ReplyForm::head:
      out.append("Content-Length: ");
      append_number(out, response.body.size());
      out.append("\r\n");
      append_connection(out, keep_alive, version);
      break;
    case ReplyForm::stream:
      out.append("Transfer-Encoding: chunked\r\n");
      append_connection(out, false, version);
      break;
    case ReplyForm::stream_head:
      append_connection(out, keep_alive, version);
      break;
  }
  out.append("\r\n");
}

}  // namespace wire

}  // namespace brenvo::mgmt
