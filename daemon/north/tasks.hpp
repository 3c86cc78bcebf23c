// The tasks of an outlet. The event-loop task drives the MQTT connection (connect, reconnect with
// back-off, acknowledgements); the send task publishes live batches and replays the offline queue
// every tick within the in-flight window; the store task does what waits for brenvo.db; the
// numbers task stores the batch numbers ahead. All run on the outlet's strand, the client's
// executor; the first two are the only users of the client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/notify.hpp"
#include "daemon/common/async/watch.hpp"
#include "daemon/common/mqtt/client.hpp"
#include "daemon/north/drops.hpp"
#include "daemon/north/outlet.hpp"
#include "daemon/north/settings.hpp"

namespace brenvo::north {

// Shared by every outlet of the runtime; each counter only grows.
struct NorthCounters {
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<std::uint64_t> polls{0};
  std::atomic<std::uint64_t> poll_events{0};
  std::atomic<std::uint64_t> poll_errors{0};
  std::atomic<std::uint64_t> pumps{0};
  std::atomic<std::uint64_t> pump_failures{0};
  std::atomic<std::uint64_t> replayed{0};
};

// The reconnect delay: every failure (a refused CONNACK included) waits the current delay and
// multiplies it for the next one, up to the ceiling; an accepted connection starts over.
class Backoff {
public:
  using Duration = std::chrono::milliseconds;
  Backoff(Duration initial, Duration max, std::uint32_t multiplier);

  void on_failure();
  void on_connected();
  // The delay to wait before the next attempt, once (none after a success).
  std::optional<Duration> take_pending();

  Duration floor() const { return floor_; }
  Duration ceiling() const { return ceiling_; }
  Duration current() const { return current_; }

private:
  Duration floor_;
  Duration ceiling_;
  Duration current_;
  std::uint32_t factor_;
  std::optional<Duration> pending_;
};

// A failed write to the offline queue's database is tried again after this long, not at every
// pump: a full disk refuses at once, and the pump runs for every batch and acknowledgement.
inline constexpr std::chrono::seconds kFlushRetryAfter{1};
// While such writes keep failing, their WARN comes this often, with how many failed meanwhile.
inline constexpr std::chrono::seconds kFlushWarnEvery{60};

// A failure that repeats while its cause lasts (a full disk, another writer of brenvo.db holding
// it): warned about at once, then at most once per kFlushWarnEvery with the failures since, and its
// end told once, with the failures of the whole run. Tried again kFlushRetryAfter after each.
struct RepeatedFailure {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::uint64_t failures = 0;  // since the last WARN
  std::uint64_t in_run = 0;    // since the run began
  std::optional<TimePoint> warned_at;
  TimePoint retry_at{};

  bool due(TimePoint now) const { return now >= retry_at; }
  // Counts one failure; true when it is to be warned about now (`failures` then counts those since
  // the last WARN, this one included). Call warned() after that WARN.
  bool failed(TimePoint now);
  void warned(TimePoint now);
  // A success: the failures of the run it ends, when that run was warned about.
  std::optional<std::uint64_t> recovered();
};

// The outcome of a call on the blocking pool that has one of its own: the join's failure or the
// call's.
template <typename T>
Result<T> flatten(Result<Result<T>> joined) {
  if (!joined) return std::unexpected(joined.error());
  return std::move(*joined);
}

// The offline queue's flush to disk, as a job for the blocking pool.
struct FlushQueue {
  std::shared_ptr<offline_queue::OfflineQueue> queue;
  Result<std::uint64_t> operator()() const { return queue->flush_to_disk(); }
};

// What the tasks of one outlet hold. The event-loop task drives the connection; the send task
// publishes from memory (the send queue and the replay batches read ahead) and never waits for the
// disk; the store task does everything that waits for brenvo.db: the spilled batches to disk, the
// replay reads ahead of the window, the acknowledgements of replayed batches, brenvo.db's copy of
// the batch numbers, and the watch over outages (which moves held batches to the offline queue);
// the numbers task stores the batch numbers ahead in their own file. All run on the outlet's
// strand.
struct OutletLink {
  std::string name;
  std::shared_ptr<::brenvo::mqtt::Client> client;
  std::shared_ptr<InFlightWindow> window;
  std::shared_ptr<OutletShared> shared;
  std::shared_ptr<NorthCounters> counters;
  std::uint8_t qos = 1;
  std::string topic_prefix;
  // The most publishes awaiting acknowledgement: live ones, and replayed ones with the live ones.
  // The replay may keep more open than live sending (the client's own limit): after a stall it
  // has to send faster than batches are made, and one window per broker round trip is not that
  // when the broker answers slowly (a broker on the gateway's busy cores).
  std::uint64_t window_limit = 32;
  std::uint64_t replay_window_limit = 32;
  std::chrono::milliseconds tick{200};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Wakes the store task before its next tick (the send task wants rows read, an acknowledgement
  // persisted or the spilled batches written).
  async::Notify store_wake;
  // Replay reads ahead of the window, so that one round trip to the offline queue feeds many
  // publishes: rows per read (adapted to the payload sizes seen), and whether the last read
  // suggested more (otherwise the next read waits for a tick or a new spill, so that an outlet
  // that keeps up never waits on the queue's writer).
  std::uint64_t read_ahead = 0;
  bool replay_more = true;
  // The outlet's spill mark (OutletShared::spill_mark) when the last replay read began.
  std::uint64_t read_mark = 0;
  // Since when the outlet has been cut off from its broker (none while the link works): the client
  // disconnected, or the broker acknowledged nothing while a publish waited (a link that drops
  // traffic silently). Whether this outage has lasted long enough for the held batches to go to
  // the offline queue (cut off), why, and when that happened.
  std::optional<std::chrono::steady_clock::time_point> down_since;
  bool cut_off = false;
  bool silent = false;
  std::chrono::steady_clock::time_point cut_off_at{};
  // The batches the client had in flight went to the offline queue with the rest at the cut-off:
  // the client's own copies go before it connects again, so that the replay alone sends them.
  bool drop_client_copies = false;
  // Until when the replay waits for late acknowledgements of the publishes the cut-off moved (none:
  // the link does not work yet, or none is open).
  std::optional<std::chrono::steady_clock::time_point> moved_settle_by;
  // When the broker last acknowledged a publish (or the client last wrote a QoS 0 one).
  std::chrono::steady_clock::time_point answered_at{};
  // The outlet's spilled count (queue_counts) when the last outage began and at its last summary,
  // and when that summary was logged: what the outage lines report.
  std::uint64_t spilled_at_outage = 0;
  std::uint64_t spilled_at_summary = 0;
  std::chrono::steady_clock::time_point summary_at{};
  // Since when the outlet has been behind (spilled batches waiting for the replay; none while it
  // sends live), its spilled count the last time it was live, and its last WARN about it.
  std::optional<std::chrono::steady_clock::time_point> behind_since;
  std::uint64_t spilled_when_live = 0;
  std::chrono::steady_clock::time_point behind_warned_at{};
  // Spilled batches that could not be written to disk, and the outlet's handed-back count at the
  // last WARN about them; batch numbers that could not be stored ahead.
  RepeatedFailure flush_failing;
  std::uint64_t handed_back_at_warning = 0;
  RepeatedFailure numbers_failing;
  // Where the numbers are stored ahead, and where the batches the outlet loses are counted.
  std::shared_ptr<NumberFile> number_file;
  std::shared_ptr<DroppedBatches> drops;
  // brenvo.db's copy of the numbers (BatchNumbers::copied): when the store task last wrote it.
  std::chrono::steady_clock::time_point copied_at{};
};


// How long an outlet may be disconnected, or wait for an acknowledgement without getting any,
// before the batches it holds go to the offline queue, where they survive a crash: a broker
// restart, a brief network loss or a slow moment costs no disk writes.
inline constexpr std::chrono::milliseconds kCutOffAfter{2000};

// How long the replay waits, once the link works again after a cut-off, for the broker to
// acknowledge the publishes the cut-off moved to the offline queue: a broker that was frozen takes
// them when it wakes, and the replay must not send them a second time.
inline constexpr std::chrono::milliseconds kSettleAfterCutOff{2000};

// How often a cut-off outlet says that it still is, with what it spilled meanwhile: the log shows
// an outage's start, its end and one line a minute, not a line per batch.
inline constexpr std::chrono::seconds kOutageSummaryEvery{60};

// How long an outlet that reaches its broker may stay behind its spilled batches before the log
// says so (and again as often while it stays behind): a replay that does not catch up shows.
inline constexpr std::chrono::seconds kBehindWarnAfter{60};

// How long a retired outlet waits for the acknowledgements of its open publishes before it hands
// them to the offline queue: a batch the broker already has is not sent again by the next start.
inline constexpr std::chrono::seconds kSettleOnRetire{2};

// The window an outlet may keep open: send_high_water, and for QoS 2 at most 20, since mosquitto
// drops QoS 1 messages of a client that holds more than 20 QoS 2 exchanges open.
std::uint64_t window_limit_for(const MqttClientSettings& settings);
// The replay's: the client's in-flight limit (`inflight`) at QoS 1, else window_limit_for.
std::uint64_t replay_window_limit_for(const MqttClientSettings& settings);

boost::asio::awaitable<void> event_loop_task(std::shared_ptr<OutletLink> link, Backoff backoff,
                                             async::WatchReceiver<bool> shutdown);

boost::asio::awaitable<void> send_task(std::shared_ptr<OutletLink> link, async::WatchReceiver<bool> shutdown);

boost::asio::awaitable<void> store_task(std::shared_ptr<OutletLink> link, async::WatchReceiver<bool> shutdown);

// Stores the outlet's batch numbers ahead in their file whenever half of the block stored is
// used or a batch waits for a number, and numbers the batches held meanwhile. A task of its own:
// whatever holds the store task up (brenvo.db slow, locked or full) never holds the numbers up.
boost::asio::awaitable<void> numbers_task(std::shared_ptr<OutletLink> link, async::WatchReceiver<bool> shutdown);

// Once the outlet's tasks have ended: takes the broker's acknowledgements of the open publishes
// until none is open, the connection ends or `deadline` passes; ends the session (DISCONNECT, and
// the broker's close of the connection awaited until `close_by`), so that a session of the same
// client id that starts next finds every publish of this one taken; and persists what the
// acknowledgements complete of the replay. Runs on the outlet's strand.
boost::asio::awaitable<void> settle(std::shared_ptr<OutletLink> link, std::chrono::steady_clock::time_point deadline,
                                    std::chrono::steady_clock::time_point close_by);

}  // namespace brenvo::north
