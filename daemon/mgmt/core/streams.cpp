// Event streams: the per-subscriber bounded queue, the two producer tasks and the response body
// that drains the queue with its keep-alive. The producer runs only while its response does: it
// is spawned by the body (so HEAD starts none) and aborted when the body ends.
#include "daemon/mgmt/core/streams.hpp"

#include <deque>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "daemon/common/async/task.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/async/wait_core.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/mgmt/core/log_target.hpp"
#include "daemon/mgmt/core/rbac.hpp"
#include "daemon/mgmt/core/router.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/core/request_readers.hpp"

namespace brenvo::mgmt {

namespace asio = boost::asio;

namespace {

// A bounded single-producer, single-consumer queue between a producer task and its response.
template <typename T>
struct StreamQueue : async::detail::WaitCore {
  explicit StreamQueue(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::deque<T> items;
  bool producer_gone = false;
  bool consumer_gone = false;
};

template <typename T>
class QueueTx {
public:
  explicit QueueTx(std::shared_ptr<StreamQueue<T>> q) : q_(std::move(q)) {}
  QueueTx(QueueTx&&) noexcept = default;
  QueueTx(const QueueTx&) = delete;
  ~QueueTx() {
    if (!q_) return;
    async::detail::Wakes wakes;
    std::lock_guard lock(q_->mutex);
    q_->producer_gone = true;
    q_->wake_all_locked(wakes);
  }
  // Waits while the queue is full; false once the response has gone.
  asio::awaitable<bool> send(T item) {
    auto ready = [this] { return q_->consumer_gone || q_->items.size() < q_->capacity; };
    for (;;) {
      {
        async::detail::Wakes wakes;
        std::lock_guard lock(q_->mutex);
        if (q_->consumer_gone) co_return false;
        if (q_->items.size() < q_->capacity) {
          q_->items.push_back(std::move(item));
          q_->wake_all_locked(wakes);
          co_return true;
        }
      }
      co_await async::detail::WaitCore::park(q_, ready);
    }
  }

private:
  std::shared_ptr<StreamQueue<T>> q_;
};

template <typename T>
class QueueRx {
public:
  explicit QueueRx(std::shared_ptr<StreamQueue<T>> q) : q_(std::move(q)) {}
  QueueRx(const QueueRx&) = delete;
  ~QueueRx() {
    async::detail::Wakes wakes;
    std::lock_guard lock(q_->mutex);
    q_->consumer_gone = true;
    q_->items.clear();
    q_->wake_all_locked(wakes);
  }
  // The next item; nothing once the producer has ended and everything was taken.
  asio::awaitable<std::optional<T>> recv() {
    auto ready = [this] { return q_->producer_gone || !q_->items.empty(); };
    for (;;) {
      {
        async::detail::Wakes wakes;
        std::lock_guard lock(q_->mutex);
        if (!q_->items.empty()) {
          T item = std::move(q_->items.front());
          q_->items.pop_front();
          q_->wake_all_locked(wakes);
          co_return std::optional<T>(std::move(item));
        }
        if (q_->producer_gone) co_return std::nullopt;
      }
      co_await async::detail::WaitCore::park(q_, ready);
    }
  }

private:
  std::shared_ptr<StreamQueue<T>> q_;
};

Response stream_response(StreamBody body) {
  Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.headers.emplace_back("cache-control", "no-cache");
  r.stream = std::move(body);
  return r;
}

// Drains the queue into the response: one chunk per frame, the keep-alive comment after each 15 s
// without one. Ends when the client has gone or the producer ended.
// (Frames are named locals before they are handed on: g++ 12 destroys temporaries passed to a
// coroutine inside co_await twice.)
std::string render_frame(const SequencedEvent& e) { return sse_event(e.first, e.second); }
std::string render_frame(const dataplane::LiveBatch& b) { return live_sse_event(b); }

template <typename T>
asio::awaitable<void> drain_queue(QueueRx<T>& rx, StreamSink& sink) {
  for (;;) {
    auto next = co_await async::with_timeout(rx.recv(), kKeepAlive);
    std::string frame = !next ? std::string(kKeepAliveFrame) : *next ? render_frame(**next) : std::string();
    if (frame.empty()) co_return;
    const bool alive = co_await sink.write(std::move(frame));
    if (!alive) co_return;
  }
}

// How long the token may still be used, at most a minute: requests are refused once the server's
// clock is past its expiry and the clock leeway, and that clock may be set meanwhile, so the wait is
// measured again.
std::chrono::milliseconds token_time_left(std::int64_t exp, std::int64_t leeway, std::int64_t now_ms) {
  constexpr std::int64_t kFar = std::int64_t{1} << 40;  // seconds: far beyond any token, no overflow below
  const std::int64_t last_second = std::clamp(exp, -kFar, kFar) + std::clamp(leeway, std::int64_t{0}, kFar);
  const std::int64_t left_ms = (last_second + 1) * 1000 - now_ms;
  return std::chrono::milliseconds(std::clamp<std::int64_t>(left_ms, 0, 60'000));
}

// Ends once the caller's token no longer works: it expired, or its account no longer holds the
// principal (deleted, disabled, its role or password changed). The account is asked again whenever
// the configuration version moves, which the reload task publishes within a fraction of a second of
// the change.
asio::awaitable<void> watch_token(std::shared_ptr<MgmtState> state, rbac::Principal principal) {
  auto version = state->shared()->subscribe_config_version();
  const auto leeway = static_cast<std::int64_t>(state->clock_leeway_secs());
  for (;;) {
    if (rbac::account_rejection(principal, *state) || version.is_closed()) co_return;
    const auto left = token_time_left(principal.exp, leeway, state->clock().now_ms());
    if (left.count() == 0) co_return;
    const std::size_t first = co_await async::first_of(version.pending(), async::sleep_for(left));
    if (first == 0) version.consume_change();
  }
}

// The account an authenticated stream belongs to; none for a stream that needs no token.
struct StreamOwner {
  std::shared_ptr<MgmtState> state;
  rbac::Principal principal;
};

// Runs `producer` as the stream's own task feeding a queue of `capacity` that the response drains.
// However the response ends (client gone, producer done, account no longer valid, server
// closing), the producer is aborted and awaited before the response returns: it holds the
// management state, and a producer still unwinding when the daemon stops its runtime would stay
// parked in a wait, its frame and all it holds never freed.
template <typename T, typename Producer>
asio::awaitable<void> run_stream(std::size_t capacity, Producer producer, StreamSink& sink,
                                 std::optional<StreamOwner> owner) {
  auto queue = std::make_shared<StreamQueue<T>>(capacity);
  QueueRx<T> rx(queue);
  const auto executor = co_await asio::this_coro::executor;
  QueueTx<T> tx(queue);
  auto task = async::spawn(executor, producer(std::move(tx)), async::OnDrop::abort);
  std::exception_ptr ended;
  try {
    if (owner) {
      co_await async::first_of(drain_queue(rx, sink),
                               watch_token(std::move(owner->state), std::move(owner->principal)));
    } else {
      co_await drain_queue(rx, sink);
    }
  } catch (...) {
    ended = std::current_exception();
  }
  task.abort();
  // A cancelled response would have the join throw at once.
  co_await asio::this_coro::reset_cancellation_state();
  co_await task.join();
  if (ended) std::rethrow_exception(ended);
}

// ---- /api/events ----

using EventRx = async::BroadcastReceiver<SequencedEvent>;

asio::awaitable<void> receive_event(EventRx& rx, std::optional<async::Received<SequencedEvent>>& out) {
  auto got = co_await rx.recv();
  out.emplace(std::move(got));
}

asio::awaitable<void> either_watch(async::WatchReceiver<bootstrap::LifecycleState>& life,
                                   async::WatchReceiver<std::uint64_t>& version) {
  co_await async::first_of(life.pending(), version.pending());
}

asio::awaitable<void> events_stream_task(std::shared_ptr<MgmtState> state, std::uint64_t requested,
                                         QueueTx<SequencedEvent> tx) {
  auto events = state->subscribe();
  auto life = state->shared()->subscribe_lifecycle();
  auto version = state->shared()->subscribe_config_version();
  // A seq this run never issued comes from an earlier run (the counter starts again at 1 after a
  // restart): resuming after it would hold back every event until the counter caught up, so the
  // client gets what a fresh subscriber gets.
  if (requested > state->last_event_seq()) requested = 0;
  std::uint64_t last_sent = requested;
  auto backlog = state->replay_since(requested);
  for (auto& event : backlog) {
    last_sent = std::max(last_sent, event.second);
    const bool sent = co_await tx.send(std::move(event));
    if (!sent) co_return;
  }
  for (;;) {
    std::optional<async::Received<SequencedEvent>> got;
    co_await async::first_of(receive_event(events, got), either_watch(life, version));
    if (got) {
      if (auto* event = std::get_if<SequencedEvent>(&*got)) {
        if (event->second > last_sent) {
          last_sent = event->second;
          const bool sent = co_await tx.send(std::move(*event));
          if (!sent) co_return;
        }
      } else if (std::holds_alternative<async::Lagged>(*got)) {
        for (auto& missed : state->events_since(last_sent)) {
          last_sent = std::max(last_sent, missed.second);
          const bool sent = co_await tx.send(std::move(missed));
          if (!sent) co_return;
        }
      } else {
        co_return;  // the event feed closed
      }
    }
    if (life.has_changed()) {
      const auto now = life.borrow_and_update();
      SequencedEvent event(LifecycleChanged{now}, 0);
      const bool sent = co_await tx.send(std::move(event));
      if (!sent) co_return;
    }
    if (version.has_changed()) {
      const auto now = version.borrow_and_update();
      SequencedEvent event(ConfigReloaded{now}, 0);
      const bool sent = co_await tx.send(std::move(event));
      if (!sent) co_return;
    }
    if (life.is_closed() || version.is_closed()) co_return;
  }
}

asio::awaitable<void> events_body(std::shared_ptr<MgmtState> state, std::uint64_t requested,
                                  std::optional<StreamOwner> owner, StreamSink& sink) {
  auto producer = [&](QueueTx<SequencedEvent> tx) { return events_stream_task(std::move(state), requested, std::move(tx)); };
  co_await run_stream<SequencedEvent>(kEventQueue, producer, sink, std::move(owner));
}

// ---- /api/stream ----

using LiveRx = async::BroadcastReceiver<dataplane::LiveBatch>;

asio::awaitable<void> live_stream_task(std::shared_ptr<LiveRx> live, QueueTx<dataplane::LiveBatch> tx) {
  for (;;) {
    auto got = co_await live->recv();
    if (auto* batch = std::get_if<dataplane::LiveBatch>(&got)) {
      const bool sent = co_await tx.send(std::move(*batch));
      if (!sent) co_return;
    } else if (auto* lag = std::get_if<async::Lagged>(&got)) {
      BRENVO_LOG_DEBUG(kTarget)
          .field("skipped", lag->missed)
          .msg("live stream: subscriber lagged; dropping intermediate frames");
    } else {
      co_return;
    }
  }
}

asio::awaitable<void> live_body(std::shared_ptr<LiveRx> live, std::optional<StreamOwner> owner, StreamSink& sink) {
  auto producer = [&](QueueTx<dataplane::LiveBatch> tx) { return live_stream_task(std::move(live), std::move(tx)); };
  co_await run_stream<dataplane::LiveBatch>(kLiveQueue, producer, sink, std::move(owner));
}

void append_number_or_null(std::string& out, const std::optional<double>& v) {
  if (v && std::isfinite(*v)) ::brenvo::json::append_f64(out, *v);
  else out += "null";
}

bool valid_header_text(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

// An event source in a browser cannot set headers: its token comes in the query. A request that
// has an Authorization header keeps it.
void add_query_token(Request& request) {
  if (request.header("authorization") != nullptr) return;
  if (auto token = query_token(request.target)) {
    std::string value = fmt::format("Bearer {}", *token);
    if (valid_header_text(value)) request.headers.emplace_back("authorization", std::move(value));
  }
}

}  // namespace

std::string live_sse_event(const dataplane::LiveBatch& batch) {
  std::string out;
  out.reserve(128);
  out += "event: telemetry\ndata: {\"enc\":";
  ::brenvo::json::append_quoted(out, batch.enc);
  out += ",\"points\":[";
  bool first = true;
  for (const auto& p : batch.points) {
    if (!first) out += ',';
    first = false;
    out += "{\"device_id\":";
    ::brenvo::json::append_quoted(out, p.device_id);
    out += ",\"point_id\":";
    ::brenvo::json::append_quoted(out, p.point_id);
    out += ",\"value\":";
    append_number_or_null(out, p.value);
    out += ",\"unit\":";
    ::brenvo::json::append_quoted(out, p.unit);
    out += ",\"ts\":";
    ::brenvo::json::append_quoted(out, p.ts);
    out += ",\"quality\":";
    ::brenvo::json::append_quoted(out, p.quality);
    out += ",\"quality_code\":";
    out += std::to_string(p.quality_code);
    out += ",\"raw_value\":";
    append_number_or_null(out, p.raw_value);
    out += '}';
  }
  out += "],\"ts\":";
  ::brenvo::json::append_quoted(out, batch.ts);
  out += ",\"gateway_id\":";
  ::brenvo::json::append_quoted(out, batch.gateway_id);
  out += ",\"auth\":";
  if (batch.auth && !batch.auth->is_null()) ::brenvo::json::append_dump(out, *batch.auth, ::brenvo::json::Format::Compact);
  else out += "null";
  out += "}\n\n";
  return out;
}

std::uint64_t requested_seq(std::optional<std::string_view> query) {
  const auto pairs = parse_query(query);
  if (!pairs) return 0;
  std::optional<std::string_view> value;
  for (const auto& [name, v] : *pairs) {
    if (name == "seq") value = v;
  }
  if (!value) return 0;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t seq = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (seq > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    seq = seq * 10 + digit;
  }
  return seq;
}

asio::awaitable<Response> events_sse(std::shared_ptr<MgmtState> state, Request& request) {
  const std::uint64_t seq = requested_seq(request.query());
  // The stream needs no token. One opened with a valid token belongs to that account and ends with
  // it; one without counts against the server's cap of streams that need no token.
  std::optional<StreamOwner> owner;
  add_query_token(request);
  if (rbac::bearer_token(request)) {
    if (auto principal = rbac::extract_principal(request, *state)) owner = StreamOwner{state, std::move(*principal)};
  }
  Response response =
      stream_response([state, seq, owner](StreamSink& sink) { return events_body(state, seq, owner, sink); });
  response.anonymous_stream = !owner;
  if (owner) response.stream_account = owner->principal.sub;
  co_return response;
}

asio::awaitable<Response> live_stream_sse(std::shared_ptr<MgmtState> state, Request& request) {
  add_query_token(request);
  auto principal = rbac::extract_principal(request, *state);
  if (!principal) co_return rbac::auth_error_response(principal.error());
  // Subscribed now, so that nothing published after the request is missed; the forwarding task
  // starts with the response body.
  auto live = std::make_shared<LiveRx>(state->shared()->subscribe_live());
  std::string account = principal->sub;
  std::optional<StreamOwner> owner = StreamOwner{state, std::move(*principal)};
  Response response = stream_response([live, owner](StreamSink& sink) { return live_body(live, owner, sink); });
  response.stream_account = std::move(account);
  co_return response;
}

}  // namespace brenvo::mgmt
