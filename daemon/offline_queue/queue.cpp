// The offline queue's handle: its memory tier, its thresholds, and the requests it puts to the
// writer thread for everything on disk.
#include "daemon/offline_queue/queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include "daemon/common/saturating.hpp"

namespace brenvo::offline_queue {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Four fifths, the multiplication saturating first.
std::uint64_t four_fifths(std::uint64_t v) { return (v > kU64Max / 4 ? kU64Max : v * 4) / 5; }

EnqueueRefusal refuse(std::string message, Payload payload) {
  return EnqueueRefusal{DaemonError::storage(std::move(message)), std::move(payload)};
}

}  // namespace

Result<std::shared_ptr<OfflineQueue>> OfflineQueue::open(
    OfflineQueueConfig config, std::shared_ptr<const clock::Clock> clock) {
  if (auto r = config.validate(); !r) return std::unexpected(r.error());
  const std::filesystem::path dir = config.db_path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) {
        return fail(ErrorKind::StorageError,
                    fmt::format("create db dir {}: {}", dir.string(), ec.message()));
      }
    }
  }

  auto journal = std::make_shared<OfflineQueueStats>();
  auto [startup_tx, startup_rx] = thread::reply_channel<Result<StartReport>>();
  WriterSettings settings{config.db_path, clock, journal, config.max_db_bytes, config.retention_ns};
  auto writer = thread::Writer<QueueRequest>::start(
      thread::ThreadName::of(std::string(kWriterThreadName)),
      [startup = std::move(startup_tx),
       settings = std::move(settings)](thread::RequestReceiver<QueueRequest>& requests) mutable {
        writer_thread_main(std::move(startup), requests, std::move(settings));
      });
  if (!writer) {
    return fail(ErrorKind::StorageError,
                fmt::format("spawn queue writer thread: {}", writer.error().message()));
  }
  auto report = startup_rx.wait();
  if (!report) return fail(ErrorKind::StorageError, "queue writer thread died during init");
  if (!*report) return std::unexpected(report->error());
  return std::make_shared<OfflineQueue>(Token{}, std::move(config), std::move(clock),
                                        std::move(journal), std::move(*writer), **report);
}

OfflineQueue::OfflineQueue(Token, OfflineQueueConfig config,
                           std::shared_ptr<const clock::Clock> clock,
                           std::shared_ptr<OfflineQueueStats> journal,
                           thread::Writer<QueueRequest> writer, StartReport report)
    : config_(std::move(config)),
      clock_(std::move(clock)),
      next_seq_(report.last_seq == kU64Max ? kU64Max : report.last_seq + 1),
      journal_(std::move(journal)),
      common_acked_(report.ack_seq),
      writer_(std::move(writer)) {}

OfflineQueue::~OfflineQueue() { shutdown_writer(); }

template <typename Reply, typename Make>
Reply OfflineQueue::call(Make&& make) const {
  auto reply = writer_.template call<Reply>(std::forward<Make>(make));
  if (!reply) {
    return fail(ErrorKind::StorageError, reply.error() == thread::CallError::writer_gone
                                             ? "queue writer thread is gone"
                                             : "queue writer thread did not respond");
  }
  return std::move(*reply);
}

std::uint64_t OfflineQueue::row_high_water() const {
  return std::min(std::max<std::uint64_t>(four_fifths(config_.max_mem_rows), 1),
                  std::max<std::uint64_t>(config_.mem_high_water_rows, 1));
}

std::uint64_t OfflineQueue::byte_high_water() const {
  return std::max<std::uint64_t>(four_fifths(config_.max_mem_bytes), 1);
}

std::expected<QueueRow, EnqueueRefusal> OfflineQueue::make_row(std::string_view outlet, Payload payload) {
  if (closed_.load(std::memory_order_acquire)) {
    return std::unexpected(refuse("enqueue rejected: queue is closed", std::move(payload)));
  }
  std::uint64_t seq = next_seq_.load(std::memory_order_relaxed);
  while (seq != kU64Max &&
         !next_seq_.compare_exchange_weak(seq, seq + 1, std::memory_order_relaxed)) {
  }
  return QueueRow{config_.gateway_id, std::move(payload), seq, clock_->now_ns(), std::string(outlet)};
}

std::optional<EnqueueRefusal> OfflineQueue::refuse_at_hard_limit(QueueRow& row) {
  const std::uint64_t rows = mem_rows_.size();
  if (rows < config_.max_mem_rows && mem_bytes_ < config_.max_mem_bytes) return std::nullopt;
  journal_->update(Rejected{
      fmt::format("memory hard limit reached (rows {}/{}, bytes {}/{}); enqueue rejected, "
                  "data returned to caller",
                  rows, config_.max_mem_rows, mem_bytes_, config_.max_mem_bytes),
      row.seq});
  return refuse(fmt::format("enqueue rejected: memory queue at hard limit (batch_seq {} overflowed, "
                            "data returned to caller)",
                            row.seq),
                std::move(row.payload));
}

std::expected<std::uint64_t, EnqueueRefusal> OfflineQueue::enqueue(std::string_view outlet,
                                                                   Payload payload) {
  auto made = make_row(outlet, std::move(payload));
  if (!made) return std::unexpected(std::move(made.error()));
  QueueRow row = std::move(*made);
  const std::uint64_t seq = row.seq;

  const std::uint64_t row_hw = row_high_water();
  const std::uint64_t byte_hw = byte_high_water();
  bool above_high_water = false;
  {
    std::lock_guard lock(mem_mutex_);
    if (auto refused = refuse_at_hard_limit(row)) return std::unexpected(std::move(*refused));
    above_high_water = mem_rows_.size() >= row_hw || mem_bytes_ >= byte_hw;
  }

  if (above_high_water) {
    auto one = std::make_shared<std::vector<QueueRow>>();
    one->push_back(std::move(row));
    if (persist(one, false)) return seq;
    // The writer has answered (or is gone), so nothing reads the row any more.
    row = std::move(one->front());
  }

  bool flush = false;
  {
    std::lock_guard lock(mem_mutex_);
    mem_bytes_ = saturating_add(mem_bytes_, row.payload.size());
    mem_rows_.push_back(std::move(row));
    flush = mem_rows_.size() >= row_hw || mem_bytes_ >= byte_hw;
  }
  // A failed flush has put the rows back; they wait for the next one.
  if (flush) (void)flush_to_disk();
  return seq;
}

std::expected<std::uint64_t, EnqueueRefusal> OfflineQueue::enqueue_in_memory(std::string_view outlet,
                                                                             Payload payload) {
  auto made = make_row(outlet, std::move(payload));
  if (!made) return std::unexpected(std::move(made.error()));
  QueueRow row = std::move(*made);
  const std::uint64_t seq = row.seq;
  std::lock_guard lock(mem_mutex_);
  if (auto refused = refuse_at_hard_limit(row)) return std::unexpected(std::move(*refused));
  mem_bytes_ = saturating_add(mem_bytes_, row.payload.size());
  mem_rows_.push_back(std::move(row));
  return seq;
}

bool OfflineQueue::flush_due() const {
  std::lock_guard lock(mem_mutex_);
  if (mem_rows_.empty()) return false;
  if (mem_rows_.size() >= row_high_water() || mem_bytes_ >= byte_high_water()) return true;
  const std::int64_t max_age = std::chrono::nanoseconds(kMemoryTierMaxAge).count();
  return clock_->now_ns() - mem_rows_.front().enqueued_ns >= max_age;
}

Result<std::uint64_t> OfflineQueue::persist(RowBatch rows, bool run_retention) {
  return call<Result<std::uint64_t>>([&](thread::ReplySender<Result<std::uint64_t>> reply) {
    return QueueRequest{PersistRequest{std::move(rows), run_retention, std::move(reply)}};
  });
}

Result<std::uint64_t> OfflineQueue::flush_to_disk() {
  std::lock_guard flushing(flush_mutex_);
  auto taken = std::make_shared<std::vector<QueueRow>>();
  std::uint64_t bytes = 0;
  {
    std::lock_guard lock(mem_mutex_);
    taken->assign(std::make_move_iterator(mem_rows_.begin()),
                  std::make_move_iterator(mem_rows_.end()));
    mem_rows_.clear();
    bytes = mem_bytes_;
    mem_bytes_ = 0;
    writing_ = taken;
  }
  auto written = persist(taken, true);
  std::lock_guard lock(mem_mutex_);
  writing_.reset();
  if (!written) {
    // Ahead of whatever arrived meanwhile: these are older.
    mem_rows_.insert(mem_rows_.begin(), std::make_move_iterator(taken->begin()),
                     std::make_move_iterator(taken->end()));
    mem_bytes_ = saturating_add(mem_bytes_, bytes);
  }
  return written;
}

Result<std::uint64_t> OfflineQueue::persist_direct(std::vector<QueueRow> rows) {
  return persist(std::make_shared<std::vector<QueueRow>>(std::move(rows)), false);
}

Result<std::vector<QueueRow>> OfflineQueue::peek_after(std::string_view outlet,
                                                       std::uint64_t limit) {
  if (limit == 0) return std::vector<QueueRow>{};
  const std::uint64_t after = acked(outlet);
  // Memory before disk: a row moves from memory to disk, never back, so a flush finishing between
  // the two reads cannot hide it (a gap the replay would acknowledge past).
  std::vector<QueueRow> in_memory;
  {
    std::lock_guard lock(mem_mutex_);
    // Only the `limit` lowest of the outlet's memory rows can make the cut; copy just those.
    std::vector<std::pair<std::uint64_t, const QueueRow*>> candidates;
    auto consider = [&](const QueueRow& row) {
      if (row.seq > after && row.outlet == outlet) candidates.emplace_back(row.seq, &row);
    };
    for (QueueRow& row : mem_rows_) {
      if (row.outlet.empty() && !outlet.empty()) row.outlet = std::string(outlet);
      consider(row);
    }
    if (writing_) {
      for (const QueueRow& row : *writing_) consider(row);
    }
    if (candidates.size() > limit) {
      const auto keep = static_cast<std::ptrdiff_t>(limit);
      std::nth_element(candidates.begin(), candidates.begin() + keep, candidates.end());
      candidates.resize(static_cast<std::size_t>(limit));
    }
    in_memory.reserve(candidates.size());
    for (const auto& [seq, row] : candidates) in_memory.push_back(*row);
  }
  auto rows = call<Result<std::vector<QueueRow>>>(
      [&](thread::ReplySender<Result<std::vector<QueueRow>>> reply) {
        return QueueRequest{PeekRequest{std::string(outlet), after, limit, std::move(reply)}};
      });
  if (!rows) return rows;
  rows->insert(rows->end(), std::make_move_iterator(in_memory.begin()), std::make_move_iterator(in_memory.end()));

  std::ranges::stable_sort(*rows, {}, &QueueRow::seq);
  // The disk copy comes first among equal seqs and is the one kept.
  auto dup = std::ranges::unique(*rows, {}, &QueueRow::seq);
  rows->erase(dup.begin(), dup.end());
  if (rows->size() > limit) rows->resize(static_cast<std::size_t>(limit));
  return rows;
}

Result<Backlog> OfflineQueue::disk_backlog() {
  return call<Result<Backlog>>([&](thread::ReplySender<Result<Backlog>> reply) {
    return QueueRequest{BacklogRequest{common_acked_, std::move(reply)}};
  });
}

Result<std::uint64_t> OfflineQueue::status() {
  auto backlog = disk_backlog();
  if (!backlog) return std::unexpected(backlog.error());
  return saturating_add(backlog->count, memory_rows());
}

Result<void> OfflineQueue::ack_through(std::string_view outlet, std::uint64_t n) {
  if (n <= acked(outlet)) return {};
  auto r = call<Result<void>>([&](thread::ReplySender<Result<void>> reply) {
    return QueueRequest{AckRequest{std::string(outlet), n, std::move(reply)}};
  });
  if (!r) return r;
  {
    std::lock_guard lock(acked_mutex_);
    auto [it, inserted] = outlet_acked_.try_emplace(std::string(outlet), n);
    if (!inserted) it->second = std::max(it->second, n);
  }
  std::lock_guard lock(mem_mutex_);
  std::uint64_t freed = 0;
  std::erase_if(mem_rows_, [&](const QueueRow& row) {
    const bool done = row.seq <= n && row.outlet == outlet;
    if (done) freed = saturating_add(freed, row.payload.size());
    return done;
  });
  mem_bytes_ = saturating_sub(mem_bytes_, freed);
  return {};
}

OfflineQueue::AckFn OfflineQueue::ack_callback(std::string outlet) {
  return [queue = shared_from_this(), outlet = std::move(outlet)](std::uint64_t n) {
    return queue->ack_through(outlet, n);
  };
}

std::uint64_t OfflineQueue::acked(std::string_view outlet) const {
  std::lock_guard lock(acked_mutex_);
  auto it = outlet_acked_.find(outlet);
  return it == outlet_acked_.end() ? common_acked_ : std::max(common_acked_, it->second);
}

std::uint64_t OfflineQueue::memory_rows() const {
  std::lock_guard lock(mem_mutex_);
  return mem_rows_.size() + (writing_ ? writing_->size() : 0);
}

bool OfflineQueue::online() const { return writer_.is_alive(); }

void OfflineQueue::shutdown_writer() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  (void)flush_to_disk();
  (void)call<Result<void>>([](thread::ReplySender<Result<void>> reply) {
    return QueueRequest{StopRequest{std::move(reply)}};
  });
  writer_.stop();
}

}  // namespace brenvo::offline_queue
