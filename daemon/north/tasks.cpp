// The outlet's event-loop, send and store tasks.
#include "daemon/north/tasks.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/interval.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/saturating.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/north/link.hpp"

namespace asio = boost::asio;

namespace brenvo::north {

namespace link = ::brenvo::mqtt;

namespace {

constexpr std::string_view kRuntimeTarget = "daemon::north::runtime";
constexpr std::string_view kMqttTarget = "daemon::north::mqtt";
// mosquitto keeps at most this many QoS 2 exchanges of one client open.
constexpr std::uint64_t kQos2Window = 20;

std::string_view bytes_view(const Payload& p) {
  return {reinterpret_cast<const char*>(p.data()), p.size()};
}

// An outlet whose settings could not start has no client: it is never connected.
bool connected(const OutletLink& l) { return l.client && l.client->connected(); }

std::string topic_for(const OutletLink& link, std::uint64_t seq) {
  return fmt::format("{}/{}", link.topic_prefix, seq);
}

// Rows read per trip to the offline queue: what fills kReadAheadBytes at the payload sizes seen,
// within [window, kMaxReadAhead].
constexpr std::uint64_t kReadAheadBytes = 4 * 1024 * 1024;
constexpr std::uint64_t kMaxReadAhead = 512;
// Spilled batches written to disk per write: a few hundred milliseconds of a large plant's batches.
// The writer serves the replay's reads between two writes, which a whole memory tier would hold up.
constexpr std::uint64_t kFlushRows = 2048;
// A write of the spilled batches that found another flush running tries again this often, this
// many times in all.
constexpr std::chrono::milliseconds kFlushBusyRetry{10};
constexpr int kFlushBusyTries = 20;
// A replay acknowledgement is persisted at a tick, once the replay has nothing in flight, or once
// this many batches wait for it: not after every window, which costs a transaction each.
constexpr std::uint64_t kAckEveryRows = 256;
// brenvo.db's copy of the numbers stored ahead is written at most this often.
constexpr std::chrono::seconds kCopyNumbersEvery{1};

using Clock = std::chrono::steady_clock;

std::int64_t whole_seconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Blocking calls on the offline queue, as named callables: g++ 12 mishandles lambdas with captures
// built inside a coroutine.
struct FetchReplay {
  std::shared_ptr<OutletShared> shared;
  std::uint64_t limit;
  Result<std::vector<offline_queue::QueueRow>> operator()() const { return shared->cursor().read_ahead(limit); }
};

// The memory tier onto disk, unless another outlet's flush runs already (it takes these rows too,
// or the next one does): outlets never queue up on the blocking pool behind one flush.
struct TryFlushQueue {
  std::shared_ptr<offline_queue::OfflineQueue> queue;
  std::optional<Result<std::uint64_t>> operator()() const { return queue->try_flush_to_disk(kFlushRows); }
};

struct AckReplay {
  std::shared_ptr<OutletShared> shared;
  std::uint64_t seq;
  Result<std::uint64_t> operator()() const {
    const std::uint64_t through = std::min(seq, shared->replay_ack_bound());
    auto r = shared->cursor().ack_through(through);
    if (!r) return std::unexpected(r.error());
    return through;
  }
};

// Acknowledgements, and the end of the connection. Returns the error when the connection ended.
std::optional<DaemonError> handle_event(OutletLink& l, Backoff& backoff, const link::Event& event) {
  if (const auto* done = std::get_if<link::Published>(&event)) {
    // Any acknowledgement, also of a publish the window no longer tracks: the link carries traffic.
    l.answered_at = Clock::now();
    const std::uint64_t release = l.window->acknowledge(done->mid);
    if (release > 0) l.shared->queue_release_acked(release);
    l.shared->wake().notify_one();
    return std::nullopt;
  }
  if (const auto* gone = std::get_if<link::Disconnected>(&event)) {
    // QoS 0 publishes the client had not yet written are gone with the connection.
    if (l.qos == 0 && l.window->forget_unwritten() > 0) l.shared->queue_requeue_in_flight();
    backoff.on_failure();
    return mqtt::connection_error_text(gone->error);
  }
  return std::nullopt;
}

// Before a connect: when the cut-off gave the batches the client had in flight to the offline
// queue, the client forgets its copies, and the window its publishes of them; the replay alone
// sends them again, once.
void drop_client_copies(OutletLink& l) {
  if (!l.drop_client_copies) return;
  l.drop_client_copies = false;
  if (auto forgotten = l.client->forget_unacknowledged(); !forgotten) {
    BRENVO_LOG_WARN(kMqttTarget)
        .field("outlet", l.name)
        .field("error", forgotten.error())
        .msg("north driver: the client's unacknowledged copies not dropped; it sends them again after the reconnect");
    return;
  }
  if (l.window->forget_unwritten() > 0) l.shared->queue_requeue_in_flight();
}

// One poll of the connection: a connect attempt while disconnected, otherwise the next event and
// every event already queued behind it.
asio::awaitable<void> poll_once(OutletLink& l, Backoff& backoff, std::optional<DaemonError>& error,
                                std::uint64_t& events) {
  link::Client& client = *l.client;
  if (!client.connected()) {
    drop_client_copies(l);
    const auto connected = co_await client.connect(l.connect_timeout);
    if (!connected) {
      // A refused CONNACK backs off like any failure: retrying bad credentials at once would
      // hammer the broker.
      backoff.on_failure();
      const link::LinkError& e = connected.error();
      error = e.kind == link::LinkError::Kind::refused ? mqtt::refused_connack(e.connack_code)
                                                       : mqtt::connection_error_text(e);
      co_return;
    }
    backoff.on_connected();
    events = 1;
    // Published now: the replay may go on, and batches waiting for the connection go out.
    l.store_wake.notify_one();
    l.shared->wake().notify_one();
    co_return;
  }
  std::optional<link::Event> event = co_await client.next_event(Clock::time_point::max());
  while (event) {
    ++events;
    error = handle_event(l, backoff, *event);
    if (error) co_return;
    event = co_await client.next_event(Clock::now());
  }
}

// Publishes queued live batches made before `below` (an offline seq) within the free window.
// Returns how many; none when a publish failed (that batch and the ones after it are back at the
// front of the send queue).
std::optional<std::size_t> live_phase(OutletLink& l, std::uint64_t below) {
  const std::uint64_t free = l.window->free(l.window_limit);
  if (free == 0) return 0;
  std::vector<NorthBatch> batches = l.shared->queue_drain(free, below);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const NorthBatch& b = batches[i];
    const auto mid = mqtt::publish(*l.client, topic_for(l, b.batch_seq), l.qos, bytes_view(b.payload));
    if (!mid) {
      BRENVO_LOG_WARN(kMqttTarget)
          .field("outlet", l.name)
          .field("batch_seq", b.batch_seq)
          .field("error", mid.error())
          .msg("north send failed; requeueing unacked batches (no data dropped)");
      l.shared->queue_requeue_front(std::vector<NorthBatch>(std::make_move_iterator(batches.begin() + i),
                                                            std::make_move_iterator(batches.end())));
      return std::nullopt;
    }
    l.window->record_publish(*mid, InFlightWindow::Origin::live, b.queue_seq);
  }
  return batches.size();
}

void warn_replay_failed(const OutletLink& l, std::uint64_t seq, const DaemonError& error) {
  BRENVO_LOG_WARN(kMqttTarget)
      .field("outlet", l.name)
      .field("batch_seq", seq)
      .field("error", error)
      .msg("north replay publish failed; batch stays unacked in the offline queue");
}

// Publishes read-ahead replay batches below `below` (and those whose earlier publish failed or
// was lost) in ascending seq within the free window, straight from the window's copies, each
// under the number it was made with. False when a publish failed.
bool publish_replays(OutletLink& l, std::uint64_t& replayed,
                     std::uint64_t below = std::numeric_limits<std::uint64_t>::max()) {
  const std::uint64_t free = l.window->free(l.replay_window_limit);
  if (free == 0) return true;
  for (const auto& item : l.window->replay_to_publish(free, below)) {
    // Rows of older files carry no number: their seq, as before.
    const std::uint64_t number = item.number != 0 ? item.number : item.seq;
    const auto mid = mqtt::publish(*l.client, topic_for(l, number), l.qos, item.payload);
    if (!mid) {
      warn_replay_failed(l, number, mid.error());
      return false;
    }
    l.window->record_publish(*mid, InFlightWindow::Origin::replayed, item.seq);
    ++replayed;
  }
  return true;
}

// Live and replayed batches within the free window, merged in the order they were made (their
// offline seqs); a live batch the replay may still have to send a spilled batch before waits
// (OutletShared::queue_drain). False when a publish failed: nothing newer goes out before it.
bool publish_in_order(OutletLink& l, std::uint64_t& replayed) {
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  for (;;) {
    const std::uint64_t next_replay = l.window->next_replay();
    const std::uint64_t live_front = l.shared->queue_front_seq();
    if (next_replay < live_front) {
      if (l.window->free(l.replay_window_limit) == 0) return true;
      const std::uint64_t before = replayed;
      if (!publish_replays(l, replayed, live_front)) return false;
      // The next one waits for the late acknowledgements of the publishes a cut-off moved.
      if (replayed == before) return true;
      continue;
    }
    if (live_front == kNone || l.window->free(l.window_limit) == 0) return true;
    const std::optional<std::size_t> published = live_phase(l, next_replay);
    if (!published) return false;
    if (*published == 0) return true;
  }
}

// Whether the store task has work the send task should not leave for its tick: rows to read
// before the window runs dry, or a replay acknowledgement to persist.
bool store_wanted(const OutletLink& l) {
  const bool more_to_read = l.replay_more || l.shared->spill_mark() != l.read_mark;
  if (more_to_read && l.window->replay_waiting() <= l.read_ahead) return true;
  const std::uint64_t acked = l.window->replay_ack_rows();
  return acked >= kAckEveryRows || (acked > 0 && l.window->tracked_replays() == 0);
}

// The next tick, or an earlier wake-up (a tick still due stays due).
asio::awaitable<void> tick_or_wake(async::Interval& interval, async::Notify& wake, bool& ticked) {
  const std::size_t first = co_await async::first_of(interval.due(), wake.notified());
  ticked = first == 0;
  if (ticked) interval.take();
}

// A task's next round: its outlet's tick or an earlier wake-up (`ticked` says which). False once
// the daemon stops.
asio::awaitable<bool> next_round(async::Interval& interval, async::Notify& wake, async::WatchReceiver<bool>& shutdown,
                                 bool& ticked) {
  if (shutdown.borrow_and_update()) co_return false;
  const std::size_t woke = co_await async::first_of(tick_or_wake(interval, wake, ticked), shutdown.pending());
  co_return woke == 0;
}

// One pass of the send task: everything it can send from memory, in the order made.
void send_pump(OutletLink& l) {
  std::uint64_t replayed = 0;
  // While disconnected the client refuses every publish: nothing to try, nothing to warn about.
  if (connected(l)) publish_in_order(l, replayed);
  if (replayed > 0) l.counters->replayed.fetch_add(replayed, std::memory_order_relaxed);
  if (store_wanted(l)) l.store_wake.notify_one();
  const std::size_t forwarded = l.shared->forward_events();
  l.counters->pumps.fetch_add(1, std::memory_order_relaxed);
  if (forwarded > 0) {
    BRENVO_LOG_INFO(kRuntimeTarget)
        .field("outlet", l.name)
        .field("audit_emitted", static_cast<std::uint64_t>(forwarded))
        .msg("north driver: backpressure audit forwarded");
  }
}

// The spilled batches onto disk. A failure (another writer holding brenvo.db, a full disk) keeps
// them in memory and puts the next try off by kFlushRetryAfter; its WARN comes at once for the
// first failure of a run, then at most once per kFlushWarnEvery, counting the failures and the
// batches handed back meanwhile.
asio::awaitable<void> write_spilled(OutletLink& l) {
  Result<std::optional<Result<std::uint64_t>>> joined = std::optional<Result<std::uint64_t>>{};
  for (int attempt = 1;; ++attempt) {
    TryFlushQueue flush{l.shared->offline_queue()};
    joined = co_await async::spawn_blocking(
        std::move(flush), async::JoinFailure::task(ErrorKind::StorageError, "offline queue flush"));
    if (!joined || *joined) break;
    // Another flush is writing (another outlet's, which may leave these rows for the next one):
    // this outlet's turn comes soon after, not at its next wake-up, which a cut-off outlet may
    // not have for a while.
    if (attempt == kFlushBusyTries) co_return;
    co_await async::sleep_for(kFlushBusyRetry);
  }
  const Result<std::uint64_t> flushed = joined ? std::move(**joined) : Result<std::uint64_t>(std::unexpected(joined.error()));
  const auto now = Clock::now();
  const std::uint64_t handed_back = l.shared->queue_counts().returned;
  if (flushed) {
    if (const auto run = l.flush_failing.recovered()) {
      BRENVO_LOG_INFO(kRuntimeTarget)
          .field("outlet", l.name)
          .field("failures", *run)
          .field("handed_back", handed_back - l.handed_back_at_warning)
          .msg("north driver: spilled batches written to disk again");
    }
    co_return;
  }
  const bool first = !l.flush_failing.warned_at;
  if (!l.flush_failing.failed(now)) co_return;
  // The batches the outlet could neither queue nor spill since the last line: the data plane drops them.
  BRENVO_LOG_WARN(kRuntimeTarget)
      .field("outlet", l.name)
      .field("error", flushed.error())
      .field("failures", l.flush_failing.failures)
      .field("in_memory", l.shared->offline_queue()->memory_rows())
      .field("handed_back", first ? 0 : handed_back - l.handed_back_at_warning)
      .msg("north driver: spilled batches not written to disk yet; they stay in memory for the next try");
  l.flush_failing.warned(now);
  l.handed_back_at_warning = handed_back;
}

// Stores the batch numbers ahead while a store is due (half of the block used, or batches waiting
// for a number), and numbers the batches held meanwhile. A failure is tried again after
// kFlushRetryAfter and warned about as write_spilled's are.
asio::awaitable<void> store_numbers_ahead(OutletLink& l) {
  const std::shared_ptr<BatchNumbers>& numbers = l.shared->numbers();
  for (;;) {
    // Held back by brenvo.db's copy, not the file: the store task's next copy lets them go.
    if (numbers->gated()) co_return;
    const std::uint64_t held = l.shared->held_unnumbered();
    const std::uint64_t through = numbers->store_due(held);
    if (through == 0 || !l.numbers_failing.due(Clock::now())) co_return;
    // What was given and asked for before the store: the block follows what comes during it.
    const std::uint64_t asked = numbers->last() + held;
    StoreNumbersAhead store{numbers, l.number_file, l.name, through};
    const auto stored = flatten(co_await async::spawn_blocking(
        std::move(store), async::JoinFailure::task(ErrorKind::StorageError, "batch numbers store")));
    if (!stored) {
      const auto now = Clock::now();
      if (!l.numbers_failing.failed(now)) co_return;
      BRENVO_LOG_WARN(kRuntimeTarget)
          .field("outlet", l.name)
          .field("error", stored.error())
          .field("failures", l.numbers_failing.failures)
          .field("held", l.shared->held_unnumbered())
          .msg("north driver: batch numbers not stored ahead; trying again");
      l.numbers_failing.warned(now);
      co_return;
    }
    // A store that stored nothing (the last number was kept for good meanwhile) ends the round.
    if (numbers->stored_through() < through) co_return;
    numbers->sized_by(saturating_sub(numbers->last() + l.shared->held_unnumbered(), asked));
    std::uint64_t returned = 0;
    if (l.shared->number_held(returned) > 0) l.shared->wake().notify_one();
    l.drops->dropped(l.name, backpressure::kCauseSpillRefused,
                     "numbered after a wait for their number, neither the send queue nor the offline queue had room",
                     returned);
    if (const auto run = l.numbers_failing.recovered()) {
      BRENVO_LOG_INFO(kRuntimeTarget)
          .field("outlet", l.name)
          .field("failures", *run)
          .msg("north driver: batch numbers stored ahead again");
    }
  }
}

// brenvo.db's copy of the number stored ahead, which backups carry: at most once a second, never
// waited for by the numbers (a brenvo.db that refuses or delays writes only leaves the copy
// behind, by at most NumberFile::kCopyLead, or holds back an outlet that has no copy yet).
struct CopyNumber {
  std::shared_ptr<offline_queue::OfflineQueue> queue;
  std::string outlet;
  std::uint64_t number;
  Result<void> operator()() const { return queue->store_last_number(outlet, number); }
};

asio::awaitable<void> copy_numbers(OutletLink& l) {
  const std::shared_ptr<BatchNumbers>& numbers = l.shared->numbers();
  const std::uint64_t through = numbers->stored_through();
  const auto now = Clock::now();
  if ((through <= numbers->copied() && numbers->registered()) || now - l.copied_at < kCopyNumbersEvery) co_return;
  l.copied_at = now;
  CopyNumber copy{l.shared->offline_queue(), l.name, through};
  const auto copied = flatten(co_await async::spawn_blocking(
      std::move(copy), async::JoinFailure::task(ErrorKind::StorageError, "offline queue store batch numbers")));
  if (!copied) co_return;
  const bool was_gated = numbers->gated();
  numbers->copied(through);
  if (was_gated) l.shared->numbers_wake().notify_one();
}

// Since when the broker has acknowledged nothing while a publish waited, when that has lasted
// kCutOffAfter: a link that drops traffic without the client seeing a disconnect (until the
// keep-alive runs out, a minute later) looks like this.
std::optional<Clock::time_point> silent_since(const OutletLink& l, Clock::time_point now) {
  const auto oldest = l.window->oldest_open();
  if (!oldest) return std::nullopt;
  const auto since = std::max(*oldest, l.answered_at);
  if (now - since < kCutOffAfter) return std::nullopt;
  return since;
}

// Keeps track of the outage: once the outlet has been disconnected for kCutOffAfter, or its
// broker has acknowledged nothing for as long while a publish waited, the batches it holds (the
// published ones the broker has not acknowledged too: the client would only send them again from
// memory) go to the offline queue and the outlet spills from then on. A silent link stays cut off
// until the broker acknowledges something again. True when the outlet is cut off.
bool watch_outage(OutletLink& l) {
  const auto now = Clock::now();
  std::optional<Clock::time_point> began;
  if (!connected(l)) {
    l.silent = false;
    began = l.down_since.value_or(now);
  } else if (l.cut_off && l.silent && l.answered_at <= l.cut_off_at) {
    began = l.down_since;
  } else if (const auto quiet = silent_since(l, now)) {
    l.silent = true;
    began = quiet;
  }
  if (!began) {
    l.down_since.reset();
    l.cut_off = false;
    l.silent = false;
    return false;
  }
  if (!l.down_since) {
    l.down_since = *began;
    l.spilled_at_outage = l.shared->queue_counts().spilled;
  }
  if (!l.cut_off && now - *l.down_since >= kCutOffAfter) {
    l.cut_off = true;
    l.cut_off_at = now;
    const std::optional<std::uint64_t> moved = l.shared->spill_held();
    if (moved) {
      // Their acknowledgements release nothing any more, and the client's copies go before it
      // connects again: the replay sends them, once. Until then a broker that was only frozen
      // may still acknowledge them, and the replay skips those.
      l.window->move_live();
      l.drop_client_copies = true;
    }
    BRENVO_LOG_INFO(kRuntimeTarget)
        .field("outlet", l.name)
        .field("moved", moved.value_or(0))
        .field("reason", l.silent ? "no acknowledgement" : "disconnected")
        .msg("north driver: outlet cut off; held batches go to the offline queue until the replay catches up");
    l.spilled_at_summary = l.shared->queue_counts().spilled;
    l.summary_at = now;
  } else if (l.cut_off && now - l.summary_at >= kOutageSummaryEvery) {
    const std::uint64_t spilled = l.shared->queue_counts().spilled;
    BRENVO_LOG_INFO(kRuntimeTarget)
        .field("outlet", l.name)
        .field("down_s", whole_seconds(now - *l.down_since))
        .field("spilled", spilled - l.spilled_at_summary)
        .field("spilled_total", spilled - l.spilled_at_outage)
        .msg("north driver: outlet still cut off; batches go to the offline queue");
    l.spilled_at_summary = spilled;
    l.summary_at = now;
  }
  return l.cut_off;
}

// The publishes a cut-off moved to the offline queue are still the client's while the connection
// lasts, and a broker that was frozen rather than gone takes them when it wakes: the replay waits
// for their acknowledgements until kSettleAfterCutOff after the link works again, then sends
// those still open.
void settle_moved(OutletLink& l, bool cut_off) {
  if (cut_off || !connected(l) || l.window->moved_open() == 0) {
    l.moved_settle_by.reset();
    return;
  }
  const auto now = Clock::now();
  if (!l.moved_settle_by) {
    l.moved_settle_by = now + kSettleAfterCutOff;
    return;
  }
  if (now < *l.moved_settle_by) return;
  l.moved_settle_by.reset();
  l.window->move_settled();
  l.shared->wake().notify_one();
}

// Says when the outlet has caught up with what it spilled (a burst, an outage, a backlog it
// started with), and, while it reaches its broker and still has not, once a minute how far behind
// it is.
void watch_behind(OutletLink& l) {
  const auto now = Clock::now();
  const std::uint64_t spilled = l.shared->queue_counts().spilled;
  if (!l.shared->behind()) {
    // A spill that this pass's replay read took back whole was behind in between, however briefly.
    if (l.behind_since || spilled != l.spilled_when_live) {
      BRENVO_LOG_INFO(kRuntimeTarget)
          .field("outlet", l.name)
          .field("spilled", spilled - l.spilled_when_live)
          .field("behind_s", l.behind_since ? whole_seconds(now - *l.behind_since) : 0)
          .msg("north driver: outlet caught up; batches go out live again");
      l.behind_since.reset();
    }
    l.spilled_when_live = spilled;
    return;
  }
  if (!l.behind_since) {
    l.behind_since = now;
    l.behind_warned_at = now;
    return;
  }
  // Cut off, the outage lines say it; the minute starts over once the broker answers.
  if (l.cut_off) l.behind_warned_at = now;
  if (now - l.behind_warned_at < kBehindWarnAfter) return;
  const std::int64_t replayed_ns = l.window->replayed_enqueued_ns();
  const std::int64_t lag_ns = replayed_ns > 0 ? l.shared->clock()->now_ns() - replayed_ns : 0;
  BRENVO_LOG_WARN(kRuntimeTarget)
      .field("outlet", l.name)
      .field("behind_s", whole_seconds(now - *l.behind_since))
      .field("lag_s", lag_ns / 1'000'000'000)
      .field("spilled", spilled - l.spilled_when_live)
      .msg("north driver: outlet behind; its spilled batches still wait in the offline queue");
  l.behind_warned_at = now;
}

// Reads the next replay rows ahead of the window once no more than one read is left to send, so
// that the next rows arrive while these go out. A read that finds everything spilled before it
// began hands over to live sending, also while batches keep coming.
asio::awaitable<void> replay_read(OutletLink& l, bool tick, std::optional<DaemonError>& failure) {
  // Taken before the read: a read that finds everything has seen every batch spilled until now.
  const std::uint64_t spill_mark = l.shared->spill_mark();
  // The replay reads only when the offline queue took a batch of the outlet since its last read
  // (and at every tick while behind): an outlet that keeps up never waits for the queue's writer.
  if (spill_mark != l.read_mark || (tick && l.shared->behind())) l.replay_more = true;
  if (!l.replay_more || l.window->replay_waiting() > l.read_ahead) co_return;

  const std::uint64_t limit = l.read_ahead;
  l.read_mark = spill_mark;
  // Named first: g++ 12 mishandles a braced aggregate passed straight to a coroutine.
  FetchReplay fetch{l.shared, limit};
  auto fetched = flatten(co_await async::spawn_blocking(
      std::move(fetch), async::JoinFailure::task(ErrorKind::StorageError, "offline queue replay fetch")));
  if (!fetched) {
    failure = std::move(fetched.error());
    co_return;
  }
  l.replay_more = fetched->size() >= limit;
  std::uint64_t bytes = 0;
  for (offline_queue::QueueRow& row : *fetched) {
    if (!std::holds_alternative<offline_queue::Marked>(l.shared->cursor().mark_in_flight(row.seq))) continue;
    bytes += row.payload.size();
    l.window->track_replay(row.seq, row.number, std::move(row.payload), row.enqueued_ns);
  }
  // Not while the link is down or silent: the batches would wait in memory again, unacknowledged.
  if (!l.replay_more && connected(l) && !l.cut_off) l.shared->stop_spilling();
  if (!fetched->empty()) {
    const std::uint64_t average = std::max<std::uint64_t>(bytes / fetched->size(), 1);
    l.read_ahead = std::clamp(kReadAheadBytes / average, l.replay_window_limit,
                              std::max(l.replay_window_limit, kMaxReadAhead));
    l.shared->wake().notify_one();
  }
}

// Persists the acknowledgement of the replayed prefix the broker took: at a tick, once the replay
// has nothing in flight, or once kAckEveryRows wait for it (`now`: at once).
asio::awaitable<void> persist_replay_ack(OutletLink& l, bool now) {
  const bool due = now || l.window->tracked_replays() == 0 || l.window->replay_ack_rows() >= kAckEveryRows;
  const std::uint64_t ack = due ? l.window->take_replay_ack() : 0;
  const std::uint64_t acked = l.shared->cursor().watermark();
  if (ack <= acked) co_return;
  if (l.shared->replay_ack_bound() <= acked) {
    // Held back entirely by an older batch the send queue holds: no trip to the writer for that.
    l.window->restore_replay_ack(ack);
    co_return;
  }
  AckReplay persist{l.shared, ack};
  const auto persisted = flatten(co_await async::spawn_blocking(
      std::move(persist), async::JoinFailure::task(ErrorKind::StorageError, "offline queue replay ack")));
  if (persisted && *persisted < ack) {
    // The rest waits until the older batches held back are released or retired.
    l.window->restore_replay_ack(ack);
  } else if (!persisted) {
    // The replay's read-ahead is in memory: nothing is sent twice unless the process ends first.
    l.window->restore_replay_ack(ack);
    BRENVO_LOG_WARN(kMqttTarget)
        .field("outlet", l.name)
        .field("batch_seq", ack)
        .field("error", persisted.error())
        .msg("north replay ack not persisted; cursor unchanged (replay will be deduped by idempotency key)");
  }
}

// One pass of the store task.
asio::awaitable<void> store_pass(OutletLink& l, bool tick) {
  const bool cut_off = watch_outage(l);
  settle_moved(l, cut_off);
  // The replay's read first: the send task may be waiting for it.
  std::optional<DaemonError> failure;
  if (connected(l)) co_await replay_read(l, tick, failure);
  // Spilled batches wait in the offline queue's memory tier: onto disk with them once it is full
  // or they have waited long enough, a block at a time; while the outlet is cut off, at once,
  // since nothing will take them from memory before a crash could.
  const auto& queue = l.shared->offline_queue();
  const bool write_due = queue->flush_due() || (cut_off && queue->memory_rows() > 0);
  if (write_due && l.flush_failing.due(Clock::now())) co_await write_spilled(l);
  co_await copy_numbers(l);
  co_await persist_replay_ack(l, tick);
  watch_behind(l);
  // Drops that stopped are told once their minute is over, not only with the next one.
  if (tick) l.drops->tell_due();
  if (failure) {
    l.counters->pump_failures.fetch_add(1, std::memory_order_relaxed);
    BRENVO_LOG_WARN(kRuntimeTarget).field("outlet", l.name).field("error", *failure).msg("north driver: pump failed");
  }
}

}  // namespace

bool RepeatedFailure::failed(TimePoint now) {
  failures = saturating_add<std::uint64_t>(failures, 1);
  in_run = saturating_add<std::uint64_t>(in_run, 1);
  retry_at = now + kFlushRetryAfter;
  return !warned_at || now - *warned_at >= kFlushWarnEvery;
}

void RepeatedFailure::warned(TimePoint now) {
  warned_at = now;
  failures = 0;
}

std::optional<std::uint64_t> RepeatedFailure::recovered() {
  std::optional<std::uint64_t> run;
  if (warned_at) run = in_run;
  *this = RepeatedFailure{};
  return run;
}

Backoff::Backoff(Duration initial, Duration max, std::uint32_t multiplier)
    : floor_(std::max(initial, Duration(1))),
      ceiling_(std::max(max, floor_)),
      current_(floor_),
      factor_(std::max<std::uint32_t>(multiplier, 1)) {}

void Backoff::on_failure() {
  pending_ = current_;
  const auto limit = std::numeric_limits<Duration::rep>::max() / factor_;
  const Duration next = current_.count() > limit ? Duration::max() : current_ * factor_;
  current_ = std::min(next, ceiling_);
}

void Backoff::on_connected() {
  pending_.reset();
  current_ = floor_;
}

std::optional<Backoff::Duration> Backoff::take_pending() { return std::exchange(pending_, std::nullopt); }

std::uint64_t window_limit_for(const MqttClientSettings& settings) {
  return settings.qos == 2 ? std::min(settings.send_high_water, kQos2Window) : settings.send_high_water;
}

std::uint64_t replay_window_limit_for(const MqttClientSettings& settings) {
  const std::uint64_t live = window_limit_for(settings);
  // QoS 2 keeps mosquitto's limit; QoS 0 publishes count as done once written.
  if (settings.qos != 1) return live;
  return std::max<std::uint64_t>(live, settings.inflight);
}

asio::awaitable<void> event_loop_task(std::shared_ptr<OutletLink> link, Backoff backoff,
                                      async::WatchReceiver<bool> shutdown) {
  OutletLink& l = *link;
  NorthCounters& counters = *l.counters;
  for (;;) {
    if (shutdown.borrow_and_update()) break;
    counters.polls.fetch_add(1, std::memory_order_relaxed);
    std::optional<DaemonError> error;
    std::uint64_t events = 0;
    const std::size_t first = co_await async::first_of(poll_once(l, backoff, error, events), shutdown.pending());
    if (first == 1) break;
    if (!error) {
      counters.poll_events.fetch_add(events, std::memory_order_relaxed);
      continue;
    }
    counters.poll_errors.fetch_add(1, std::memory_order_relaxed);
    BRENVO_LOG_WARN(kRuntimeTarget)
        .field("outlet", l.name)
        .field("error", *error)
        .msg("north driver: poll failed; backing off before reconnect");
    const auto delay = backoff.take_pending();
    if (delay) {
      const std::size_t waited = co_await async::first_of(async::sleep_for(*delay), shutdown.pending());
      if (waited == 1) break;
    }
  }
  BRENVO_LOG_INFO(kRuntimeTarget).field("outlet", l.name).msg("north driver: poll task stopped");
}

asio::awaitable<void> send_task(std::shared_ptr<OutletLink> link, async::WatchReceiver<bool> shutdown) {
  OutletLink& l = *link;
  async::Interval interval(co_await asio::this_coro::executor, l.tick, async::FirstTick::immediate,
                           async::MissedTicks::delay);
  for (bool ticked = false;;) {
    const bool round = co_await next_round(interval, l.shared->wake(), shutdown, ticked);
    if (!round) break;
    send_pump(l);
  }
  BRENVO_LOG_INFO(kRuntimeTarget).field("outlet", l.name).msg("north driver: send task stopped");
}

asio::awaitable<void> store_task(std::shared_ptr<OutletLink> link, async::WatchReceiver<bool> shutdown) {
  OutletLink& l = *link;
  if (l.read_ahead == 0) l.read_ahead = l.replay_window_limit;
  async::Interval interval(co_await asio::this_coro::executor, l.tick, async::FirstTick::immediate,
                           async::MissedTicks::delay);
  for (bool ticked = false;;) {
    const bool round = co_await next_round(interval, l.store_wake, shutdown, ticked);
    if (!round) break;
    co_await store_pass(l, ticked);
  }
}

asio::awaitable<void> numbers_task(std::shared_ptr<OutletLink> link, async::WatchReceiver<bool> shutdown) {
  OutletLink& l = *link;
  async::Interval interval(co_await asio::this_coro::executor, l.tick, async::FirstTick::immediate,
                           async::MissedTicks::delay);
  for (bool ticked = false;;) {
    const bool round = co_await next_round(interval, l.shared->numbers_wake(), shutdown, ticked);
    if (!round) break;
    co_await store_numbers_ahead(l);
  }
}

asio::awaitable<void> settle(std::shared_ptr<OutletLink> link, Clock::time_point deadline, Clock::time_point close_by) {
  OutletLink& l = *link;
  if (!l.client) co_return;
  // Nothing reconnects from here: the back-off is never waited.
  Backoff unused(std::chrono::milliseconds(1), std::chrono::milliseconds(1), 1);
  while (l.client->connected() && l.window->in_flight() > 0) {
    const std::optional<link::Event> event = co_await l.client->next_event(deadline);
    if (!event) break;
    const std::optional<DaemonError> ended = handle_event(l, unused, *event);
    if (ended) break;
  }
  if (l.client->connected()) {
    const bool closed = co_await l.client->close(close_by);
    BRENVO_LOG_DEBUG(kMqttTarget)
        .field("outlet", l.name)
        .field("closed_by_broker", closed)
        .msg("north driver: retired outlet's session ended");
  }
  co_await persist_replay_ack(l, true);
}

}  // namespace brenvo::north
