// The reader threads: a read-only connection each, the range, count, key and latest-row queries
// with the decryption of what they return, and a device's history page read in one snapshot.
#include "daemon/telemetry_store/reader.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "daemon/logging/logging.hpp"
#include "daemon/telemetry_store/writer.hpp"

namespace brenvo::telemetry_store {

namespace {

// A reader's scheduling priority below the writer's and the polls': on a machine of two cores,
// readers that keep both busy (a count over a long history, decrypting a page) would otherwise
// take the time the writer needs to keep up, and cycles would be left out after all.
constexpr int kReaderNice = 10;

constexpr std::string_view kQueryRangeSql =
    "SELECT seq, device_id, point_key, ts_ns, value_enc, quality FROM telemetry "
    "WHERE device_id = ?1 AND (?2 IS NULL OR point_key = ?2) AND ts_ns >= ?3 AND ts_ns <= ?4 "
    "ORDER BY ts_ns ASC, seq ASC LIMIT ?5 OFFSET ?6";
constexpr std::string_view kCountRangeSql =
    "SELECT COUNT(*) FROM telemetry "
    "WHERE device_id = ?1 AND (?2 IS NULL OR point_key = ?2) AND ts_ns >= ?3 AND ts_ns <= ?4";
constexpr std::string_view kPointKeysSql =
    "SELECT DISTINCT point_key FROM telemetry WHERE device_id = ?1 AND ts_ns >= ?2 AND ts_ns <= ?3 "
    "ORDER BY point_key ASC";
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
  std::optional<sqlite::Connection> conn;
};

Result<sqlite::Connection*> connection(ReaderState& st) {
  if (st.conn) return &*st.conn;
  auto conn = sqlite::Connection::open(st.db_path.string(), {.read_only = true, .create = false, .uri = true});
  if (!conn) return failed(conn);
  if (auto r = sqlite::set_busy_timeout(*conn, std::chrono::milliseconds(kBusyTimeoutMs)); !r) return failed(r);
  st.conn = std::move(*conn);
  return &*st.conn;
}

TelemetryRow to_row(TelemetryRawRow&& raw, double value) {
  return {raw.seq, std::move(raw.device_id), std::move(raw.point_key), raw.ts_ns, value, std::move(raw.quality)};
}

Result<double> open_value(ReaderState& st, const TelemetryRawRow& raw) {
  return st.opener.open(raw.seq, raw.device_id, raw.point_key, raw.ts_ns, raw.value_enc);
}

Result<RangePage> query_range(ReaderState& st, sqlite::Connection& conn, const std::string& device_id,
                              const std::optional<std::string>& point_key, std::int64_t from_ns,
                              std::int64_t to_ns, std::uint64_t limit, std::uint64_t offset) {
  RangePage page;
  if (limit == 0 || from_ns > to_ns) return page;
  auto stmt = conn.cached(kQueryRangeSql);
  if (!stmt) return failed(stmt);
  if (auto b = (*stmt)->bind_all(device_id, point_key, from_ns, to_ns, clamp_limit(limit), clamp_limit(offset)); !b) {
    return failed(b);
  }
  for (;;) {
    auto raw = map_row(**stmt);
    if (!raw) return failed(raw);
    if (!*raw) break;
    auto value = open_value(st, **raw);
    if (!value) {
      ++page.skipped_undecryptable;
      BRENVO_LOG_DEBUG(kLogTarget)
          .field("error", value.error())
          .msg("telemetry_store: a range-query row failed decryption (the key may have changed); row skipped");
      continue;
    }
    page.rows.push_back(to_row(std::move(**raw), *value));
  }
  return page;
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

// The page, its window's count and the keys in one read transaction: one snapshot of the file,
// however many commits land meanwhile.
Result<HistoryPage> read_history(ReaderState& st, sqlite::Connection& conn, const HistoryQuery& q) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return failed(tx);
  HistoryPage out;
  auto page = query_range(st, conn, q.device_id, q.point_key, q.from_ns, q.to_ns, q.limit, q.offset);
  if (!page) return failed(page);
  out.page = std::move(*page);
  auto count = count_range(conn, q.device_id, q.point_key, q.from_ns, q.to_ns);
  if (!count) return failed(count);
  out.count = *count;
  out.point_keys = point_keys(conn, q.device_id, q.from_ns, q.to_ns);
  (void)tx->commit();  // nothing was written: ending the snapshot cannot lose anything
  return out;
}

// The query's answer, or the reason the reader has no connection to ask it on.
template <typename F>
auto on_connection(ReaderState& st, F&& query) -> decltype(query(std::declval<sqlite::Connection&>())) {
  auto conn = connection(st);
  if (!conn) return failed(conn);
  return query(**conn);
}

void serve(ReaderState& st, ReadRequest& request) {
  std::visit(
      [&st](auto& req) {
        using R = std::decay_t<decltype(req)>;
        if constexpr (std::is_same_v<R, request::QueryRange>) {
          (void)req.reply.send(on_connection(st, [&](sqlite::Connection& c) {
            return query_range(st, c, req.device_id, req.point_key, req.from_ns, req.to_ns, req.limit, req.offset);
          }));
        } else if constexpr (std::is_same_v<R, request::CountRange>) {
          (void)req.reply.send(on_connection(st, [&](sqlite::Connection& c) {
            return count_range(c, req.device_id, req.point_key, req.from_ns, req.to_ns);
          }));
        } else if constexpr (std::is_same_v<R, request::PointKeys>) {
          (void)req.reply.send(
              on_connection(st, [&](sqlite::Connection& c) { return point_keys(c, req.device_id, req.from_ns, req.to_ns); }));
        } else if constexpr (std::is_same_v<R, request::Latest>) {
          (void)req.reply.send(on_connection(st, [&](sqlite::Connection& c) { return latest(st, c, req); }));
        } else {
          static_assert(std::is_same_v<R, request::ReadHistory>);
          (void)req.reply.send(on_connection(st, [&](sqlite::Connection& c) { return read_history(st, c, req.query); }));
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
                                                      std::shared_ptr<const KeyRing> ring, std::size_t threads) {
  auto [sender, receiver] = thread::request_channel<ReadRequest>();
  auto shared = std::make_shared<thread::RequestReceiver<ReadRequest>>(std::move(receiver));
  std::unique_ptr<ReaderPool> pool(new ReaderPool(std::move(sender)));
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    auto started = thread::NamedThread::start(
        thread::ThreadName::of(std::string(kReaderThreadName), "telemetry-rd"),
        [shared, st = ReaderState{db_path, ring, RowOpener(*ring), std::nullopt}]() mutable {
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
  sender_.close();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace brenvo::telemetry_store
