// The north runtime: registry, submit, statistics, hot rebuild and retiring of outlets.
#include "daemon/north/runtime.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "daemon/common/saturating.hpp"
#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/north/settings.hpp"

namespace asio = boost::asio;

namespace brenvo::north {

namespace link = ::brenvo::mqtt;

namespace {

constexpr std::string_view kTarget = "daemon::north::runtime";
// Starts of an outlet (a rebuild, a new one) that failed on the offline queue are tried this often
// in all, the pauses growing by kStartRetryPause (7.5 s of pauses at most).
constexpr int kStartAttempts = 5;
constexpr std::chrono::milliseconds kStartRetryPause{750};
// A retiring outlet whose batches the offline queue cannot take yet (its memory tier full while
// brenvo.db refuses writes), or whose held batches get no number yet, tries again this often: for
// as long as it takes when an outlet is rebuilt or removed, until the stop's deadline once a stop
// is under way (kRetireTriesFor from its start when none was set). A wait of a retirement looks
// this often whether a stop began.
constexpr std::chrono::milliseconds kRetireRetryPause{500};
constexpr std::chrono::seconds kRetireTriesFor{10};
// The stop waits this much longer than a change of the outlets under way for the change to end:
// that change's waits end at the stop's deadline too.
constexpr std::chrono::seconds kStopWaitsForChange{1};
// How long a retired outlet's session may take to end once its acknowledgements are settled: the
// broker reads what the session sent before it closes it.
constexpr std::chrono::milliseconds kCloseAtLeast{500};
// An outlet whose settings cannot start: what it is given waits in the offline queue.
constexpr std::string_view kRefusedKept =
    "north runtime: outlet rejected; its batches wait in the offline queue until settings that start replace it "
    "(see `[[outlets]]` broker/tls fields)";

struct OpenQueue {
  std::function<Result<std::shared_ptr<offline_queue::OfflineQueue>>()> open;
  Result<std::shared_ptr<offline_queue::OfflineQueue>> operator()() const { return open(); }
};

// How far a rescue got, shared with the retirement that may stop waiting for it: once abandoned
// it hands over nothing more, so the batches counted lost are exactly those it did not hand over.
struct RescueProgress {
  std::mutex mutex;
  bool abandoned = false;
  std::uint64_t taken = 0;
};

// Hands a retired outlet's batches to the offline queue's memory tier, in order, without waiting
// for its writer; stops at the first one it refuses (its memory tier full, or the queue closed) and
// returns that refusal with the batches left from there on.
struct Rescue {
  std::shared_ptr<offline_queue::OfflineQueue> queue;
  std::string outlet;
  std::vector<NorthBatch> batches;
  std::shared_ptr<RescueProgress> progress;
  struct Left {
    std::vector<NorthBatch> batches;
    std::optional<DaemonError> error;
  };
  Left operator()() {
    Left left;
    for (std::size_t i = 0; i < batches.size(); ++i) {
      NorthBatch& b = batches[i];
      std::lock_guard lock(progress->mutex);
      if (progress->abandoned) {
        left.error = DaemonError::storage("north runtime: the retirement's deadline passed");
        left.batches.assign(std::make_move_iterator(batches.begin() + static_cast<std::ptrdiff_t>(i)),
                            std::make_move_iterator(batches.end()));
        break;
      }
      // Under the seq reserved at submit: before every batch made after it, the spilled ones too.
      auto taken = queue->enqueue_in_memory(outlet, std::move(b.payload), b.queue_seq, b.batch_seq);
      if (taken) {
        ++progress->taken;
        continue;
      }
      b.payload = std::move(taken.error().payload);
      left.error = std::move(taken.error().error);
      left.batches.assign(std::make_move_iterator(batches.begin() + static_cast<std::ptrdiff_t>(i)),
                          std::make_move_iterator(batches.end()));
      break;
    }
    return left;
  }
};

// What is left of the time until `until`: a wait of the retirement or the stop never goes past it
// (a blocking call still running then finishes on its pool thread, its result dropped).
async::Clock::duration left_until(std::chrono::steady_clock::time_point until) {
  const auto now = std::chrono::steady_clock::now();
  return until > now ? until - now : async::Clock::duration::zero();
}

// Runs a blocking call to its end and keeps its outcome, as a task of its own: whoever waits for it
// may stop waiting and look again later without losing what it did.
template <typename Job>
asio::awaitable<void> run_to_end(Job job, async::JoinFailure failure,
                                 std::shared_ptr<std::optional<Result<std::invoke_result_t<Job&>>>> out) {
  auto joined = co_await async::spawn_blocking(std::move(job), std::move(failure));
  *out = std::move(joined);
}

// What an outlet starts from: its last batch number, the one stored ahead of it, brenvo.db's copy,
// and whether the offline queue holds batches of it. Blocks on the offline queue's writer and the
// numbers' file.
struct OutletStart {
  std::uint64_t last_number = 0;
  std::uint64_t stored_number = 0;
  std::uint64_t copied_number = 0;
  // brenvo.db holds a copy written with the file, which a lost file's numbers are bounded by.
  bool registered = false;
  bool backlog = false;
};
struct LoadOutletStart {
  std::shared_ptr<offline_queue::OfflineQueue> queue;
  std::shared_ptr<NumberFile> file;
  std::string outlet;
  bool numbers;
  // Whether the offline queue holds batches of the outlet is looked up.
  bool backlog;
  Result<OutletStart> operator()() const {
    OutletStart start;
    if (numbers) {
      if (auto loaded = file->load(); !loaded) return std::unexpected(loaded.error());
      // brenvo.db's number (its copy, or a queued batch's) counts as well: it is where the numbers
      // were kept before they had a file of their own, and a restored database may bring a higher one.
      auto in_db = queue->last_number(outlet);
      if (!in_db) return std::unexpected(in_db.error());
      // Once brenvo.db goes with the file, a lost file's numbers are made up for above its copies.
      auto copies = queue->number_copies(true);
      if (!copies) return std::unexpected(copies.error());
      const std::uint64_t last = std::max(*in_db, file->stored(outlet).value_or(0));
      start.last_number = last;
      start.stored_number = last;
      start.copied_number = *in_db;
      start.registered = copies->kept_in_file;
      // Stored ahead before the first number is given: a crash never lets a number be given twice.
      if (auto stored = file->store(outlet, last + BatchNumbers::kBlock); stored) {
        start.stored_number = last + BatchNumbers::kBlock;
        // brenvo.db's copy goes along where it can; the store task keeps it up.
        if (queue->store_last_number(outlet, start.stored_number)) {
          start.copied_number = start.stored_number;
          start.registered = true;
        }
      } else {
        BRENVO_LOG_WARN(kTarget)
            .field("outlet", outlet)
            .field("error", stored.error())
            .msg("north runtime: batch numbers not stored ahead; the numbers task retries");
      }
    }
    if (!backlog) return start;
    auto queued = queue->peek_after(outlet, 1);
    if (!queued) return std::unexpected(queued.error());
    start.backlog = !queued->empty();
    return start;
  }
};

// brenvo.db's part of the numbers, which a lost or damaged number file is made up for from.
struct ReadNumberCopies {
  std::shared_ptr<offline_queue::OfflineQueue> queue;
  Result<CopiedNumbers> operator()() const {
    auto copies = queue->number_copies();
    if (!copies) return std::unexpected(copies.error());
    return CopiedNumbers{copies->kept_in_file, std::move(copies->numbers)};
  }
};

// A clean stop's store of an outlet's last number, for the blocking pool.
struct KeepLastNumber {
  std::shared_ptr<BatchNumbers> numbers;
  std::shared_ptr<NumberFile> file;
  std::shared_ptr<offline_queue::OfflineQueue> queue;
  std::string outlet;
  Result<void> operator()() const { return numbers->keep_last(*file, *queue, outlet); }
};

struct CountQueued {
  std::shared_ptr<offline_queue::OfflineQueue> queue;
  std::string outlet;
  Result<std::uint64_t> operator()() const {
    auto counts = queue->pending_by_outlet();
    if (!counts) return std::unexpected(counts.error());
    const auto it = counts->find(outlet);
    return it == counts->end() ? 0 : it->second;
  }
};

// The MQTT client id of an outlet: its name and the gateway's client tag, so that gateways that
// name their outlets alike (as two set up the same way do) never take over each other's session.
std::string client_id_of(std::string_view outlet, std::uint32_t tag) { return fmt::format("brenvo-{}-{:08x}", outlet, tag); }

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("\"{}\"", names[i]);
  }
  out += "]";
  return out;
}

// Whether an outlet with these settings can start: its validation, client options and client
// (with its TLS context) are made and dropped again; nothing touches the network.
Result<void> startable(const asio::any_io_executor& executor, const config::OutletConfig& outlet) {
  auto settings = runtime::validate_outlet_config(outlet);
  if (!settings) return std::unexpected(settings.error());
  auto options = mqtt::build_mqtt_options(*settings);
  if (!options) return std::unexpected(options.error());
  auto client = link::Client::create(executor, std::move(*options));
  if (!client) return std::unexpected(client.error());
  return {};
}

}  // namespace

std::function<Result<std::shared_ptr<offline_queue::OfflineQueue>>()> offline_queue_opener(
    std::filesystem::path db_path, config::GatewayConfig gateway) {
  return [db_path = std::move(db_path), gateway = std::move(gateway)]()
             -> Result<std::shared_ptr<offline_queue::OfflineQueue>> {
    auto settings = offline_queue::OfflineQueueConfig::from_gateway(gateway);
    settings.db_path = db_path;
    if (auto valid = settings.validate(); !valid) return std::unexpected(valid.error());
    auto queue = offline_queue::OfflineQueue::open(settings);
    if (queue) {
      BRENVO_LOG_INFO(kTarget)
          .field("db_path", db_path)
          .msg("north runtime: offline queue opened with the first outlet (send-queue spill + replay)");
    }
    return queue;
  };
}

NorthRuntime::NorthRuntime(asio::any_io_executor executor, std::string gateway_id, NorthContext context,
                           async::WatchReceiver<bool> shutdown)
    : executor_(std::move(executor)),
      gateway_id_(std::move(gateway_id)),
      context_(std::move(context)),
      shutdown_(std::move(shutdown)),
      counters_(std::make_shared<NorthCounters>()),
      budget_(std::make_shared<backpressure::SendBudget>(context_.send_queues_budget)),
      drops_(std::make_shared<DroppedBatches>(context_.clock)) {}

NorthRuntime::~NorthRuntime() { abort_all(); }

asio::awaitable<std::shared_ptr<NorthRuntime>> NorthRuntime::build(asio::any_io_executor executor,
                                                                   std::string gateway_id,
                                                                   std::vector<config::OutletConfig> outlets,
                                                                   NorthContext context,
                                                                   async::WatchReceiver<bool> shutdown) {
  auto runtime =
      std::make_shared<NorthRuntime>(std::move(executor), std::move(gateway_id), std::move(context), std::move(shutdown));
  auto guard = co_await runtime->changes_.lock();
  std::map<std::string, std::string, std::less<>> not_applied;
  for (const config::OutletConfig& outlet : outlets) {
    if (runtime->find_outlet(outlet.name)) {
      runtime->counters_->skipped.fetch_add(1, std::memory_order_relaxed);
      BRENVO_LOG_ERROR(kTarget)
          .field("outlet", outlet.name)
          .msg("north runtime: duplicate outlet name; skipped (names are the registry key)");
      continue;
    }
    auto started = co_await runtime->start_outlet(outlet);
    if (!started) {
      runtime->note_refused(not_applied, outlet.name, started.error(),
                            "north runtime: outlet rejected; skipped (see `[[outlets]]` broker/tls fields)");
      continue;
    }
    if (started->refused) runtime->note_refused(not_applied, outlet.name, *started->refused, kRefusedKept);
    runtime->append(std::move(*started));
  }
  runtime->last_applied_ = std::move(outlets);
  {
    std::lock_guard lock(runtime->registry_mutex_);
    runtime->not_applied_ = std::move(not_applied);
  }
  co_return runtime;
}

std::shared_ptr<offline_queue::OfflineQueue> NorthRuntime::offline_queue() const {
  std::lock_guard lock(registry_mutex_);
  return context_.queue;
}

asio::awaitable<Result<std::shared_ptr<offline_queue::OfflineQueue>>> NorthRuntime::open_offline_queue() {
  if (auto queue = offline_queue()) co_return queue;
  // One opener at a time: two queues over one brenvo.db would hand out the same seqs.
  auto guard = co_await opening_.lock();
  if (auto queue = offline_queue()) co_return queue;
  if (!context_.open_queue) {
    co_return std::unexpected(DaemonError::storage("north runtime: no offline queue to spill and replay into"));
  }
  // Named first: g++ 12 mishandles a braced aggregate passed straight to a coroutine.
  OpenQueue open{context_.open_queue};
  auto opened = co_await async::spawn_blocking(std::move(open),
                                               async::JoinFailure::task(ErrorKind::StorageError, "offline queue open"));
  if (!opened) co_return std::unexpected(opened.error());
  if (!*opened) co_return std::unexpected(opened->error());
  std::shared_ptr<offline_queue::OfflineQueue> queue = std::move(**opened);
  {
    // Read by the stop, from another task, once the outlets are retired.
    std::lock_guard lock(registry_mutex_);
    context_.queue = queue;
  }
  co_return queue;
}

asio::awaitable<Result<Outlet>> NorthRuntime::start_outlet(const config::OutletConfig& outlet, bool rebuilt) {
  // A name is what the numbers and the queued batches are kept under: without one there is nothing
  // to keep them for.
  if (text::is_blank(outlet.name)) {
    co_return std::unexpected(DaemonError::config("north runtime: an outlet needs a name"));
  }
  auto queue = co_await open_offline_queue();
  if (!queue) co_return std::unexpected(queue.error());
  std::shared_ptr<BatchNumbers> numbers;
  std::shared_ptr<NumberFile> file;
  {
    std::lock_guard lock(registry_mutex_);
    if (auto it = numbers_.find(outlet.name); it != numbers_.end()) numbers = it->second;
    // Beside brenvo.db, in the data directory; read by the first outlet's start.
    if (!number_file_) {
      number_file_ = std::make_shared<NumberFile>((*queue)->config().db_path.parent_path() / NumberFile::kFileName,
                                                  ReadNumberCopies{*queue});
    }
    file = number_file_;
  }
  // A rebuilt outlet spills whatever the queue holds, and its numbers are known: nothing to wait
  // for (a brenvo.db held by another writer then never holds up the rebuild).
  bool backlog = rebuilt;
  if (!numbers || !rebuilt) {
    // Named first: g++ 12 mishandles a braced aggregate passed straight to a coroutine.
    LoadOutletStart load{*queue, file, outlet.name, numbers == nullptr, !rebuilt};
    auto loaded = co_await async::spawn_blocking(std::move(load),
                                                 async::JoinFailure::task(ErrorKind::StorageError, "outlet start"));
    if (!loaded) co_return std::unexpected(loaded.error());
    if (!*loaded) co_return std::unexpected(loaded->error());
    if (!numbers) {
      numbers = std::make_shared<BatchNumbers>((*loaded)->last_number, (*loaded)->stored_number);
      if ((*loaded)->registered) {
        numbers->copied((*loaded)->copied_number);
      } else {
        numbers->unregistered((*loaded)->copied_number, (*loaded)->last_number);
      }
      std::lock_guard lock(registry_mutex_);
      numbers_.emplace(outlet.name, numbers);
    }
    backlog = backlog || (*loaded)->backlog;
  }

  // Settings that cannot start leave an outlet that keeps its batches in the offline queue.
  std::optional<DaemonError> refused;
  std::optional<link::Client> client;
  auto settings = runtime::validate_outlet_config(outlet);
  // The client and the tasks share one strand: the client takes no locks of its own.
  asio::any_io_executor strand = asio::make_strand(executor_);
  if (settings) {
    settings->client_id = client_id_of(outlet.name, (*queue)->client_tag());
    auto options = mqtt::build_mqtt_options(*settings);
    if (options) {
      auto made = link::Client::create(strand, std::move(*options));
      if (made) {
        client.emplace(std::move(*made));
      } else {
        refused = std::move(made.error());
      }
    } else {
      refused = std::move(options.error());
    }
  } else {
    refused = std::move(settings.error());
  }

  // A rebuilt outlet's batches of the time between its retirement and now went to the offline
  // queue even when the look above found none yet; one that cannot send spills them all.
  const bool spilling = backlog || refused;
  auto shared = std::make_shared<OutletShared>(outlet.name, *queue, context_.clock, context_.audit_sink, numbers,
                                               spilling, context_.send_queue, budget_);
  auto l = std::make_shared<OutletLink>();
  l->name = outlet.name;
  if (client) l->client = std::make_shared<link::Client>(std::move(*client));
  l->window = std::make_shared<InFlightWindow>();
  l->shared = shared;
  l->counters = counters_;
  l->tick = context_.tick;
  l->connect_timeout = context_.connect_timeout;
  l->number_file = file;
  l->drops = drops_;
  if (settings) {
    l->qos = settings->qos;
    l->topic_prefix = settings->topic_prefix;
    l->window_limit = window_limit_for(*settings);
    l->replay_window_limit = replay_window_limit_for(*settings);
    l->read_ahead = l->replay_window_limit;
  }

  Outlet out;
  out.name = outlet.name;
  out.fingerprint = OutletFingerprint::of(outlet);
  out.shared = shared;
  out.link = l;
  out.refused = std::move(refused);
  if (l->client) {
    const Backoff backoff(settings->backoff_initial, settings->backoff_max, settings->backoff_multiplier);
    out.event_loop = async::spawn(strand, event_loop_task(l, backoff, shutdown_), async::OnDrop::abort);
    out.sender = async::spawn(strand, send_task(l, shutdown_), async::OnDrop::abort);
  }
  // Without a client these two write its batches to disk and keep its numbers stored ahead.
  out.store = async::spawn(strand, store_task(l, shutdown_), async::OnDrop::abort);
  out.numbers = async::spawn(strand, numbers_task(l, shutdown_), async::OnDrop::abort);
  if (l->client) {
    BRENVO_LOG_INFO(kTarget)
        .field("outlet", outlet.name)
        .field("client_id", settings->client_id)
        .msg("north runtime: outlet started");
  }
  co_return out;
}

namespace {

// Batches parked for a number leave the offline queue's memory budget.
void release_parked(offline_queue::OfflineQueue& queue, const std::deque<NorthBatch>& held) {
  std::uint64_t bytes = 0;
  for (const NorthBatch& batch : held) bytes = add(bytes, batch.payload.size());
  queue.release_unnumbered(held.size(), bytes);
}

}  // namespace

void NorthRuntime::unpark(const std::string& name) {
  {
    std::lock_guard lock(registry_mutex_);
    std::erase_if(rebuilding_, [&](const Rebuilding& parked) { return parked.name == name; });
  }
  // Those held for a number wait under the name, as a deleted outlet's do (those included, when the
  // outlet that failed to start was added again under a deleted one's name).
  keep_parked(name);
}

void NorthRuntime::hand_over_unnumbered(const Outlet& outlet) {
  auto it = parked_unnumbered_.find(outlet.name);
  if (it == parked_unnumbered_.end()) return;
  // The new outlet holds them against the budget from here on.
  release_parked(*outlet.shared->offline_queue(), it->second);
  for (NorthBatch& batch : it->second) {
    const auto outcome = outlet.shared->queue_push(std::move(batch));
    // Handed back only when neither the send queue nor the offline queue has room left for it.
    if (const auto* back = std::get_if<backpressure::Rejected>(&outcome)) {
      drops_->dropped(outlet.name, back->cause, back->reason, back->batches.size());
    }
  }
  parked_unnumbered_.erase(it);
  outlet.shared->wake().notify_one();
}

bool NorthRuntime::present_locked(std::string_view name) const {
  const bool running = std::any_of(outlets_.begin(), outlets_.end(), [&](const Outlet& o) { return o.name == name; });
  return running ||
         std::any_of(rebuilding_.begin(), rebuilding_.end(), [&](const Rebuilding& parked) { return parked.name == name; });
}

void NorthRuntime::keep_parked(const std::string& name) {
  {
    std::lock_guard lock(registry_mutex_);
    const auto it = parked_unnumbered_.find(name);
    if (it == parked_unnumbered_.end() || it->second.empty() || stopping_.load() || present_locked(name)) return;
    const auto keeper = keepers_.find(name);
    if (keeper != keepers_.end() && !keeper->second.is_finished()) return;
  }
  // Spawned without the registry lock, which the task takes (a spawn may run it at once). Only a
  // change of the outlets calls this, under changes_: no other keeper of the name starts meanwhile.
  async::TaskHandle keeper = async::spawn(executor_, number_parked(weak_from_this(), name), async::OnDrop::abort);
  std::lock_guard lock(registry_mutex_);
  keepers_.insert_or_assign(name, std::move(keeper));
}

std::optional<StoreNumbersAhead> NorthRuntime::parked_store(const std::string& name, bool at_stop) const {
  std::lock_guard lock(registry_mutex_);
  if (stopping_.load() && !at_stop) return std::nullopt;
  const auto it = parked_unnumbered_.find(name);
  if (it == parked_unnumbered_.end() || it->second.empty() || !number_file_ || present_locked(name)) {
    return std::nullopt;
  }
  const auto numbers = numbers_.find(name);
  if (numbers == numbers_.end()) return std::nullopt;
  return StoreNumbersAhead{numbers->second, number_file_, name, numbers->second->last() + it->second.size()};
}

std::uint64_t NorthRuntime::queue_parked(const std::string& name) {
  std::lock_guard lock(registry_mutex_);
  const auto it = parked_unnumbered_.find(name);
  const auto numbers = numbers_.find(name);
  if (it == parked_unnumbered_.end() || numbers == numbers_.end() || !context_.queue || present_locked(name)) return 0;
  offline_queue::OfflineQueue& queue = *context_.queue;
  std::deque<NorthBatch>& held = it->second;
  std::uint64_t queued = 0;
  while (!held.empty()) {
    // Under the registry lock, as a submit's number and seq: an outlet added again under the name
    // numbers what it is given after these.
    const auto number = numbers->second->try_issue();
    if (!number) break;
    NorthBatch& batch = held.front();
    const std::uint64_t bytes = batch.payload.size();
    // Out of the budget it was held against, into the memory tier it shares.
    queue.release_unnumbered(1, bytes);
    auto taken = queue.enqueue_in_memory(name, std::move(batch.payload), 0, *number);
    if (!taken) {
      // The memory tier is full: the batch waits for the next try (under a later number; this one
      // is left out).
      batch.payload = std::move(taken.error().payload);
      (void)queue.hold_unnumbered(bytes);
      break;
    }
    held.pop_front();
    ++queued;
  }
  if (held.empty()) parked_unnumbered_.erase(it);
  return queued;
}

asio::awaitable<void> NorthRuntime::number_parked(std::weak_ptr<NorthRuntime> weak, std::string name) {
  RepeatedFailure failing;
  for (;;) {
    std::optional<StoreNumbersAhead> store;
    if (const auto runtime = weak.lock()) store = runtime->parked_store(name);
    if (!store) co_return;
    const std::uint64_t held = store->through - store->numbers->last();
    StoreNumbersAhead job = std::move(*store);
    auto stored = flatten(co_await async::spawn_blocking(
        std::move(job), async::JoinFailure::task(ErrorKind::StorageError, "batch numbers store")));
    std::shared_ptr<offline_queue::OfflineQueue> written;
    if (stored) {
      const auto runtime = weak.lock();
      if (!runtime) co_return;
      // No start of the name between the numbers and the queue: one that began would not know it
      // has batches to replay before its own.
      auto guard = co_await runtime->changes_.lock();
      const std::uint64_t queued = runtime->queue_parked(name);
      if (queued > 0) {
        written = runtime->offline_queue();
        BRENVO_LOG_INFO(kTarget)
            .field("outlet", name)
            .field("queued", queued)
            .msg("north runtime: batches of an outlet no longer running numbered into the offline queue");
      }
      if (const auto run = failing.recovered()) {
        BRENVO_LOG_INFO(kTarget)
            .field("outlet", name)
            .field("failures", *run)
            .msg("north runtime: batch numbers stored again for the batches of an outlet no longer running");
      }
    } else if (const auto now = std::chrono::steady_clock::now(); failing.failed(now)) {
      BRENVO_LOG_WARN(kTarget)
          .field("outlet", name)
          .field("error", stored.error())
          .field("failures", failing.failures)
          .field("held", held)
          .msg("north runtime: [WARN] batches of an outlet no longer running wait for a batch number; trying again");
      failing.warned(now);
    }
    if (written) {
      // On disk, where they survive a crash: no outlet of the name writes its memory tier out.
      FlushQueue flush{std::move(written)};
      (void)co_await async::spawn_blocking(std::move(flush),
                                           async::JoinFailure::task(ErrorKind::StorageError, "offline queue flush"));
    }
    co_await async::sleep_for(kRetireRetryPause);
  }
}

void NorthRuntime::append(Outlet outlet) {
  std::lock_guard lock(registry_mutex_);
  outlets_.push_back(std::move(outlet));
}

Result<backpressure::PushOutcome> NorthRuntime::submit(std::string_view outlet, std::uint64_t batch_seq,
                                                       Payload payload) {
  std::shared_ptr<OutletShared> shared;
  std::shared_ptr<offline_queue::OfflineQueue> parked;
  // Found and queued under one hold of the registry lock. A rebuild or a deletion takes the outlet
  // out of the registry under this lock and only later empties its send queue into the offline
  // queue: a batch queued after that would stay behind in the retired queue, lost although taken.
  // Both lookups in one step too: a rebuild that ends between two lookups would leave the outlet
  // found neither running nor parked.
  std::unique_lock lock(registry_mutex_);
  for (const Outlet& o : outlets_) {
    if (o.name == outlet) shared = o.shared;
  }
  std::shared_ptr<BatchNumbers> numbers;
  Rebuilding* rebuilding = nullptr;
  for (Rebuilding& r : rebuilding_) {
    if (r.name == outlet) rebuilding = &r;
  }
  if (rebuilding) parked = rebuilding->queue;
  if (parked) {
    // A parked outlet ran before: its numbers are known.
    if (auto it = numbers_.find(outlet); it != numbers_.end()) numbers = it->second;
  }
  if (shared) {
    auto outcome = shared->queue_push(NorthBatch{std::move(payload), batch_seq, context_.clock->now_ns()});
    lock.unlock();
    // A spilled batch waits in the offline queue's memory tier until the send task writes it out.
    if (!std::holds_alternative<backpressure::Rejected>(outcome)) shared->wake().notify_one();
    return outcome;
  }
  if (parked) {
    // Rebuilt right now: the batch waits in the offline queue under a seq taken now, so the new
    // outlet replays it after the retired outlet's batches and before every later one.
    // Behind the batches still held for a number (its predecessor's too): none passes them.
    std::deque<NorthBatch>& held = parked_unnumbered_[std::string(outlet)];
    std::optional<std::uint64_t> issued;
    if (held.empty()) issued = numbers ? numbers->try_issue() : std::optional<std::uint64_t>(0);
    if (!issued) {
      // No number stored ahead for it (nothing stores one while the outlet is rebuilt): the new
      // outlet numbers it, after those held before it.
      NorthBatch batch{std::move(payload), batch_seq, context_.clock->now_ns()};
      if (parked->hold_unnumbered(batch.payload.size())) {
        held.push_back(std::move(batch));
        return backpressure::PushOutcome{backpressure::Queued{}};
      }
      lock.unlock();
      return backpressure::PushOutcome{refuse_unnumbered(std::move(batch))};
    }
    const std::uint64_t number = *issued;
    auto spilled = parked->enqueue_in_memory(outlet, std::move(payload), 0, number);
    if (spilled) {
      if (rebuilding->first_seq == 0) rebuilding->first_seq = *spilled;
      rebuilding->last_seq = *spilled;
    }
    lock.unlock();
    if (spilled) return backpressure::PushOutcome{backpressure::Spilled{1}};
    backpressure::Rejected back;
    back.reason = spilled.error().error.to_string();
    back.batches.push_back(NorthBatch{std::move(spilled.error().payload), number, context_.clock->now_ns()});
    return backpressure::PushOutcome{std::move(back)};
  }
  lock.unlock();
  return std::unexpected(DaemonError::config(
      fmt::format("north runtime: unknown outlet `{}` (started: {})", outlet, quoted_list(outlet_names()))));
}

std::vector<std::string> NorthRuntime::outlet_names() const {
  std::lock_guard lock(registry_mutex_);
  std::vector<std::string> names;
  names.reserve(outlets_.size() + rebuilding_.size());
  for (const Outlet& o : outlets_) names.push_back(o.name);
  // An outlet being rebuilt takes batches all along (they wait in the offline queue for its
  // restart): the data plane keeps its lane through the rebuild, and the lane its batch numbers.
  for (const Rebuilding& parked : rebuilding_) names.push_back(parked.name);
  return names;
}

std::size_t NorthRuntime::outlet_count() const {
  std::lock_guard lock(registry_mutex_);
  return static_cast<std::size_t>(std::count_if(outlets_.begin(), outlets_.end(), [](const Outlet& o) { return !o.refused; }));
}

std::vector<std::string> NorthRuntime::refused_outlets() const {
  std::lock_guard lock(registry_mutex_);
  std::vector<std::string> names;
  for (const Outlet& o : outlets_) {
    if (o.refused) names.push_back(o.name);
  }
  return names;
}

std::shared_ptr<OutletShared> NorthRuntime::find_outlet(std::string_view name) const {
  std::lock_guard lock(registry_mutex_);
  for (const Outlet& o : outlets_) {
    if (o.name == name) return o.shared;
  }
  return nullptr;
}

NorthStats NorthRuntime::stats() const {
  NorthStats s;
  s.started = outlet_count();
  const NorthCounters& c = *counters_;
  s.skipped = c.skipped.load(std::memory_order_relaxed);
  s.polls = c.polls.load(std::memory_order_relaxed);
  s.poll_events = c.poll_events.load(std::memory_order_relaxed);
  s.poll_errors = c.poll_errors.load(std::memory_order_relaxed);
  s.pumps = c.pumps.load(std::memory_order_relaxed);
  s.pump_failures = c.pump_failures.load(std::memory_order_relaxed);
  s.replayed = c.replayed.load(std::memory_order_relaxed);
  std::lock_guard lock(registry_mutex_);
  for (const Outlet& o : outlets_) {
    const auto counts = o.shared->queue_counts();
    s.admitted = add(s.admitted, counts.admitted);
    s.spilled = add(s.spilled, counts.spilled);
    s.returned = add(s.returned, counts.returned);
    s.unnumbered = add(s.unnumbered, counts.unnumbered);
    s.events_logged = add(s.events_logged, o.shared->events().total());
    s.events_dropped = add(s.events_dropped, o.shared->events().dropped());
  }
  for (const auto& [name, held] : parked_unnumbered_) s.unnumbered = add(s.unnumbered, held.size());
  return s;
}

std::optional<std::chrono::steady_clock::time_point> NorthRuntime::waits_until(
    std::optional<std::chrono::steady_clock::time_point> give_up_at) const {
  if (give_up_at) return give_up_at;
  return stop_deadline();
}

asio::awaitable<bool> NorthRuntime::wait_retiring(const async::TaskHandle& task,
                                                   std::optional<std::chrono::steady_clock::time_point> give_up_at) {
  for (;;) {
    // Looked at again and again: a stop that begins meanwhile bounds the wait from then on.
    const auto until = waits_until(give_up_at);
    const auto now = std::chrono::steady_clock::now();
    if (until && now >= *until) co_return task.is_finished();
    const auto slice = until ? std::min<async::Clock::duration>(*until - now, kRetireRetryPause) : kRetireRetryPause;
    auto ended = co_await async::with_timeout(task.join(), slice);
    if (ended) co_return true;
  }
}

template <typename Job>
asio::awaitable<std::optional<Result<std::invoke_result_t<Job&>>>> NorthRuntime::retiring_call(
    Job job, std::string_view what, std::optional<std::chrono::steady_clock::time_point> give_up_at) {
  using Out = std::optional<Result<std::invoke_result_t<Job&>>>;
  auto out = std::make_shared<Out>();
  async::TaskHandle call = async::spawn(
      executor_, run_to_end(std::move(job), async::JoinFailure::task(ErrorKind::StorageError, what), out),
      async::OnDrop::detach);
  const bool ended = co_await wait_retiring(call, give_up_at);
  if (!ended) co_return std::nullopt;
  co_return std::move(*out);
}

asio::awaitable<void> NorthRuntime::retire_outlet(Outlet outlet, OutletApplyReport& report,
                                                  std::chrono::steady_clock::time_point settle_by,
                                                  std::optional<std::chrono::steady_clock::time_point> give_up_at) {
  outlet.event_loop.abort();
  outlet.sender.abort();
  outlet.store.abort();
  outlet.numbers.abort();
  co_await outlet.event_loop.join();
  co_await outlet.sender.join();
  co_await outlet.store.join();
  co_await outlet.numbers.join();
  if (outlet.link && outlet.link->client) {
    // The session ends before another of the same client id begins: the broker has then read
    // everything this one sent (QoS 0 publishes included, which no acknowledgement settles), and
    // the next session's publishes come after them.
    auto close_by = std::max(settle_by, std::chrono::steady_clock::now() + kCloseAtLeast);
    if (const auto until = waits_until(give_up_at)) close_by = std::min(close_by, *until);
    // On the client's strand, which the ended tasks held.
    async::TaskHandle settling = async::spawn(outlet.link->client->executor(),
                                              settle(outlet.link, settle_by, close_by), async::OnDrop::abort);
    // Its last step writes to brenvo.db: not waited for past the stop's deadline (aborted then).
    (void)co_await wait_retiring(settling, give_up_at);
  }
  const auto time_left = [&] {
    const auto until = waits_until(give_up_at);
    return !until || std::chrono::steady_clock::now() + kRetireRetryPause < *until;
  };
  const std::shared_ptr<OutletShared>& shared = outlet.shared;

  // Batches held for want of a stored number: numbered once a store succeeds (tried again while
  // the retirement may wait), else lost, as the batches of a failed rescue are; never handed over
  // under a number the next start gives again. They follow the send queue's, made before them. (A
  // rebuilt outlet's went to the outlet that replaces it already.)
  std::vector<NorthBatch> batches = shared->queue_take_all();
  std::optional<DaemonError> unstored;
  for (;;) {
    const std::uint64_t held = shared->held_unnumbered();
    if (held == 0) break;
    const std::shared_ptr<BatchNumbers>& numbers = shared->numbers();
    StoreNumbersAhead store{numbers, number_file_, outlet.name, numbers->last() + held};
    auto stored = co_await retiring_call(std::move(store), "batch numbers store", give_up_at);
    if (stored) {
      auto done = flatten(std::move(*stored));
      if (!done) unstored = std::move(done.error());
    } else {
      unstored = DaemonError::storage("north runtime: batch numbers store not finished by the stop's deadline");
    }
    std::vector<NorthBatch> numbered = shared->take_held_numbered();
    batches.insert(batches.end(), std::make_move_iterator(numbered.begin()), std::make_move_iterator(numbered.end()));
    if (!stored || shared->held_unnumbered() == 0 || !time_left()) break;
    co_await async::sleep_for(kRetireRetryPause);
  }
  const std::uint64_t unnumbered_lost = shared->take_unnumbered().size();
  if (unnumbered_lost > 0) {
    const std::string why = unstored ? unstored->to_string() : std::string();
    drops_->dropped(outlet.name, kCauseNoBatchNumber, why, unnumbered_lost);
    BRENVO_LOG_ERROR(kTarget)
        .field("outlet", outlet.name)
        .field("lost", unnumbered_lost)
        .field("error", why)
        .msg("north runtime: [ERROR] batches held without a stored batch number lost while retiring the outlet");
  }

  // Into the offline queue's memory tier (the stop's flush, or the next outlet's store task,
  // writes them to disk). While its tier is full (brenvo.db refusing its rows for long), a flush
  // is tried to make room, again and again while the retirement may wait.
  const std::uint64_t offered = batches.size();
  std::uint64_t lost = 0;
  std::string refused;
  while (!batches.empty()) {
    const std::uint64_t pending = batches.size();
    auto progress = std::make_shared<RescueProgress>();
    Rescue rescue{shared->offline_queue(), outlet.name, std::move(batches), progress};
    // The rescue waits for nothing but the memory tier's lock: it gets a moment even at the deadline.
    const auto until = waits_until(give_up_at);
    std::optional<std::chrono::steady_clock::time_point> rescue_until;
    if (until) rescue_until = std::max(*until, std::chrono::steady_clock::now() + kRetireRetryPause);
    auto joined = co_await retiring_call(std::move(rescue), "offline queue rescue", rescue_until);
    if (!joined) {
      // Whatever it had not handed over by now it never will.
      std::lock_guard lock(progress->mutex);
      progress->abandoned = true;
      refused = "north runtime: the offline queue took no more batches by the stop's deadline";
      lost = pending - progress->taken;
      break;
    }
    if (!*joined) {
      // The rescue never ran: none of its batches reached the offline queue.
      refused = joined->error().to_string();
      lost = pending;
      break;
    }
    batches = std::move((*joined)->batches);
    if ((*joined)->error) refused = (*joined)->error->to_string();
    lost = batches.size();
    if (batches.empty() || !time_left()) break;
    FlushQueue flush{shared->offline_queue()};
    (void)co_await retiring_call(std::move(flush), "offline queue flush", give_up_at);
    if (!time_left()) break;
    co_await async::sleep_for(kRetireRetryPause);
  }
  if (lost > 0) {
    drops_->dropped(outlet.name, kCauseLostRetiring, refused, lost);
    BRENVO_LOG_ERROR(kTarget)
        .field("outlet", outlet.name)
        .field("lost", lost)
        .field("error", refused)
        .msg("north runtime: [ERROR] batches not handed to the offline queue while retiring the outlet are lost");
  }
  report.rescued = add(report.rescued, offered - lost);
  report.lost = add(add(report.lost, lost), unnumbered_lost);
  BRENVO_LOG_INFO(kTarget)
      .field("outlet", outlet.name)
      .field("rescued", offered - lost)
      .field("lost", lost + unnumbered_lost)
      .msg("north runtime: outlet retired (in-flight batches handed back to the offline queue)");
}

asio::awaitable<OutletApplyReport> NorthRuntime::apply_outlets(std::vector<config::OutletConfig> outlets) {
  auto guard = co_await changes_.lock();
  if (stopping_.load()) co_return OutletApplyReport{};
  auto report = co_await apply_locked(std::move(outlets));
  co_return report;
}

asio::awaitable<OutletApplyReport> NorthRuntime::follow(std::function<std::vector<config::OutletConfig>()> committed) {
  auto guard = co_await changes_.lock();
  // Read under the lock: whichever call comes last applies the latest list. A list as it was last
  // applied changes nothing once every outlet of it runs as listed; one kept from starting, or
  // whose change was refused, is tried again (its refusal logged again only when it changed).
  if (stopping_.load()) co_return OutletApplyReport{};
  std::vector<config::OutletConfig> list = committed();
  if (list == last_applied_ && applied_whole()) co_return OutletApplyReport{};
  auto report = co_await apply_locked(std::move(list));
  co_return report;
}

bool NorthRuntime::applied_whole() const {
  std::lock_guard lock(registry_mutex_);
  return not_applied_.empty();
}

void NorthRuntime::note_refused(std::map<std::string, std::string, std::less<>>& now, const std::string& name,
                                const DaemonError& error, std::string_view what) {
  const std::string text = error.to_string();
  bool told = false;
  {
    std::lock_guard lock(registry_mutex_);
    const auto it = not_applied_.find(name);
    told = it != not_applied_.end() && it->second == text;
  }
  now[name] = text;
  // Tried again at every change and now and then: the same refusal is told and counted once.
  if (told) {
    BRENVO_LOG_DEBUG(kTarget).field("outlet", name).field("error", error).msg("{}", what);
    return;
  }
  counters_->skipped.fetch_add(1, std::memory_order_relaxed);
  BRENVO_LOG_ERROR(kTarget).field("outlet", name).field("error", error).msg("{}", what);
}

asio::awaitable<OutletApplyReport> NorthRuntime::apply_locked(std::vector<config::OutletConfig> outlets) {
  // A list applied again (to try what did not start) tells its repeated names no more.
  const bool new_list = outlets != last_applied_;
  last_applied_ = outlets;
  OutletApplyReport report;
  std::map<std::string, std::string, std::less<>> not_applied;

  // The first entry of a repeated name counts; the later ones are refused like at start-up.
  std::vector<config::OutletConfig> fresh;
  std::vector<std::string> prints;
  for (config::OutletConfig& o : outlets) {
    const bool repeated =
        std::any_of(fresh.begin(), fresh.end(), [&](const config::OutletConfig& f) { return f.name == o.name; });
    if (repeated) {
      if (!new_list) continue;
      counters_->skipped.fetch_add(1, std::memory_order_relaxed);
      BRENVO_LOG_ERROR(kTarget)
          .field("outlet", o.name)
          .msg("north runtime: duplicate outlet name; skipped (names are the registry key)");
      continue;
    }
    prints.push_back(OutletFingerprint::of(o));
    fresh.push_back(std::move(o));
  }
  const auto index_of = [&](const std::string& name) -> std::ptrdiff_t {
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (fresh[i].name == name) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  };

  std::vector<Outlet> kept, leaving;
  std::vector<config::OutletConfig> restart;
  // A changed outlet, or one whose settings could not start, is checked before the running one is
  // retired, so a change it cannot take leaves it as it is. Checked outside the registry lock (it
  // may read TLS files): only this task changes the registry, so the running outlets stay as seen.
  std::vector<std::optional<DaemonError>> unstartable(fresh.size());
  {
    std::vector<std::tuple<std::string, std::string, bool>> running;
    {
      std::lock_guard lock(registry_mutex_);
      for (const Outlet& o : outlets_) running.emplace_back(o.name, o.fingerprint, o.refused.has_value());
    }
    for (const auto& [name, fingerprint, refused] : running) {
      const std::ptrdiff_t i = index_of(name);
      if (i < 0 || (prints[static_cast<std::size_t>(i)] == fingerprint && !refused)) continue;
      if (auto ready = startable(executor_, fresh[static_cast<std::size_t>(i)]); !ready) {
        unstartable[static_cast<std::size_t>(i)] = std::move(ready.error());
      }
    }
  }
  // Sorted and parked in one step: a batch submitted meanwhile finds its outlet either running or
  // parked, never neither.
  std::unique_lock registry(registry_mutex_);
  std::vector<Outlet> current;
  current.swap(outlets_);
  for (Outlet& o : current) {
    const std::ptrdiff_t i = index_of(o.name);
    if (i < 0) {
      report.retired.push_back(o.name);
      leaving.push_back(std::move(o));
    } else if (prints[static_cast<std::size_t>(i)] == o.fingerprint && !o.refused) {
      kept.push_back(std::move(o));
    } else if (auto& refused = unstartable[static_cast<std::size_t>(i)]) {
      // Still keeping its batches (settings that cannot start), or running as before the change.
      report.failed.push_back(o.name);
      if (o.refused) {
        o.fingerprint = prints[static_cast<std::size_t>(i)];
        o.refused = refused;
      }
      kept.push_back(std::move(o));
    } else {
      report.rebuilt.push_back(o.name);
      restart.push_back(fresh[static_cast<std::size_t>(i)]);
      leaving.push_back(std::move(o));
    }
  }
  outlets_ = std::move(kept);
  for (const Outlet& o : leaving) {
    const bool rebuilt = std::find(report.rebuilt.begin(), report.rebuilt.end(), o.name) != report.rebuilt.end();
    if (rebuilt) rebuilding_.push_back({o.name, o.shared->offline_queue()});
    // Its batches still waiting for a number go to the outlet that replaces it, which numbers them
    // first; a deleted one's wait under its name (keep_parked). The retirement never waits for a
    // number store: a disk whose syncs take seconds, or fail, would hold every later change of the
    // outlets. A batch submitted meanwhile waits behind them.
    std::deque<NorthBatch> held = o.shared->take_held_over();
    if (held.empty()) continue;
    std::deque<NorthBatch>& parked = parked_unnumbered_[o.name];
    parked.insert(parked.end(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
  }
  registry.unlock();
  for (const std::string& name : report.failed) {
    const std::ptrdiff_t i = index_of(name);
    const DaemonError& error = *unstartable[static_cast<std::size_t>(i)];
    note_refused(not_applied, name, error,
                 "north runtime: outlet change refused; the outlet stays as it was (see `[[outlets]]` broker/tls "
                 "fields)");
  }
  for (Outlet& o : leaving) {
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t lost_before = report.lost;
    co_await retire_outlet(std::move(o), report, now + kSettleOnRetire, std::nullopt);
    // A stop that began meanwhile bounded the retirement's tries: what it lost, the stop lost, and
    // the stop's count says so as it does for the outlets it retires itself.
    if (stop_deadline()) lost_at_stop_.fetch_add(report.lost - lost_before, std::memory_order_relaxed);
  }
  for (const std::string& name : report.retired) keep_parked(name);

  std::vector<config::OutletConfig> starts;
  for (const config::OutletConfig& o : fresh) {
    const bool rebuilt = std::find(report.rebuilt.begin(), report.rebuilt.end(), o.name) != report.rebuilt.end();
    if (!rebuilt && !find_outlet(o.name)) starts.push_back(o);
  }
  starts.insert(starts.end(), restart.begin(), restart.end());

  for (const config::OutletConfig& o : starts) {
    const bool rebuilt = std::find(report.rebuilt.begin(), report.rebuilt.end(), o.name) != report.rebuilt.end();
    auto started = co_await start_outlet(o, rebuilt);
    // What fails now is the offline queue or the numbers (brenvo.db busy a while with other
    // writers). A stop under way ends the tries.
    for (int attempt = 1; !started && started.error().kind() == ErrorKind::StorageError && attempt < kStartAttempts &&
                          !stopping_.load();
         ++attempt) {
      BRENVO_LOG_WARN(kTarget)
          .field("outlet", o.name)
          .field("attempt", attempt)
          .field("error", started.error())
          .msg("north runtime: outlet start failed; trying again");
      co_await async::sleep_for(kStartRetryPause * attempt);
      auto again = co_await start_outlet(o, rebuilt);
      started = std::move(again);
    }
    if (!started) {
      unpark(o.name);
      report.failed.push_back(o.name);
      note_refused(not_applied, o.name, started.error(),
                   "north runtime: outlet start failed; its batches go nowhere until it starts (restart the gateway "
                   "after fixing `[[outlets]]`)");
      continue;
    }
    if (started->refused) {
      report.failed.push_back(o.name);
      note_refused(not_applied, o.name, *started->refused, kRefusedKept);
    }
    const bool running = !started->refused;
    {
      // In one step, so that no submit finds the outlet neither running nor parked.
      std::lock_guard lock(registry_mutex_);
      outlets_.push_back(std::move(*started));
      const Outlet& now = outlets_.back();
      // Its tasks began before this: a replay that already found the queue read up may have
      // handed over to live sending before the batches parked meanwhile.
      for (const Rebuilding& parked : rebuilding_) {
        if (parked.name == o.name && parked.last_seq != 0) {
          now.shared->spilled_elsewhere(parked.first_seq, parked.last_seq);
          now.shared->wake().notify_one();
        }
      }
      std::erase_if(rebuilding_, [&](const Rebuilding& parked) { return parked.name == o.name; });
      hand_over_unnumbered(now);
    }
    if (!running) continue;
    if (rebuilt) {
      BRENVO_LOG_INFO(kTarget).field("outlet", o.name).msg("north runtime: outlet rebuilt after config change");
    } else {
      report.started.push_back(o.name);
      BRENVO_LOG_INFO(kTarget).field("outlet", o.name).msg("north runtime: outlet started (hot)");
    }
  }
  {
    std::lock_guard lock(registry_mutex_);
    not_applied_ = std::move(not_applied);
  }
  co_return report;
}

asio::awaitable<OutletApplyReport> NorthRuntime::retire_all() {
  // A change of the outlets that comes after the stop must not start them again.
  stopping_.store(true);
  std::chrono::steady_clock::time_point give_up_at;
  {
    std::lock_guard lock(registry_mutex_);
    if (!stop_by_) stop_by_ = std::chrono::steady_clock::now() + kRetireTriesFor;
    give_up_at = *stop_by_;
  }
  OutletApplyReport report;
  // A change under way ends its waits at the same deadline.
  auto locked = co_await async::with_timeout(changes_.lock(), left_until(give_up_at + kStopWaitsForChange));
  if (!locked) {
    // A change of the outlets still under way holds them: what they hold is lost with the process.
    std::vector<std::pair<std::string, std::uint64_t>> held;
    {
      std::lock_guard lock(registry_mutex_);
      for (const Outlet& o : outlets_) {
        const auto counts = o.shared->queue_counts();
        held.emplace_back(o.name, add(add(counts.queued, counts.in_flight), counts.unnumbered));
      }
      for (const auto& [name, parked] : parked_unnumbered_) held.emplace_back(name, parked.size());
    }
    std::uint64_t lost = 0;
    for (const auto& [name, count] : held) {
      drops_->dropped(name, kCauseLostRetiring, "a change of the outlets still under way at the stop's deadline", count);
      lost = add(lost, count);
    }
    report.lost = lost;
    lost_at_stop_.fetch_add(lost, std::memory_order_relaxed);
    if (lost > 0) {
      BRENVO_LOG_ERROR(kTarget)
          .field("lost", lost)
          .msg("north runtime: [ERROR] outlets not retired by the stop's deadline (a change of the outlets still "
               "under way); the batches they hold are lost");
    } else {
      BRENVO_LOG_WARN(kTarget).msg(
          "north runtime: [WARN] outlets not retired by the stop's deadline (a change of the outlets still under "
          "way); they held no batch");
    }
    drops_->tell_due(true);
    co_return report;
  }
  std::vector<Outlet> leaving;
  {
    std::lock_guard lock(registry_mutex_);
    leaving.swap(outlets_);
  }
  // One moment for the acknowledgements of all of them: the stop has a deadline.
  const auto settle_by = std::min(std::chrono::steady_clock::now() + kSettleOnRetire, give_up_at);
  for (Outlet& o : leaving) {
    report.retired.push_back(o.name);
    const std::shared_ptr<BatchNumbers> numbers = o.shared->numbers();
    const std::shared_ptr<offline_queue::OfflineQueue> queue = o.shared->offline_queue();
    co_await retire_outlet(std::move(o), report, settle_by, give_up_at);
    // Nothing submits to the outlet any more: the next start continues right after its last number
    // rather than after the block stored ahead.
    KeepLastNumber keep{numbers, number_file_, queue, report.retired.back()};
    // Not stored in time only makes the next start skip numbers (told once the stop flushed).
    (void)co_await async::with_timeout(
        async::spawn_blocking(std::move(keep),
                              async::JoinFailure::task(ErrorKind::StorageError, "batch numbers store")),
        left_until(give_up_at));
    std::lock_guard lock(registry_mutex_);
    kept_last_.push_back(report.retired.back());
  }
  // Those of outlets deleted, or not started again, that still wait for a number.
  report.lost = add(report.lost, co_await retire_parked(give_up_at));
  lost_at_stop_.fetch_add(report.lost, std::memory_order_relaxed);
  drops_->tell_due(true);
  co_return report;
}

asio::awaitable<std::uint64_t> NorthRuntime::retire_parked(std::chrono::steady_clock::time_point give_up_at) {
  std::vector<std::string> names;
  {
    std::lock_guard lock(registry_mutex_);
    for (const auto& [name, held] : parked_unnumbered_) names.push_back(name);
  }
  std::uint64_t lost = 0;
  for (const std::string& name : names) {
    std::string why;
    if (auto store = parked_store(name, true)) {
      StoreNumbersAhead job = std::move(*store);
      auto stored = co_await retiring_call(std::move(job), "batch numbers store", give_up_at);
      if (!stored) {
        why = "north runtime: batch numbers store not finished by the stop's deadline";
      } else if (auto done = flatten(std::move(*stored)); !done) {
        why = done.error().to_string();
      }
    }
    // As far as the numbers stored reach (a block stored before may reach them all).
    (void)queue_parked(name);
    std::deque<NorthBatch> left;
    std::shared_ptr<offline_queue::OfflineQueue> queue;
    {
      std::lock_guard lock(registry_mutex_);
      const auto it = parked_unnumbered_.find(name);
      if (it == parked_unnumbered_.end()) continue;
      left = std::move(it->second);
      parked_unnumbered_.erase(it);
      queue = context_.queue;
    }
    if (left.empty()) continue;
    if (queue) release_parked(*queue, left);
    const auto count = static_cast<std::uint64_t>(left.size());
    drops_->dropped(name, kCauseNoBatchNumber, why, count);
    BRENVO_LOG_ERROR(kTarget)
        .field("outlet", name)
        .field("lost", count)
        .field("error", why)
        .msg("north runtime: [ERROR] batches held without a stored batch number lost while retiring the outlet");
    lost = add(lost, count);
  }
  co_return lost;
}

void NorthRuntime::stop_by(std::chrono::steady_clock::time_point until) {
  std::lock_guard lock(registry_mutex_);
  stop_by_ = until;
}

std::optional<std::chrono::steady_clock::time_point> NorthRuntime::stop_deadline() const {
  std::lock_guard lock(registry_mutex_);
  return stop_by_;
}

std::uint64_t NorthRuntime::lost_at_stop() const { return lost_at_stop_.load(std::memory_order_relaxed); }

void NorthRuntime::warn_numbers_not_stored() const {
  const auto queue = offline_queue();
  std::vector<offline_queue::OutletNumber> unstored;
  if (queue) unstored = queue->unstored_last_numbers();
  std::lock_guard lock(registry_mutex_);
  for (const std::string& outlet : kept_last_) {
    const auto it = numbers_.find(outlet);
    if (it == numbers_.end() || !number_file_) continue;
    const std::uint64_t last = it->second->last();
    // Where the next start goes on: above the larger of the file's number and brenvo.db's.
    std::uint64_t next_after = number_file_->stored(outlet).value_or(0);
    const bool copy_unstored = std::any_of(unstored.begin(), unstored.end(),
                                           [&](const offline_queue::OutletNumber& n) { return n.first == outlet; });
    if (copy_unstored) next_after = std::max(next_after, it->second->copied());
    if (next_after <= last) continue;
    BRENVO_LOG_WARN(kTarget)
        .field("outlet", outlet)
        .field("last", last)
        .field("skipped_from", last + 1)
        .field("skipped_through", next_after)
        .msg("north runtime: [WARN] last batch number not stored at the stop; the next start skips numbers");
  }
}

asio::awaitable<Result<std::uint64_t>> NorthRuntime::queued_batches(std::string name) {
  auto queue = co_await open_offline_queue();
  if (!queue) co_return std::unexpected(queue.error());
  // Named first: g++ 12 mishandles a braced aggregate passed straight to a coroutine.
  CountQueued count{std::move(*queue), std::move(name)};
  auto counted = co_await async::spawn_blocking(std::move(count),
                                                async::JoinFailure::task(ErrorKind::StorageError, "offline queue count"));
  co_return flatten(std::move(counted));
}

asio::awaitable<Result<std::uint64_t>> NorthRuntime::flush_offline_queue() {
  auto guard = co_await changes_.lock();
  auto queue = offline_queue();
  if (!queue) co_return std::uint64_t{0};
  FlushQueue flush{std::move(queue)};
  auto joined = co_await async::spawn_blocking(std::move(flush),
                                               async::JoinFailure::task(ErrorKind::StorageError, "offline queue flush"));
  if (!joined) co_return std::unexpected(joined.error());
  co_return std::move(*joined);
}

void NorthRuntime::abort_all() {
  std::lock_guard lock(registry_mutex_);
  for (const Outlet& o : outlets_) {
    o.event_loop.abort();
    o.sender.abort();
    o.store.abort();
    o.numbers.abort();
  }
  for (const auto& [name, keeper] : keepers_) keeper.abort();
}

asio::awaitable<void> NorthRuntime::join_all() {
  std::map<std::string, async::TaskHandle, std::less<>> keepers;
  {
    std::lock_guard lock(registry_mutex_);
    keepers.swap(keepers_);
  }
  for (const auto& entry : keepers) co_await entry.second.join();
  auto guard = co_await changes_.lock();
  // Changes to the registry hold `changes_`, so the list stays as it is across these waits.
  for (const Outlet& o : outlets_) {
    co_await o.event_loop.join();
    co_await o.sender.join();
    co_await o.store.join();
    co_await o.numbers.join();
  }
}

}  // namespace brenvo::north
