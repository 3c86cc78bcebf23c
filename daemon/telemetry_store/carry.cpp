// Carrying the history recorded since a backup into the restored telemetry.db.
#include "daemon/telemetry_store/carry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "daemon/common/sqlite/sqlite.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/telemetry_store/key_ring.hpp"
#include "daemon/telemetry_store/sealing.hpp"
#include "daemon/telemetry_store/writer.hpp"

namespace brenvo::telemetry_store {
namespace {

namespace fs = std::filesystem;

// Rows a transaction of the carry writes: a full disk costs at most this many rows that were
// already read, and the log a transaction leaves stays small.
constexpr std::int64_t kCarryRowsPerCommit = 50'000;

// MAX over an empty table yields NULL, which COALESCE turns into 0, so an empty history reads as
// "newest is 0" and its first row can take seq 1.
constexpr std::string_view kCarryNewestSql = "SELECT COALESCE(MAX(seq), 0) FROM telemetry";
constexpr std::string_view kCarryRowAtSql = "SELECT device_id, point_key, ts_ns FROM telemetry WHERE seq = ?1";
// Identifies a reading by device, point and timestamp, not by seq, because the same reading can
// stand under different numbers in the two files.
constexpr std::string_view kCarryHoldsSql =
    "SELECT 1 FROM telemetry WHERE device_id = ?1 AND ts_ns = ?2 AND point_key = ?3 LIMIT 1";
// Ascending seq matters: the carry hands out new numbers in the order it reads, so rows that are
// renumbered keep their relative order.
constexpr std::string_view kCarryRowsSql =
    "SELECT seq, device_id, point_key, ts_ns, value_enc, quality FROM telemetry WHERE seq > ?1 ORDER BY seq";
constexpr std::string_view kCarryInsertSql =
    "INSERT INTO telemetry(seq, device_id, point_key, ts_ns, value_enc, quality) VALUES(?1, ?2, ?3, ?4, ?5, ?6)";

// Wraps any cause as a storage error whose text names the step, as in "history carry read: ...".
// Only the cause's message is kept.
std::unexpected<DaemonError> carry_failed(std::string_view step, const DaemonError& cause) {
  return std::unexpected(DaemonError::storage(fmt::format("history carry {}: {}", step, cause.message())));
}

// With create off, a wrong path is an error instead of a new empty database that would pass for a
// history without rows. The busy timeout makes a locked file wait before it fails.
Result<sqlite::Connection> open_history(const fs::path& db) {
  auto conn = sqlite::Connection::open(db.string(), {.read_only = false, .create = false});
  if (!conn) return std::unexpected(conn.error());
  if (auto r = conn->exec(fmt::format("PRAGMA busy_timeout = {};", kBusyTimeoutMs)); !r) return std::unexpected(r.error());
  return conn;
}

// Returns the first column of the first row, or 0 when there is none. The argument is bound only
// when the text contains ?1, so callers of a query without parameters pass a dummy 0.
Result<std::int64_t> single_i64(sqlite::Connection& conn, std::string_view sql, std::int64_t arg) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (sql.find("?1") != std::string_view::npos) {
    if (auto r = stmt->bind_all(arg); !r) return std::unexpected(r.error());
  }
  auto step = stmt->step();
  if (!step) return std::unexpected(step.error());
  return *step == sqlite::Step::Row ? stmt->column_i64(0) : 0;
}

// Where the rows the restored file lacks begin in the current one: above the restored file's
// newest seq when the current file holds that very row (the backup was taken of it), else
// anywhere (a history begun anew since the backup numbers its rows from 1 again).
Result<std::int64_t> carry_from(sqlite::Connection& restored, sqlite::Connection& current, std::int64_t newest) {
  // A backup without rows has no row to compare, so the whole current history is read.
  if (newest <= 0) return 0;
  auto mine = restored.prepare(kCarryRowAtSql);
  if (!mine) return std::unexpected(mine.error());
  auto theirs = current.prepare(kCarryRowAtSql);
  if (!theirs) return std::unexpected(theirs.error());
  for (auto* stmt : {&*mine, &*theirs}) {
    if (auto r = stmt->bind_all(newest); !r) return std::unexpected(r.error());
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    // Either file lacking the row means the numbering can't be matched. Starting from 0 reads more
    // rows, but those the restored file already holds are skipped one by one later.
    if (*step != sqlite::Step::Row) return 0;
  }
  // The seq alone proves nothing, since a history begun anew reuses low numbers: seq 500 may exist
  // in both files for different readings. Device, point and timestamp must agree too.
  const bool same = mine->column_text(0) == theirs->column_text(0) && mine->column_text(1) == theirs->column_text(1) &&
                    mine->column_i64(2) == theirs->column_i64(2);
  return same ? newest : 0;
}

}  // namespace

Result<std::int64_t> newest_seq(const fs::path& db) {
  auto conn = open_history(db);
  if (!conn) return carry_failed("read", conn.error());
  auto newest = single_i64(*conn, kCarryNewestSql, 0);
  if (!newest) return carry_failed("read", newest.error());
  return *newest;
}

// The bound is exclusive: with rows 1 to 10 and seq 7, the count is 3.
Result<std::uint64_t> rows_above(const fs::path& db, std::int64_t seq) {
  auto conn = open_history(db);
  if (!conn) return carry_failed("read", conn.error());
  auto n = single_i64(*conn, "SELECT COUNT(*) FROM telemetry WHERE seq > ?1", seq);
  if (!n) return carry_failed("read", n.error());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
}

// Failures to open, read or begin a transaction fail the call, though batches committed by then
// stay in the restored file. A failed insert or commit instead ends the writing, is logged, and
// still returns the carried and dropped counts.
Result<HistoryCarry> carry_history(const HistoryFile& restored, const HistoryFile& current, std::int64_t backup_newest,
                                   std::int64_t now_ns) {
  auto to = open_history(restored.db);
  if (!to) return carry_failed("open the restored history", to.error());
  auto from = open_history(current.db);
  if (!from) return carry_failed("open the current history", from.error());
  // Both rings as the store would read them at its next start.
  auto to_ids = sealing_ids(*to, restored.gateway_id, now_ns);
  if (!to_ids) return carry_failed("read the restored history's ids", to_ids.error());
  auto from_ids = sealing_ids(*from, current.gateway_id, now_ns);
  if (!from_ids) return carry_failed("read the current history's ids", from_ids.error());
  const KeyRing to_ring(*to_ids, restored.key_material);
  const KeyRing from_ring(*from_ids, current.key_material);
  // With equal key material a row may be copied without opening it; otherwise each carried row is
  // opened with the current ring and sealed again for the restored one.
  const bool same_key = restored.key_material == current.key_material;
  if (same_key) {
    // A row copied as sealed opens under the id that sealed it.
    if (auto r = add_opening_ids(*to, *from_ids, now_ns); !r) return carry_failed("write", r.error());
  }

  auto newest = single_i64(*to, kCarryNewestSql, 0);
  if (!newest) return carry_failed("read", newest.error());
  auto first = carry_from(*to, *from, backup_newest);
  if (!first) return carry_failed("read", first.error());
  auto rows = from->prepare(kCarryRowsSql);
  if (!rows) return carry_failed("read", rows.error());
  if (auto r = rows->bind_all(*first); !r) return carry_failed("read", r.error());
  auto holds = to->prepare(kCarryHoldsSql);
  if (!holds) return carry_failed("read", holds.error());
  auto insert = to->prepare(kCarryInsertSql);
  if (!insert) return carry_failed("write", insert.error());

  HistoryCarry out;
  RowOpener opener(from_ring);
  Sealer sealer(to_ring.sealing().keys, to_ring.sealing().gateway_id);
  // Starts at the restored file's own newest seq, so that no number handed out below collides with
  // a row already there.
  std::int64_t last = *newest;
  std::optional<sqlite::Transaction> tx;
  std::uint64_t pending = 0;  // written in the open transaction
  std::optional<DaemonError> stopped;
  // Rows count as carried only once their transaction commits; if that fails, the same rows count
  // as dropped. The transaction is cleared either way, and without an open one this succeeds and
  // does nothing.
  const auto commit = [&]() -> Result<void> {
    if (!tx) return {};
    auto done = tx->commit();
    tx.reset();
    if (done) {
      out.carried += pending;
    } else {
      out.dropped += pending;
    }
    pending = 0;
    return done;
  };
  for (;;) {
    auto step = rows->step();
    if (!step) return carry_failed("read", step.error());
    if (*step == sqlite::Step::Done) break;
    // After a write failure the loop goes on reading only to count what is lost.
    if (stopped) {
      ++out.dropped;
      continue;
    }
    const std::int64_t seq = rows->column_i64(0);
    const std::string_view device_id = rows->column_text(1);
    const std::string_view point_key = rows->column_text(2);
    const std::int64_t ts_ns = rows->column_i64(3);
    const std::string_view value_enc = rows->column_text(4);
    const std::string_view quality = rows->column_text(5);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes first.
    holds->reset();
    if (auto r = holds->bind_all(device_id, ts_ns, point_key); !r) return carry_failed("read", r.error());
    auto held = holds->step();
    if (!held) return carry_failed("read", held.error());
    // A reading already present is neither carried nor dropped. The lookup runs on the connection
    // that writes, so it also sees rows of the transaction still open.
    if (*held == sqlite::Step::Row) continue;

    // Keeps the row's number when it is free, else takes the next one. With last at 120, seq 118
    // becomes 121 and seq 119 becomes 122, while seq 500 stays 500.
    const std::int64_t new_seq = std::max(seq, last + 1);
    std::string sealed;
    // The seq goes into both opening and sealing, so a renumbered row must be sealed again even
    // under the same key. A row that can't be opened is dropped and the carry goes on.
    if (!same_key || new_seq != seq) {
      auto value = opener.open(seq, device_id, point_key, ts_ns, value_enc);
      if (!value) {
        ++out.dropped;
        continue;
      }
      sealed = sealer.seal(new_seq, device_id, point_key, ts_ns, *value);
    }
    // Begun at the first row to write, so a stretch of skipped rows holds no write lock.
    if (!tx) {
      auto begun = sqlite::Transaction::begin(*to, sqlite::TxKind::Immediate);
      if (!begun) return carry_failed("write", begun.error());
      tx.emplace(std::move(*begun));
    }
    insert->reset();
    // An empty sealed text means the row keeps its key and number, and its stored value is copied
    // as it is. The borrowed views point into the current row of the reading statement, so the
    // insert must run before that statement steps again.
    const std::string_view stored = sealed.empty() ? value_enc : std::string_view(sealed);
    auto written = insert->bind_all(new_seq, sqlite::Borrowed{device_id}, sqlite::Borrowed{point_key}, ts_ns,
                                    sqlite::Borrowed{stored}, sqlite::Borrowed{quality});
    if (written) written = insert->run();
    if (!written) {
      // The rows of the open transaction go with it; the carry ends, and what follows is counted.
      stopped = written.error();
      tx.reset();
      // The extra one is the row that just failed: with 200 pending, 201 are dropped. Earlier
      // commits stay counted as carried.
      out.dropped += pending + 1;
      pending = 0;
      continue;
    }
    last = new_seq;
    ++pending;
    if (static_cast<std::int64_t>(pending) >= kCarryRowsPerCommit) {
      if (auto r = commit(); !r) stopped = r.error();
    }
  }
  // Commits the last partial batch: of 120,000 rows, two full batches commit inside the loop and
  // 20,000 here. After a stop no transaction is open, so there is nothing to commit.
  if (!stopped) {
    if (auto r = commit(); !r) stopped = r.error();
  }
  if (stopped) {
    BRENVO_LOG_ERROR(kLogTarget)
        .field("carried", out.carried)
        .field("dropped", out.dropped)
        .field("error", *stopped)
        .msg("telemetry_store: [ERROR] the history recorded since the backup could not all be carried into the "
             "restored one");
  }
  return out;
}

}  // namespace brenvo::telemetry_store
