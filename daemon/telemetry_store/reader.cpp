// The reader threads: a read-only connection each, the range, count, key and latest-row queries
// with the decryption of what they return, a device's history page walked in steps, and the
// passage of every read through the log's gate.
#include "daemon/telemetry_store/reader.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <set>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "daemon/logging/logging.hpp"
#include "daemon/telemetry_store/telemetry_store.hpp"
#include "daemon/telemetry_store/writer.hpp"

namespace brenvo::telemetry_store {

namespace {

// A reader's scheduling priority below the writer's and the polls': on a machine of two cores,
// readers that keep both busy (a count over a long history, decrypting a page) would otherwise
// take the time the writer needs to keep up, and cycles would be left out after all. Not lower:
// on a machine whose every core was busy, a reader at 10 got a tenth of a busy process's share,
// a deep page took a minute, and the log's restarts cut every such read short; at 5 it took
// 7 to 17 s while the writer still stored every cycle.
constexpr int kReaderNice = 5;
// How often a running statement looks whether it is to end (SQLite's virtual-machine steps): a
// stop, or the writer restarting the log, cuts a read short within microseconds.
constexpr int kStopCheckSteps = 1000;
// Attempts of a read that the log's restarts keep cutting short: it begins again with the log
// empty each time, so one that is cut short this often cannot be done within the log's room at
// the rate the history is written.
constexpr int kReadAttempts = 3;
constexpr std::string_view kClosedText = kStoreClosedText;

// The page's rows are found on the index alone and only they are read from the table: a deep page
// steps over its offset's index entries without reading their rows (half the time of a page at
// an offset of 490,000).
constexpr std::string_view kQueryRangeSql =
    "SELECT seq, device_id, point_key, ts_ns, value_enc, quality FROM telemetry WHERE seq IN ("
    "SELECT seq FROM telemetry "
    "WHERE device_id = ?1 AND (?2 IS NULL OR point_key = ?2) AND ts_ns >= ?3 AND ts_ns <= ?4 "
    "ORDER BY ts_ns ASC, seq ASC LIMIT ?5 OFFSET ?6) "
    "ORDER BY ts_ns ASC, seq ASC";
constexpr std::string_view kCountRangeSql =
    "SELECT COUNT(*) FROM telemetry "
    "WHERE device_id = ?1 AND (?2 IS NULL OR point_key = ?2) AND ts_ns >= ?3 AND ts_ns <= ?4";
constexpr std::string_view kPointKeysSql =
    "SELECT DISTINCT point_key FROM telemetry WHERE device_id = ?1 AND ts_ns >= ?2 AND ts_ns <= ?3 "
    "ORDER BY point_key ASC";
// A device's history page is found by walking its window in time order, this many rows a step:
// the walk counts the rows, gathers the point keys and finds where the page begins, and between
// two steps it yields to the writer when the writer restarts the log. A step takes a few
// milliseconds.
constexpr std::int64_t kWalkStepRows = 10'000;
constexpr std::string_view kWalkFirstSql =
    "SELECT ts_ns, seq, point_key FROM telemetry WHERE device_id = ?1 AND ts_ns >= ?2 AND ts_ns <= ?3 "
    "ORDER BY ts_ns ASC, seq ASC LIMIT ?4";
// The steps after the first go on after the row (?2, ?5) where the step before ended.
constexpr std::string_view kWalkNextSql =
    "SELECT ts_ns, seq, point_key FROM telemetry WHERE device_id = ?1 AND ts_ns >= ?2 AND ts_ns <= ?3 "
    "AND (ts_ns > ?2 OR seq > ?5) ORDER BY ts_ns ASC, seq ASC LIMIT ?4";
// The page from its first row (?2, ?5) on.
constexpr std::string_view kPageFromSql =
    "SELECT seq, device_id, point_key, ts_ns, value_enc, quality FROM telemetry "
    "WHERE device_id = ?1 AND (?6 IS NULL OR point_key = ?6) AND ts_ns >= ?2 AND ts_ns <= ?3 "
    "AND (ts_ns > ?2 OR seq >= ?5) ORDER BY ts_ns ASC, seq ASC LIMIT ?4";
constexpr std::string_view kLatestSql =
    "SELECT seq, device_id, point_key, ts_ns, value_enc, quality FROM telemetry "
    "WHERE device_id = ?1 AND point_key = ?2 ORDER BY ts_ns DESC, seq DESC LIMIT 1";

template <typename T>
std::unexpected<DaemonError> failed(const Result<T>& r) {
  return std::unexpected(r.error());
}

std::int64_t clamp_limit(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return v > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v);
}

struct ReaderState {
  std::filesystem::path db_path;
  std::shared_ptr<const KeyRing> ring;
  RowOpener opener;
  std::shared_ptr<LogGate> gate;
  std::shared_ptr<std::atomic<bool>> stopping;
  std::optional<sqlite::Connection> conn;
};

// SQLite's progress callback: a non-zero answer ends the running statement as interrupted.
int end_requested(void* state) {
  const auto* st = static_cast<const ReaderState*>(state);
  return st->stopping->load(std::memory_order_relaxed) || st->gate->cutting() ? 1 : 0;
}

Result<sqlite::Connection*> connection(ReaderState& st) {
  if (st.conn) return &*st.conn;
  auto conn = sqlite::Connection::open(st.db_path.string(), {.read_only = true, .create = false, .uri = true});
  if (!conn) return failed(conn);
  if (auto r = sqlite::set_busy_timeout(*conn, std::chrono::milliseconds(kBusyTimeoutMs)); !r) return failed(r);
  sqlite3_progress_handler(conn->handle(), kStopCheckSteps, end_requested, &st);
  st.conn = std::move(*conn);
  return &*st.conn;
}

TelemetryRow to_row(TelemetryRawRow&& raw, double value) {
  return {raw.seq, std::move(raw.device_id), std::move(raw.point_key), raw.ts_ns, value, std::move(raw.quality)};
}

Result<double> open_value(ReaderState& st, const TelemetryRawRow& raw) {
  return st.opener.open(raw.seq, raw.device_id, raw.point_key, raw.ts_ns, raw.value_enc);
}

// The rows of a bound page query as stored, read on the snapshot.
Result<std::vector<TelemetryRawRow>> fetch_rows(sqlite::Statement& stmt) {
  std::vector<TelemetryRawRow> rows;
  for (;;) {
    auto raw = map_row(stmt);
    if (!raw) return failed(raw);
    if (!*raw) break;
    rows.push_back(std::move(**raw));
  }
  return rows;
}

// The rows fetched, opened; undecryptable ones are counted and left out. Needs no snapshot: the
// history route's page is opened after its read has left the gate.
RangePage open_rows(ReaderState& st, std::vector<TelemetryRawRow>&& rows) {
  RangePage page;
  page.rows.reserve(rows.size());
  for (auto& raw : rows) {
    auto value = open_value(st, raw);
    if (!value) {
      ++page.skipped_undecryptable;
      BRENVO_LOG_DEBUG(kLogTarget)
          .field("error", value.error())
          .msg("telemetry_store: a range-query row failed decryption (the key may have changed); row skipped");
      continue;
    }
    page.rows.push_back(to_row(std::move(raw), *value));
  }
  return page;
}

Result<RangePage> query_range(ReaderState& st, sqlite::Connection& conn, const std::string& device_id,
                              const std::optional<std::string>& point_key, std::int64_t from_ns,
                              std::int64_t to_ns, std::uint64_t limit, std::uint64_t offset) {
  if (limit == 0 || from_ns > to_ns) return RangePage{};
  auto stmt = conn.cached(kQueryRangeSql);
  if (!stmt) return failed(stmt);
  if (auto b = (*stmt)->bind_all(device_id, point_key, from_ns, to_ns, clamp_limit(limit), clamp_limit(offset)); !b) {
    return failed(b);
  }
  auto rows = fetch_rows(**stmt);
  if (!rows) return failed(rows);
  return open_rows(st, std::move(*rows));
}

Result<std::uint64_t> count_range(sqlite::Connection& conn, const std::string& device_id,
                                  const std::optional<std::string>& point_key, std::int64_t from_ns,
                                  std::int64_t to_ns) {
  if (from_ns > to_ns) return 0;
  auto stmt = conn.cached(kCountRangeSql);
  if (!stmt) return failed(stmt);
  if (auto b = (*stmt)->bind_all(device_id, point_key, from_ns, to_ns); !b) return failed(b);
  auto s = (*stmt)->step();
  if (!s) return failed(s);
  const std::int64_t n = *s == sqlite::Step::Row ? (*stmt)->column_i64(0) : 0;
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<std::vector<std::string>> point_keys(sqlite::Connection& conn, const std::string& device_id,
                                            std::int64_t from_ns, std::int64_t to_ns) {
  std::vector<std::string> keys;
  if (from_ns > to_ns) return keys;
  auto stmt = conn.cached(kPointKeysSql);
  if (!stmt) return failed(stmt);
  if (auto b = (*stmt)->bind_all(device_id, from_ns, to_ns); !b) return failed(b);
  for (;;) {
    auto s = (*stmt)->step();
    if (!s) return failed(s);
    if (*s == sqlite::Step::Done) break;
    auto key = (*stmt)->get<std::string>(0);
    if (!key) return failed(key);
    keys.push_back(std::move(*key));
  }
  return keys;
}

Result<std::optional<TelemetryRow>> latest(ReaderState& st, sqlite::Connection& conn, const request::Latest& q) {
  auto stmt = conn.cached(kLatestSql);
  if (!stmt) return failed(stmt);
  if (auto b = (*stmt)->bind_all(q.device_id, q.point_key); !b) return failed(b);
  auto raw = map_row(**stmt);
  if (!raw) return failed(raw);
  if (!*raw) return std::optional<TelemetryRow>{};
  auto value = open_value(st, **raw);
  if (!value) return failed(value);
  return std::optional<TelemetryRow>(to_row(std::move(**raw), *value));
}

// The answer to a read that the log's restarts cut short kReadAttempts times.
std::unexpected<DaemonError> cut_short() {
  return fail(ErrorKind::StorageError,
              fmt::format("{} {} times: the history is written faster than it can be read; try again, or read "
                          "a shorter window",
                          kReadCutShortText, kReadAttempts));
}

// How far the walk over a device's window has come.
struct Walk {
  bool begun = false;  // a step has been read: the walk goes on after (ts_ns, seq)
  bool done = false;
  std::int64_t ts_ns = 0;
  std::int64_t seq = 0;
  std::uint64_t count = 0;                     // rows of the window of the point asked for
  std::set<std::string, std::less<>> keys;     // every point's key in the window
  std::optional<std::pair<std::int64_t, std::int64_t>> first;  // (ts_ns, seq) the page begins at
};

// One step of the walk, on `walk` (left as it was when the step fails).
Result<void> walk_step(sqlite::Connection& conn, const HistoryQuery& q, Walk& walk) {
  Walk next = walk;
  auto stmt = conn.cached(walk.begun ? kWalkNextSql : kWalkFirstSql);
  if (!stmt) return failed(stmt);
  const auto bound = walk.begun ? (*stmt)->bind_all(q.device_id, walk.ts_ns, q.to_ns, kWalkStepRows, walk.seq)
                                : (*stmt)->bind_all(q.device_id, q.from_ns, q.to_ns, kWalkStepRows);
  if (!bound) return failed(bound);
  std::int64_t rows = 0;
  for (;; ++rows) {
    auto s = (*stmt)->step();
    if (!s) return failed(s);
    if (*s == sqlite::Step::Done) break;
    next.begun = true;
    next.ts_ns = (*stmt)->column_i64(0);
    next.seq = (*stmt)->column_i64(1);
    const std::string_view key = (*stmt)->column_text(2);
    if (next.keys.find(key) == next.keys.end()) next.keys.emplace(key);
    if (q.point_key && key != *q.point_key) continue;
    if (next.count == q.offset && !next.first) next.first.emplace(next.ts_ns, next.seq);
    ++next.count;
  }
  next.done = rows < kWalkStepRows;
  walk = std::move(next);
  return {};
}

// The walk's steps and then the page's rows as stored, on one snapshot, until the walk is done
// (true) or the writer waits for the reads in progress to restart the log (false: the snapshot is
// given up and the walk goes on from where it got to).
Result<bool> history_on_one_snapshot(ReaderState& st, const HistoryQuery& q, Walk& walk,
                                     std::vector<TelemetryRawRow>& page) {
  auto conn = connection(st);
  if (!conn) return failed(conn);
  auto tx = sqlite::Transaction::begin(**conn);
  if (!tx) return failed(tx);
  while (!walk.done) {
    if (auto r = walk_step(**conn, q, walk); !r) return failed(r);
    if (!walk.done && st.gate->is_shut()) {
      (void)tx->commit();  // nothing was written: ending the snapshot cannot lose anything
      return false;
    }
  }
  if (walk.first && q.limit > 0) {
    auto stmt = (*conn)->cached(kPageFromSql);
    if (!stmt) return failed(stmt);
    if (auto b = (*stmt)->bind_all(q.device_id, walk.first->first, q.to_ns, clamp_limit(q.limit),
                                   walk.first->second, q.point_key);
        !b) {
      return failed(b);
    }
    auto rows = fetch_rows(**stmt);
    if (!rows) return failed(rows);
    page = std::move(*rows);
  }
  (void)tx->commit();
  return true;
}

// The page, its window's count and the keys, from one snapshot of the file however many commits
// land meanwhile, unless the writer restarts the log during a long read: the read then yields
// between two steps and goes on, on the file as it is after. The page is decrypted once the read
// has left the gate, so that no snapshot is held for it.
Result<HistoryPage> read_history(ReaderState& st, const HistoryQuery& q) {
  HistoryPage out;
  if (q.from_ns > q.to_ns) return out;
  Walk walk;
  std::vector<TelemetryRawRow> page;
  for (int attempt = 1;;) {
    if (st.stopping->load() || !st.gate->enter()) return fail(ErrorKind::StorageError, std::string(kClosedText));
    auto done = history_on_one_snapshot(st, q, walk, page);
    const bool cut = st.gate->leave();
    if (done && *done) {
      out.page = open_rows(st, std::move(page));
      out.count = walk.count;
      out.point_keys = std::vector<std::string>(walk.keys.begin(), walk.keys.end());
      return out;
    }
    if (done) continue;  // yielded
    // A read the stop cut short says so, as those it turned away do.
    if (st.stopping->load()) return fail(ErrorKind::StorageError, std::string(kClosedText));
    if (!cut) return failed(done);
    if (attempt++ == kReadAttempts) return cut_short();
  }
}

// The query's answer, or the reason the reader has no connection to ask it on. It runs between
// the gate's enter and leave, holding its snapshot only meanwhile (its statements are reset and
// its transaction ended by the time it returns), and again when the log's restart cut it short.
template <typename F>
auto read_through_gate(ReaderState& st, F&& query) -> decltype(query(std::declval<sqlite::Connection&>())) {
  for (int attempt = 1;; ++attempt) {
    if (st.stopping->load() || !st.gate->enter()) return fail(ErrorKind::StorageError, std::string(kClosedText));
    auto conn = connection(st);
    auto answer = conn ? query(**conn) : failed(conn);
    const bool cut = st.gate->leave();
    if (answer) return answer;
    if (st.stopping->load()) return fail(ErrorKind::StorageError, std::string(kClosedText));
    if (!cut) return answer;
    if (attempt == kReadAttempts) return cut_short();
  }
}

void serve(ReaderState& st, ReadRequest& request) {
  std::visit(
      [&st](auto& req) {
        using R = std::decay_t<decltype(req)>;
        if constexpr (std::is_same_v<R, request::QueryRange>) {
          (void)req.reply.send(read_through_gate(st, [&](sqlite::Connection& c) {
            return query_range(st, c, req.device_id, req.point_key, req.from_ns, req.to_ns, req.limit, req.offset);
          }));
        } else if constexpr (std::is_same_v<R, request::CountRange>) {
          (void)req.reply.send(read_through_gate(st, [&](sqlite::Connection& c) {
            return count_range(c, req.device_id, req.point_key, req.from_ns, req.to_ns);
          }));
        } else if constexpr (std::is_same_v<R, request::PointKeys>) {
          (void)req.reply.send(read_through_gate(
              st, [&](sqlite::Connection& c) { return point_keys(c, req.device_id, req.from_ns, req.to_ns); }));
        } else if constexpr (std::is_same_v<R, request::Latest>) {
          (void)req.reply.send(read_through_gate(st, [&](sqlite::Connection& c) { return latest(st, c, req); }));
        } else {
          static_assert(std::is_same_v<R, request::ReadHistory>);
          (void)req.reply.send(read_history(st, req.query));
        }
      },
      request);
  // Reads come in bursts (a client paging through a history): the pages they cached go back to
  // the heap rather than stay with an idle thread.
  if (st.conn) st.conn->release_memory();
}

}  // namespace

Result<std::optional<TelemetryRawRow>> map_row(sqlite::Statement& stmt) {
  auto s = stmt.step();
  if (!s) return failed(s);
  if (*s == sqlite::Step::Done) return std::optional<TelemetryRawRow>{};
  TelemetryRawRow row;
  auto seq = stmt.get<std::int64_t>(0);
  if (!seq) return failed(seq);
  auto device_id = stmt.get<std::string>(1);
  if (!device_id) return failed(device_id);
  auto point_key = stmt.get<std::string>(2);
  if (!point_key) return failed(point_key);
  auto ts_ns = stmt.get<std::int64_t>(3);
  if (!ts_ns) return failed(ts_ns);
  auto value_enc = stmt.get<std::string>(4);
  if (!value_enc) return failed(value_enc);
  auto quality = stmt.get<std::string>(5);
  if (!quality) return failed(quality);
  row.seq = *seq;
  row.device_id = std::move(*device_id);
  row.point_key = std::move(*point_key);
  row.ts_ns = *ts_ns;
  row.value_enc = std::move(*value_enc);
  row.quality = std::move(*quality);
  return std::optional<TelemetryRawRow>(std::move(row));
}

Result<std::unique_ptr<ReaderPool>> ReaderPool::start(std::filesystem::path db_path,
                                                      std::shared_ptr<const KeyRing> ring, std::size_t threads,
                                                      std::shared_ptr<LogGate> gate) {
  auto [sender, receiver] = thread::request_channel<ReadRequest>();
  auto shared = std::make_shared<thread::RequestReceiver<ReadRequest>>(std::move(receiver));
  std::unique_ptr<ReaderPool> pool(new ReaderPool(std::move(sender), std::move(gate)));
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    auto started = thread::NamedThread::start(
        thread::ThreadName::of(std::string(kReaderThreadName), "telemetry-rd"),
        [shared, st = ReaderState{db_path, ring, RowOpener(*ring), pool->gate_, pool->stopping_, std::nullopt}]() mutable {
          // Per thread on Linux; a refusal leaves the reader at the writer's priority.
          (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kReaderNice);
          // Every reader takes from the one queue: whichever is free serves the oldest read.
          while (auto request = shared->receive()) serve(st, *request);
        });
    if (!started) {
      pool->stop();
      return fail(ErrorKind::StorageError,
                  fmt::format("spawn telemetry reader thread: {}", started.error().message()));
    }
    pool->threads_.push_back(std::move(*started));
  }
  return pool;
}

bool ReaderPool::post(ReadRequest&& request) { return sender_.send(std::move(request)); }

void ReaderPool::stop() {
  stopping_->store(true);
  gate_->stop();
  sender_.close();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace brenvo::telemetry_store
