// The offline queue's writer thread: owns the only connection that touches `queue` and
// `queue_meta`, serves one request at a time, and keeps those tables within their retention.
#include "daemon/offline_queue/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <random>
#include <utility>

#include "daemon/common/saturating.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/migrations/migrations.hpp"
#include "daemon/migrations/tables.hpp"

namespace brenvo::offline_queue {

namespace {

constexpr std::string_view kLogTarget = "daemon::offline_queue";

// Serves the claim of rows without an outlet and each outlet's peek and acknowledgement.
constexpr std::string_view kOutletIndex =
    "CREATE INDEX IF NOT EXISTS idx_queue_outlet_seq ON queue(outlet, seq)";
// The number the outlet published or will publish the batch under; NULL for rows of older files.
constexpr std::string_view kAddBatchSeqColumn = "ALTER TABLE queue ADD COLUMN batch_seq INTEGER";

// A row's batch number as stored: NULL for a row that has none.
std::optional<std::int64_t> number_column(std::uint64_t number) {
  if (number == 0) return std::nullopt;
  return clamp_to_i64(number);
}

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// A row's outlet as stored: NULL for a row that names none.
std::optional<std::string_view> outlet_column(const std::string& outlet) {
  if (outlet.empty()) return std::nullopt;
  return std::string_view(outlet);
}

Result<std::int64_t> query_i64(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto step = (*stmt)->step();
  if (!step) return std::unexpected(step.error());
  if (*step != sqlite::Step::Row) return 0;
  return (*stmt)->column_i64(0);
}

Result<Backlog> count_and_bytes(sqlite::Connection& conn, std::string_view sql, std::int64_t arg) {
  auto stmt = conn.cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = (*stmt)->bind_all(arg); !r) return std::unexpected(r.error());
  auto step = (*stmt)->step();
  if (!step) return std::unexpected(step.error());
  if (*step != sqlite::Step::Row) return Backlog{};
  return Backlog{non_negative((*stmt)->column_i64(0)), non_negative((*stmt)->column_i64(1))};
}

Result<bool> has_queue_column(sqlite::Connection& conn, std::string_view column) {
  auto stmt = conn.prepare("SELECT 1 FROM pragma_table_info('queue') WHERE name = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(column); !r) return std::unexpected(r.error());
  auto step = stmt->step();
  if (!step) return std::unexpected(step.error());
  const bool present = *step == sqlite::Step::Row;
  stmt->reset();
  return present;
}

// A replayed batch is written to the log, copied into the database by a checkpoint and deleted
// soon after: with the log checkpointed every 32 MiB rather than every 4 MiB, the pages of a
// catch-up are mostly written and freed in the log before a checkpoint copies what is left, and a
// deletion no longer pays for a checkpoint of the batches written just before it (measured: a
// deletion 40 -> 17 us a batch, a write unchanged).
constexpr int kCheckpointPages = 8192;

Result<void> mark_numbers_in_file(WriterState& state);

Result<WriterState> start_up(WriterSettings settings) {
  auto conn = sqlite::Connection::open(settings.db_path.string());
  if (!conn) return std::unexpected(conn.error());
  // The wait before the log mode, which reads the file that another program may hold a moment.
  if (auto r = conn->exec(fmt::format("PRAGMA busy_timeout = {};\nPRAGMA journal_mode = WAL;\n"
                                      "PRAGMA synchronous = NORMAL;\nPRAGMA wal_autocheckpoint = {};",
                                      kBusyTimeoutMs, kCheckpointPages));
      !r) {
    return std::unexpected(r.error());
  }
  std::string mode;
  {
    auto stmt = conn->prepare("PRAGMA journal_mode");
    if (!stmt) return std::unexpected(stmt.error());
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    if (*step == sqlite::Step::Row) mode = std::string(stmt->column_text(0));
  }
  std::string lower = mode;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower != "wal") {
    return fail(ErrorKind::StorageError,
                fmt::format("failed to enable WAL journal mode (got `{}`)", mode));
  }
  const auto steps = migrations::unified_migrations();
  if (auto r = migrations::run_migrations(*conn, steps); !r) {
    return fail(ErrorKind::StorageError, fmt::format("queue db migration failed: {}", r.error()));
  }
  if (auto r = conn->exec(migrations::kCreateQueueTables); !r) return std::unexpected(r.error());
  if (auto r = ensure_queue_columns(*conn); !r) return std::unexpected(r.error());

  auto max_seq = query_i64(*conn, "SELECT COALESCE(MAX(seq), 0) FROM queue");
  if (!max_seq) return std::unexpected(max_seq.error());
  auto bytes = query_i64(*conn, "SELECT COALESCE(SUM(LENGTH(payload)), 0) FROM queue");
  if (!bytes) return std::unexpected(bytes.error());
  auto unnamed = query_i64(*conn, "SELECT EXISTS(SELECT 1 FROM queue WHERE outlet IS NULL)");
  if (!unnamed) return std::unexpected(unnamed.error());
  auto stored_last = meta_get(*conn, "last_seq");
  if (!stored_last) return std::unexpected(stored_last.error());
  auto stored_ack = meta_get(*conn, "ack_seq");
  if (!stored_ack) return std::unexpected(stored_ack.error());

  auto tag = meta_get(*conn, kClientTagKey);
  if (!tag) return std::unexpected(tag.error());
  if (!*tag) {
    // Made once, at the first start, and kept: a broker knows a gateway's sessions by it.
    std::random_device random;
    *tag = static_cast<std::int64_t>(std::uniform_int_distribution<std::uint32_t>(1)(random));
    if (auto r = meta_set(*conn, kClientTagKey, **tag); !r) return std::unexpected(r.error());
  }

  // The versions that first kept the numbers in a file of their own left no mark of it: a database
  // at their schema before this process brought it up to date, holding copies of the numbers, went
  // with such a file, and a missing one beside it was lost, not never made. (A few builds before
  // them had that schema too: their numbers then only jump, never come twice.)
  bool went_with_file = false;
  if (const auto found = migrations::version_found(settings.db_path); found && *found >= kSchemaWithNumberFile) {
    auto copies = number_copies(*conn);
    if (!copies) return std::unexpected(copies.error());
    went_with_file = !copies->kept_in_file && !copies->numbers.empty();
  }

  WriterState state{.conn = std::move(*conn), .settings = std::move(settings)};
  state.went_with_file = went_with_file;
  // Stored where it can be now; held for this run either way.
  if (went_with_file) static_cast<void>(mark_numbers_in_file(state));
  state.db_bytes = non_negative(*bytes);
  state.max_disk_seq = non_negative(*max_seq);
  state.last_seq = std::max(non_negative(stored_last->value_or(0)), state.max_disk_seq);
  state.ack_seq = non_negative(stored_ack->value_or(0));
  state.client_tag = static_cast<std::uint32_t>(**tag);
  state.unnamed_rows = *unnamed != 0;
  return state;
}

// Every write transaction starts IMMEDIATE: it takes the write lock up front, where the busy
// timeout applies. A deferred one that reads first (the sizes it frees, what retention would
// delete) fails at once with "database is locked" when another connection of brenvo.db (a
// configuration write, the audit log) committed meanwhile, and WAL gives it no second try.
Result<sqlite::Transaction> write_transaction(sqlite::Connection& conn) {
  return sqlite::Transaction::begin(conn, sqlite::TxKind::Immediate);
}

// Commits at `synchronous = NORMAL` are not synced: a power cut rolls back those since the last
// checkpoint (the log may hold 32 MiB). One write a second syncs the log, and with it every commit
// before it, which keeps what a power cut can take back (spilled batches, replay acknowledgements)
// to about that second. A write that is used as soon as it is stored (Sync::always) syncs every
// time, and is not made when the sync cannot be asked for. Held around a write, declared before it.
constexpr std::chrono::seconds kSyncEvery{1};
class SyncedWrite {
 public:
  enum class Sync { by_time, always };
  SyncedWrite(WriterState& state, Sync sync) : state_(state) {
    if (sync == Sync::by_time && std::chrono::steady_clock::now() - state_.synced_at < kSyncEvery) return;
    auto full = state_.conn.exec("PRAGMA synchronous = FULL");
    full_ = full.has_value();
    if (!full && sync == Sync::always) refused_ = std::move(full);
  }
  ~SyncedWrite() {
    if (full_) (void)state_.conn.exec("PRAGMA synchronous = NORMAL");
  }
  SyncedWrite(const SyncedWrite&) = delete;
  SyncedWrite& operator=(const SyncedWrite&) = delete;
  // Why the write must not be made (a sync asked for always that could not be).
  const Result<void>& refused() const { return refused_; }
  void committed() {
    if (full_) state_.synced_at = std::chrono::steady_clock::now();
  }

 private:
  WriterState& state_;
  bool full_ = false;
  Result<void> refused_;
};

std::uint64_t ack_floor(const WriterState& state, std::string_view outlet) {
  auto it = state.outlet_ack.find(outlet);
  return it == state.outlet_ack.end() ? state.ack_seq : std::max(state.ack_seq, it->second);
}

Result<std::uint64_t> persist(WriterState& state, const std::vector<QueueRow>& rows,
                              bool run_retention, const std::vector<OutletNumber>& numbers) {
  SyncedWrite sync(state, SyncedWrite::Sync::by_time);
  auto tx = write_transaction(state.conn);
  if (!tx) return std::unexpected(tx.error());
  std::uint64_t written = 0;
  std::uint64_t added = 0;
  std::uint64_t last_seq = state.last_seq;
  {
    auto insert = state.conn.cached(
        "INSERT OR REPLACE INTO queue(seq, gateway_id, payload, enqueued_ns, outlet, batch_seq) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert) return std::unexpected(insert.error());
    for (const QueueRow& row : rows) {
      // A batch its outlet acknowledged while the batch travelled here is done with; storing it
      // would only let it be replayed again after a restart.
      if (row.seq <= ack_floor(state, row.outlet)) continue;
      (*insert)->reset();
      if (auto r = (*insert)->bind_all(clamp_to_i64(row.seq), row.gateway_id, row.payload,
                                       row.enqueued_ns, outlet_column(row.outlet),
                                       number_column(row.number));
          !r) {
        return std::unexpected(r.error());
      }
      if (auto r = (*insert)->run(); !r) return std::unexpected(r.error());
      if (row.outlet.empty()) state.unnamed_rows = true;
      ++written;
      added = saturating_add(added, row.payload.size());
      last_seq = std::max(last_seq, row.seq);
    }
  }
  std::uint64_t db_bytes = saturating_add(state.db_bytes, added);
  const std::uint64_t taken = state.persist_count++;
  std::vector<Trimmed> trims;
  if (run_retention || (taken & 0xFFU) == 0xFFU) {
    auto kept = apply_retention(state.conn, *state.settings.clock, state.settings.retention_ns,
                                state.settings.max_db_bytes, db_bytes);
    if (!kept) return std::unexpected(kept.error());
    db_bytes = kept->db_bytes;
    trims = std::move(kept->trims);
  }
  if (auto r = meta_set(state.conn, "last_seq", clamp_to_i64(last_seq)); !r) {
    return std::unexpected(r.error());
  }
  for (const auto& [outlet, number] : numbers) {
    if (auto r = meta_set(state.conn, batch_number_key(outlet), clamp_to_i64(number)); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  sync.committed();
  for (const auto& [outlet, number] : numbers) state.final_numbers.insert(outlet);
  state.db_bytes = db_bytes;
  state.last_seq = last_seq;
  report_trims(*state.settings.journal, trims);
  if (written > 0) state.settings.journal->update(Persisted{written});
  return written;
}

Result<std::vector<QueueRow>> peek(WriterState& state, const std::string& outlet,
                                   std::uint64_t after, std::uint64_t limit) {
  if (limit == 0) return std::vector<QueueRow>{};
  // A replay reads many times a second: a read never waits for the write lock (another writer of
  // brenvo.db may hold it long), so retention is left to the writes of the memory tier, which run
  // it every time. Only rows without an outlet, while any may exist, need a write here.
  if (!outlet.empty() && state.unnamed_rows) {
    auto tx = write_transaction(state.conn);
    if (!tx) return std::unexpected(tx.error());
    // Rows that name no outlet predate per-outlet rows; the first outlet to replay takes them, so
    // no other outlet sends them a second time.
    auto claimed = state.conn.execute("UPDATE queue SET outlet = ?1 WHERE outlet IS NULL", outlet);
    if (!claimed) return std::unexpected(claimed.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    state.unnamed_rows = false;
  }
  return select_after(state.conn, outlet, after, limit);
}

Result<void> ack(WriterState& state, const std::string& outlet, std::uint64_t n) {
  if (n <= ack_floor(state, outlet)) return {};
  SyncedWrite sync(state, SyncedWrite::Sync::by_time);
  auto tx = write_transaction(state.conn);
  if (!tx) return std::unexpected(tx.error());
  const auto bound = clamp_to_i64(n);
  std::uint64_t freed = 0;
  {
    auto stmt = state.conn.cached(
        "SELECT COALESCE(SUM(LENGTH(payload)), 0) FROM queue WHERE seq <= ?1 AND outlet IS ?2");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = (*stmt)->bind_all(bound, outlet_column(outlet)); !r)
      return std::unexpected(r.error());
    auto step = (*stmt)->step();
    if (!step) return std::unexpected(step.error());
    if (*step == sqlite::Step::Row) freed = non_negative((*stmt)->column_i64(0));
  }
  if (auto r = state.conn.execute("DELETE FROM queue WHERE seq <= ?1 AND outlet IS ?2", bound,
                                  outlet_column(outlet));
      !r) {
    return std::unexpected(r.error());
  }
  const std::uint64_t last_seq = std::max(state.last_seq, n);
  if (auto r = meta_set(state.conn, "last_seq", clamp_to_i64(last_seq)); !r) return r;
  if (auto r = tx->commit(); !r) return r;
  sync.committed();
  // Only a committed deletion moves the acknowledgement: a retry after a failure must run again.
  state.outlet_ack[outlet] = n;
  state.last_seq = last_seq;
  state.db_bytes = saturating_sub(state.db_bytes, freed);
  return {};
}

Result<std::uint64_t> last_number(WriterState& state, const std::string& outlet) {
  auto stored = meta_get(state.conn, batch_number_key(outlet));
  if (!stored) return std::unexpected(stored.error());
  auto stmt = state.conn.cached("SELECT COALESCE(MAX(batch_seq), 0) FROM queue WHERE outlet IS ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = (*stmt)->bind_all(outlet_column(outlet)); !r) return std::unexpected(r.error());
  auto step = (*stmt)->step();
  if (!step) return std::unexpected(step.error());
  const std::uint64_t queued = *step == sqlite::Step::Row ? non_negative((*stmt)->column_i64(0)) : 0;
  return std::max(non_negative(stored->value_or(0)), queued);
}

// From now on a missing number file was lost (its numbers may be ahead of the copies), not one an
// older version never made.
Result<void> mark_numbers_in_file(WriterState& state) {
  if (state.numbers_in_file) return {};
  if (auto r = meta_set(state.conn, kNumbersInFileKey, 1); !r) return r;
  state.numbers_in_file = true;
  return {};
}

// brenvo.db's copy of an outlet's number, which backups carry: the reservation itself lives in the
// outlet numbers' own file, so the copy is synced with the writes around it, not on its own. A
// copy that arrives after the stop stored the outlet's last number is left out: it would make the
// next start skip numbers.
Result<void> store_number(WriterState& state, const std::string& outlet, std::uint64_t number) {
  if (state.final_numbers.contains(outlet)) return {};
  SyncedWrite sync(state, SyncedWrite::Sync::by_time);
  if (auto r = mark_numbers_in_file(state); !r) return r;
  auto stored = meta_set(state.conn, batch_number_key(outlet), clamp_to_i64(number));
  if (stored) sync.committed();
  return stored;
}

}  // namespace

Result<Backlog> backlog_after(sqlite::Connection& conn, std::uint64_t after) {
  return count_and_bytes(conn, "SELECT COUNT(*), COALESCE(SUM(LENGTH(payload)), 0) FROM queue WHERE seq > ?1",
                         clamp_to_i64(after));
}

Result<OutletCounts> outlet_counts(sqlite::Connection& conn, const std::vector<std::uint64_t>& counted) {
  auto stmt = conn.cached("SELECT COALESCE(outlet, ''), COUNT(*) FROM queue GROUP BY outlet");
  if (!stmt) return std::unexpected(stmt.error());
  OutletCounts counts;
  for (;;) {
    auto step = (*stmt)->step();
    if (!step) return std::unexpected(step.error());
    if (*step == sqlite::Step::Done) break;
    counts[std::string((*stmt)->column_text(0))] += non_negative((*stmt)->column_i64(1));
  }
  auto written = conn.cached("SELECT COALESCE(outlet, '') FROM queue WHERE seq = ?1");
  if (!written) return std::unexpected(written.error());
  for (const std::uint64_t seq : counted) {
    (*written)->reset();
    if (auto r = (*written)->bind_all(clamp_to_i64(seq)); !r) return std::unexpected(r.error());
    auto step = (*written)->step();
    if (!step) return std::unexpected(step.error());
    if (*step == sqlite::Step::Row) {
      std::uint64_t& n = counts[std::string((*written)->column_text(0))];
      n = saturating_sub(n, std::uint64_t{1});
    }
  }
  return counts;
}

std::string batch_number_key(std::string_view outlet) { return fmt::format("batch_seq:{}", outlet); }

Result<std::vector<QueueRow>> select_after(sqlite::Connection& conn, std::string_view outlet, std::uint64_t after,
                                           std::uint64_t limit) {
  auto stmt = conn.cached(
      "SELECT seq, gateway_id, payload, enqueued_ns, outlet, batch_seq FROM queue "
      "WHERE outlet IS ?1 AND seq > ?2 ORDER BY seq ASC LIMIT ?3");
  if (!stmt) return std::unexpected(stmt.error());
  const std::optional<std::string_view> named = outlet.empty() ? std::nullopt : std::optional<std::string_view>(outlet);
  if (auto r = (*stmt)->bind_all(named, clamp_to_i64(after), clamp_to_i64(limit)); !r) {
    return std::unexpected(r.error());
  }
  std::vector<QueueRow> rows;
  for (;;) {
    auto step = (*stmt)->step();
    if (!step) return std::unexpected(step.error());
    if (*step == sqlite::Step::Done) break;
    QueueRow row;
    row.seq = static_cast<std::uint64_t>((*stmt)->column_i64(0));
    row.gateway_id = std::string((*stmt)->column_text(1));
    const auto blob = (*stmt)->column_blob(2);
    row.payload.assign(blob.begin(), blob.end());
    row.enqueued_ns = (*stmt)->column_i64(3);
    row.outlet = std::string((*stmt)->column_text(4));
    row.number = non_negative((*stmt)->column_i64(5));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::optional<std::int64_t>> meta_get(sqlite::Connection& conn, std::string_view key) {
  auto stmt = conn.cached("SELECT v FROM queue_meta WHERE k = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = (*stmt)->bind_all(key); !r) return std::unexpected(r.error());
  auto step = (*stmt)->step();
  if (!step) return std::unexpected(step.error());
  if (*step != sqlite::Step::Row) return std::optional<std::int64_t>{};
  const std::string_view text = (*stmt)->column_text(0);
  auto value = text::parse_int<std::int64_t>(text);
  if (!value) {
    return fail(ErrorKind::StorageError,
                fmt::format("corrupt meta `{}`: {}", key, text::int_error_text(value.error())));
  }
  return std::optional<std::int64_t>{*value};
}

Result<void> meta_set(sqlite::Connection& conn, std::string_view key, std::int64_t value) {
  auto r = conn.execute(
      "INSERT INTO queue_meta(k, v) VALUES(?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
      key, std::to_string(value));
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<RetentionOutcome> apply_retention(sqlite::Connection& conn, const clock::Clock& clock,
                                         std::int64_t retention_ns, std::uint64_t max_db_bytes,
                                         std::uint64_t db_bytes) {
  RetentionOutcome out;
  std::int64_t cutoff = 0;
  if (__builtin_sub_overflow(clock.now_ns(), retention_ns, &cutoff)) {
    cutoff = retention_ns > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  auto aged = count_and_bytes(
      conn, "SELECT COUNT(*), COALESCE(SUM(LENGTH(payload)), 0) FROM queue WHERE enqueued_ns < ?1",
      cutoff);
  if (!aged) return std::unexpected(aged.error());
  if (aged->count > 0) {
    if (auto r = conn.execute("DELETE FROM queue WHERE enqueued_ns < ?1", cutoff); !r) {
      return std::unexpected(r.error());
    }
    db_bytes = saturating_sub(db_bytes, aged->bytes);
    out.trims.push_back(Trimmed{fmt::format("retention_ns exceeded (cutoff {})", cutoff),
                                aged->count, aged->bytes});
  }
  out.db_bytes = db_bytes;
  if (db_bytes <= max_db_bytes) return out;

  // The tracked figure is only an estimate (rows replaced or imported behind its back); count
  // the real sizes before deleting anything for size.
  std::vector<std::pair<std::int64_t, std::uint64_t>> sizes;
  std::uint64_t total = 0;
  {
    auto stmt = conn.cached("SELECT seq, LENGTH(payload) FROM queue ORDER BY seq ASC");
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto step = (*stmt)->step();
      if (!step) return std::unexpected(step.error());
      if (*step == sqlite::Step::Done) break;
      const std::uint64_t len = non_negative((*stmt)->column_i64(1));
      sizes.emplace_back((*stmt)->column_i64(0), len);
      total = saturating_add(total, len);
    }
  }
  out.db_bytes = total;
  if (sizes.size() < 2 || total <= max_db_bytes) return out;

  const std::uint64_t excess = total - max_db_bytes;
  std::uint64_t freed = 0;
  std::uint64_t walked = 0;
  std::int64_t cut = 0;
  // The newest row always stays.
  while (walked + 1 < sizes.size()) {
    freed = saturating_add(freed, sizes[walked].second);
    cut = sizes[walked].first;
    ++walked;
    if (freed >= excess) break;
  }
  if (auto r = conn.execute("DELETE FROM queue WHERE seq <= ?1", cut); !r) {
    return std::unexpected(r.error());
  }
  out.trims.push_back(
      Trimmed{fmt::format("max_db_bytes exceeded (limit {})", max_db_bytes), walked, freed});
  out.db_bytes = total - freed;
  return out;
}

void report_trims(OfflineQueueStats& journal, std::vector<Trimmed>& trims) {
  for (Trimmed& trim : trims) {
    BRENVO_LOG_WARN(kLogTarget)
        .field("reason", trim.reason)
        .field("rows", trim.rows)
        .field("bytes", trim.bytes)
        .msg("offline_queue: retention deleted unacknowledged batches");
    journal.update(std::move(trim));
  }
  trims.clear();
}

void serve_requests(WriterState& state, QueueRequest&& request) {
  std::visit(
      [&state](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, PersistRequest>) {
          static const std::vector<QueueRow> kNone;
          r.reply.send(persist(state, r.rows ? *r.rows : kNone, r.run_retention, r.numbers));
        } else if constexpr (std::is_same_v<R, PeekRequest>) {
          r.reply.send(peek(state, r.outlet, r.after, r.limit));
        } else if constexpr (std::is_same_v<R, AckRequest>) {
          r.reply.send(ack(state, r.outlet, r.n));
        } else if constexpr (std::is_same_v<R, LastNumberRequest>) {
          r.reply.send(last_number(state, r.outlet));
        } else if constexpr (std::is_same_v<R, StoreNumberRequest>) {
          r.reply.send(store_number(state, r.outlet, r.number));
        } else if constexpr (std::is_same_v<R, NumberCopiesRequest>) {
          // Marked first where asked: a mark that cannot be written yet leaves the copies unmarked.
          if (r.mark) static_cast<void>(mark_numbers_in_file(state));
          auto copies = number_copies(state.conn);
          if (copies && state.went_with_file) copies->kept_in_file = true;
          r.reply.send(std::move(copies));
        } else {
          r.reply.send(Result<void>{});
        }
      },
      request);
}

void writer_thread_main(thread::ReplySender<Result<StartReport>> startup,
                        thread::RequestReceiver<QueueRequest>& requests, WriterSettings settings) {
  auto state = start_up(std::move(settings));
  if (!state) {
    startup.send(std::unexpected(state.error()));
    return;
  }
  startup.send(StartReport{state->ack_seq, state->last_seq, state->max_disk_seq, state->client_tag, state->unnamed_rows});
  while (auto request = requests.receive()) {
    if (auto* stop = std::get_if<StopRequest>(&*request)) {
      stop->reply.send(Result<void>{});
      return;
    }
    serve_requests(*state, std::move(*request));
  }
}

Result<void> ensure_queue_columns(sqlite::Connection& conn) {
  auto outlet = has_queue_column(conn, "outlet");
  if (!outlet) return std::unexpected(outlet.error());
  if (!*outlet) {
    if (auto r = conn.exec(migrations::kAddQueueOutletColumn); !r) return r;
  }
  auto number = has_queue_column(conn, "batch_seq");
  if (!number) return std::unexpected(number.error());
  if (!*number) {
    if (auto r = conn.exec(kAddBatchSeqColumn); !r) return r;
  }
  return conn.exec(kOutletIndex);
}

}  // namespace brenvo::offline_queue
