// The encrypted telemetry history: a shared handle whose every operation is one request to the
// "telemetry-store-writer" thread (writes, and what must be seen in order with them) or to the
// "telemetry-store-reader" threads (reads of stored rows), answered over its own reply.
//
// Operations block the calling thread until they are answered (no time limit). Io threads use
// the awaitable forms, which park the task instead of a thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/common/error.hpp"
#include "daemon/common/thread/writer.hpp"
#include "daemon/config/model.hpp"
#include "daemon/telemetry_store/types.hpp"

namespace brenvo::telemetry_store {

inline constexpr std::string_view kDbFileName = "telemetry.db";
inline constexpr std::string_view kWriterThreadName = "telemetry-store-writer";
// How the message of a read begins that the write-ahead log's restarts kept cutting short (see
// LogGate): the history is written faster than the machine lets it be read. A passing state.
inline constexpr std::string_view kReadCutShortText = "history read cut short";
// The message of a read the store turned away or cut because it is closing (a stop): the answer
// of a gateway that is going away, not of a broken history.
inline constexpr std::string_view kStoreClosedText = "telemetry store is closed";

// ConfigError with the first problem found: file name, gateway id, key material, limits.
Result<void> validate_config(const TelemetryStoreConfig& config);

class ReaderPool;

class TelemetryStore {
public:
  // Validates, starts the writer and returns once it has opened telemetry.db and read the ids its
  // rows are sealed under (or with the writer's error), with the readers started. Retention runs
  // right after opening and then every period; trimming to the size cap whenever a write takes
  // the file near it.
  static Result<std::shared_ptr<TelemetryStore>> open(TelemetryStoreConfig config,
                                                      std::shared_ptr<const TelemetryClock> clock,
                                                      RetentionSchedule retention = {});

  TelemetryStore(const TelemetryStore&) = delete;
  TelemetryStore& operator=(const TelemetryStore&) = delete;
  // Closes: the writer finishes its current request and ends; returns after it has.
  ~TelemetryStore();

  // Empty input returns 0, 0, 0 without contacting the writer.
  Result<WriteOutcome> write_batch(const std::vector<TelemetryRow>& rows) const;
  // As write_batch, awaited: the request joins the writer's queue in call order and the writer's
  // answer resumes the task on its own executor. Aborting the task only stops the wait; the batch
  // stays queued, is written and its outcome dropped.
  boost::asio::awaitable<Result<WriteOutcome>> write_batch_async(std::vector<TelemetryRow> rows) const;
  // Hands the batch to the writer and returns at once; `done` is called once with its outcome, on
  // the writer thread (which it must not hold up), or at once on this thread when the store
  // refuses the batch. Batches waiting together are written in one transaction.
  void submit_batch(std::vector<TelemetryRow> rows, std::function<void(Result<WriteOutcome>)> done) const;
  // As max_seq, awaited.
  boost::asio::awaitable<Result<std::int64_t>> max_seq_async() const;
  // Reads see what the writer has committed: a batch handed over with submit_batch once its
  // `done` has been called, one written with write_batch once that has returned.
  //
  // Rows with from_ns <= ts_ns <= to_ns, ordered by ts_ns then seq. Undecryptable rows take their
  // place in the page but are left out and counted.
  Result<RangePage> query_range(std::string_view device_id, std::optional<std::string_view> point_key,
                                std::int64_t from_ns, std::int64_t to_ns, std::uint64_t limit,
                                std::uint64_t offset) const;
  Result<std::uint64_t> count_range(std::string_view device_id,
                                    std::optional<std::string_view> point_key, std::int64_t from_ns,
                                    std::int64_t to_ns) const;
  Result<std::vector<std::string>> point_keys(std::string_view device_id, std::int64_t from_ns,
                                              std::int64_t to_ns) const;
  // The newest row of one point; a decryption failure is an error here.
  Result<std::optional<TelemetryRow>> latest(std::string_view device_id,
                                             std::string_view point_key) const;
  // A device's history page, its window's count and point keys, from one snapshot of the file:
  // for the history route, which awaits it on an io thread. The window is walked in steps, and
  // should the writer restart the write-ahead log meanwhile, the read yields between two steps
  // and goes on, on the file as it is after.
  //
  // Every read holds its snapshot only while it runs, and waits while the write-ahead log is being
  // restarted; one still running when the log nears its room is cut short and begun again, and
  // after its third attempt fails with a StorageError starting kReadCutShortText.
  boost::asio::awaitable<Result<HistoryPage>> read_history(HistoryQuery query) const;

  // The largest stored seq, 0 for an empty table.
  Result<std::int64_t> max_seq() const;
  Result<std::uint64_t> row_count() const;
  // Runs retention by age and the trim to the size cap to the end now (in short transactions)
  // and returns the rows removed.
  Result<std::uint64_t> apply_retention() const;
  // What telemetry.db takes on disk.
  Result<DbSize> db_size() const;

  // Idempotent; later operations fail with "telemetry store is closed". The destructor runs it.
  void close();

  const TelemetryStoreConfig& config() const { return config_; }
  // The rows handed to the writer and not committed yet, readable from any thread at any time (the
  // stop's last word on what the history lost), also after the store is gone.
  std::shared_ptr<const RowsInFlight> rows_in_flight() const { return in_flight_; }

  // Diagnostics: the writer thread's full name and whether it still runs.
  const std::string& writer_name() const { return writer_->name(); }
  bool writer_alive() const { return writer_->is_alive(); }

private:
  TelemetryStore(TelemetryStoreConfig config, std::unique_ptr<thread::Writer<TelemetryRequest>> writer,
                 std::unique_ptr<ReaderPool> readers);

  template <typename T, typename Make>
  Result<T> call(Make&& make, std::string_view closed_text = "telemetry store is closed") const;
  // As call, for the readers.
  template <typename T, typename Make>
  Result<T> read(Make&& make) const;

  // Queues the request made by `make(Reply<T>)` and returns the receiver of its answer, or the
  // error when the store is closed or its writer is gone.
  template <typename T, typename Make>
  Result<async::OneShotReceiver<Result<T>>> post(Make&& make, std::string_view closed_text) const;

  TelemetryStoreConfig config_;
  // Boxed: the readers' gate holds its address to wake it.
  std::unique_ptr<thread::Writer<TelemetryRequest>> writer_;
  std::unique_ptr<ReaderPool> readers_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<RowsInFlight> in_flight_ = std::make_shared<RowsInFlight>();
};

// retention_days as nanoseconds, saturating at the signed 64-bit maximum; 0 days is no age limit.
std::int64_t retention_ns_from_days(std::uint32_t days);

// The size cap of gateway.cache.max_size_mb (MiB), in bytes, at most kMaxCapMiB; a value below
// kMinCapMiB (0, kept from an earlier build that ignored it) is the store's default cap, which
// those builds kept to. It bounds telemetry.db and its write-ahead log together.
inline constexpr std::uint64_t kMinCapMiB = 1;
inline constexpr std::uint64_t kMaxCapMiB = 1024 * 1024;  // 1 TiB
std::uint64_t cap_bytes_from_mib(std::uint64_t mib);

// The store for a gateway: telemetry.db in the data directory (the override, else
// gateway.data_dir), keyed by the gateway id and the installation's key material (see
// load_or_create_key), retention from gateway.cache.retention_days, size cap from
// gateway.cache.max_size_mb.
Result<std::shared_ptr<TelemetryStore>> open_for_gateway(
    const std::optional<std::filesystem::path>& data_dir_override, const config::GatewayConfig& config,
    std::string_view key_material);

}  // namespace brenvo::telemetry_store
