// The key ring of the history: the ids kept in telemetry.db, the keys derived from each, and
// opening a stored value under the id that sealed it.
#include "daemon/telemetry_store/key_ring.hpp"

#include <algorithm>

#include "daemon/logging/logging.hpp"
#include "daemon/telemetry_store/writer.hpp"

namespace brenvo::telemetry_store {

namespace {

// `seals` is 1 for the one id new rows are sealed under; rowid keeps the order ids were met in.
constexpr std::string_view kSealingIdsSql =
    "CREATE TABLE IF NOT EXISTS telemetry_sealing_ids (\n"
    "  gateway_id TEXT PRIMARY KEY,\n"
    "  seals INTEGER NOT NULL,\n"
    "  since_ns INTEGER NOT NULL\n"
    ")";
constexpr std::string_view kReadIdsSql =
    "SELECT gateway_id FROM telemetry_sealing_ids ORDER BY seals DESC, rowid ASC";
constexpr std::string_view kAddIdSql =
    "INSERT OR IGNORE INTO telemetry_sealing_ids(gateway_id, seals, since_ns) VALUES(?1, ?2, ?3)";

Result<std::vector<std::string>> read_ids(sqlite::Connection& conn) {
  auto stmt = conn.prepare(kReadIdsSql);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> ids;
  for (;;) {
    auto s = stmt->step();
    if (!s) return std::unexpected(s.error());
    if (*s == sqlite::Step::Done) return ids;
    auto id = stmt->get<std::string>(0);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
}

Result<bool> holds_rows(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT EXISTS (SELECT 1 FROM telemetry)");
  if (!stmt) return std::unexpected(stmt.error());
  auto s = stmt->step();
  if (!s) return std::unexpected(s.error());
  return stmt->column_i64(0) != 0;
}

}  // namespace

KeyRing::KeyRing(const std::vector<std::string>& ids, std::string_view key_material) {
  entries_.reserve(ids.size());
  for (const auto& id : ids) entries_.push_back({id, derive_keys(crypto::as_bytes(key_material), id)});
}

Result<double> RowOpener::open(std::int64_t seq, std::string_view device_id, std::string_view point_key,
                               std::int64_t ts_ns, std::string_view value_enc) {
  const auto& entries = ring_->entries();
  const std::size_t n = entries.size();
  Result<double> first = std::unexpected(DaemonError::storage(std::string(kAuthFailedText)));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = (hint_ + i) % n;
    auto value = decrypt_value(entries[at].keys, entries[at].gateway_id, seq, device_id, point_key, ts_ns, value_enc);
    if (value) {
      hint_ = at;
      return value;
    }
    if (at == 0) first = value;
    // A malformed value is malformed under every id.
    if (value.error().message() != kAuthFailedText) return value;
  }
  return first;
}

Result<std::vector<std::string>> sealing_ids(sqlite::Connection& conn, std::string_view configured_id,
                                             std::int64_t now_ns) {
  // Read first, outside a write transaction: a start whose ids are all known needs no write lock,
  // so another program holding it (a copy, an operator's shell) does not cost this start its
  // history.
  if (auto r = conn.exec(kSealingIdsSql); !r) return std::unexpected(r.error());
  auto known = read_ids(conn);
  if (!known) return known;
  if (!known->empty() && std::find(known->begin(), known->end(), configured_id) != known->end()) return known;

  auto tx = sqlite::Transaction::begin(conn, sqlite::TxKind::Immediate);
  if (!tx) return std::unexpected(tx.error());
  auto ids = read_ids(conn);  // again, under the lock
  if (!ids) return ids;
  std::vector<std::string> added;
  if (ids->empty()) {
    added.emplace_back(configured_id);
    auto earlier = holds_rows(conn);
    if (!earlier) return std::unexpected(earlier.error());
    if (*earlier && configured_id != kUnsetGatewayId) added.emplace_back(kUnsetGatewayId);
  } else if (std::find(ids->begin(), ids->end(), configured_id) == ids->end()) {
    added.emplace_back(configured_id);
  }
  for (std::size_t i = 0; i < added.size(); ++i) {
    const bool seals = ids->empty() && i == 0;
    if (auto r = conn.execute(kAddIdSql, added[i], seals ? 1 : 0, now_ns); !r) return std::unexpected(r.error());
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  const bool first_open = ids->empty();
  ids->insert(ids->end(), added.begin(), added.end());
  if (!first_open && !added.empty()) {
    BRENVO_LOG_INFO(kLogTarget)
        .field("gateway_id", configured_id)
        .field("sealed_under", ids->front())
        .msg("telemetry_store: gateway id changed; new rows stay sealed under the history's own id and "
             "every stored row stays readable");
  } else if (first_open && added.size() > 1) {
    BRENVO_LOG_INFO(kLogTarget)
        .field("gateway_id", configured_id)
        .msg("telemetry_store: history of an earlier build; its rows are read under the gateway id and "
             "the id gw-unset it had before it was named");
  }
  return ids;
}

Result<void> add_opening_ids(sqlite::Connection& conn, const std::vector<std::string>& ids, std::int64_t now_ns) {
  if (auto r = conn.exec(kSealingIdsSql); !r) return std::unexpected(r.error());
  for (const std::string& id : ids) {
    if (auto r = conn.execute(kAddIdSql, id, 0, now_ns); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace brenvo::telemetry_store
