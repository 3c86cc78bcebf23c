// Reading the audit log back: chain verification, filtered pages and the JSON form of an entry.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "daemon/audit/audit.hpp"
#include "daemon/audit/store_common.hpp"
#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/saturating.hpp"

namespace brenvo::audit {
namespace {

using detail::kZeroHash;
using detail::storage;

// Times are stored as signed nanoseconds; none lies beyond this.
constexpr auto kLatestStoredNs =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The columns of the row the statement stands on.
Result<AuditEntry> read_entry(const sqlite::Statement& stmt) {
  AuditEntry e;
  auto seq = stmt.get<std::int64_t>(0);
  if (!seq) return std::unexpected(seq.error());
  auto ts = stmt.get<std::int64_t>(1);
  if (!ts) return std::unexpected(ts.error());
  e.seq = static_cast<std::uint64_t>(std::max<std::int64_t>(*seq, 0));
  e.ts_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(*ts, 0));
  std::string* texts[] = {&e.actor, &e.event, &e.outcome, &e.detail, &e.prev_hash, &e.entry_hash};
  for (int i = 0; i < 6; ++i) {
    auto v = stmt.get<std::string>(i + 2);
    if (!v) return std::unexpected(v.error());
    *texts[i] = std::move(*v);
  }
  return e;
}

// Steps the statement and reads the row. The first step is where SQLite starts the statement,
// so its failure is the statement's (`start_error`); later failures are the row's.
template <typename OnEntry>
Result<void> walk_rows(sqlite::Statement& stmt, std::string_view start_error, OnEntry on_entry) {
  for (bool first = true;; first = false) {
    auto step = stmt.step();
    if (!step) return storage(first ? start_error : "audit row", step.error());
    if (*step == sqlite::Step::Done) return {};
    auto entry = read_entry(stmt);
    if (!entry) return storage("audit row", entry.error());
    on_entry(std::move(*entry));
  }
}

// Reads come in rare bursts (a page, a walk of the whole chain): the pages they cached go back to
// the heap after each.
class ReleasedAfter {
public:
  explicit ReleasedAfter(sqlite::Connection& conn) : conn_(conn) {}
  ReleasedAfter(const ReleasedAfter&) = delete;
  ReleasedAfter& operator=(const ReleasedAfter&) = delete;
  ~ReleasedAfter() { conn_.release_memory(); }

private:
  sqlite::Connection& conn_;
};

}  // namespace

Result<std::optional<AuditEntry>> map_row(sqlite::Statement& stmt) {
  auto step = stmt.step();
  if (!step) return std::unexpected(step.error());
  if (*step == sqlite::Step::Done) return std::optional<AuditEntry>{};
  auto entry = read_entry(stmt);
  if (!entry) return std::unexpected(entry.error());
  return std::optional<AuditEntry>(std::move(*entry));
}

nlohmann::json AuditEntry::to_json() const {
  return nlohmann::json{
      {"actor", actor},
      {"detail", detail},
      {"entry_hash", entry_hash},
      {"event", event},
      {"outcome", outcome},
      {"prev_hash", prev_hash},
      {"seq", std::to_string(seq)},
      {"ts_ns", std::to_string(ts_ns)},
  };
}

Result<ChainReport> AuditLog::verify_chain() {
  std::lock_guard lock(read_mutex_);
  ReleasedAfter released(read_conn_);
  auto stmt = read_conn_.prepare(
      "SELECT seq, ts_ns, actor, event, outcome, detail, prev_hash, entry_hash FROM audit_log "
      "ORDER BY seq");
  if (!stmt) return storage("audit verify prepare", stmt.error());

  ChainReport report;
  report.key_source = key_source_;
  std::uint64_t expected_seq = 1;
  std::string expected_prev(kZeroHash);
  auto walked = walk_rows(*stmt, "audit verify", [&](AuditEntry e) {
    ++report.total;
    if (!report.ok) return;
    // Both comparisons run to the end, so the time taken tells nothing about where they differ.
    const bool seq_ok = e.seq == expected_seq;
    const bool prev_ok = crypto::constant_time_equal(e.prev_hash, expected_prev);
    const bool hash_ok = crypto::constant_time_equal(
        entry_hash(chain_key_, e.seq, e.ts_ns, e.actor, e.event, e.outcome, e.detail, e.prev_hash),
        e.entry_hash);
    if (seq_ok && prev_ok && hash_ok) {
      expected_prev = e.entry_hash;
      ++expected_seq;
      ++report.verified;
    } else {
      report.ok = false;
      report.first_broken_seq = expected_seq;
    }
  });
  if (!walked) return std::unexpected(walked.error());
  return report;
}

Result<std::vector<AuditEntry>> AuditLog::query(const AuditQuery& q) {
  auto page = query_counted(q, false);
  if (!page) return std::unexpected(page.error());
  return std::move(page->rows);
}

Result<AuditPage> AuditLog::query_counted(const AuditQuery& q, bool count) {
  // A lower bound beyond every storable time selects nothing; it must not widen to "no bound".
  if (q.since_ns && *q.since_ns > kLatestStoredNs) return AuditPage{};

  std::lock_guard lock(read_mutex_);
  ReleasedAfter released(read_conn_);
  const std::int64_t since = q.since_ns ? static_cast<std::int64_t>(*q.since_ns) : 0;
  const std::int64_t until = clamp_to_i64(q.until_ns.value_or(kLatestStoredNs));
  const std::string event = q.event.value_or("");
  const std::int64_t limit =
      std::clamp<std::int64_t>(q.limit, 1, static_cast<std::int64_t>(kMaxQueryLimit));
  const std::int64_t offset = clamp_to_i64(q.offset);
  const std::string contains = q.detail_contains.value_or("");
  constexpr std::string_view kWhere =
      "WHERE ts_ns >= ?1 AND ts_ns <= ?2 AND (?3 = '' OR event = ?3) AND (?4 = '' OR detail LIKE "
      "'%' || ?4 || '%') AND seq <= ?7";

  // The page and its total from one snapshot of the log.
  auto tx = sqlite::Transaction::begin(read_conn_);
  if (!tx) return storage("audit query", tx.error());
  AuditPage out;
  if (q.max_seq) {
    out.max_seq = *q.max_seq;
  } else {
    auto newest = read_conn_.prepare("SELECT COALESCE(MAX(seq), 0) FROM audit_log");
    if (!newest) return storage("audit query prepare", newest.error());
    auto step = newest->step();
    if (!step) return storage("audit query", step.error());
    out.max_seq = static_cast<std::uint64_t>(std::max<std::int64_t>(newest->column_i64(0), 0));
  }
  const std::int64_t max_seq = clamp_to_i64(out.max_seq);
  auto stmt = read_conn_.prepare(fmt::format(
      "SELECT seq, ts_ns, actor, event, outcome, detail, prev_hash, entry_hash FROM audit_log {} ORDER BY {} "
      "LIMIT ?5 OFFSET ?6",
      kWhere, q.descending ? "seq DESC" : "seq ASC"));
  if (!stmt) return storage("audit query prepare", stmt.error());
  if (auto r = stmt->bind_all(since, until, event, contains, limit, offset, max_seq); !r) {
    return storage("audit query", r.error());
  }
  auto walked = walk_rows(*stmt, "audit query", [&](AuditEntry e) { out.rows.push_back(std::move(e)); });
  if (!walked) return std::unexpected(walked.error());
  if (count) {
    auto total = read_conn_.prepare(fmt::format("SELECT COUNT(*) FROM audit_log {}", kWhere));
    if (!total) return storage("audit query prepare", total.error());
    if (auto r = total->bind_all(since, until, event, contains, nullptr, nullptr, max_seq); !r) {
      return storage("audit query", r.error());
    }
    auto step = total->step();
    if (!step) return storage("audit query", step.error());
    out.total = static_cast<std::uint64_t>(std::max<std::int64_t>(total->column_i64(0), 0));
  }
  (void)tx->commit();
  return out;
}

}  // namespace brenvo::audit
