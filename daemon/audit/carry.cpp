// The audit trail across a restore: what the current log gained since the backup is carried into
// the restored log, verified first and chained after the restored entries.
#include <fmt/format.h>

#include <algorithm>

#include "daemon/audit/audit.hpp"
#include "daemon/audit/store_common.hpp"
#include "daemon/common/saturating.hpp"
#include "daemon/common/text/encoding.hpp"

namespace brenvo::audit {
namespace {

using detail::kZeroHash;
using detail::storage;

constexpr std::string_view kAuditColumns =
    "SELECT seq, ts_ns, actor, event, outcome, detail, prev_hash, entry_hash FROM audit_log";

Result<bool> has_audit_log(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'audit_log'");
  if (!stmt) return storage("audit carry read", stmt.error());
  auto step = stmt->step();
  if (!step) return storage("audit carry read", step.error());
  return stmt->column_i64(0) != 0;
}

// The chain key a log's entries were written under, when this process can tell: its salt with
// the key material, which must be the material the log is bound to. None when it cannot.
Result<std::optional<ChainKey>> chain_key_of(sqlite::Connection& conn, const std::optional<Bytes>& ikm) {
  auto salt_hex = meta_get(conn, kMetaSalt);
  if (!salt_hex) return std::unexpected(salt_hex.error());
  if (!*salt_hex) return std::optional<ChainKey>{};
  auto salt = text::hex_decode(**salt_hex);
  if (!salt) return std::optional<ChainKey>{};
  const Bytes material = ikm && !ikm->empty() ? *ikm : *salt;
  auto bound = meta_get(conn, kMetaFingerprint);
  if (!bound) return std::unexpected(bound.error());
  if (*bound && **bound != ikm_fingerprint(material)) return std::optional<ChainKey>{};
  return std::optional<ChainKey>(derive_chain_key(*salt, material));
}

// Whether the restored log holds this very entry.
Result<bool> holds(sqlite::Statement& lookup, const AuditEntry& entry) {
  lookup.reset();
  if (auto r = lookup.bind_all(clamp_to_i64(entry.seq)); !r) return storage("audit carry read", r.error());
  auto step = lookup.step();
  if (!step) return storage("audit carry read", step.error());
  return *step == sqlite::Step::Row && lookup.column_text(0) == entry.entry_hash;
}

}  // namespace

Result<CarryReport> carry_over(const std::filesystem::path& restored_db, const std::filesystem::path& current_db,
                               std::optional<Bytes> ikm, const std::function<std::string(const CarryReport&)>& record) {
  // Opened first: it migrates the restored file and binds its chain, and refuses before anything
  // is read when its chain is bound to other key material.
  auto restored_log = AuditLog::open(restored_db, ikm);
  if (!restored_log) return std::unexpected(restored_log.error());
  if (!(*restored_log)->append_permitted()) {
    return std::unexpected(DaemonError::audit_key_drift(std::string(kMetaFingerprint)));
  }
  auto restored = sqlite::Connection::open(restored_db.string(), {.create = false});
  if (!restored) return storage("audit carry open", restored.error());
  auto lookup = restored->prepare("SELECT entry_hash FROM audit_log WHERE seq = ?1");
  if (!lookup) return storage("audit carry read", lookup.error());

  auto current = sqlite::Connection::open(current_db.string(), {.create = false});
  if (!current) return storage("audit carry open", current.error());
  auto present = has_audit_log(*current);
  if (!present) return std::unexpected(present.error());

  CarryReport report;
  std::vector<AuditEntry> carried;
  std::string marker = "0:";
  if (*present) {
    auto key = chain_key_of(*current, ikm);
    if (!key) return std::unexpected(key.error());
    auto rows = current->prepare(fmt::format("{} ORDER BY seq", kAuditColumns));
    if (!rows) return storage("audit carry read", rows.error());
    // The entries both logs hold come first; from the first the restored log lacks on, each must
    // follow its predecessor and carry the hash its fields give under the current log's key.
    std::string previous(kZeroHash);
    bool shared = true;
    bool trusted = key->has_value();
    for (;;) {
      auto row = map_row(*rows);
      if (!row) return storage("audit carry read", row.error());
      if (!*row) break;
      const AuditEntry& entry = **row;
      marker = fmt::format("{}:{}", entry.seq, entry.entry_hash);
      if (shared) {
        auto held = holds(*lookup, entry);
        if (!held) return std::unexpected(held.error());
        shared = *held;
      }
      if (!shared) {
        trusted = trusted && entry.prev_hash == previous &&
                  entry_hash(**key, entry.seq, entry.ts_ns, entry.actor, entry.event, entry.outcome, entry.detail,
                             entry.prev_hash) == entry.entry_hash;
        if (trusted) {
          carried.push_back(entry);
        } else {
          ++report.unverified;
        }
      }
      previous = entry.entry_hash;
    }
  }
  report.carried = carried.size();
  auto written = (*restored_log)->append_carried(carried, record(report), marker);
  if (!written) return std::unexpected(written.error());
  report.done_before = !*written;
  return report;
}

}  // namespace brenvo::audit
