// Opening the audit log (salt, chain key, key-source binding) and appending entries.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "daemon/audit/audit.hpp"
#include "daemon/audit/store_common.hpp"
#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/saturating.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/time/clock.hpp"
#include "daemon/logging/logging.hpp"
#include "daemon/migrations/migrations.hpp"

namespace brenvo::audit {
namespace {

constexpr std::string_view kTarget = "daemon::audit";
// How long a read of the log waits for brenvo.db when it must wait at all.
constexpr std::chrono::milliseconds kReadWait{3000};
using detail::kZeroHash;
using detail::storage;

std::uint64_t system_now_ns() {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(clock::wall_ns(), 0));
}

// At most 12 bytes of a fingerprint for the drift line, cut back to a character boundary so that
// a stored value of foreign shape still prints as valid text.
std::string_view fingerprint_prefix(std::string_view fp) {
  std::size_t n = std::min<std::size_t>(fp.size(), 12);
  while (n > 0 && n < fp.size() && (static_cast<unsigned char>(fp[n]) & 0xC0) == 0x80) --n;
  return fp.substr(0, n);
}

Result<Bytes> load_or_create_salt(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT value FROM audit_meta WHERE key = 'chain_salt'");
  if (!stmt) return storage("audit salt read", stmt.error());
  auto step = stmt->step();
  if (!step) return storage("audit salt read", step.error());
  if (*step == sqlite::Step::Row) {
    auto value = stmt->get<std::string>(0);
    if (!value) return storage("audit salt read", value.error());
    auto salt = text::hex_decode(*value);
    if (!salt) {
      return fail(ErrorKind::StorageError,
                  fmt::format("audit salt decode: {}", salt.error().to_string()));
    }
    return std::move(*salt);
  }
  Bytes salt;
  salt.reserve(32);
  for (int i = 0; i < 2; ++i) {
    auto uuid = crypto::Uuid::random_v4();
    if (!uuid) return std::unexpected(uuid.error());
    salt.insert(salt.end(), uuid->bytes.begin(), uuid->bytes.end());
  }
  auto written = conn.execute("INSERT INTO audit_meta(key, value) VALUES('chain_salt', ?1)",
                              text::hex_encode(salt));
  if (!written) return storage("audit salt write", written.error());
  return salt;
}

}  // namespace

std::string_view AuditEventType::as_str() const {
  switch (kind_) {
    case login: return "login";
    case login_failed: return "login_failed";
    case config_change: return "config_change";
    case authz_failed: return "authz_failed";
    case audit_read: return "audit_read";
    case audit_export: return "audit_export";
    case control_command: return "control_command";
  }
  return "unknown";
}

std::optional<AuditEventType> AuditEventType::parse(std::string_view text) {
  for (Kind k : {login, login_failed, config_change, authz_failed, audit_read, audit_export,
                 control_command}) {
    if (AuditEventType(k).as_str() == text) return AuditEventType(k);
  }
  return std::nullopt;
}

Result<std::optional<std::string>> meta_get(sqlite::Connection& conn, std::string_view key) {
  auto stmt = conn.prepare("SELECT value FROM audit_meta WHERE key = ?1");
  if (!stmt) return storage("audit meta read", stmt.error());
  if (auto r = stmt->bind(1, key); !r) return storage("audit meta read", r.error());
  auto step = stmt->step();
  if (!step) return storage("audit meta read", step.error());
  if (*step == sqlite::Step::Done) return std::optional<std::string>{};
  auto value = stmt->get<std::string>(0);
  if (!value) return storage("audit meta read", value.error());
  return std::optional<std::string>(std::move(*value));
}

Result<void> meta_set(sqlite::Connection& conn, std::string_view key, std::string_view value) {
  auto r = conn.execute(
      "INSERT INTO audit_meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
      key, value);
  if (!r) return storage("audit meta write", r.error());
  return {};
}

AuditLog::AuditLog(Token, sqlite::Connection conn, sqlite::Connection read_conn, ChainKey key,
                   std::string key_source, bool append_permitted, ClockFn clock)
    : conn_(std::move(conn)),
      read_conn_(std::move(read_conn)),
      chain_key_(key),
      key_source_(std::move(key_source)),
      append_permitted_(append_permitted),
      clock_(clock ? std::move(clock) : ClockFn(system_now_ns)) {}

Result<std::shared_ptr<AuditLog>> AuditLog::open(const std::filesystem::path& db_path,
                                                 std::optional<Bytes> ikm, ClockFn clock) {
  auto conn = sqlite::Connection::open(db_path.string());
  if (!conn) return storage("audit db open", conn.error());
  if (auto r = sqlite::set_busy_timeout(*conn, sqlite::kRecordWriteWait); !r) {
    return storage("audit db open", r.error());
  }
  if (auto r = conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"); !r) {
    return storage("audit db pragmas", r.error());
  }
  const auto steps = migrations::unified_migrations();
  if (auto r = migrations::run_migrations(*conn, steps); !r) return std::unexpected(r.error());
  // Opened once the tables exist. Its wait is short: a WAL reader waits only for a recovery or the
  // reset of the log, never for a writer.
  auto read_conn = sqlite::Connection::open(db_path.string(), {.read_only = true, .create = false});
  if (!read_conn) return storage("audit db open", read_conn.error());
  if (auto r = sqlite::set_busy_timeout(*read_conn, kReadWait); !r) return storage("audit db open", r.error());

  auto salt = load_or_create_salt(*conn);
  if (!salt) return std::unexpected(salt.error());

  std::string current_source(kKeySourceEnv);
  if (!ikm || ikm->empty()) {
    BRENVO_LOG_WARN(kTarget).msg(
        "audit: no deployment IKM ({} unset); tamper-evidence degraded to per-install salt key",
        kSecretVar);
    ikm = *salt;
    current_source = kKeySourceSalt;
  }
  const ChainKey key = derive_chain_key(*salt, *ikm);
  const std::string fingerprint = ikm_fingerprint(*ikm);
  std::fill(ikm->begin(), ikm->end(), std::uint8_t{0});

  auto bound_fp = meta_get(*conn, kMetaFingerprint);
  if (!bound_fp) return std::unexpected(bound_fp.error());
  std::string key_source = current_source;
  bool permitted = true;
  if (!*bound_fp) {
    if (auto r = meta_set(*conn, kMetaFingerprint, fingerprint); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = meta_set(*conn, kMetaKeySource, current_source); !r) {
      return std::unexpected(r.error());
    }
  } else {
    auto bound_source = meta_get(*conn, kMetaKeySource);
    if (!bound_source) return std::unexpected(bound_source.error());
    if (text::trim(**bound_fp) == fingerprint) {
      if (*bound_source && !(*bound_source)->empty()) key_source = **bound_source;
    } else {
      const std::string bound = bound_source->value_or("unknown");
      BRENVO_LOG_ERROR(kTarget)
          .field("bound_source", bound)
          .field("current_source", current_source)
          .msg(
              "audit: [ERROR] chain key source drifted — bound to {}, this process resolves {} "
              "(fingerprint {} != {}). Historical entries written under the bound key can no "
              "longer be self-verified; appending now would silently fork the chain. "
              "Fail-closed: writes are rejected. To recover, restore the {} value that produced "
              "the {} binding and restart, or run DELETE FROM audit_meta WHERE key = '{}' to "
              "explicitly re-anchor the chain.",
              bound, current_source, fingerprint_prefix(**bound_fp),
              fingerprint_prefix(fingerprint), kSecretVar, bound, kMetaFingerprint);
      permitted = false;
    }
  }
  return std::make_shared<AuditLog>(Token{}, std::move(*conn), std::move(*read_conn), key, std::move(key_source),
                                    permitted, std::move(clock));
}

Result<void> AuditLog::insert_next(sqlite::Connection& conn, AuditEntry& entry) {
  {
    auto tail = conn.prepare("SELECT seq, entry_hash FROM audit_log ORDER BY seq DESC LIMIT 1");
    if (!tail) return storage("audit tail read", tail.error());
    auto step = tail->step();
    if (!step) return storage("audit tail read", step.error());
    if (*step == sqlite::Step::Row) {
      auto seq = tail->get<std::int64_t>(0);
      if (!seq) return storage("audit tail read", seq.error());
      auto hash = tail->get<std::string>(1);
      if (!hash) return storage("audit tail read", hash.error());
      entry.seq = static_cast<std::uint64_t>(std::max<std::int64_t>(*seq, 0)) + 1;
      entry.prev_hash = std::move(*hash);
    } else {
      entry.seq = 1;
      entry.prev_hash = kZeroHash;
    }
  }
  entry.entry_hash = entry_hash(chain_key_, entry.seq, entry.ts_ns, entry.actor, entry.event,
                                entry.outcome, entry.detail, entry.prev_hash);
  auto inserted = conn.execute(
      "INSERT INTO audit_log(seq, ts_ns, actor, event, outcome, detail, prev_hash, entry_hash) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      clamp_to_i64(entry.seq), clamp_to_i64(entry.ts_ns), entry.actor, entry.event, entry.outcome,
      entry.detail, entry.prev_hash, entry.entry_hash);
  if (!inserted) return storage("audit insert", inserted.error());
  return {};
}

Result<AuditEntry> AuditLog::append(std::string_view actor, AuditEventType event,
                                    std::string_view outcome, std::string_view detail) {
  if (!append_permitted_) {
    return std::unexpected(DaemonError::audit_key_drift(std::string(kMetaFingerprint)));
  }
  std::lock_guard lock(mutex_);
  // IMMEDIATE takes the write lock up front, where the busy timeout applies. A deferred read
  // that later upgrades to a write fails at once when another connection to brenvo.db writes
  // meanwhile (the busy handler is not run for that upgrade, and WAL refuses a stale snapshot).
  auto tx = sqlite::Transaction::begin(conn_, sqlite::TxKind::Immediate);
  if (!tx) return storage("audit tx", tx.error());
  AuditEntry entry = make_entry(actor, event, outcome, detail);
  if (auto r = insert_next(conn_, entry); !r) return std::unexpected(r.error());
  if (auto r = tx->commit(); !r) return storage("audit commit", r.error());
  return entry;
}

namespace {

// How often a record waiting for the log's connection looks whether the write under way already
// waits for brenvo.db's lock, and how long that write must have waited to count as held up by
// another program rather than by a write of this process that ends in a moment.
constexpr std::chrono::milliseconds kLookAgain{50};
constexpr std::chrono::seconds kHeldUp{1};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<std::uint64_t> AuditLog::hold(std::string_view actor, AuditEventType event, std::string_view outcome,
                                            std::string_view detail) {
  std::lock_guard held(held_mutex_);
  // Timed under the lock: the kept entries are in the order of their times.
  AuditEntry entry = make_entry(actor, event, outcome, detail);
  if (held_.size() >= kMaxHeldEntries) {
    ++dropped_;
    BRENVO_LOG_WARN(kTarget)
        .field("dropped", dropped_)
        .field("kept", held_.size())
        .msg("audit: record not written and not kept (too many kept already)");
    return std::nullopt;
  }
  const std::uint64_t id = ++next_held_;
  held_.push_back(Held{id, std::move(entry)});
  count_held();
  return id;
}

bool AuditLog::is_held(std::uint64_t id) const {
  return std::ranges::any_of(held_, [id](const Held& h) { return h.id == id; });
}

bool AuditLog::is_filed(std::uint64_t id) const {
  return std::ranges::any_of(filed_ids_, [id](const auto& range) { return range.first <= id && id <= range.second; });
}

Result<bool> AuditLog::append_or_hold(std::string_view actor, AuditEventType event, std::string_view outcome,
                                      std::string_view detail, std::chrono::milliseconds wait) {
  if (!append_permitted_) {
    return std::unexpected(DaemonError::audit_key_drift(std::string(kMetaFingerprint)));
  }
  // Kept before anything waits: from here on a stop files it, whatever holds the connection.
  const auto id = hold(actor, event, outcome, detail);
  if (!id) return false;
  const std::uint64_t failed_before = lock_waits_failed_.load(std::memory_order_acquire);
  // False while the entry is kept (or filed by a stop); true once a write took it after all.
  const auto kept = [&](std::string_view why) {
    std::lock_guard held(held_mutex_);
    if (!is_held(*id)) return !is_filed(*id);
    BRENVO_LOG_WARN(kTarget)
        .field("error", why)
        .field("kept", held_.size())
        .msg("audit: record kept until it can be written");
    return false;
  };
  std::unique_lock conn(mutex_, std::defer_lock);
  while (!conn.try_lock_for(kLookAgain)) {
    // The write under way takes this entry with the others once it has the lock: queueing behind
    // it would only hold the caller up for the rest of that wait.
    const std::int64_t since = lock_wait_since_.load(std::memory_order_acquire);
    if (since != 0 && steady_ns() - since >= std::chrono::nanoseconds(kHeldUp).count()) {
      return kept("a write of the audit log waits for brenvo.db's write lock");
    }
    if (lock_waits_failed_.load(std::memory_order_acquire) != failed_before) {
      return kept("brenvo.db's write lock was held past the wait");
    }
  }
  {
    std::lock_guard held(held_mutex_);
    // Written by the write before this one, or filed by a stop.
    if (!is_held(*id)) return !is_filed(*id);
  }
  if (lock_waits_failed_.load(std::memory_order_acquire) != failed_before) {
    return kept("brenvo.db's write lock was held past the wait");
  }
  const auto written = write_held_locked(wait);
  std::lock_guard held(held_mutex_);
  if (!is_held(*id)) return !is_filed(*id);
  BRENVO_LOG_WARN(kTarget)
      .field("error", written ? std::string("kept records filed by the stop") : written.error().to_string())
      .field("kept", held_.size())
      .msg("audit: record kept until it can be written");
  return false;
}

std::size_t AuditLog::write_held(std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  if (held() == 0) return 0;
  const auto written = write_held_locked(wait);
  if (!written) {
    const std::size_t still = held();
    BRENVO_LOG_WARN(kTarget)
        .field("error", written.error())
        .field("kept", still)
        .msg("audit: kept records still not written");
    return still;
  }
  if (*written > 0) BRENVO_LOG_INFO(kTarget).field("written", *written).msg("audit: kept records written");
  return held();
}

Result<std::size_t> AuditLog::write_held_locked(std::chrono::milliseconds wait) {
  const bool waits_less = wait != sqlite::kRecordWriteWait;
  if (waits_less) {
    if (auto r = sqlite::set_busy_timeout(conn_, wait); !r) return storage("audit tx", r.error());
  }
  auto written = [&]() -> Result<std::size_t> {
    // IMMEDIATE takes the write lock up front, where the busy timeout applies (see append). The
    // wait is marked, so that records made meanwhile need not queue behind it.
    lock_wait_since_.store(steady_ns(), std::memory_order_release);
    auto tx = sqlite::Transaction::begin(conn_, sqlite::TxKind::Immediate);
    lock_wait_since_.store(0, std::memory_order_release);
    if (!tx) {
      lock_waits_failed_.fetch_add(1, std::memory_order_acq_rel);
      return storage("audit tx", tx.error());
    }
    // Read once the lock is taken: every entry kept by now goes with this transaction.
    std::vector<Held> taking;
    std::uint64_t filed = 0;
    std::size_t adopted = 0;
    std::string adopted_check;
    {
      std::lock_guard held(held_mutex_);
      taking.assign(held_.begin(), held_.end());
      filed = filed_;
      adopted = adopted_;
      adopted_check = adopted_check_;
    }
    if (taking.empty()) return std::size_t{0};
    for (Held& kept : taking) {
      if (auto r = insert_next(conn_, kept.entry); !r) return std::unexpected(r.error());
    }
    if (adopted != 0) {
      if (auto r = meta_set(conn_, kMetaKeptWritten, adopted_check); !r) return std::unexpected(r.error());
    }
    std::lock_guard held(held_mutex_);
    // Filed by a stop while this transaction was made: the file has them, brenvo.db must not.
    if (filed_ != filed) return std::size_t{0};
    if (auto r = tx->commit(); !r) return storage("audit commit", r.error());
    std::erase_if(held_, [&](const Held& h) {
      return std::ranges::any_of(taking, [&](const Held& t) { return t.id == h.id; });
    });
    if (adopted != 0 && adopted_ != 0) {
      // Written with the check of their file: a file left by a failed removal is recognised and
      // removed at the next start.
      std::error_code ec;
      std::filesystem::remove(adopted_file_, ec);
      BRENVO_LOG_INFO(kTarget)
          .field("written", adopted_)
          .msg("audit: records a stop kept for this start written");
      adopted_ = 0;
    }
    count_held();
    return taking.size();
  }();
  if (waits_less) static_cast<void>(sqlite::set_busy_timeout(conn_, sqlite::kRecordWriteWait));
  return written;
}

std::size_t AuditLog::held() const {
  std::lock_guard lock(held_mutex_);
  return held_.size();
}

Result<AuditEntry> AuditLog::append_within(sqlite::Connection& conn, std::string_view actor, AuditEventType event,
                                           std::string_view outcome, std::string_view detail) {
  if (!append_permitted_) {
    return std::unexpected(DaemonError::audit_key_drift(std::string(kMetaFingerprint)));
  }
  AuditEntry entry = make_entry(actor, event, outcome, detail);
  if (auto r = insert_next(conn, entry); !r) return std::unexpected(r.error());
  return entry;
}

AuditEntry AuditLog::make_entry(std::string_view actor, AuditEventType event, std::string_view outcome,
                                std::string_view detail) const {
  AuditEntry entry;
  entry.ts_ns = clock_();
  entry.actor = truncate_chars(actor, kMaxActorChars);
  if (entry.actor.empty()) entry.actor = "<missing>";
  entry.event = event.as_str();
  entry.outcome = outcome;
  entry.detail = truncate_chars(detail, kMaxDetailChars);
  return entry;
}

Result<bool> AuditLog::append_carried(std::span<const AuditEntry> carried, std::string_view record,
                                      std::string_view marker) {
  if (!append_permitted_) {
    return std::unexpected(DaemonError::audit_key_drift(std::string(kMetaFingerprint)));
  }
  std::lock_guard lock(mutex_);
  auto tx = sqlite::Transaction::begin(conn_, sqlite::TxKind::Immediate);
  if (!tx) return storage("audit tx", tx.error());
  auto seen = meta_get(conn_, kMetaCarriedFrom);
  if (!seen) return std::unexpected(seen.error());
  if (*seen && **seen == marker) return false;
  for (AuditEntry entry : carried) {
    if (auto r = insert_next(conn_, entry); !r) return std::unexpected(r.error());
  }
  AuditEntry own;
  own.ts_ns = clock_();
  own.actor = kRestoreActor;
  own.event = AuditEventType(AuditEventType::config_change).as_str();
  own.outcome = "accepted";
  own.detail = truncate_chars(record, kMaxDetailChars);
  if (auto r = insert_next(conn_, own); !r) return std::unexpected(r.error());
  if (auto r = meta_set(conn_, kMetaCarriedFrom, marker); !r) return std::unexpected(r.error());
  if (auto r = tx->commit(); !r) return storage("audit commit", r.error());
  return true;
}

}  // namespace brenvo::audit
