// The telemetry writer thread: opening and schema, batch writes with nonce-reuse protection, and
// retention by age and by size in bounded batches that interleave with requests.
#include "daemon/telemetry_store/writer.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <sqlite3.h>

#include "daemon/common/text/ascii.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/migrations/migrations.hpp"
#include "daemon/telemetry_store/group_room.hpp"

namespace brenvo::telemetry_store {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

constexpr std::string_view kSchemaSql =
    "CREATE TABLE IF NOT EXISTS telemetry (\n"
    "  seq INTEGER PRIMARY KEY,\n"
    "  device_id TEXT NOT NULL,\n"
    "  point_key TEXT NOT NULL,\n"
    "  ts_ns INTEGER NOT NULL,\n"
    "  value_enc TEXT NOT NULL,\n"
    "  quality TEXT NOT NULL\n"
    ");\n"
    // The unique index holds the nonce's columns in the order rows arrive: a device's cycle lands
    // in one leaf, where (device_id, point_key, ts_ns) would put each point's row in a leaf of its
    // own and write one page per row. It also serves the device's time-range reads, which files
    // made before keep a second index (device_id, ts_ns) for. A file made before keeps its indexes.
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_telemetry_nonce ON telemetry(device_id, ts_ns, point_key);\n"
    // Retention removes the oldest rows first; without this index every batch would scan and
    // sort the whole table.
    "CREATE INDEX IF NOT EXISTS idx_telemetry_ts ON telemetry(ts_ns);";

// Bounds one transaction of queued batches (one per device cycle), so that a backlog is committed
// in steps and reads queued behind it are not kept waiting for all of it. Counted in rows: each
// commit writes every point's hot leaf once, so the more rows per point a commit holds, the fewer
// pages per row reach the log. 50,000 rows are under two seconds of writing into a 10 M-row
// store on a loaded machine. A group also fits in a quarter of the log's room (see kLogBytesPerRow).
constexpr std::size_t kMaxGroupedRows = 50'000;
// The log a group of rows writes, taken high: a backlog's groups into a large file wrote about
// 0.17 new pages a row besides the hot leaves each group rewrites once.
constexpr std::uint64_t kLogBytesPerRow = 384;
// A frame of the log is a page and its 24-byte header; the log starts with a 32-byte header.
constexpr std::int64_t kFrameHeaderBytes = 24;
constexpr std::int64_t kLogHeaderBytes = 32;

// Each stored point keeps one hot leaf page, where its next row goes, in every index that starts
// with (device_id, point_key) (files made by earlier builds have one or two), and each device one
// in an index ordered by (device_id, ts_ns); a cache smaller than those leaves reads and writes a
// page per row.
// A group dirties every one of them, so the cache follows the points written so far at twice
// their hot leaves (room for the clean inner pages and the new pages of the group: with 5/4 of
// them SQLite's own counters still showed 1 to 4 misses a row, with twice 0.2 to 0.5), up to a
// bound that keeps a large plant's history within a small machine's memory.
constexpr std::int64_t kBaseCacheKiB = 2000;  // SQLite's own default
// On top of them, room for the new pages of the largest group written so far (about 0.17 pages a
// row into a 10 M-row file of 2 KiB pages: the table's, and nonce-index leaves whose splits
// rewrite their neighbours; taken as 384 bytes a row): where they do not fit, pages spill to the
// log mid-transaction and are written and read back again. With the 4 MiB of the hot leaves
// alone at 500 devices, groups of 50,000 rows spilled a third of the frames they wrote (95k and
// 103k rows/s); with 8 MiB of room, 137k and 146k rows/s, no slower than room for the whole
// group (140k and 159k with 20 MiB). The room follows the recent groups (see GroupRoom), so a
// writer that keeps up with a plant's cycles keeps a small cache and one catching up a backlog
// takes the full room until it has caught up.
constexpr std::int64_t kGroupRoomBytesPerRow = 384;
constexpr std::int64_t kMaxGroupRoomKiB = 8 * 1024;
// About ten seconds of groups at the quarter-second commit window: a backlog's room is kept
// through short lulls, and a new backlog takes it again before its first group is written.
constexpr std::size_t kGroupRoomEpoch = 40;
constexpr std::int64_t kMaxCacheKiB = 64 * 1024;
constexpr std::int64_t kPointCacheSlack = 8;  // in quarters: twice the hot leaves

// Page size of a file this writer creates (a file keeps the size it was made with). Every commit
// rewrites the hot leaf of each point written in each index that starts with (device_id,
// point_key), and the table's right edge: half the default page halves those writes. Smaller
// pages do not pay: below 2048 bytes an inner page covers so few leaves that every point also
// keeps an inner page of its own hot.
constexpr std::int64_t kNewFilePageBytes = 2048;

// The bytes of the file a row takes, for sizing a trim batch: a row takes 150 to 180 with its
// index entries, and a batch that frees less than the excess is followed by another, measured
// afresh, where one that took too many rows would have lost history for nothing.
constexpr std::uint64_t kTrimBytesPerRow = 192;

constexpr std::string_view kPointIndexesSql =
    "SELECT COUNT(*) FROM sqlite_master AS m, pragma_index_info(m.name) AS i "
    "WHERE m.type = 'index' AND m.tbl_name = 'telemetry' AND i.seqno = 1 AND i.name = 'point_key'";
constexpr std::string_view kSelectSeqSql = "SELECT 1 FROM telemetry WHERE seq = ?1";
constexpr std::string_view kInsertSql =
    "INSERT INTO telemetry(seq, device_id, point_key, ts_ns, value_enc, quality) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kMaxSeqSql = "SELECT COALESCE(MAX(seq), 0) FROM telemetry";
constexpr std::string_view kRowCountSql = "SELECT COUNT(*) FROM telemetry";
constexpr std::string_view kPageCountSql = "PRAGMA page_count";
constexpr std::string_view kFreePagesSql = "PRAGMA freelist_count";
constexpr std::string_view kDeleteExpiredBatchSql =
    "DELETE FROM telemetry WHERE seq IN "
    "(SELECT seq FROM telemetry WHERE ts_ns < ?1 ORDER BY ts_ns ASC, seq ASC LIMIT ?2)";
// The oldest rows by time, then seq; the newest row is never removed for size.
constexpr std::string_view kDeleteOldestSql =
    "DELETE FROM telemetry WHERE seq IN (SELECT seq FROM telemetry WHERE seq <> "
    "(SELECT seq FROM telemetry ORDER BY ts_ns DESC, seq DESC LIMIT 1) ORDER BY ts_ns ASC, seq ASC LIMIT ?1)";

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? kI64Min : kI64Max;
  return out;
}

std::int64_t clamp_to_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(v);
}

template <typename T>
std::unexpected<DaemonError> fail_with(const Result<T>& r) {
  return std::unexpected(r.error());
}

// One scalar of a single-row query.
Result<std::int64_t> query_i64(sqlite::Connection& conn, std::string_view sql,
                               std::optional<std::int64_t> arg = std::nullopt) {
  auto stmt = conn.cached(sql);
  if (!stmt) return fail_with(stmt);
  if (arg) {
    if (auto b = (*stmt)->bind(1, *arg); !b) return fail_with(b);
  }
  auto s = (*stmt)->step();
  if (!s) return fail_with(s);
  if (*s != sqlite::Step::Row) return fail(ErrorKind::StorageError, "sqlite: query returned no row");
  return (*stmt)->column_i64(0);
}

// A run of retention by age in progress: the rows older than the cut-off, in batches.
struct RetentionRun {
  std::int64_t cutoff = 0;
  std::uint64_t removed = 0;
  bool done = false;
};

// Trimming to the size cap in progress: it ends once the pages in use are within kTrimTo.
struct SizeTrim {
  std::uint64_t removed = 0;
  std::uint64_t written = 0;  // rows written since the last batch, which the next removes as well
  // Room below kTrimAt for a group about to be written, in bytes: the trim ends once the group
  // fits. 0: it goes down to kTrimTo.
  std::uint64_t reserve = 0;
  bool done = false;
};

}  // namespace

struct WriterState {
  sqlite::Connection conn;
  std::shared_ptr<const TelemetryClock> clock;
  std::uint64_t max_db_bytes;
  std::int64_t retention_ns;
  RetentionSchedule retention;
  std::optional<RetentionRun> background;  // the periodic run, advanced between requests
  std::optional<SizeTrim> trim;            // advanced between requests like the periodic run
  bool trimmed_before = false;             // this process has trimmed to the cap once
  std::int64_t next_retention_mono = 0;
  // No stored row has a larger seq (rows of a rolled-back transaction may leave it too high,
  // which only costs a lookup): a row above it needs no check that its seq is free.
  std::int64_t seq_ceiling = 0;
  std::int64_t page_bytes = 4096;
  std::int64_t point_indexes = 0;  // indexes that start with (device_id, point_key)
  std::int64_t cache_kib = kBaseCacheKiB;
  GroupRoom group_room;
  std::unordered_set<std::string> points_seen;  // device_id '\0' point_key
  std::unordered_set<std::string> devices_seen;
  std::string point_scratch;
  std::string last_device;  // of the last row noted
  Sealer sealer;
  std::chrono::milliseconds commit_window{0};
  std::shared_ptr<LogGate> gate;
  std::uint64_t log_room = 0;        // bytes of the cap kept for the log (log_room_bytes)
  std::size_t max_group_rows = 1;    // a group's log fits in a quarter of the room
  std::int64_t checkpoint_frames = 1;
  std::int64_t log_frames = 0;  // frames not yet known to be copied, as the last commit left them
  bool gate_shut = false;       // only the writer shuts and opens the gate
};

namespace {

bool is_nonce_conflict(const sqlite::Failure& f) {
  return f.constraint() && (f.text.find("UNIQUE constraint failed") != std::string::npos ||
                            f.text.find("uq_telemetry_nonce") != std::string::npos);
}

template <typename T>
void answer(Reply<T>& reply, Result<T> value) {
  (void)reply.send(std::move(value));
}

// Sizes the page cache to the hot leaves of the points written so far and the room of the recent
// groups (see kBaseCacheKiB). A smaller size frees the pages beyond it at once.
void resize_cache(WriterState& st) {
  const auto points = static_cast<std::int64_t>(st.points_seen.size());
  const auto devices = static_cast<std::int64_t>(st.devices_seen.size());
  const std::int64_t leaves = points * st.point_indexes + devices;
  const std::int64_t want = std::min(
      kMaxCacheKiB, kBaseCacheKiB + st.group_room.kib() + leaves * st.page_bytes * kPointCacheSlack / 4 / 1024);
  // Resized in steps, not at every new point or group: up by an eighth, down by a quarter.
  const bool grow = want > st.cache_kib + st.cache_kib / 8 || (want == kMaxCacheKiB && want > st.cache_kib);
  const bool shrink = want < st.cache_kib - st.cache_kib / 4;
  if (!grow && !shrink) return;
  if (st.conn.exec(fmt::format("PRAGMA cache_size = -{}", want))) st.cache_kib = want;
}

// Notes a written row's point (see kBaseCacheKiB).
void note_point(WriterState& st, const TelemetryRow& row) {
  if (st.point_indexes == 0) {
    // Only devices keep leaves hot here, and a cycle's rows share their device: a row of the
    // device before needs no lookup.
    if (row.device_id == st.last_device) return;
    st.last_device = row.device_id;
    if (!st.devices_seen.insert(row.device_id).second) return;
  } else {
    if (st.cache_kib == kMaxCacheKiB) return;
    st.point_scratch.assign(row.device_id);
    st.point_scratch.push_back('\0');
    st.point_scratch.append(row.point_key);
    if (!st.points_seen.insert(st.point_scratch).second) return;
    st.devices_seen.insert(row.device_id);
  }
  resize_cache(st);
}

// Makes room in the cache for the pages a group of `rows` rows writes, and gives back the room of
// a backlog caught up (see kGroupRoomBytesPerRow).
void note_group(WriterState& st, std::size_t rows) {
  const std::int64_t before = st.group_room.kib();
  if (st.group_room.note(rows) != before) resize_cache(st);
}

// Writes one batch's rows inside the caller's transaction.
Result<WriteOutcome> write_rows(WriterState& st, const std::vector<TelemetryRow>& rows) {
  WriteOutcome out;
  auto exists = st.conn.cached(kSelectSeqSql);
  if (!exists) return fail_with(exists);
  auto insert = st.conn.cached(kInsertSql);
  if (!insert) return fail_with(insert);

  for (const auto& row : rows) {
    if (row.seq <= st.seq_ceiling) {
      (*exists)->reset();
      if (auto b = (*exists)->bind(1, row.seq); !b) return fail_with(b);
      auto found = (*exists)->step();
      if (!found) return fail_with(found);
      if (*found == sqlite::Step::Row) {
        ++out.existing_seq;
        continue;
      }
    }

    // The texts are bound without copies: the row outlives the step, and the sealer's buffer is
    // rewritten only after the statement has been reset.
    (*insert)->reset();
    const std::string_view value_enc =
        st.sealer.seal(row.seq, row.device_id, row.point_key, row.ts_ns, row.value);
    if (auto b = (*insert)->bind_all(row.seq, sqlite::Borrowed{row.device_id}, sqlite::Borrowed{row.point_key},
                                     row.ts_ns, sqlite::Borrowed{value_enc}, sqlite::Borrowed{row.quality});
        !b) {
      return fail_with(b);
    }
    auto done = (*insert)->run();
    if (done) {
      ++out.inserted;
      st.seq_ceiling = std::max(st.seq_ceiling, row.seq);
      note_point(st, row);
      continue;
    }
    if (!is_nonce_conflict(st.conn.last_error())) return fail_with(done);
    // A second value under the same identity would reuse the row's keystream.
    BRENVO_LOG_WARN(kLogTarget)
        .field("device_id", row.device_id)
        .field("point_key", row.point_key)
        .field("ts_ns", row.ts_ns)
        .field("seq", row.seq)
        .msg("telemetry nonce uniqueness conflict skipped (keystream reuse blocked)");
    ++out.nonce_conflicts;
  }
  return out;
}

// What telemetry.db holds: its pages as the writer's connection sees them (those still in the
// write-ahead log included), and of them the ones in use.
Result<DbSize> measure(WriterState& st) {
  auto pages = query_i64(st.conn, kPageCountSql);
  if (!pages) return fail_with(pages);
  auto free_pages = query_i64(st.conn, kFreePagesSql);
  if (!free_pages) return fail_with(free_pages);
  const auto page = static_cast<std::uint64_t>(st.page_bytes);
  return DbSize{non_negative(*pages) * page, non_negative(*pages - *free_pages) * page};
}

// What the history's pages may take: the cap less the log's room.
std::uint64_t page_budget(const WriterState& st) { return st.max_db_bytes - std::min(st.log_room, st.max_db_bytes); }
std::uint64_t trim_at(const WriterState& st) { return page_budget(st) - page_budget(st) / kTrimAt; }
std::uint64_t trim_to(const WriterState& st) { return page_budget(st) - page_budget(st) / kTrimTo; }

// After each commit: the trim in progress takes the rows just written into its next batch, and
// one starts when the pages in use have passed the point where trimming begins.
void note_written(WriterState& st, std::uint64_t rows) {
  if (st.trim) {
    st.trim->written = saturating_add(st.trim->written, rows);
    return;
  }
  auto size = measure(st);
  if (size && size->used_bytes > trim_at(st)) st.trim = SizeTrim{};
}

// Every write transaction starts IMMEDIATE: one that first reads (each row's seq is looked up)
// and then asks for the write lock while another connection holds it gets "database is locked"
// at once, without the busy timeout, and its rows are lost.
Result<sqlite::Transaction> begin_write(WriterState& st) {
  return sqlite::Transaction::begin(st.conn, sqlite::TxKind::Immediate);
}

void keep_log_bounded(WriterState& st);

// Commits, then keeps the log within its room: each commit adds to the log, and only a checkpoint
// between two commits lets the next one start the log afresh. The batches `saved` are in the log
// once it has committed, which an ending process leaves whole: the checkpoint's syncs, which a
// worn disk may hold past the stop's deadline, no longer put them at risk.
Result<void> commit(WriterState& st, sqlite::Transaction& tx, std::span<request::WriteBatch> saved = {}) {
  auto done = tx.commit();
  if (!done) return done;
  for (auto& batch : saved) batch.flight.settle();
  keep_log_bounded(st);
  return done;
}

Result<WriteOutcome> write_batch(WriterState& st, request::WriteBatch& batch) {
  const std::vector<TelemetryRow>& rows = batch.rows;
  if (rows.empty()) return WriteOutcome{};
  auto tx = begin_write(st);
  if (!tx) return fail_with(tx);
  auto out = write_rows(st, rows);
  if (!out) return out;
  if (auto c = commit(st, *tx, std::span(&batch, 1)); !c) return fail_with(c);
  note_written(st, out->inserted);
  return out;
}

void make_room(WriterState& st, std::uint64_t rows);

// Batches that queued up while the writer was busy (every device's cycle hands over its own) go
// into one transaction: one commit instead of one per batch. Should any batch fail, the group is
// rolled back and each batch is written alone, so every caller gets exactly the outcome its batch
// would have had by itself.
void write_group(WriterState& st, std::vector<request::WriteBatch>& group) {
  std::size_t group_rows = 0;
  for (const auto& batch : group) group_rows += batch.rows.size();
  note_group(st, group_rows);
  make_room(st, group_rows);
  if (group.size() == 1) {
    answer(group.front().reply, write_batch(st, group.front()));
    return;
  }
  std::vector<WriteOutcome> outcomes;
  outcomes.reserve(group.size());
  std::uint64_t rows = 0;
  bool whole = true;
  {
    auto tx = begin_write(st);
    if (!tx) {
      // The lock is the file's, not a batch's: each batch alone would only wait out the busy
      // timeout again.
      for (auto& batch : group) answer(batch.reply, Result<WriteOutcome>(fail_with(tx)));
      return;
    }
    for (const auto& batch : group) {
      auto out = write_rows(st, batch.rows);
      if (!out) {
        whole = false;
        break;
      }
      rows += out->inserted;
      outcomes.push_back(*out);
    }
    whole = whole && commit(st, *tx, group).has_value();
    // A transaction neither committed nor rolled back by hand rolls back as it goes.
  }
  if (!whole) {
    for (auto& batch : group) answer(batch.reply, write_batch(st, batch));
    return;
  }
  note_written(st, rows);
  for (std::size_t i = 0; i < group.size(); ++i) answer(group[i].reply, Result<WriteOutcome>(outcomes[i]));
}

// ---- Retention by age -----------------------------------------------------------------------

RetentionRun start_run(const WriterState& st) {
  RetentionRun run;
  run.cutoff = saturating_sub(st.clock->now_ns(), st.retention_ns);
  return run;
}

// One batch of at most `batch_rows` expired rows (and no more than a group, for its log), oldest
// first, in its own transaction.
Result<void> retention_batch(WriterState& st, RetentionRun& run) {
  const std::uint64_t batch = std::clamp<std::uint64_t>(st.retention.batch_rows, 1, st.max_group_rows);
  auto tx = begin_write(st);
  if (!tx) return fail_with(tx);
  auto n = st.conn.execute(kDeleteExpiredBatchSql, run.cutoff, clamp_to_i64(batch));
  if (!n) return fail_with(n);
  if (auto c = commit(st, *tx); !c) return fail_with(c);
  const std::uint64_t removed = non_negative(*n);
  run.removed = saturating_add(run.removed, removed);
  if (removed < batch) run.done = true;
  return {};
}

void log_run(const RetentionRun& run) {
  if (run.removed == 0) return;
  BRENVO_LOG_INFO(kLogTarget)
      .field("removed", run.removed)
      .msg("telemetry_store: retention removed expired rows");
}

std::int64_t period_ns(const WriterState& st) {
  return std::max<std::int64_t>(st.retention.period.count(), 1);
}

void schedule_next(WriterState& st) {
  std::int64_t next = 0;
  if (__builtin_add_overflow(st.clock->mono_ns(), period_ns(st), &next)) next = kI64Max;
  st.next_retention_mono = next;
}

// ---- Trimming to the size cap -------------------------------------------------------------

// One batch of trimming, in its own transaction: the rows written since the batch before and as
// many more as the excess over kTrimTo takes at kTrimBytesPerRow, so that a plant writing on never
// outruns its trim; at most the writer's largest group, which it makes room for, and whose share
// of the log it keeps to (a removed row rewrites less than a written one). Done once the pages in use are within kTrimTo, or
// when only the newest row is left.
Result<void> trim_batch(WriterState& st, SizeTrim& trim) {
  auto size = measure(st);
  if (!size) return fail_with(size);
  const std::uint64_t target =
      trim.reserve > 0 ? trim_at(st) - std::min(trim.reserve, trim_at(st)) : trim_to(st);
  if (size->used_bytes <= target) {
    trim.done = true;
    return {};
  }
  const std::uint64_t rows = std::clamp<std::uint64_t>(
      saturating_add(trim.written, (size->used_bytes - target) / kTrimBytesPerRow), 1, st.max_group_rows);
  auto tx = begin_write(st);
  if (!tx) return fail_with(tx);
  auto n = st.conn.execute(kDeleteOldestSql, clamp_to_i64(rows));
  if (!n) return fail_with(n);
  if (auto c = commit(st, *tx); !c) return fail_with(c);
  trim.removed = saturating_add(trim.removed, non_negative(*n));
  trim.written = 0;
  if (*n <= 0) trim.done = true;
  return {};
}

// The first trim of a process is news to the operator (the history holds as much as its cap
// allows from now on); the ones after it, a 32nd of the cap apart, are routine.
void log_trim(WriterState& st, const SizeTrim& trim) {
  if (trim.removed == 0) return;
  const auto size = measure(st);
  const auto level = st.trimmed_before ? logging::Level::Debug : logging::Level::Info;
  st.trimmed_before = true;
  BRENVO_LOG_AT(level, kLogTarget)
      .field("removed", trim.removed)
      .field("used_bytes", size ? size->used_bytes : 0)
      .field("max_bytes", st.max_db_bytes)
      .msg("telemetry_store: history at its size cap; oldest rows removed");
}

// Before a group is written: when its rows would take the pages in use past where trimming
// begins, the trim makes room for them first (this write waits for it), so that the file does
// not grow past its cap for a group that did not fit. Only their room is made here: the rest of
// the way down to kTrimTo is the background trim's, a batch between two groups, so that a writer
// at its cap never stops for a 32nd of the cap at once: at a 512 MiB cap that is 85,000 rows,
// which stopped the writes for 2.5 s, longer than the rows waiting for the writer may fill at
// 60,000 values a second.
void make_room(WriterState& st, std::uint64_t rows) {
  const std::uint64_t incoming = rows * kTrimBytesPerRow;
  auto size = measure(st);
  if (!size || size->used_bytes + incoming <= trim_at(st)) return;
  // Groups of the writer's largest size back to back take a batch of the background trim each,
  // and it does not reach kTrimTo until they stop: the operator hears of the first trim now.
  if (!st.trimmed_before && st.trim && st.trim->removed > 0) {
    log_trim(st, *st.trim);
    st.trim->removed = 0;
  }
  SizeTrim trim;
  trim.reserve = std::max<std::uint64_t>(incoming, 1);
  Result<void> r;
  while (!trim.done && (r = trim_batch(st, trim))) {
  }
  // Counted into the background trim, which says what it removed once it is done.
  if (!st.trim) st.trim = SizeTrim{};
  st.trim->removed = saturating_add(st.trim->removed, trim.removed);
  if (!r) {
    BRENVO_LOG_WARN(kLogTarget)
        .field("error", r.error())
        .msg("telemetry_store: trimming to the size cap failed; retrying after the next write");
  }
}

// The request form: retention by age and then the trim, each to its end in short transactions.
Result<std::uint64_t> apply_retention(WriterState& st) {
  st.background.reset();
  RetentionRun run = start_run(st);
  Result<void> r;
  while (!run.done && (r = retention_batch(st, run))) {
  }
  schedule_next(st);
  log_run(run);
  if (!r) return fail_with(r);
  SizeTrim trim;
  if (st.trim) trim.written = st.trim->written;
  // What the trim in progress removed before this request is told with it, not counted in it.
  SizeTrim told;
  if (st.trim) told.removed = st.trim->removed;
  st.trim.reset();
  while (!trim.done && (r = trim_batch(st, trim))) {
  }
  told.removed = saturating_add(told.removed, trim.removed);
  log_trim(st, told);
  if (!r) return fail_with(r);
  return saturating_add(run.removed, trim.removed);
}

// Advances the work due between requests by one batch of each: the periodic run by age (started
// when it is due) and the trim in progress. A trim never waits for the run by age: a file that
// is full when it opens (a cap lowered) must have free pages before the first write, or that
// write grows it.
void maintenance_step(WriterState& st) {
  if (!st.background && st.clock->mono_ns() >= st.next_retention_mono) {
    st.background = start_run(st);
  }
  if (st.background) {
    if (auto r = retention_batch(st, *st.background); !r) {
      BRENVO_LOG_WARN(kLogTarget)
          .field("error", r.error())
          .msg("telemetry_store: retention batch failed; retrying at the next period");
      st.background.reset();
      schedule_next(st);
    } else if (st.background->done) {
      log_run(*st.background);
      st.background.reset();
      schedule_next(st);
    }
  }
  if (!st.trim) return;
  if (auto r = trim_batch(st, *st.trim); !r) {
    // Tried again after the next write, which measures afresh.
    BRENVO_LOG_WARN(kLogTarget)
        .field("error", r.error())
        .msg("telemetry_store: trimming to the size cap failed; retrying after the next write");
    log_trim(st, *st.trim);
    st.trim.reset();
    return;
  }
  if (st.trim->done) {
    log_trim(st, *st.trim);
    st.trim.reset();
  }
}

bool maintenance_pending(const WriterState& st) { return st.background || st.trim; }

// ---- The write-ahead log ----------------------------------------------------------------------

// SQLite's hook after each commit of the writer, with the frames the log then holds. Set in place
// of SQLite's own automatic checkpoint, which keep_log_bounded does instead.
int note_log_frames(void* frames, sqlite3* /*db*/, const char* /*schema*/, int n) {
  *static_cast<std::int64_t*>(frames) = n;
  return SQLITE_OK;
}

std::uint64_t log_bytes(const WriterState& st) {
  if (st.log_frames <= 0) return 0;
  return static_cast<std::uint64_t>(kLogHeaderBytes + st.log_frames * (st.page_bytes + kFrameHeaderBytes));
}

// Copies into the file what no read still needs. true once the whole log is copied: the next
// write then starts the log from its beginning, and cuts the file back to the log's room.
bool checkpoint(WriterState& st) {
  int frames = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(st.conn.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  if (rc == SQLITE_OK && copied == frames) {
    st.log_frames = 0;
    return true;
  }
  if (rc == SQLITE_OK) {
    st.log_frames = std::max<std::int64_t>(st.log_frames, frames);
  } else if (rc != SQLITE_BUSY) {  // busy: another connection checkpoints (a backup); tried again later
    BRENVO_LOG_WARN(kLogTarget)
        .field("error", std::string(sqlite3_errstr(rc)))
        .msg("telemetry_store: checkpoint of the write-ahead log failed; retrying after the next write");
  }
  return false;
}

// After each commit, and when the last read leaves the shut gate: a passive checkpoint once the
// log has passed half its room. A checkpoint copies each page the log holds once, however often
// the commits since rewrote it (every group rewrites each point's hot leaf), and syncs the file:
// one after every commit, as SQLite's default of 1,000 frames gave with groups of thousands of
// rows, copied the same leaves again and again. Where reads keep it from copying the whole log,
// the gate is shut: reads not yet begun wait, the last read in progress to end wakes the writer,
// the log is copied whole and the gate opened again; reads still in progress when the log passes
// three quarters of its room are cut short and begin again after. A read that begins once the
// log is copied whole reads the file alone and does not hold up the restart at the next write.
void keep_log_bounded(WriterState& st) {
  if (!st.gate_shut) {
    if (st.log_frames < st.checkpoint_frames) return;
    if (checkpoint(st) || log_bytes(st) * 2 < st.log_room) return;
    st.gate_shut = true;
  }
  if (!st.gate->shut()) {  // reads in progress: the last one out wakes the writer
    if (log_bytes(st) * 4 >= st.log_room * 3) st.gate->cut();
    return;
  }
  if (!checkpoint(st)) {
    // Only a connection outside the store (a backup, a tool) can hold the log now: the store's
    // reads go on, and the next commit tries again.
    BRENVO_LOG_DEBUG(kLogTarget)
        .field("log_bytes", log_bytes(st))
        .msg("telemetry_store: the write-ahead log is still read outside the store; not restarted yet");
  }
  st.gate_shut = false;
  st.gate->open();
}

// ---- Opening --------------------------------------------------------------------------------

Result<sqlite::Connection> open_database(const WriterSetup& setup) {
  const std::string path = setup.db_path.string();
  if (!text::is_valid_utf8(path)) {
    return fail(ErrorKind::StorageError, "sqlite: database path is not valid UTF-8");
  }
  auto conn = sqlite::Connection::open(path, {.read_only = false, .create = true, .uri = true});
  if (!conn) return fail_with(conn);
  // The wait before anything that reads the file, which another program may hold a moment.
  if (auto r = conn->exec(fmt::format("PRAGMA busy_timeout = {};", kBusyTimeoutMs)); !r) return fail_with(r);
  // Only a file without a table takes the page size; it must come before the log mode, which
  // writes the file's first page.
  if (auto r = conn->exec(fmt::format("PRAGMA page_size = {};", kNewFilePageBytes)); !r) return fail_with(r);
  if (auto r = conn->exec(fmt::format("PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\n"
                                      "PRAGMA journal_size_limit = {};",
                                      log_room_bytes(setup.max_db_bytes)));
      !r) {
    return fail_with(r);
  }
  {
    auto stmt = conn->prepare("PRAGMA journal_mode");
    if (!stmt) return fail_with(stmt);
    auto s = stmt->step();
    if (!s) return fail_with(s);
    if (*s != sqlite::Step::Row) {
      return fail(ErrorKind::StorageError, "sqlite: PRAGMA journal_mode returned no row");
    }
    const std::string mode(stmt->column_text(0));
    if (!text::eq_ignore_ascii_case(mode, "wal")) {
      return fail(ErrorKind::StorageError,
                  fmt::format("failed to enable WAL journal mode (got `{}`)", mode));
    }
  }
  const auto steps = migrations::telemetry_migrations();
  if (auto r = migrations::run_migrations(*conn, steps, *setup.clock); !r) {
    return fail(ErrorKind::StorageError,
                fmt::format("telemetry db migration failed: {}", r.error().to_string()));
  }
  if (auto r = conn->exec(kSchemaSql); !r) return fail_with(r);
  return conn;
}

// What the write path needs to know of the file: its largest seq, page size and point indexes
// (a file made before the point index was left out still has it).
Result<void> layout(WriterState& st) {
  auto ceiling = query_i64(st.conn, kMaxSeqSql);
  if (!ceiling) return fail_with(ceiling);
  auto page = query_i64(st.conn, "PRAGMA page_size");
  if (!page) return fail_with(page);
  auto indexes = query_i64(st.conn, kPointIndexesSql);
  if (!indexes) return fail_with(indexes);
  st.seq_ceiling = *ceiling;
  st.page_bytes = std::max<std::int64_t>(*page, 512);
  st.point_indexes = *indexes;
  return {};
}

// Adds the write batches that follow the group's first, up to `max_rows`. While every
// batch of the group was handed over without waiting, the group also takes what arrives until
// `window` after the first was taken: each device's cycle comes on its own, and one commit for
// all of them writes the pages they share (the right edges of the table and the time index, and
// inner pages) once instead of once per device. A batch whose caller waits, or a request of
// another kind, ends the window at once, so a count of rows or a seq sees every batch handed
// over before it and a shutdown commits the open group. Returns that other request, to be
// served next.
std::optional<TelemetryRequest> gather(thread::RequestReceiver<TelemetryRequest>& requests,
                                       std::vector<request::WriteBatch>& group,
                                       std::chrono::milliseconds window, std::size_t max_rows) {
  std::size_t rows = group.front().rows.size();
  bool open = window.count() > 0 && !group.front().reply.caller_waits();
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (rows < max_rows) {
    auto next = requests.try_receive();
    if (!next && open) next = requests.receive_until(deadline);
    if (!next) break;
    auto* more = std::get_if<request::WriteBatch>(&*next);
    if (more == nullptr) return next;
    rows += more->rows.size();
    more->flight.taken();
    open = open && !more->reply.caller_waits();
    group.push_back(std::move(*more));
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t log_room_bytes(std::uint64_t max_db_bytes) {
  const std::uint64_t share = std::min(std::clamp(max_db_bytes / kLogShare, kMinLogBytes, kMaxLogBytes), max_db_bytes / 2);
  return std::max(share, std::min(max_db_bytes / kLargeLogShare, kMaxLargeLogBytes));
}

void serve_requests(WriterState& st, TelemetryRequest&& request) {
  std::visit(
      [&st](auto& req) {
        using R = std::decay_t<decltype(req)>;
        if constexpr (std::is_same_v<R, request::WriteBatch>) {
          req.flight.taken();
          answer(req.reply, write_batch(st, req));
        } else if constexpr (std::is_same_v<R, request::MaxSeq>) {
          answer(req.reply, query_i64(st.conn, kMaxSeqSql));
        } else if constexpr (std::is_same_v<R, request::RowCount>) {
          auto n = query_i64(st.conn, kRowCountSql);
          answer(req.reply, n ? Result<std::uint64_t>(non_negative(*n)) : fail_with(n));
        } else if constexpr (std::is_same_v<R, request::ApplyRetention>) {
          answer(req.reply, apply_retention(st));
        } else if constexpr (std::is_same_v<R, request::Size>) {
          answer(req.reply, measure(st));
        } else if constexpr (std::is_same_v<R, request::ReadsDrained>) {
          keep_log_bounded(st);
        } else {
          static_assert(std::is_same_v<R, request::Shutdown>);
          answer(req.reply, Result<std::monostate>{});
        }
      },
      request);
}

void writer_thread_main(thread::ReplySender<Result<std::shared_ptr<const KeyRing>>> startup,
                        thread::RequestReceiver<TelemetryRequest>& requests, WriterSetup setup) {
  auto conn = open_database(setup);
  if (!conn) {
    (void)startup.send(std::unexpected(conn.error()));
    return;
  }
  auto ids = sealing_ids(*conn, setup.gateway_id, setup.clock->now_ns());
  if (!ids) {
    (void)startup.send(std::unexpected(ids.error()));
    return;
  }
  auto ring = std::make_shared<const KeyRing>(*ids, setup.key_material);
  Sealer sealer(ring->sealing().keys, ring->sealing().gateway_id);
  WriterState st{std::move(*conn), std::move(setup.clock), setup.max_db_bytes, setup.retention_ns,
                 setup.retention, std::nullopt, std::nullopt, false, 0,
                 0, 4096, 0, kBaseCacheKiB,
                 GroupRoom{kGroupRoomBytesPerRow, kMaxGroupRoomKiB, kGroupRoomEpoch},
                 {}, {}, {}, {}, std::move(sealer), setup.commit_window, std::move(setup.gate)};
  if (auto r = layout(st); !r) {
    (void)startup.send(std::unexpected(r.error()));
    return;
  }
  st.log_room = log_room_bytes(st.max_db_bytes);
  st.max_group_rows = std::clamp<std::size_t>(st.log_room / 4 / kLogBytesPerRow, 1, kMaxGroupedRows);
  st.checkpoint_frames = std::max<std::int64_t>(
      static_cast<std::int64_t>(st.log_room / 2) / (st.page_bytes + kFrameHeaderBytes), 1);
  sqlite3_wal_hook(st.conn.handle(), note_log_frames, &st.log_frames);
  // A log left behind (a crash, an earlier build) is copied in before anything reads: the first
  // write then starts it afresh and cuts it back to its room.
  (void)checkpoint(st);
  // Retention is due at once: a store that was closed for a while may hold expired rows; and a
  // file over its cap (a cap lowered, a file of an earlier build) is trimmed from the start.
  st.next_retention_mono = st.clock->mono_ns();
  note_written(st, 0);
  (void)startup.send(std::move(ring));

  // A request taken off the queue while gathering writes, served next.
  std::optional<TelemetryRequest> held;
  std::vector<request::WriteBatch> group;
  for (;;) {
    maintenance_step(st);
    // While a run is in progress, wait for nothing: each waiting request is served between two
    // batches.
    auto request = held ? std::exchange(held, std::nullopt)
                        : (maintenance_pending(st) ? requests.try_receive() : requests.receive());
    if (!request) {
      if (maintenance_pending(st)) continue;
      break;
    }
    // The wait may have lasted past the next period; the run's first batch goes first then.
    if (!st.background && st.clock->mono_ns() >= st.next_retention_mono) maintenance_step(st);
    if (auto* stop = std::get_if<request::Shutdown>(&*request)) {
      answer(stop->reply, Result<std::monostate>{});
      break;
    }
    if (auto* write = std::get_if<request::WriteBatch>(&*request)) {
      write->flight.taken();
      group.push_back(std::move(*write));
      held = gather(requests, group, st.commit_window, st.max_group_rows);
      write_group(st, group);
      // Every batch is answered: one not written is its caller's to count from here.
      group.clear();
      continue;
    }
    serve_requests(st, std::move(*request));
  }
  // Reads still to come are not held by a writer that has ended; the hook's target goes with `st`.
  if (st.gate_shut) st.gate->open();
  sqlite3_wal_hook(st.conn.handle(), nullptr, nullptr);
}

}  // namespace brenvo::telemetry_store
