// The telemetry store's handle: configuration checks, opening with the start-up handshake, the
// request/reply calls to the writer and the readers (blocking and awaitable) and closing.
#include "daemon/telemetry_store/telemetry_store.hpp"

#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/telemetry_store/reader.hpp"
#include "daemon/telemetry_store/writer.hpp"

namespace brenvo::telemetry_store {

// Looks only at the values and touches no file. The first failed check decides the error, so a
// config with several faults reports one at a time.
Result<void> validate_config(const TelemetryStoreConfig& config) {
  const std::string name = config.db_path.filename().string();
  // A path ending in a separator has an empty filename. Past this check the name is valid UTF-8,
  // so the next error can quote it.
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    return fail(ErrorKind::ConfigError, "db_path must point to a database file");
  }
  if (name != kDbFileName) {
    return fail(ErrorKind::ConfigError,
                fmt::format("telemetry db file must be named `telemetry.db` (got `{}`; `queue.db` "
                            "belongs to task 17 and must not be shared)",
                            name));
  }
  if (text::is_blank(config.gateway_id)) {
    return fail(ErrorKind::ConfigError, "gateway_id must not be empty");
  }
  if (text::is_blank(config.key_material)) {
    return fail(ErrorKind::ConfigError, "key_material must not be empty");
  }
  if (config.max_db_bytes == 0) {
    return fail(ErrorKind::ConfigError, "max_db_bytes must be greater than 0");
  }
  // The field is signed, so negative values are refused here too; max_db_bytes above only needs
  // the test for zero.
  if (config.retention_ns <= 0) {
    return fail(ErrorKind::ConfigError, "retention_ns must be greater than 0");
  }
  return {};
}

// Start-up runs in a fixed order: checks, directory, writer thread, its answer, the gate's hook,
// then the readers. The readers need the key ring the writer answers with and the file it has
// opened, so they cannot start earlier. The call blocks until the writer has answered.
Result<std::shared_ptr<TelemetryStore>> TelemetryStore::open(TelemetryStoreConfig config,
                                                             std::shared_ptr<const TelemetryClock> clock,
                                                             RetentionSchedule retention) {
  if (auto v = validate_config(config); !v) return std::unexpected(v.error());
  // A null clock selects the system clock.
  if (!clock) clock = clock::system_clock();

  const auto dir = config.db_path.parent_path();
  // A bare file name has no parent path; the file then lies in the current directory and there is
  // nothing to create.
  if (!dir.empty()) {
    std::error_code ec;
    // An error from this probe is not reported: it leads to create_directories, which sets ec
    // anew, and that result decides.
    if (!std::filesystem::is_directory(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) {
        return fail(ErrorKind::StorageError,
                    fmt::format("create db dir {}: {}", dir.string(), ec.message()));
      }
    }
  }

  // One gate is shared by the writer and all readers; separate ones could not coordinate a log
  // restart.
  auto gate = std::make_shared<LogGate>();
  // The paths, ids and limits are copied rather than moved, since config is used again for the
  // readers and then moves into the store.
  WriterSetup setup{config.db_path, config.gateway_id, config.key_material, std::move(clock),
                    config.max_db_bytes, config.retention_ns, retention, config.commit_window, gate};

  // A one-time channel for the start-up result: the key ring on success, or the error that kept
  // the writer from starting.
  auto [started, start_reply] = thread::reply_channel<Result<std::shared_ptr<const KeyRing>>>();
  auto writer = thread::Writer<TelemetryRequest>::start(
      thread::ThreadName::of(std::string(kWriterThreadName)),
      [started = std::move(started), setup = std::move(setup)](
          thread::RequestReceiver<TelemetryRequest>& requests) mutable {
        // The sending end moves into the writer's main function. If it is dropped without an
        // answer, the wait below ends empty instead of hanging.
        writer_thread_main(std::move(started), requests, std::move(setup));
      });
  if (!writer) {
    return fail(ErrorKind::StorageError,
                fmt::format("spawn telemetry writer thread: {}", writer.error().message()));
  }

  auto outcome = start_reply.wait();
  // Two layers: an empty outcome means no answer came at all, while an error inside it is the
  // writer's own report and is passed on unchanged.
  if (!outcome) return fail(ErrorKind::StorageError, "telemetry writer thread died during init");
  if (!*outcome) return std::unexpected(outcome->error());  // the writer has ended; joined below
  // The last read to leave the gate the writer shut wakes the writer. Set before any read can
  // begin; the writer outlives the readers (see close).
  auto writer_box = std::make_unique<thread::Writer<TelemetryRequest>>(std::move(*writer));
  // The hook keeps the writer's raw address. It stays valid when writer_box moves into the store,
  // because only the pointer moves and not the Writer it owns.
  gate->on_drained([w = writer_box.get()] { (void)w->post(request::ReadsDrained{}); });
  // Takes the key ring out of the writer's answer, so outcome must not be read after this line.
  auto readers = ReaderPool::start(config.db_path, std::move(**outcome), config.readers, gate);
  if (!readers) return std::unexpected(readers.error());  // the writer sees the end and is joined
  return std::shared_ptr<TelemetryStore>(
      new TelemetryStore(std::move(config), std::move(writer_box), std::move(*readers)));
}

TelemetryStore::TelemetryStore(TelemetryStoreConfig config,
                               std::unique_ptr<thread::Writer<TelemetryRequest>> writer,
                               std::unique_ptr<ReaderPool> readers)
    : config_(std::move(config)), writer_(std::move(writer)), readers_(std::move(readers)) {}

// Harmless after an explicit close, which leaves the flag set and makes this call return at once.
TelemetryStore::~TelemetryStore() { close(); }

void TelemetryStore::close() {
  // The exchange lets exactly one caller do the closing. A second caller returns immediately,
  // possibly while the first is still waiting for the threads to end.
  if (closed_.exchange(true)) return;
  // Reads first, and none of those queued is served: a stop commits the writer's last rows
  // without waiting behind reads nobody will see. The writer's connection closes last, which
  // copies the log into the file.
  readers_->stop();
  // Nobody waits for the Shutdown reply: it only marks the end of the queue for the writer.
  auto [reply, ignored] = thread::reply_channel<Result<std::monostate>>();
  (void)writer_->post(request::Shutdown{std::move(reply)});
  // The reader threads have ended by now, so none of them is left to call the gate's hook on a
  // stopping writer.
  writer_->stop();
}

// Sends one request to the writer and blocks for its answer. make receives the reply end and wraps
// it in the request type. Failure can come from three places: the closed flag, the channel, or the
// writer's own result, which is returned as it is.
template <typename T, typename Make>
Result<T> TelemetryStore::call(Make&& make, std::string_view closed_text) const {
  // An early exit only: close may begin right after this test, and the request then fails through
  // the channel error below.
  if (closed_.load()) return fail(ErrorKind::StorageError, std::string(closed_text));
  auto answer = writer_->call<Result<T>>(
      [&make](Reply<T> reply) -> TelemetryRequest { return make(std::move(reply)); });
  if (!answer) {
    return fail(ErrorKind::StorageError, answer.error() == thread::CallError::writer_gone
                                             ? "telemetry writer thread is gone"
                                             : "telemetry writer thread did not respond");
  }
  return std::move(*answer);
}

// The closed test stands before the empty test, so an empty batch on a closed store is still an
// error. On an open store it succeeds at once with a default outcome and never reaches the writer.
Result<WriteOutcome> TelemetryStore::write_batch(const std::vector<TelemetryRow>& rows) const {
  if (closed_.load()) return fail(ErrorKind::StorageError, "write rejected: telemetry store is closed");
  if (rows.empty()) return WriteOutcome{};
  return call<WriteOutcome>(
      [this, &rows](Reply<WriteOutcome> reply) {
        // The InFlight is built from the shared in_flight_ and the batch's row count and travels
        // inside the request, so it lasts as long as the request holds it, not just until this
        // lambda returns.
        return request::WriteBatch{rows, std::move(reply), InFlight(in_flight_, rows.size())};
      },
      "write rejected: telemetry store is closed");
}

// The counterpart of call for the reader pool. It uses the readers' queue and not the writer's, so
// a read has no fixed order relative to writes still waiting there.
template <typename T, typename Make>
Result<T> TelemetryStore::read(Make&& make) const {
  if (closed_.load()) return fail(ErrorKind::StorageError, "telemetry store is closed");
  auto [reply, answer] = thread::reply_channel<Result<T>>();
  // A refused request is destroyed here, which closes its reply unsent.
  if (!readers_->post(make(Reply<T>(std::move(reply))))) {
    return fail(ErrorKind::StorageError, "telemetry reader threads are gone");
  }
  // Blocks the calling thread; coroutines use the awaitable calls instead. An empty value means
  // the request was dropped without an answer.
  auto value = answer.wait();
  if (!value) return fail(ErrorKind::StorageError, "telemetry reader thread did not respond");
  return std::move(*value);
}

// Queues a writer request and hands back the receiver without waiting. Success only means the
// request was accepted; the writer's result arrives later through the receiver.
template <typename T, typename Make>
Result<async::OneShotReceiver<Result<T>>> TelemetryStore::post(Make&& make,
                                                               std::string_view closed_text) const {
  if (closed_.load()) return fail(ErrorKind::StorageError, std::string(closed_text));
  // Unlike the channel in read, this receiver can be awaited without holding a thread. Reply
  // accepts either kind of sender, so the writer answers both alike.
  auto [sender, receiver] = async::oneshot<Result<T>>();
  // A refused request is destroyed here, which closes its reply unsent.
  if (!writer_->post(make(Reply<T>(std::move(sender))))) {
    return fail(ErrorKind::StorageError, "telemetry writer thread is gone");
  }
  // The explicit move is needed because receiver is a structured binding, which a return statement
  // does not move by itself.
  return std::move(receiver);
}

namespace {

// The awaiting half of an awaitable call: the receiver lives in this frame, so an abort drops it
// and the writer's later answer finds nobody to deliver to.
template <typename T>
boost::asio::awaitable<Result<T>> await_answer(Result<async::OneShotReceiver<Result<T>>> posted) {
  // A request that was never queued has no receiver to await, so its error is returned as it is.
  if (!posted) co_return std::unexpected(posted.error());
  auto answer = co_await posted->recv();
  if (!answer) co_return fail(ErrorKind::StorageError, "telemetry writer thread did not respond");
  co_return std::move(*answer);
}

}  // namespace

// Takes rows by value so that they live in the coroutine frame. An asio awaitable starts only when
// awaited, so until then nothing is checked or queued.
boost::asio::awaitable<Result<WriteOutcome>> TelemetryStore::write_batch_async(
    std::vector<TelemetryRow> rows) const {
  constexpr std::string_view kClosed = "write rejected: telemetry store is closed";
  // An empty batch never reaches post, so the closed flag is tested here to give the same error as
  // for a full one.
  if (rows.empty()) {
    if (closed_.load()) co_return fail(ErrorKind::StorageError, std::string(kClosed));
    co_return WriteOutcome{};
  }
  auto posted = post<WriteOutcome>(
      [this, &rows](Reply<WriteOutcome> reply) {
        // Must come before the move in the next statement. Written inline after std::move(rows),
        // the size would be read from a vector already moved from, and a batch of 3 rows could
        // count as 0.
        InFlight flight(in_flight_, rows.size());
        return TelemetryRequest(request::WriteBatch{std::move(rows), std::move(reply), std::move(flight)});
      },
      kClosed);
  // The batch is already queued here. Dropping this coroutine gives up the answer, not the write.
  auto answer = co_await await_answer<WriteOutcome>(std::move(posted));
  co_return answer;
}

// done may run on the caller's thread before this function returns, as it does for a closed store
// or an empty batch. Otherwise it runs wherever the reply is sent. Callers should not hold a lock
// that done also takes.
void TelemetryStore::submit_batch(std::vector<TelemetryRow> rows,
                                  std::function<void(Result<WriteOutcome>)> done) const {
  if (closed_.load()) {
    done(fail(ErrorKind::StorageError, "write rejected: telemetry store is closed"));
    return;
  }
  if (rows.empty()) {
    done(WriteOutcome{});
    return;
  }
  // A refused request is destroyed here, which answers `done` with the no-answer error.
  InFlight flight(in_flight_, rows.size());
  (void)writer_->post(TelemetryRequest(request::WriteBatch{
      // rows can be moved here because flight has already read its size. The callback is wrapped
      // as a reply sender, so the writer treats this batch like one from write_batch.
      std::move(rows), Reply<WriteOutcome>(CallbackSender<WriteOutcome>(std::move(done))), std::move(flight)}));
}

// Asks the writer and not a reader, like the blocking max_seq, but without holding a thread during
// the wait.
boost::asio::awaitable<Result<std::int64_t>> TelemetryStore::max_seq_async() const {
  auto posted = post<std::int64_t>(
      [](Reply<std::int64_t> reply) { return TelemetryRequest(request::MaxSeq{std::move(reply)}); },
      "telemetry store is closed");
  auto answer = co_await await_answer<std::int64_t>(std::move(posted));
  co_return answer;
}

namespace {
// Copies the text so that the request, which is served on another thread, does not refer to the
// caller's buffer. An absent value stays absent and does not turn into an empty string.
std::optional<std::string> owned(std::optional<std::string_view> s) {
  return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}
}  // namespace

// The bounds, limit and offset are passed on unchecked, so any rule for odd values, such as
// from_ns above to_ns, is the reader's.
Result<RangePage> TelemetryStore::query_range(std::string_view device_id,
                                              std::optional<std::string_view> point_key,
                                              std::int64_t from_ns, std::int64_t to_ns,
                                              std::uint64_t limit, std::uint64_t offset) const {
  return read<RangePage>([&](Reply<RangePage> reply) -> ReadRequest {
    return request::QueryRange{std::string(device_id), owned(point_key), from_ns, to_ns, limit,
                               offset, std::move(reply)};
  });
}

// A separate read with its own snapshot: rows written or removed between this call and a
// query_range over the same span can make the two disagree.
Result<std::uint64_t> TelemetryStore::count_range(std::string_view device_id,
                                                  std::optional<std::string_view> point_key,
                                                  std::int64_t from_ns, std::int64_t to_ns) const {
  return read<std::uint64_t>([&](Reply<std::uint64_t> reply) -> ReadRequest {
    return request::CountRange{std::string(device_id), owned(point_key), from_ns, to_ns,
                               std::move(reply)};
  });
}

Result<std::vector<std::string>> TelemetryStore::point_keys(std::string_view device_id,
                                                            std::int64_t from_ns,
                                                            std::int64_t to_ns) const {
  return read<std::vector<std::string>>([&](Reply<std::vector<std::string>> reply) -> ReadRequest {
    return request::PointKeys{std::string(device_id), from_ns, to_ns, std::move(reply)};
  });
}

// Callers have two things to test: the Result for a failed read, and the optional inside it for a
// missing row.
Result<std::optional<TelemetryRow>> TelemetryStore::latest(std::string_view device_id,
                                                           std::string_view point_key) const {
  return read<std::optional<TelemetryRow>>([&](Reply<std::optional<TelemetryRow>> reply) -> ReadRequest {
    return request::Latest{std::string(device_id), std::string(point_key), std::move(reply)};
  });
}

namespace {
// Queues a history read and returns the receiver of its answer.
Result<async::OneShotReceiver<Result<HistoryPage>>> post_history(ReaderPool& readers, HistoryQuery query) {
  auto [sender, receiver] = async::oneshot<Result<HistoryPage>>();
  // A refused request is destroyed here, which closes its reply unsent.
  if (!readers.post(request::ReadHistory{std::move(query), Reply<HistoryPage>(std::move(sender))})) {
    return fail(ErrorKind::StorageError, "telemetry reader threads are gone");
  }
  return std::move(receiver);
}
}  // namespace

// The query is taken by value, so it lives in the coroutine frame until it is moved into the
// request. No thread is held while the answer is awaited.
boost::asio::awaitable<Result<HistoryPage>> TelemetryStore::read_history(HistoryQuery query) const {
  // Uses the same text as a read dropped by a stop, so callers see one error whether the store
  // closed before or during the read.
  if (closed_.load()) co_return fail(ErrorKind::StorageError, std::string(kStoreClosedText));
  auto posted = post_history(*readers_, std::move(query));
  if (!posted) co_return std::unexpected(posted.error());
  auto answer = co_await posted->recv();
  // Only a stop drops a queued read unanswered.
  if (!answer) co_return fail(ErrorKind::StorageError, std::string(kStoreClosedText));
  co_return std::move(*answer);
}

Result<std::int64_t> TelemetryStore::max_seq() const {
  return call<std::int64_t>([](Reply<std::int64_t> reply) { return request::MaxSeq{std::move(reply)}; });
}

// Answered by the writer, while count_range goes to the readers; it therefore waits its turn among
// the writer's requests.
Result<std::uint64_t> TelemetryStore::row_count() const {
  return call<std::uint64_t>([](Reply<std::uint64_t> reply) { return request::RowCount{std::move(reply)}; });
}

// Has to go to the writer, because the readers' connections are read-only.
Result<std::uint64_t> TelemetryStore::apply_retention() const {
  return call<std::uint64_t>(
      [](Reply<std::uint64_t> reply) { return request::ApplyRetention{std::move(reply)}; });
}

Result<DbSize> TelemetryStore::db_size() const {
  return call<DbSize>([](Reply<DbSize> reply) { return request::Size{std::move(reply)}; });
}

// The result is always positive, so it passes validate_config. 30 days give 2,592,000,000,000,000
// ns. A signed 64-bit count holds at most 106,751 whole days, so 106,752 already takes the
// overflow branch.
std::int64_t retention_ns_from_days(std::uint32_t days) {
  std::int64_t ns = 0;
  // Zero days, stored by an earlier build or a hand-written file, once meant "keep nothing" and
  // emptied the history at every pass: it keeps rows by age without limit, the size cap still holds.
  if (days == 0 || __builtin_mul_overflow(static_cast<std::int64_t>(days), kNsPerDay, &ns)) {
    // After an overflow ns holds the wrapped product and must be replaced.
    ns = std::numeric_limits<std::int64_t>::max();
  }
  return ns;
}

std::uint64_t cap_bytes_from_mib(std::uint64_t mib) {
  // Below the least cap is no size anyone means: 0, which earlier builds accepted and ignored,
  // keeps what they kept.
  if (mib < kMinCapMiB) return kDefaultMaxDbBytes;
  // Clamped before multiplying, so a huge setting cannot overflow: 4096 MiB give 4,294,967,296
  // bytes, and anything above kMaxCapMiB gives the same result as kMaxCapMiB itself.
  return std::min(mib, kMaxCapMiB) * 1024 * 1024;
}

// Turns the gateway's settings into a store config. Out-of-range retention and size settings are
// adjusted, with a warning for zero days and for a size outside the limits, while a blank gateway
// id or key is an error.
Result<std::shared_ptr<TelemetryStore>> open_for_gateway(
    const std::optional<std::filesystem::path>& data_dir_override, const config::GatewayConfig& config,
    std::string_view key_material) {
  // The override, when given, replaces the configured directory entirely.
  const std::filesystem::path dir = data_dir_override ? *data_dir_override : config.gateway.data_dir;
  std::error_code ignored;  // TelemetryStore::open reports a directory it cannot create
  std::filesystem::create_directories(dir, ignored);

  // The default cap and retention only let the check below pass on those two fields; both are
  // overwritten with the configured values afterwards.
  TelemetryStoreConfig store_config{dir / kDbFileName, config.gateway.gateway_id,
                                    std::string(key_material), kDefaultMaxDbBytes,
                                    kDefaultRetentionNs};
  // Checked before the warnings, so a config refused for its id or key logs none of them.
  // TelemetryStore::open checks again with the final limits.
  if (auto v = validate_config(store_config); !v) return std::unexpected(v.error());
  store_config.retention_ns = retention_ns_from_days(config.gateway.cache.retention_days);
  // Tests the configured number and not the converted one, since an overflowing day count converts
  // to the same maximum as zero.
  if (config.gateway.cache.retention_days == 0) {
    BRENVO_LOG_WARN(kLogTarget)
        .field("retention_days", 0)
        .msg("telemetry_store: [WARN] retention_days is 0; the history keeps rows of any age, within "
             "its size cap");
  }
  const std::uint64_t mib = config.gateway.cache.max_size_mb;
  store_config.max_db_bytes = cap_bytes_from_mib(mib);
  // These two tests must use the same limits as cap_bytes_from_mib, or the log would misreport
  // which cap is in force. The max_bytes field carries the cap actually applied.
  if (mib < kMinCapMiB) {
    BRENVO_LOG_WARN(kLogTarget)
        .field("max_size_mb", mib)
        .field("max_bytes", store_config.max_db_bytes)
        .msg("telemetry_store: [WARN] max_size_mb is 0; the history keeps to the store's default cap "
             "of 2048 MiB, as earlier builds did");
  } else if (mib > kMaxCapMiB) {
    BRENVO_LOG_WARN(kLogTarget)
        .field("max_size_mb", mib)
        .field("max_bytes", store_config.max_db_bytes)
        .msg("telemetry_store: [WARN] max_size_mb is above 1048576; the history keeps to 1048576 MiB");
  }
  // No retention schedule is passed, so the default of open applies.
  return TelemetryStore::open(std::move(store_config), std::make_shared<SystemClock>());
}

}  // namespace brenvo::telemetry_store
